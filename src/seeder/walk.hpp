#pragma once

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "cache.hpp"
#include "config.hpp"
#include "console.hpp"
#include "runtime.hpp"
#include "seeder/tally.hpp"
#include "seeder/tile_task.hpp"
#include "semaphore.hpp"

namespace wexmap::seeder {

/// The walk over the tiles of one run, on the seed run's thread: zoom, then
/// column, then row. A fresh row skips a tile, a file without one is adopted
/// (or, when the run refreshes, revalidated with the upstream by a tile task),
/// and any other tile is downloaded by a tile task under one of `parallelism`
/// worker permits. While every worker is busy it decides ahead, up to
/// `kAhead` downloads, so that the look-ups of many tiles share one read
/// transaction; it then starts the decided downloads as workers come free,
/// holding no snapshot meanwhile.
class Walk {
 public:
  Walk(std::shared_ptr<RunContext> run, const SeedConfig& seed, std::int64_t ttl, PoolExecutor workers,
       Console& console, std::uint64_t total);

  /// Handles every tile in order; returns early when the run is asked to stop.
  asio::awaitable<void> run();

 private:
  // A tile to download, with the skipped count as it stood when the walk
  // reached it, for the progress line; and for a tile whose file exists, what
  // its revalidation needs.
  struct Download {
    std::uint8_t z;
    std::uint32_t x, y;
    std::uint64_t skipped_before;
    std::optional<Revalidation> revalidation{};
  };
  enum class Decision { skip, adopt, download, revalidate };

  static constexpr std::size_t kAhead = 256;
  static constexpr std::uint64_t kYieldEvery = 1024;

  Decision decide(std::uint8_t z, std::uint32_t x, std::uint32_t y);
  bool start_free();
  asio::awaitable<bool> start_waiting(std::size_t keep);
  bool start(Semaphore::Permit permit);

  std::shared_ptr<RunContext> run_;
  const SeedConfig& seed_;
  const std::int64_t ttl_;
  PoolExecutor workers_;
  Tally& tally_;
  Console& console_;
  const std::uint64_t total_;
  CacheReader reader_;
  std::shared_ptr<Semaphore> bound_;
  std::deque<Download> decided_;  // in walk order
  std::uint64_t adopted_size_ = 0;
  Revalidation revalidation_{};  // of the last tile decided `revalidate`
};

}  // namespace wexmap::seeder
