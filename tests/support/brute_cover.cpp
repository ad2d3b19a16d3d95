#include "support/brute_cover.hpp"

#include <geos_c.h>

#include <stdexcept>

#include "seeder/tiles.hpp"

namespace wexmap::testing {

std::vector<TileAddress> brute_force_tiles(const Coverage& coverage, const SeedConfig& seed) {
  GEOSContextHandle_t h = GEOS_init_r();
  GEOSGeoJSONReader* reader = GEOSGeoJSONReader_create_r(h);
  GEOSGeometry* area = GEOSGeoJSONReader_readGeometry_r(h, reader, coverage_geojson(coverage).c_str());
  GEOSGeoJSONReader_destroy_r(h, reader);
  if (area == nullptr) throw std::runtime_error("the coverage's GeoJSON does not read back");
  const GEOSPreparedGeometry* prepared = GEOSPrepare_r(h, area);
  std::vector<TileAddress> tiles;
  for (unsigned z = seed.min_zoom; z <= seed.max_zoom; ++z) {
    const auto zoom = static_cast<std::uint8_t>(z);
    const tiles::TileRange range = tiles::tile_range(seed, zoom);
    for (std::uint64_t x = range.x_min; x <= range.x_max; ++x) {
      for (std::uint64_t y = range.y_min; y <= range.y_max; ++y) {
        GEOSGeometry* square = GEOSGeom_createRectangle_r(h, tiles::column_west(x, zoom), tiles::row_north(y + 1, zoom),
                                                          tiles::column_west(x + 1, zoom), tiles::row_north(y, zoom));
        if (GEOSPreparedIntersects_r(h, prepared, square) == 1) {
          tiles.push_back({z, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)});
        }
        GEOSGeom_destroy_r(h, square);
      }
    }
  }
  GEOSPreparedGeom_destroy_r(h, prepared);
  GEOSGeom_destroy_r(h, area);
  GEOS_finish_r(h);
  return tiles;
}

}  // namespace wexmap::testing
