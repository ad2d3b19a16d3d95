#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "config.hpp"
#include "coverage.hpp"

namespace wexmap::testing {

using TileAddress = std::array<std::uint32_t, 3>;  // z, x, y

/// Every tile of the seed's box over its zoom range, in walk order, whose
/// closed square shares a point with the coverage's area: GEOS's prepared
/// intersects asked tile by tile.
std::vector<TileAddress> brute_force_tiles(const Coverage& coverage, const SeedConfig& seed);

}  // namespace wexmap::testing
