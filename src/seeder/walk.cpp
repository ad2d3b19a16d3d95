#include "seeder/walk.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "error.hpp"
#include "logging.hpp"
#include "seeder/decision.hpp"
#include "seeder/stop.hpp"

namespace wexmap::seeder {
namespace {

// How an adopted tile ends when its row cannot be written: a failed tile,
// like a tile whose store failed. Runs on the walk's executor.
struct AdoptionFailed {
  std::shared_ptr<RunContext> run;
  std::uint8_t z;
  std::uint32_t x, y;

  void operator()(std::exception_ptr failure) const {
    try {
      std::rethrow_exception(failure);
    } catch (const Error& e) {
      logging::seeder().warn("Failed to seed z={} x={} y={}: {}", z, x, y, e.message());
      if (cannot_store_any_tile(e)) run->stop.request(CannotStore{e});
    } catch (const std::exception& e) {
      logging::seeder().warn("Failed to seed z={} x={} y={}: {}", z, x, y, e.what());
    }
    run->tile_failed(z, x, y);
    run->tally->adoption_failed();
  }
};

}  // namespace

Walk::Walk(std::shared_ptr<RunContext> run, const SeedConfig& seed, Selection& tiles, CacheReader reader,
           std::int64_t ttl, PoolExecutor workers, Console& console, std::uint64_t total)
    : run_(std::move(run)),
      seed_(seed),
      tiles_(tiles),
      reader_(std::move(reader)),
      ttl_(ttl),
      workers_(workers),
      tally_(*run_->tally),
      console_(console),
      total_(total),
      bound_(Semaphore::create(seed.parallelism)) {}

asio::awaitable<void> Walk::run() {
  executor_ = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  co_await walk();
  reader_.pause();
  if (const std::uint64_t missing = reader_.rows_taken_as_missing(); missing > 0) {
    // Once per run: a cache another program wrote may hold many such rows.
    logging::seeder().warn("Rows that do not describe a tile (a time or size that is not a whole number, or a size "
                           "of 0 or less): {} in {}; their tiles were handled as tiles without a row",
                           missing, run_->layer->db_path);
  }
  // The walk alone, without reading the configuration and planning: what
  // a pass over a cache that holds every tile costs per tile.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  logging::seeder().debug("Walk: {} tiles in {:.6f} s", visited_, took.count());
}

const db::RowStamp* Walk::read_row(std::uint32_t y, bool& failed) {
  try {
    return reader_.row(y);
  } catch (const Error& e) {
    // Every later decision would rest on rows the walk cannot see.
    run_->stop.request(CannotRead{e});
    failed = true;
    return nullptr;
  }
}

std::optional<Revalidation> Walk::read_validators(std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                                  std::optional<std::int64_t> fetched_at) {
  // A tile without a row has nothing stored that could belong to its file.
  if (!fetched_at) return Revalidation{};
  try {
    return Revalidation{reader_.validators(z, x, y, *fetched_at)};
  } catch (const Error& e) {
    run_->stop.request(CannotRead{e});
    return std::nullopt;
  }
}

asio::awaitable<void> Walk::walk() {
  const bool expired = tiles_.expiry_list() != nullptr;
  now_ = db::now_epoch();
  for (unsigned z = seed_.min_zoom; z <= seed_.max_zoom; ++z) {
    const auto tz = static_cast<std::uint8_t>(z);
    for (Selection::Columns columns = tiles_.columns(tz); columns.next();) {
      const std::uint32_t x = columns.x();
      const std::vector<RowRun>& runs = columns.runs();
      if (runs.empty()) continue;
      reader_.start_column(tz, x, runs.back().last);
      for (const RowRun& rows : runs) {
        // 64-bit: a run may end at 4294967295.
        for (std::uint64_t y64 = rows.first; y64 <= rows.last; ++y64) {
          if (run_->stop.requested()) co_return;
          const auto y = static_cast<std::uint32_t>(y64);
          bool unreadable = false;
          const db::RowStamp* row = read_row(y, unreadable);
          if (unreadable) co_return;
          const TileDecision decision =
              decide_tile(row, ttl_, now_, run_->refresh, expired, [&] { return reader_.file_size(tz, x, y); });
          switch (decision.action) {
            case TileAction::skip:
              tally_.skipped();
              break;
            case TileAction::adopt:
              adopt(tz, x, y, decision.file_size);
              break;
            case TileAction::revalidate: {
              // Looked up only here: a skipped or adopted tile costs no read.
              std::optional<Revalidation> revalidation = read_validators(tz, x, y, decision.fetched_at);
              if (!revalidation) co_return;
              if (!co_await download(tz, x, y, std::move(revalidation))) co_return;
              break;
            }
            case TileAction::download:
              if (!co_await download(tz, x, y)) co_return;
              break;
          }
          // A stretch that never waits (tiles that are all skipped) still lets
          // the status line and the signal watch have their turn.
          if (++visited_ % kYieldEvery == 0) {
            reader_.pause();
            co_await asio::post(executor_, asio::use_awaitable);
            now_ = db::now_epoch();
          }
        }
      }
    }
  }
}

void Walk::adopt(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::uint64_t size) {
  tally_.skipped();
  run_->layer->adopt(z, x, y, size,
                     Completion<std::exception_ptr>(asio::bind_executor(executor_, AdoptionFailed{run_, z, x, y})));
}

// Starts a tile task for the tile once a worker is free; false when the run
// stops meanwhile.
asio::awaitable<bool> Walk::download(std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                     std::optional<Revalidation> revalidation) {
  std::optional<Semaphore::Permit> permit = bound_->try_acquire();
  if (!permit) {
    reader_.pause();
    permit.emplace(co_await bound_->acquire());
    now_ = db::now_epoch();
  }
  if (run_->stop.requested()) co_return false;
  const std::uint64_t number = tally_.task_started();
  asio::co_spawn(workers_, seed_tile(run_, std::move(*permit), z, x, y, revalidation), TaskEnd{run_, number, z, x, y});
  if (number % 1000 == 0) console_.line("Queued {}/{} ({} skipped)...", number, total_, tally_.skipped_count());
  co_return true;
}

}  // namespace wexmap::seeder
