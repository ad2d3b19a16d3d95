#pragma once

#include <asio.hpp>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "cache.hpp"
#include "runtime.hpp"
#include "upstream.hpp"

namespace wexmap::seeder {

/// Where a seed run starts its tasks and prints its console lines.
struct SeedEnvironment {
  PoolExecutor workers;  // runs the tile seeding tasks
  std::FILE* console = stdout;
  upstream::RetryTiming retry{};
};

/// Seeds one layer: prints the plan, stops there for a dry run, otherwise
/// walks the region, skips or adopts what the cache holds, downloads the rest
/// with at most `parallelism` tasks at once and prints the summary. Runs on the
/// calling coroutine's executor (the main thread). Problems with single tiles
/// are counted and logged. Throws `Error` for a layer name that is not
/// configured and for `parallelism` 0 (before printing anything), and, after
/// the summary, when it stopped queueing because the cache cannot store tiles.
asio::awaitable<void> run_seed(AppState state, std::string layer, std::optional<std::uint8_t> zoom_max,
                               bool dry_run, SeedEnvironment env);

}  // namespace wexmap::seeder
