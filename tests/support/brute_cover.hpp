#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "config.hpp"
#include "coverage.hpp"

namespace wexmap::testing {

using TileAddress = std::array<std::uint32_t, 3>;  // z, x, y

/// A seed of the box from (min_lon, min_lat) to (max_lon, max_lat) over the
/// zoom range, one worker, no delay.
inline SeedConfig box(double min_lon, double min_lat, double max_lon, double max_lat, unsigned min_zoom,
                      unsigned max_zoom) {
  return SeedConfig{static_cast<std::uint8_t>(min_zoom), static_cast<std::uint8_t>(max_zoom), min_lat, max_lat,
                    min_lon, max_lon, 1, 0};
}

/// Every tile of the seed's box over its zoom range, in walk order, whose
/// closed square shares a point with the coverage's area: GEOS's prepared
/// intersects asked tile by tile.
std::vector<TileAddress> brute_force_tiles(const Coverage& coverage, const SeedConfig& seed);

/// The tiles `tiles` (a TileSet or a Selection) gives over the seed's zoom
/// range, in the order the walk visits them.
template <class Tiles>
std::vector<TileAddress> visited_tiles(Tiles& tiles, const SeedConfig& seed) {
  std::vector<TileAddress> out;
  for (unsigned z = seed.min_zoom; z <= seed.max_zoom; ++z) {
    for (auto columns = tiles.columns(static_cast<std::uint8_t>(z)); columns.next();) {
      for (const auto& run : columns.runs()) {
        for (std::uint64_t y = run.first; y <= run.last; ++y) {
          out.push_back({z, columns.x(), static_cast<std::uint32_t>(y)});
        }
      }
    }
  }
  return out;
}

}  // namespace wexmap::testing
