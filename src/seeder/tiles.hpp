#pragma once

#include <cstdint>
#include <utility>

#include "config.hpp"

namespace wexmap::tiles {

/// Column and row of the XYZ tile containing (lat, lon) at `zoom`, rounded down
/// and saturated to 0 .. 4294967295 (NaN gives 0). Not clamped to the grid:
/// longitude 180 gives column 2^zoom.
std::pair<std::uint32_t, std::uint32_t> deg2num(double lat, double lon, std::uint8_t zoom);

/// The inclusive column and row ranges that cover the seed region at one zoom.
struct TileRange {
  std::uint32_t x_min, x_max, y_min, y_max;
};

/// The tiles of `seed`'s region at zoom `z`, from the north-west and
/// south-east corners, each pair ordered.
TileRange tile_range(const SeedConfig& seed, std::uint8_t z);

/// Number of tiles over the seed's zoom range, summed in wrapping 64-bit
/// arithmetic; 0 when min_zoom > max_zoom.
std::uint64_t count_tiles(const SeedConfig& seed);

}  // namespace wexmap::tiles
