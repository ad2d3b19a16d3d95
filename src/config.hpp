#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "coverage.hpp"

namespace wexmap {

/// The `[seed]` table: the region, the zoom range and the pacing of a seed run.
struct SeedConfig {
  std::uint8_t min_zoom = 0;
  std::uint8_t max_zoom = 0;
  double min_lat = 0;
  double max_lat = 0;
  double min_lon = 0;
  double max_lon = 0;
  std::uint64_t parallelism = 0;
  std::uint64_t delay_ms = 0;
  /// `coverage`, the coverage file as written, when the key is given.
  std::optional<std::string> coverage{};
  /// The area read from that file at start-up; null without the key. With
  /// it, a run visits the tiles of the box that share a point with the area.
  std::shared_ptr<const Coverage> coverage_area{};
};

/// One entry of the `[layers]` table.
struct LayerConfig {
  std::string upstream_url;
  std::optional<std::string> fallback_upstream_url;  // kept for the serving program, never fetched
};

/// The whole configuration file, shared with the companion serving program.
struct Config {
  std::string bind_addr;              // serving program only
  std::string cache_dir;
  double max_cache_size_gb = 0;       // serving program only
  std::uint32_t tile_ttl_days = 0;
  std::string user_agent;
  std::uint64_t eviction_interval_secs = 0;  // serving program only
  std::unordered_map<std::string, LayerConfig> layers;
  SeedConfig seed;

  /// `cache_dir` joined with the layer name (an absolute name replaces it).
  /// Touches no file and accepts any name.
  std::filesystem::path layer_cache_dir(const std::string& name) const;

  /// The layer's cache directory joined with "meta.db", as a string.
  std::string layer_db_path(const std::string& name) const;
};

/// Reads and validates the configuration file, and the coverage file it names.
/// Throws `Error` with one of three messages: "Failed to read config
/// \"<path>\": <reason>", "Failed to parse config: <positioned TOML reason>"
/// or "Config must define at least one [[layers]] entry", or with one of
/// `load_coverage`'s. Never returns a partial configuration. Besides the
/// types and ranges, the values every request of a run sends are checked: a
/// `user_agent` that is no header value and a layer's `upstream_url` whose
/// tile URLs the HTTP client cannot request are faults of the document.
Config load_config(const std::filesystem::path& path);

/// `path` as a quoted debug string: double quotes around it, backslash escapes
/// for quotes, backslashes, control characters and bytes that are not UTF-8.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace wexmap
