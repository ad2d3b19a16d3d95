#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"

namespace wexmap::testing {

/// A configuration for tests, as records or as the text of its file.
struct TestConfig {
  struct Layer {
    std::string name;
    std::string upstream_url;
    std::optional<std::string> fallback_upstream_url{};
  };

  std::string cache_dir;
  /// Written in this order, one `[layers.<name>]` table each.
  std::vector<Layer> layers;
  /// Nine tiles: zoom 0 to 2 over 10 degrees around (0, 0); four workers.
  SeedConfig seed{0, 2, -10, 10, -10, 10, 4, 0};
  std::string user_agent = "wexfill-test/1.0";
  std::uint32_t tile_ttl_days = 30;

  /// The records `load_config` would give for `text()`.
  Config config() const;
  /// The file: the top-level keys, then the layers, then `[seed]`.
  std::string text() const;
};

}  // namespace wexmap::testing
