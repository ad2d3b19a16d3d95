#include "map_view.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <numbers>
#include <set>
#include <vector>

#include "config.hpp"
#include "coverage.hpp"
#include "error.hpp"
#include "files.hpp"
#include "json_text.hpp"
#include "text.hpp"
#include "tile_address.hpp"

namespace wexmap::demo {
namespace {

// The latitude of the grid's northern edge: rows run from here to its negative.
constexpr double kMaxLatitude = 85.0511287798066;

struct SqliteClose {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using DbPtr = std::unique_ptr<sqlite3, SqliteClose>;
using StatementPtr = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

Error sqlite_error(const std::filesystem::path& db_path, sqlite3* db, int rc) {
  return Error(fmt::format("Cannot read {}", quoted_path(db_path)),
               {db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)});
}

double tile_longitude(std::uint64_t x, std::uint32_t z) {
  return static_cast<double>(x) / static_cast<double>(std::uint64_t{1} << z) * 360.0 - 180.0;
}

double tile_latitude(std::uint64_t y, std::uint32_t z) {
  const double n = std::numbers::pi * (1.0 - 2.0 * static_cast<double>(y) / static_cast<double>(std::uint64_t{1} << z));
  return std::atan(std::sinh(n)) * 180.0 / std::numbers::pi;
}

std::string available_layers(const Config& config) {
  std::set<std::string> names;
  for (const auto& [name, layer] : config.layers) names.insert(name);
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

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
    throw Error(fmt::format("Unknown layer '{}'. Available: {}", layer, available_layers(config)));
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
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  DbPtr db(raw);  // owned first: SQLite returns a handle even on failure
  if (rc != SQLITE_OK) throw sqlite_error(db_path, db.get(), rc);
  sqlite3_busy_timeout(db.get(), 5000);

  // Rows outside the grid (an eastern edge of 180 adds a column past its end)
  // have no place on the map.
  constexpr const char* kInGrid = "z BETWEEN 0 AND 30 AND x >= 0 AND y >= 0 AND x < (1 << z) AND y < (1 << z)";
  const auto query = [&](const std::string& sql, std::optional<std::int64_t> zoom) {
    sqlite3_stmt* statement = nullptr;
    const int prepared = sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &statement, nullptr);
    StatementPtr owned(statement);
    if (prepared != SQLITE_OK) throw sqlite_error(db_path, db.get(), prepared);
    if (zoom) sqlite3_bind_int64(statement, 1, *zoom);
    const int stepped = sqlite3_step(statement);
    if (stepped != SQLITE_ROW) throw sqlite_error(db_path, db.get(), stepped);
    std::vector<std::optional<std::int64_t>> values;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      values.push_back(sqlite3_column_type(statement, i) == SQLITE_NULL
                           ? std::nullopt
                           : std::optional<std::int64_t>(sqlite3_column_int64(statement, i)));
    }
    return values;
  };
  const auto zooms = query(fmt::format("SELECT min(z), max(z) FROM tiles WHERE {}", kInGrid), std::nullopt);
  if (!zooms[0] || !zooms[1]) throw Error(fmt::format("{} has no tile rows: nothing to show", quoted_path(db_path)));
  const auto top = static_cast<std::uint32_t>(*zooms[1]);
  const auto extent =
      query(fmt::format("SELECT min(x), max(x), min(y), max(y) FROM tiles WHERE z = ?1 AND {}", kInGrid), top);

  MapView view;
  view.layer = directory.filename().empty() ? directory.parent_path().filename().string()
                                            : directory.filename().string();
  view.directory = directory;
  view.box.west = tile_longitude(static_cast<std::uint64_t>(*extent[0]), top);
  view.box.east = tile_longitude(static_cast<std::uint64_t>(*extent[1]) + 1, top);
  view.box.north = tile_latitude(static_cast<std::uint64_t>(*extent[2]), top);
  view.box.south = tile_latitude(static_cast<std::uint64_t>(*extent[3]) + 1, top);
  view.box_source = fmt::format("the tiles of zoom {} in meta.db", top);
  view.min_zoom = static_cast<std::uint32_t>(*zooms[0]);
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
