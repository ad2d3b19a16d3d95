#include "seeder/walk.hpp"

#include <optional>
#include <utility>

#include "seeder/tiles.hpp"

namespace wexmap::seeder {

Walk::Walk(std::shared_ptr<RunContext> run, const SeedConfig& seed, std::int64_t ttl, PoolExecutor workers,
           Console& console, std::uint64_t total)
    : run_(std::move(run)),
      seed_(seed),
      ttl_(ttl),
      workers_(workers),
      tally_(*run_->tally),
      console_(console),
      total_(total),
      reader_(run_->layer->reader()),
      bound_(Semaphore::create(seed.parallelism)) {}

asio::awaitable<void> Walk::run() {
  const auto executor = co_await asio::this_coro::executor;
  std::uint64_t handled = 0;
  for (unsigned z = seed_.min_zoom; z <= seed_.max_zoom; ++z) {
    const tiles::TileRange range = tiles::tile_range(seed_, static_cast<std::uint8_t>(z));
    // 64-bit counters: a range may end at 4294967295.
    for (std::uint64_t x = range.x_min; x <= range.x_max; ++x) {
      for (std::uint64_t y = range.y_min; y <= range.y_max; ++y) {
        if (run_->stop.requested()) co_return;
        const auto tz = static_cast<std::uint8_t>(z);
        const auto tx = static_cast<std::uint32_t>(x);
        const auto ty = static_cast<std::uint32_t>(y);
        switch (decide(tz, tx, ty)) {
          case Decision::skip:
            tally_.skipped();
            break;
          case Decision::adopt:
            run_->layer->adopt(tz, tx, ty, adopted_size_);
            tally_.skipped();
            break;
          case Decision::download:
            decided_.push_back(Download{tz, tx, ty, tally_.skipped_count()});
            break;
          case Decision::revalidate:
            decided_.push_back(Download{tz, tx, ty, tally_.skipped_count(), revalidation_});
            break;
        }
        if (!start_free() || (decided_.size() >= kAhead && !co_await start_waiting(kAhead / 2))) co_return;
        // A stretch that never waits (tiles that are all skipped) still lets
        // the status line and the signal watch have their turn.
        if (++handled % kYieldEvery == 0) co_await asio::post(executor, asio::use_awaitable);
      }
    }
  }
  co_await start_waiting(0);
}

// A fresh row: skip without looking at the disk. Otherwise a file at the
// tile's path is adopted, or revalidated when the run refreshes. Only a tile
// with neither is downloaded.
Walk::Decision Walk::decide(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  // An unreadable row counts as no row.
  const std::optional<db::TileMeta> row = reader_.row(z, x, y);
  if (row && LayerState::is_fresh(*row, ttl_, db::now_epoch())) return Decision::skip;
  const std::optional<std::uint64_t> size = reader_.file_size(z, x, y);
  if (!size) return Decision::download;
  if (run_->refresh) {
    revalidation_ = Revalidation{row ? std::optional(row->fetched_at) : std::nullopt};
    return Decision::revalidate;
  }
  adopted_size_ = *size;
  return Decision::adopt;
}

// Starts decided downloads while workers are free; false when queueing must stop.
bool Walk::start_free() {
  while (!decided_.empty()) {
    std::optional<Semaphore::Permit> permit = bound_->try_acquire();
    if (!permit) return true;
    if (!start(std::move(*permit))) return false;
  }
  return true;
}

// Starts decided downloads, waiting for workers, until `keep` are left.
asio::awaitable<bool> Walk::start_waiting(std::size_t keep) {
  reader_.pause();
  while (decided_.size() > keep) {
    std::optional<Semaphore::Permit> permit = bound_->try_acquire();
    if (!permit) permit.emplace(co_await bound_->acquire());
    if (!start(std::move(*permit))) co_return false;
  }
  co_return true;
}

// Starts the oldest decided download with `permit`.
bool Walk::start(Semaphore::Permit permit) {
  if (run_->stop.requested()) return false;
  const Download tile = decided_.front();
  decided_.pop_front();
  const std::uint64_t number = tally_.task_started();
  asio::co_spawn(workers_, seed_tile(run_, std::move(permit), tile.z, tile.x, tile.y, tile.revalidation),
                 TaskEnd{run_->tally, number});
  if (number % 1000 == 0) console_.line("Queued {}/{} ({} skipped)...", number, total_, tile.skipped_before);
  return true;
}

}  // namespace wexmap::seeder
