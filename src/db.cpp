#include "db.hpp"
