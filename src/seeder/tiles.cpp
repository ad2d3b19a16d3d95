#include "tiles.hpp"

#include <algorithm>
#include <cmath>

namespace wexmap::tiles {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kRadiansPerDegree = 0.017453292519943295;

// Rounds down and saturates into 0 .. 4294967295; NaN gives 0.
std::uint32_t floor_to_u32(double value) {
  const double floored = std::floor(value);
  if (!(floored >= 0.0)) return 0;  // also catches NaN
  if (floored >= 4294967296.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(floored);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> deg2num(double lat, double lon, std::uint8_t zoom) {
  // The operations and their order are fixed so that the count and the
  // enumeration (and any other program using the same grid) agree to the bit.
  const double n = std::ldexp(1.0, zoom);
  const double column = ((lon + 180.0) / 360.0) * n;
  return {floor_to_u32(column), floor_to_u32(row_value(lat, zoom))};
}

double row_value(double lat, std::uint8_t zoom) {
  const double n = std::ldexp(1.0, zoom);
  const double phi = lat * kRadiansPerDegree;
  return n * ((std::log(1.0 / std::cos(phi) + std::tan(phi)) / -kPi + 1.0) * 0.5);
}

double column_west(std::uint64_t x, std::uint8_t zoom) {
  // x / 2^zoom is exact, and so is the product with 360 for every column of
  // zoom levels up to 45: neighbouring tiles share their edge to the bit.
  return std::ldexp(static_cast<double>(x), -static_cast<int>(zoom)) * 360.0 - 180.0;
}

double row_north(std::uint64_t y, std::uint8_t zoom) {
  constexpr double kDegreesPerRadian = 57.29577951308232;
  const double t = std::ldexp(2.0 * static_cast<double>(y), -static_cast<int>(zoom));
  return std::atan(std::sinh(kPi * (1.0 - t))) * kDegreesPerRadian;
}

TileRange tile_range(const SeedConfig& seed, std::uint8_t z) {
  const auto [x1, y1] = deg2num(seed.max_lat, seed.min_lon, z);  // north-west corner
  const auto [x2, y2] = deg2num(seed.min_lat, seed.max_lon, z);  // south-east corner
  return TileRange{std::min(x1, x2), std::max(x1, x2), std::min(y1, y2), std::max(y1, y2)};
}

std::uint64_t count_tiles(const SeedConfig& seed) {
  std::uint64_t total = 0;
  // A wider counter than the zoom type, so that max_zoom 255 ends the loop.
  for (unsigned z = seed.min_zoom; z <= seed.max_zoom; ++z) {
    const TileRange range = tile_range(seed, static_cast<std::uint8_t>(z));
    // Each factor can reach 2^32; the product and the sum wrap modulo 2^64.
    const std::uint64_t columns = std::uint64_t{range.x_max} - range.x_min + 1;
    const std::uint64_t rows = std::uint64_t{range.y_max} - range.y_min + 1;
    total += columns * rows;
  }
  return total;
}

}  // namespace wexmap::tiles
