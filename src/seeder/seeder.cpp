#include "seeder.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "error.hpp"
#include "logging.hpp"
#include "seeder/gate.hpp"
#include "seeder/tally.hpp"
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

void print_plan(Console& console, const std::string& layer, const LayerState& state, const SeedConfig& seed,
                std::uint64_t total) {
  console.line("Layer   : {}", layer);
  console.line("Upstream: {}", state.config.upstream_url);
  console.line("Region  : lat {}\u2013{}, lon {}\u2013{}", degrees(seed.min_lat), degrees(seed.max_lat),
               degrees(seed.min_lon), degrees(seed.max_lon));
  console.line("Zoom    : {}\u2013{}", seed.min_zoom, seed.max_zoom);
  console.line("Tiles   : {}", total);
  console.line("Est. size: ~{} MB (at 20 KB/tile avg)", total * 20 / 1024);
}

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

// What every tile task of one run shares; it outlives the run's tasks because
// each task holds a handle to it.
struct RunContext {
  std::shared_ptr<const LayerState> layer;
  std::shared_ptr<const Config> config;  // for the user agent
  std::shared_ptr<http::Client> client;
  std::chrono::milliseconds delay;
  upstream::RetryTiming retry;
  StorageFailure storage_failure{};
  Gate gate{};
};

