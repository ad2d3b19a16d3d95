#include "tiles.hpp"
