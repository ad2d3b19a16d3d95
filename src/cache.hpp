#pragma once

#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "config.hpp"
#include "db.hpp"
#include "guarded.hpp"
#include "http.hpp"
#include "runtime.hpp"

namespace wexmap {

/// The cache state of one layer; never changes after construction apart from
/// the database connection behind its mutex.
struct LayerState {
  std::shared_ptr<Guarded<db::Connection>> db;
  std::filesystem::path cache_dir;
  LayerConfig config;

  /// `<cache_dir>/<z>/<x>/<y>.png`. Touches no file.
  std::filesystem::path tile_path(std::uint8_t z, std::uint32_t x, std::uint32_t y) const;

  /// The same path written into `out` (replacing its content), for loops that
  /// reuse one buffer instead of building a path per tile.
  void format_tile_path(std::string& out, std::uint8_t z, std::uint32_t x, std::uint32_t y) const;

  /// True when the row is younger than `ttl_secs` at `now` (seconds since the
  /// epoch, as `db::now_epoch` reads them).
  static bool is_fresh(const db::TileMeta& meta, std::int64_t ttl_secs, std::int64_t now);

  /// Writes `data` as the tile's file on the `blocking` pool (directories as
  /// needed; a temporary file renamed over the tile, so readers never see a
  /// partial tile), then records the row under the mutex. Throws `Error` with
  /// the OS or SQLite error. The calling coroutine resumes on the pool thread
  /// (see `run_blocking_and_stay`). The layer must outlive the call (the
  /// seeding task holds a handle to it).
  asio::awaitable<void> store_tile(PoolExecutor blocking, std::uint8_t z, std::uint32_t x,
                                   std::uint32_t y, std::string data) const;
};

using LayerMap = std::unordered_map<std::string, std::shared_ptr<const LayerState>>;

/// The state of the whole cache, built once at start-up and read-only after.
struct AppState {
  std::shared_ptr<const LayerMap> layers;
  std::shared_ptr<const Config> config;
  std::shared_ptr<http::Client> client;

  /// Creates every layer's cache directory, opens its meta.db and logs one
  /// INFO line per layer. Throws `Error` at the first layer that fails.
  static AppState create(std::shared_ptr<const Config> config, std::shared_ptr<http::Client> client);
};

}  // namespace wexmap
