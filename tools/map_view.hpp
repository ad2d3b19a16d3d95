#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace wexmap::demo {

/// A latitude/longitude box in degrees, south <= north and west <= east.
struct Box {
  double south, west, north, east;
};

/// What the map page shows: one layer's cache directory, the box to outline,
/// the zooms to offer and, optionally, a coverage outline.
struct MapView {
  std::string layer;
  std::filesystem::path directory;  // the layer's cache directory: <dir>/<z>/<x>/<y>.png and meta.db
  Box box{};
  std::string box_source;           // where the box and zooms come from, for people
  std::uint32_t min_zoom = 0;
  std::uint32_t max_zoom = 0;
  std::optional<std::string> coverage;  // GeoJSON text of the outline
  std::string coverage_source{};
};

/// The view of layer `layer` of the configuration at `config_file`: its cache
/// directory, the [seed] box and zoom range, the top zoom replaced by
/// `zoom_max` when given. Throws `Error` when the configuration cannot be
/// loaded, the layer is not in it, its directory does not exist or the box
/// or zooms cannot be shown.
MapView view_from_config(const std::filesystem::path& config_file, const std::string& layer,
                         std::optional<std::uint32_t> zoom_max);

/// The view of the layer cache directory `directory` from its meta.db: the
/// zooms that have rows, and the box of the tiles recorded at the highest of
/// them; the top zoom replaced by `zoom_max` when given. Throws `Error` when
/// the directory has no readable meta.db or no tile rows in it.
MapView view_from_cache(const std::filesystem::path& directory, std::optional<std::uint32_t> zoom_max);

/// The area of the coverage file `file` (GeoJSON, WKT or .poly, as the seed
/// run reads them) as GeoJSON text, for the page to draw. Throws `Error` when
/// the file cannot be read or holds no valid coverage.
std::string coverage_geojson(const std::filesystem::path& file);

/// The view as the JSON object the page reads (/map.json).
std::string map_json(const MapView& view);

/// "lat S–N, lon W–E" with up to six significant digits.
std::string box_text(const Box& box);

}  // namespace wexmap::demo
