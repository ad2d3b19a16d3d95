#include "seeder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "error.hpp"
#include "logging.hpp"
#include "seeder/ledger.hpp"
#include "seeder/tiles.hpp"
#include "semaphore.hpp"

namespace wexmap::seeder {
namespace {

// Console lines share standard output with the log lines: each goes out in
// one write and is flushed at once, so a person watching sees it live.
class Console {
 public:
  explicit Console(std::FILE* out) : out_(out) {}

  template <class... Args>
  void line(fmt::format_string<Args...> format, Args&&... args) {
    buffer_.clear();
    fmt::format_to(std::back_inserter(buffer_), format, std::forward<Args>(args)...);
    buffer_.push_back('\n');
    std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  std::string buffer_;
};

// Degrees with one decimal, as people write coordinates ("46.0", "8.6").
std::string degrees(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.1f}", value);
}

std::string available_layers(const LayerMap& layers) {
  std::string names;
  for (const auto& entry : layers) {
    if (!names.empty()) names += ", ";
    names += entry.first;
  }
  return names;
}

// Reads the rows of enumerated tiles. Through a read-only connection of its
// own, lookups are grouped into read transactions: a skip pass over a filled
// cache then costs a fraction of one transaction per tile, and the layer's
// mutex stays free for the tasks. The enumeration never looks at a tile twice,
// so a group's snapshot never misses a row it needs. Without a reader (it
// could not be opened) the layer's own connection serves, one call per lock.
class TileLookup {
 public:
  TileLookup(Guarded<db::Connection>& shared, const std::string& db_path) : shared_(shared) {
    try {
      reader_.emplace(db::open_reader(db_path));
      group_.emplace(*reader_, kGroupSize);
    } catch (const Error&) {
      reader_.reset();
    }
  }

  /// The tile's row; nothing when it has none or it cannot be read.
  std::optional<db::TileMeta> find(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    try {
      if (group_) return group_->get_tile_meta(z, x, y);
      return shared_.with_lock([&](db::Connection& c) { return db::get_tile_meta(c, z, x, y); });
    } catch (const Error&) {
      return std::nullopt;
    }
  }

  /// Lets go of the snapshot before the run waits for anything. A reader
  /// that held one while the tasks write would keep SQLite from ever starting
  /// its log afresh, and the log would grow with every tile of the run.
  void pause() {
    if (group_) group_->end();
  }

 private:
  static constexpr std::uint32_t kGroupSize = 256;

