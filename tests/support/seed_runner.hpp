#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "cache.hpp"
#include "config.hpp"

namespace wexmap::testing {

/// How `seed_in_process` runs a seed.
struct SeedRunOptions {
  std::string layer = "osm";
  std::optional<std::uint8_t> zoom_max{};
  bool dry_run = false;
  bool refresh = false;
  /// The HTTP client's time limit per request.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  /// Certificates the client trusts for HTTPS upstreams; "" for the system's.
  std::string ca_file{};
  /// How long a second of back-off lasts.
  std::chrono::milliseconds backoff_second{5};
  std::size_t workers = 2;
  /// Which log events are captured (WEXMAP_LOG's syntax).
  std::string log_filter = "wexmap=info";
  /// Called after the cache state is built, right before the run.
  std::function<void()> before_run{};
  /// Where the tiles' files are written.
  std::shared_ptr<const TileFiles> files = file_system_tiles();
};

/// What an in-process seed printed and logged.
struct SeedRunOutput {
  std::string console;
  /// Log lines as `LogCapture` writes them; the start-up INFO lines left out.
  std::string log;
  /// What `run_seed` threw, if anything.
  std::exception_ptr failure;
};

/// Builds the cache state of `config` and runs `run_seed` on a runtime of
/// its own, as the program does, with the console captured.
SeedRunOutput seed_in_process(const Config& config, const SeedRunOptions& options = {});

}  // namespace wexmap::testing
