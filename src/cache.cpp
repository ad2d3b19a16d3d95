#include "cache.hpp"