// Fetches, stores and paces one tile while holding its worker permit. Yields
// true when the tile needs no more work in this run (stored, or absent
// upstream), false when the fetch or the store failed.
asio::awaitable<bool> seed_tile(std::shared_ptr<RunContext> run, Semaphore::Permit permit, std::uint8_t z,
                                std::uint32_t x, std::uint32_t y) {
  // While the upstream answers 429, new tiles wait their turn; retries do not.
  if (const auto ticket = run->gate.book()) co_await run->gate.wait(*ticket);
  upstream::FetchResult fetched = co_await upstream::fetch_upstream(
      *run->client, run->layer->config.upstream_url, z, x, y, run->config->user_agent, run->retry, &run->gate);
  if (const auto* failure = std::get_if<upstream::FetchError>(&fetched)) {
    logging::seeder().warn("Failed to seed z={} x={} y={}: {}", z, x, y, failure->message);
    permit.release();
    co_return false;
  }
  if (std::holds_alternative<upstream::Absent>(fetched)) {
    permit.release();
    co_return true;
  }

  bool stored = true;
  try {
    co_await run->layer->store_tile(z, x, y, std::move(std::get<std::string>(fetched)));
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

// Hands a tile task's end to the tally, on whichever worker it ends.
struct TaskEnd {
  std::shared_ptr<Tally> tally;
  std::uint64_t number;

  void operator()(std::exception_ptr failure, bool done) const { tally->task_ended(number, failure, done); }
};

std::chrono::milliseconds delay_of(std::uint64_t delay_ms) {
  // Saturate: a delay beyond the timer's range is as good as forever.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(delay_ms, kMax)));
}

// What the walk does with one tile.
enum class Decision { skip, adopt, download };

// The walk over the tiles of one run, on the seed run's thread. While every
// worker is busy it decides ahead, up to `kAhead` downloads, so that the
// look-ups of many tiles share one read transaction; it then starts the
// decided downloads as workers come free, holding no snapshot meanwhile.
class Walk {
 public:
  Walk(std::shared_ptr<RunContext> run, const SeedConfig& seed, std::int64_t ttl, PoolExecutor workers,
       std::shared_ptr<Tally> tally, Console& console, std::uint64_t total)
      : run_(std::move(run)),
        seed_(seed),
        ttl_(ttl),
        workers_(workers),
        tally_(std::move(tally)),
        console_(console),
        total_(total),
        reader_(run_->layer->reader()),
        bound_(Semaphore::create(seed.parallelism)) {}

  // Handles every tile in order: zoom, then column, then row. Returns early
  // when the cache has shown that it cannot store any tile.
  asio::awaitable<void> run() {
    for (unsigned z = seed_.min_zoom; z <= seed_.max_zoom; ++z) {
      const tiles::TileRange range = tiles::tile_range(seed_, static_cast<std::uint8_t>(z));
      // 64-bit counters: a range may end at 4294967295.
      for (std::uint64_t x = range.x_min; x <= range.x_max; ++x) {
        for (std::uint64_t y = range.y_min; y <= range.y_max; ++y) {
          const auto tz = static_cast<std::uint8_t>(z);
          const auto tx = static_cast<std::uint32_t>(x);
          const auto ty = static_cast<std::uint32_t>(y);
          switch (decide(tz, tx, ty)) {
            case Decision::skip:
              tally_->skipped();
              break;
            case Decision::adopt:
              run_->layer->adopt(tz, tx, ty, adopted_size_);
              tally_->skipped();
              break;
            case Decision::download:
              decided_.push_back(Download{tz, tx, ty, tally_->skipped_count()});
              break;
          }
          if (!start_free() || (decided_.size() >= kAhead && !co_await start_waiting(kAhead / 2))) co_return;
        }
      }
    }
    co_await start_waiting(0);
  }

 private:
  // A tile to download, with the skipped count as it stood when the walk
  // reached it, for the progress line.
  struct Download {
    std::uint8_t z;
    std::uint32_t x, y;
    std::uint64_t skipped_before;
  };

  static constexpr std::size_t kAhead = 256;

  // A fresh row: skip without looking at the disk. Otherwise a file at the
  // tile's path is adopted. Only a tile with neither is downloaded.
  Decision decide(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    // An unreadable row counts as no row.
    const std::optional<db::TileMeta> row = reader_.row(z, x, y);
    if (row && LayerState::is_fresh(*row, ttl_, db::now_epoch())) return Decision::skip;
    const std::optional<std::uint64_t> size = reader_.file_size(z, x, y);
    if (!size) return Decision::download;
    adopted_size_ = *size;
    return Decision::adopt;
  }

  // Starts decided downloads while workers are free; false when queueing must stop.
  bool start_free() {
    while (!decided_.empty()) {
      std::optional<Semaphore::Permit> permit = bound_->try_acquire();
      if (!permit) return true;
      if (!start(std::move(*permit))) return false;
    }
    return true;
  }

  // Starts decided downloads, waiting for workers, until `keep` are left.
  asio::awaitable<bool> start_waiting(std::size_t keep) {
    reader_.pause();
    while (decided_.size() > keep) {
      std::optional<Semaphore::Permit> permit = bound_->try_acquire();
      if (!permit) permit.emplace(co_await bound_->acquire());
      if (!start(std::move(*permit))) co_return false;
    }
    co_return true;
  }

  // Starts the oldest decided download with `permit`.
  bool start(Semaphore::Permit permit) {
    if (run_->storage_failure.happened()) return false;
    const Download tile = decided_.front();
    decided_.pop_front();
    const std::uint64_t number = tally_->task_started();
    asio::co_spawn(workers_, seed_tile(run_, std::move(permit), tile.z, tile.x, tile.y), TaskEnd{tally_, number});
    if (number % 1000 == 0) console_.line("Queued {}/{} ({} skipped)...", number, total_, tile.skipped_before);
    return true;
  }

  std::shared_ptr<RunContext> run_;
  const SeedConfig& seed_;
  const std::int64_t ttl_;
  PoolExecutor workers_;
  std::shared_ptr<Tally> tally_;
  Console& console_;
  const std::uint64_t total_;
  CacheReader reader_;
  std::shared_ptr<Semaphore> bound_;
  std::deque<Download> decided_;  // in walk order
  std::uint64_t adopted_size_ = 0;
};

// Ends the run with its error after it stopped queueing because tiles cannot
// be stored.
[[noreturn]] void throw_stopped(const Error& cause, std::uint64_t left) {
  throw Error(fmt::format("Seeding stopped because the cache cannot store tiles; the {} tiles not yet queued are "
                          "left for the next run",
                          left),
              {cause.message()});
}

// Waits for every started task, then reports the abnormal ends and prints the
// summary.
asio::awaitable<void> collect(std::shared_ptr<Tally> tally, Console& console) {
  console.line("All {} tasks queued ({} skipped), waiting for completion...", tally->queued(),
               tally->skipped_count());
  co_await tally->all_ended();
  for (const std::string& panic : tally->panics()) logging::seeder().error("Task panicked: {}", panic);
  console.line("");
  console.line("Seed complete: {} downloaded, {} skipped, {} failed", tally->downloaded(), tally->skipped_count(),
               tally->failed());
}

}  // namespace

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
  print_plan(console, layer, *layer_state, seed, total);
  if (dry_run) {
    console.line("Dry run \u2014 nothing downloaded.");
    co_return;
  }

  console.line("Workers : {}", seed.parallelism);
  console.line("Delay   : {} ms/worker", seed.delay_ms);
  console.line("");
  const std::int64_t ttl = static_cast<std::int64_t>(config.tile_ttl_days) * 86400;
  auto run = std::make_shared<RunContext>(layer_state, state.config, state.client, delay_of(seed.delay_ms), env.retry);
  auto tally = std::make_shared<Tally>();
  {
    Walk walk(run, seed, ttl, env.workers, tally, console, total);
    co_await walk.run();
  }
  co_await collect(tally, console);
  if (const std::optional<Error> cause = run->storage_failure.error()) {
    throw_stopped(*cause, total - tally->queued() - tally->skipped_count());
  }
}

}  // namespace wexmap::seeder
