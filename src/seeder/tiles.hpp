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

/// The west edge of column `x` at `zoom`, in degrees of longitude: columns are
/// equally wide from -180. Column 2^zoom, past the grid, starts at 180.
double column_west(std::uint64_t x, std::uint8_t zoom);

/// The north edge of row `y` at `zoom`, in degrees of latitude (the inverse of
/// the Mercator row formula): row 0 starts at 85.0511 north, row 2^zoom at
/// 85.0511 south, and rows past the grid go on towards -90.
double row_north(std::uint64_t y, std::uint8_t zoom);

/// The row of `lat` at `zoom` before it is rounded down, as `deg2num` computes it.
double row_value(double lat, std::uint8_t zoom);

/// Number of tiles over the seed's zoom range, summed in wrapping 64-bit
/// arithmetic; 0 when min_zoom > max_zoom.
std::uint64_t count_tiles(const SeedConfig& seed);

}  // namespace wexmap::tiles
