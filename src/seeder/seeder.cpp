#include "seeder.hpp"