  Guarded<db::Connection>& shared_;
  std::optional<db::Connection> reader_;
  std::optional<db::ReadGroup> group_;  // on reader_, declared after it
};

// A store that failed because the file system is full, over quota or
// read-only: every later tile would fail the same way.
bool cannot_store_any_tile(const Error& error) {
  const int e = error.system_errno();
  return e == ENOSPC || e == EDQUOT || e == EROFS;
}

// The first store failure that ends the queueing of tiles. Any thread.
class StorageFailure {
 public:
  void record(const Error& error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = error;
    happened_.store(true, std::memory_order_release);
  }
  bool happened() const { return happened_.load(std::memory_order_acquire); }
  std::optional<Error> error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::atomic<bool> happened_{false};
  mutable std::mutex mutex_;
  std::optional<Error> error_;
};

// Ends the run with its error after it stopped queueing because tiles cannot
// be stored.
[[noreturn]] void throw_stopped(const Error& cause, std::uint64_t left) {
  throw Error(fmt::format("Seeding stopped because the cache cannot store tiles; the {} tiles not yet queued are "
                           "left for the next run",
                           left),
               {cause.message()});
}

// What every tile task of one run shares; it outlives the run's tasks because
// each task holds a handle to it.
struct RunContext {
  std::shared_ptr<const LayerState> layer;
  std::shared_ptr<const Config> config;  // for the user agent
  std::shared_ptr<http::Client> client;
  std::chrono::milliseconds delay;
  PoolExecutor blocking;
  upstream::RetryTiming retry;
  mutable StorageFailure storage_failure{};
};

// Fetches, stores and paces one tile while holding its worker permit. Yields
// true when the tile needs no more work in this run (stored, or absent
// upstream), false when the fetch or the store failed.
asio::awaitable<bool> seed_tile(std::shared_ptr<const RunContext> run, Semaphore::Permit permit,
                                std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  // The reply comes back on the blocking pool, where the tile's store runs
  // next: one hand-off between threads fewer per tile.
  upstream::FetchResult result =
      co_await upstream::fetch_upstream(*run->client, run->layer->config.upstream_url, z, x, y,
                                        run->config->user_agent, run->retry, run->blocking);

  if (const auto* failure = std::get_if<upstream::FetchError>(&result)) {
    logging::seeder().warn("Failed to seed z={} x={} y={}: {}", z, x, y, failure->message);
    permit.release();
    co_return false;
  }
  if (std::holds_alternative<upstream::Absent>(result)) {
    permit.release();
    co_return true;
  }
  bool stored = true;
  try {
    co_await run->layer->store_tile(run->blocking, z, x, y, std::move(std::get<std::string>(result)));
  } catch (const Error& e) {
    // The next run tries the tile again. The request was made all the same,
    // so the pause below still applies.
    logging::seeder().warn("Failed to seed z={} x={} y={}: {}", z, x, y, e.message());
    if (cannot_store_any_tile(e)) run->storage_failure.record(e);
    stored = false;
  }
  if (run->delay.count() > 0) co_await sleep_for(run->delay);
  permit.release();
  co_return stored;
}

// Hands a tile task's end to its ledger slot.
struct RecordOutcome {
  std::shared_ptr<TaskLedger> ledger;
  TaskLedger::Slot* slot;
  std::uint64_t number;  // counted from 1 in start order

