#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "cache.hpp"
#include "config.hpp"
#include "http.hpp"
#include "seeder/failed_tiles.hpp"
#include "seeder/gate.hpp"
#include "seeder/refusals.hpp"
#include "seeder/stop.hpp"
#include "seeder/tally.hpp"
#include "semaphore.hpp"
#include "upstream.hpp"

namespace wexmap::seeder {

/// What every tile task of one run shares; it outlives the run's tasks because
/// each task holds a handle to it.
struct RunContext {
  // A constructor: clang 14 (the fuzz build) cannot initialise an aggregate
  // from parentheses, as make_shared does.
  RunContext(std::shared_ptr<const LayerState> layer_state, std::shared_ptr<const Config> configuration,
             std::shared_ptr<http::Client> http_client, std::chrono::milliseconds pause, upstream::RetryTiming timing,
             std::shared_ptr<Tally> counts, bool revalidate)
      : layer(std::move(layer_state)),
        config(std::move(configuration)),
        client(std::move(http_client)),
        delay(pause),
        retry(timing),
        tally(std::move(counts)),
        refresh(revalidate) {}

  std::shared_ptr<const LayerState> layer;
  std::shared_ptr<const Config> config;  // for the user agent
  std::shared_ptr<http::Client> client;
  std::chrono::milliseconds delay;
  upstream::RetryTiming retry;
  std::shared_ptr<Tally> tally;
  /// Stale tiles whose files exist are revalidated instead of adopted.
  bool refresh;
  Stop stop{};
  Gate gate{config->seed.parallelism, retry};
  RefusalStreak refusals{};
  /// Where failed tiles are written (`--failed`); none when not asked for.
  std::shared_ptr<FailedTiles> failed_tiles{};
  /// The run stops once more tiles than this have failed (`--max-failed`).
  std::optional<std::uint64_t> max_failed{};

  /// A tile failed: noted in the list of failed tiles, and the run stops once
  /// more than `max_failed` have. Called before the tile's permit goes back,
  /// so that no tile starts on it once the run must stop, and before the tally
  /// counts it, so that both are done when the run sees the last task end.
  /// Any thread.
  void tile_failed(std::uint8_t z, std::uint32_t x, std::uint32_t y);

  /// Started tiles that have not ended, less those stored whose row only
  /// waits for its group's commit (they gave their worker slot back).
  std::uint64_t tiles_in_flight() const {
    const std::uint64_t started = tally->queued() - tally->downloaded() - tally->failed();
    const std::uint64_t waiting = rows_waiting.load(std::memory_order_relaxed);
    return started > waiting ? started - waiting : 0;
  }

  /// Stored tiles whose row waits for its commit without a worker slot.
  std::atomic<std::uint64_t> rows_waiting{0};

 private:
  std::atomic<std::uint64_t> failures_{0};
};

/// A tile whose file exists but is not fresh, to be revalidated rather than
/// fetched whole: its request asks for the tile only if it differs from the
/// file. It sends the validators the upstream gave with the file, when the
/// cache holds them (`stored`); otherwise the file's MD5 as the entity tag
/// and its modification time as If-Modified-Since.
struct Revalidation {
  std::optional<Validators> stored;
};

/// Fetches, stores and paces one tile while holding its worker permit: waits
/// its turn at the gate, fetches, stores the bytes, pauses `delay`, and
/// releases the permit. A failed fetch or store is logged as "Failed to seed
/// ..." and ends as `failed`; a store that can never succeed, and the
/// upstream refusing tile after tile, stop the run. With `revalidation` the
/// fetch is conditional on the tile's file: a 304 renews the row and leaves
/// the file (`unchanged`); a file gone meanwhile is fetched whole. The
/// validators that come with a tile, or with a 304, are stored with its row.
/// Runs on a worker thread.
asio::awaitable<TileEnd> seed_tile(std::shared_ptr<RunContext> run, Semaphore::Permit permit, std::uint8_t z,
                                   std::uint32_t x, std::uint32_t y,
                                   std::optional<Revalidation> revalidation = std::nullopt);

/// Hands a tile task's end to the run and its tally, on whichever worker it
/// ends.
struct TaskEnd {
  std::shared_ptr<RunContext> run;
  std::uint64_t number;
  std::uint8_t z;
  std::uint32_t x, y;

  void operator()(std::exception_ptr failure, TileEnd end) const {
    // A task that ended well or failed has told the run itself.
    if (failure) run->tile_failed(z, x, y);
    run->tally->task_ended(number, failure, end);
  }
};

}  // namespace wexmap::seeder
