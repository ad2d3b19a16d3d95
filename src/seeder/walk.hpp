#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "cache.hpp"
#include "config.hpp"
#include "console.hpp"
#include "runtime.hpp"
#include "seeder/tally.hpp"
#include "seeder/selection.hpp"
#include "seeder/tile_task.hpp"
#include "semaphore.hpp"

namespace wexmap::seeder {

/// The walk over the tiles of one run (`Selection`), on the seed run's
/// thread: zoom by zoom, column by column, row by row, over the runs of rows
/// of each column. Each run's rows are read with one range query as the walk
/// goes along (`CacheReader`), and every tile is decided by `decide_tile`:
/// skipped, adopted, or fetched (or, in a run that refreshes and for the
/// tiles of an expiry list, revalidated) by a tile task under one of
/// `parallelism` worker permits. The reader holds no snapshot while the walk
/// waits.
class Walk {
 public:
  Walk(std::shared_ptr<RunContext> run, const SeedConfig& seed, Selection& tiles, CacheReader reader, std::int64_t ttl,
       PoolExecutor workers, Console& console, std::uint64_t total);

  /// Handles every tile in order; returns early when the run is asked to stop.
  /// A row that cannot be read stops the run (`CannotRead`).
  asio::awaitable<void> run();

 private:
  static constexpr std::uint64_t kYieldEvery = 1024;

  asio::awaitable<void> walk();
  const db::RowStamp* read_row(std::uint32_t y, bool& failed);
  /// What a tile to revalidate sends: the validators stored with its row
  /// (fetched at `fetched_at`), if any. Nothing when they cannot be read,
  /// which stops the run.
  std::optional<Revalidation> read_validators(std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                              std::optional<std::int64_t> fetched_at);
  asio::awaitable<bool> download(std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                 std::optional<Revalidation> revalidation = std::nullopt);
  void adopt(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::uint64_t size);

  std::shared_ptr<RunContext> run_;
  const SeedConfig& seed_;
  Selection& tiles_;
  CacheReader reader_;
  const std::int64_t ttl_;
  PoolExecutor workers_;
  Tally& tally_;
  Console& console_;
  const std::uint64_t total_;
  std::shared_ptr<Semaphore> bound_;
  asio::any_io_executor executor_;  // the walk's own
  std::int64_t now_ = 0;            // the clock, read again after every wait
  std::uint64_t visited_ = 0;       // tiles handled so far
};

}  // namespace wexmap::seeder