  void operator()(std::exception_ptr failure, bool succeeded) const {
    ledger->record(*slot, number, failure, succeeded);
  }
};

std::chrono::milliseconds delay_of(std::uint64_t delay_ms) {
  // Saturate: a delay beyond the timer's range is as good as forever.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(delay_ms, kMax)));
}

}  // namespace

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, released by
// the frame's own operator delete through free) for a mismatched pair once
// both are inlined into this function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> run_seed(AppState state, std::string layer, std::optional<std::uint8_t> zoom_max,
                               bool dry_run, SeedEnvironment env) {
  const auto found = state.layers->find(layer);
  if (found == state.layers->end()) {
    throw Error(fmt::format("Unknown layer '{}'. Available: {}", layer, available_layers(*state.layers)));
  }
  const std::shared_ptr<const LayerState> layer_state = found->second;
  const Config& config = *state.config;

  SeedConfig seed = config.seed;
  if (zoom_max) seed.max_zoom = *zoom_max;
  if (!dry_run && seed.parallelism == 0) {
    throw Error("`parallelism` in [seed] is 0: at least one worker is needed to download tiles");
  }
  const std::uint64_t total = tiles::count_tiles(seed);

  Console console(env.console);
  console.line("Layer   : {}", layer);
  console.line("Upstream: {}", layer_state->config.upstream_url);
  console.line("Region  : lat {}\u2013{}, lon {}\u2013{}", degrees(seed.min_lat), degrees(seed.max_lat),
               degrees(seed.min_lon), degrees(seed.max_lon));
  console.line("Zoom    : {}\u2013{}", seed.min_zoom, seed.max_zoom);
  console.line("Tiles   : {}", total);
  console.line("Est. size: ~{} MB (at 20 KB/tile avg)", total * 20 / 1024);
  if (dry_run) {
    console.line("Dry run \u2014 nothing downloaded.");
    co_return;
  }

  console.line("Workers : {}", seed.parallelism);
  console.line("Delay   : {} ms/worker", seed.delay_ms);
  console.line("");
  const std::int64_t ttl = static_cast<std::int64_t>(config.tile_ttl_days) * 86400;
  const auto workers = Semaphore::create(seed.parallelism);
  const auto run = std::make_shared<const RunContext>(
      layer_state, state.config, state.client, delay_of(seed.delay_ms), env.blocking, env.retry);
  const auto ledger = std::make_shared<TaskLedger>();
  Guarded<db::Connection>& db = *layer_state->db;
  TileLookup lookup(db, config.layer_db_path(layer));

  std::uint64_t queued = 0, skipped = 0, downloaded = 0, failed = 0;
  std::string path;
  // Stops queueing once the cache has shown it cannot store any tile.
  bool stopped = false;
  for (unsigned z = seed.min_zoom; z <= seed.max_zoom && !stopped; ++z) {
    const tiles::TileRange range = tiles::tile_range(seed, static_cast<std::uint8_t>(z));
    // 64-bit counters: a range may end at 4294967295.
    for (std::uint64_t x = range.x_min; x <= range.x_max && !stopped; ++x) {
      for (std::uint64_t y = range.y_min; y <= range.y_max && !stopped; ++y) {
        const auto tz = static_cast<std::uint8_t>(z);
        const auto tx = static_cast<std::uint32_t>(x);
        const auto ty = static_cast<std::uint32_t>(y);

        // An unreadable row counts as no row.
        const std::optional<db::TileMeta> meta = lookup.find(tz, tx, ty);
        if (meta && LayerState::is_fresh(*meta, ttl, db::now_epoch())) {
          ++skipped;
          continue;
        }

        layer_state->format_tile_path(path, tz, tx, ty);
        struct stat file;
        if (::stat(path.c_str(), &file) == 0) {
          // Adopt what is already on disk: the row is written anew.
          const std::int64_t now = db::now_epoch();
          const db::TileMeta adopted{tz, tx, ty, now, now, static_cast<std::uint64_t>(file.st_size)};
          try {
            db.with_lock([&](db::Connection& c) { db::upsert_tile(c, adopted); });
          } catch (const Error&) {
            // The file stays adopted; the next run writes the row again.
          }
          ++skipped;
          continue;
        }

        std::optional<Semaphore::Permit> permit = workers->try_acquire();
        if (!permit) {
          lookup.pause();
          permit.emplace(co_await workers->acquire());
        }
        if (run->storage_failure.happened()) {
          stopped = true;
          break;
        }
        ++queued;
        TaskLedger::Slot& slot = ledger->add();
        // The outcome is recorded on whichever thread the task ends on,
        // without a hand-off back to the workers.
        asio::co_spawn(env.workers, seed_tile(run, std::move(*permit), tz, tx, ty),
                       asio::bind_executor(asio::system_executor(), RecordOutcome{ledger, &slot, queued}));
        if (queued % 1000 == 0) console.line("Queued {}/{} ({} skipped)...", queued, total, skipped);
      }
    }
  }

  lookup.pause();
  console.line("All {} tasks queued ({} skipped), waiting for completion...", queued, skipped);
  for (std::uint64_t i = 0; i < ledger->size(); ++i) {
    const TaskLedger::Result result = co_await ledger->wait(i);
    switch (result.outcome) {
      case TaskOutcome::succeeded:
        ++downloaded;
        break;
      case TaskOutcome::panicked:
        logging::seeder().error("Task panicked: {}", result.message);
        ++failed;
        break;
      default:
        ++failed;
        break;
    }
  }

  console.line("");
  console.line("Seed complete: {} downloaded, {} skipped, {} failed", downloaded, skipped, failed);
  if (const std::optional<Error> cause = run->storage_failure.error()) throw_stopped(*cause, total - queued - skipped);
}

#pragma GCC diagnostic pop

}  // namespace wexmap::seeder
