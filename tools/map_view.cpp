#include "map_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "config.hpp"
#include "coverage.hpp"
#include "db.hpp"
#include "error.hpp"
#include "files.hpp"
#include "json_text.hpp"
#include "layer_list.hpp"
#include "seeder/tiles.hpp"
#include "text.hpp"
#include "tile_address.hpp"

namespace wexmap::demo {
namespace {

// The latitude of the grid's northern edge: rows run from here to its negative.
const double kMaxLatitude = tiles::row_north(0, 0);

// Applies `zoom_max` and the grid's limit to [min_zoom, max_zoom].
void settle_zooms(MapView& view, std::optional<std::uint32_t> zoom_max) {
  if (zoom_max) view.max_zoom = *zoom_max;
  if (view.min_zoom > view.max_zoom) {
    throw Error(fmt::format("The lowest zoom {} is above the highest {}: no zoom to show", view.min_zoom,
                            view.max_zoom));
  }
  if (view.min_zoom > kMaxZoom) throw Error(fmt::format("Zooms above {} cannot be shown", kMaxZoom));
  view.max_zoom = std::min(view.max_zoom, kMaxZoom);
}

// `text` as a JSON string; bytes that are not UTF-8 are shown as \xNN.
std::string json_string(std::string_view text) {
  if (is_valid_utf8(text)) return json_quote(text);
  const std::string shown = debug_quoted(text);
  return json_quote(std::string_view(shown).substr(1, shown.size() - 2));
}

}  // namespace

MapView view_from_config(const std::filesystem::path& config_file, const std::string& layer,
                         std::optional<std::uint32_t> zoom_max) {
  const Config config = load_config(config_file);
  if (!config.layers.contains(layer)) {
    throw Error(fmt::format("Unknown layer '{}'. Available: {}", layer, available_layers(config.layers)));
  }
  MapView view;
  view.layer = layer;
  view.directory = config.layer_cache_dir(layer);
  std::error_code error;
  if (!std::filesystem::is_directory(view.directory, error)) {
    throw Error(fmt::format("No cache directory for layer '{}' at {}: seed the layer first", layer,
                            quoted_path(view.directory)));
  }
  const SeedConfig& seed = config.seed;
  for (const double degrees : {seed.min_lat, seed.max_lat, seed.min_lon, seed.max_lon}) {
    if (!std::isfinite(degrees)) throw Error("The [seed] box has a coordinate that is not a finite number");
  }
  // Like the seed run, a pair in reverse order stands for the same box; the
  // grid ends at about 85 degrees north and south.
  view.box.south = std::clamp(std::min(seed.min_lat, seed.max_lat), -kMaxLatitude, kMaxLatitude);
  view.box.north = std::clamp(std::max(seed.min_lat, seed.max_lat), -kMaxLatitude, kMaxLatitude);
  view.box.west = std::clamp(std::min(seed.min_lon, seed.max_lon), -180.0, 180.0);
  view.box.east = std::clamp(std::max(seed.min_lon, seed.max_lon), -180.0, 180.0);
  view.box_source = fmt::format("[seed] of {}", config_file.string());
  if (seed.coverage_area) {
    view.coverage = wexmap::coverage_geojson(*seed.coverage_area);
    view.coverage_source = *seed.coverage;
  }
  view.min_zoom = seed.min_zoom;
  view.max_zoom = seed.max_zoom;
  settle_zooms(view, zoom_max);
  return view;
}

MapView view_from_cache(const std::filesystem::path& directory, std::optional<std::uint32_t> zoom_max) {
  const std::filesystem::path db_path = directory / "meta.db";
  std::error_code error;
  if (!std::filesystem::is_regular_file(db_path, error)) {
    throw Error(fmt::format("{} is not a layer's cache directory: it has no meta.db", quoted_path(directory)));
  }
  std::optional<db::ZoomSpan> zooms;
  std::optional<db::ZoomExtent> extent;
  try {
    db::Connection connection = db::open_reader(db_path.string());
    zooms = db::zoom_span(connection, kMaxZoom);
    if (zooms) extent = db::zoom_extent(connection, zooms->max_zoom);
  } catch (const Error& e) {
    throw Error(fmt::format("Cannot read {}", quoted_path(db_path)), {e.message()});
  }
  if (!zooms || !extent) throw Error(fmt::format("{} has no tile rows: nothing to show", quoted_path(db_path)));
  const std::uint8_t top = zooms->max_zoom;

  MapView view;
  view.layer = directory.filename().empty() ? directory.parent_path().filename().string()
                                            : directory.filename().string();
  view.directory = directory;
  view.box.west = tiles::column_west(extent->x_min, top);
  view.box.east = tiles::column_west(std::uint64_t{extent->x_max} + 1, top);
  view.box.north = tiles::row_north(extent->y_min, top);
  view.box.south = tiles::row_north(std::uint64_t{extent->y_max} + 1, top);
  view.box_source = fmt::format("the tiles of zoom {} in meta.db", top);
  view.min_zoom = zooms->min_zoom;
  view.max_zoom = top;
  settle_zooms(view, zoom_max);
  return view;
}

std::string coverage_geojson(const std::filesystem::path& file) {
  std::string text;
  try {
    text = read_whole_file(file.string());
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to read coverage file {}", quoted_path(file)), {e.message()});
  }
  try {
    return wexmap::coverage_geojson(read_coverage(text));
  } catch (const Error& e) {
    throw Error(fmt::format("Invalid coverage file {}: {}", quoted_path(file), e.message()));
  }
}

std::string map_json(const MapView& view) {
  return fmt::format(
      "{{\"layer\":{},\"directory\":{},\"box\":{{\"south\":{},\"west\":{},\"north\":{},\"east\":{}}},"
      "\"box_source\":{},\"min_zoom\":{},\"max_zoom\":{},\"coverage\":{},\"coverage_source\":{}}}\n",
      json_string(view.layer), json_string(view.directory.string()), view.box.south, view.box.west, view.box.north,
      view.box.east, json_string(view.box_source), view.min_zoom, view.max_zoom, view.coverage ? "true" : "false",
      json_string(view.coverage_source));
}

std::string box_text(const Box& box) {
  return fmt::format("lat {:.6g}–{:.6g}, lon {:.6g}–{:.6g}", box.south, box.north, box.west, box.east);
}

}  // namespace wexmap::demo
