#include "seeder.hpp"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "error.hpp"
#include "logging.hpp"
#include "seeder/gate.hpp"
#include "seeder/progress.hpp"
#include "seeder/tally.hpp"
#include "seeder/tiles.hpp"
#include "semaphore.hpp"

namespace wexmap::seeder {
namespace {

// Console lines share standard output with the log lines: each goes out in
// one write and is flushed at once, so a person watching sees it live. With a
// status line they go through it, which puts them above the line.
class Console {
 public:
  Console(std::FILE* out, StatusLine* status_line) : out_(out), status_line_(status_line) {}

  template <class... Args>
  void line(fmt::format_string<Args...> format, Args&&... args) {
    buffer_.clear();
    fmt::format_to(std::back_inserter(buffer_), format, std::forward<Args>(args)...);
    buffer_.push_back('\n');
    if (status_line_) {
      status_line_->print(out_, buffer_);
      return;
    }
    std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  StatusLine* status_line_;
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
  // A constructor: clang 14 (the fuzz build) cannot initialise an aggregate
  // from parentheses, as make_shared does.
  RunContext(std::shared_ptr<const LayerState> layer_state, std::shared_ptr<const Config> configuration,
             std::shared_ptr<http::Client> http_client, std::chrono::milliseconds pause, upstream::RetryTiming timing,
             std::shared_ptr<Tally> counts)
      : layer(std::move(layer_state)),
        config(std::move(configuration)),
        client(std::move(http_client)),
        delay(pause),
        retry(timing),
        tally(std::move(counts)) {}

  std::shared_ptr<const LayerState> layer;
  std::shared_ptr<const Config> config;  // for the user agent
  std::shared_ptr<http::Client> client;
  std::chrono::milliseconds delay;
  upstream::RetryTiming retry;
  std::shared_ptr<Tally> tally;  // for the bytes received
  StorageFailure storage_failure{};
  Pauses pauses{};  // the tasks' pauses, which an interrupt ends at once
  Gate gate{};
};

// Fetches, stores and paces one tile while holding its worker permit.
asio::awaitable<TileEnd> seed_tile(std::shared_ptr<RunContext> run, Semaphore::Permit permit, std::uint8_t z,
                                   std::uint32_t x, std::uint32_t y) {
  // While the upstream answers 429, new tiles wait their turn; retries do
  // not. An interrupt ends the wait, and the tile is left for the next run.
  if (const auto ticket = run->gate.book()) {
    if (!co_await run->gate.wait(*ticket, run->pauses)) co_return TileEnd::not_started;
  }
  upstream::FetchResult fetched = co_await upstream::fetch_upstream(
      *run->client, run->layer->config.upstream_url, z, x, y, run->config->user_agent, run->retry, &run->gate);
  if (const auto* failure = std::get_if<upstream::FetchError>(&fetched)) {
    logging::seeder().warn("Failed to seed z={} x={} y={}: {}", z, x, y, failure->message);
    permit.release();
    co_return TileEnd::failed;
  }
  if (std::holds_alternative<upstream::Absent>(fetched)) {
    permit.release();
    co_return TileEnd::done;
  }
  run->tally->received(std::get<std::string>(fetched).size());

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

  if (run->delay.count() > 0) co_await run->pauses.pause(run->delay);
  permit.release();
  co_return stored ? TileEnd::done : TileEnd::failed;
}

// Hands a tile task's end to the tally, on whichever worker it ends.
struct TaskEnd {
  std::shared_ptr<Tally> tally;
  std::uint64_t number;

  void operator()(std::exception_ptr failure, TileEnd end) const { tally->task_ended(number, failure, end); }
};

std::chrono::milliseconds delay_of(std::uint64_t delay_ms) {
  // Saturate: a delay beyond the timer's range is as good as forever.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(delay_ms, kMax)));
}

// What the walk does with one tile.
enum class Decision { skip, adopt, download };

// The signal that stopped the run, 0 while none has. Seed run's thread only.
struct Interruption {
  int signal = 0;
};

// The walk over the tiles of one run, on the seed run's thread. While every
// worker is busy it decides ahead, up to `kAhead` downloads, so that the
// look-ups of many tiles share one read transaction; it then starts the
// decided downloads as workers come free, holding no snapshot meanwhile.
class Walk {
 public:
  Walk(std::shared_ptr<RunContext> run, const SeedConfig& seed, std::int64_t ttl, PoolExecutor workers,
       std::shared_ptr<Tally> tally, Console& console, std::uint64_t total, const Interruption& interruption)
      : run_(std::move(run)),
        seed_(seed),
        ttl_(ttl),
        workers_(workers),
        tally_(std::move(tally)),
        console_(console),
        total_(total),
        interruption_(interruption),
        reader_(run_->layer->reader()),
        bound_(Semaphore::create(seed.parallelism)) {}

  // Handles every tile in order: zoom, then column, then row. Returns early
  // when the cache has shown that it cannot store any tile, or on an
  // interrupt.
  asio::awaitable<void> run() {
    const auto executor = co_await asio::this_coro::executor;
    std::uint64_t handled = 0;
    for (unsigned z = seed_.min_zoom; z <= seed_.max_zoom; ++z) {
      const tiles::TileRange range = tiles::tile_range(seed_, static_cast<std::uint8_t>(z));
      // 64-bit counters: a range may end at 4294967295.
      for (std::uint64_t x = range.x_min; x <= range.x_max; ++x) {
        for (std::uint64_t y = range.y_min; y <= range.y_max; ++y) {
          if (interruption_.signal != 0) co_return;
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
          // A stretch that never waits (tiles that are all skipped) still lets
          // the status line and the signal watch have their turn.
          if (++handled % kYieldEvery == 0) co_await asio::post(executor, asio::use_awaitable);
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
  static constexpr std::uint64_t kYieldEvery = 1024;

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
    if (run_->storage_failure.happened() || interruption_.signal != 0) return false;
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
  const Interruption& interruption_;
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

// Asio 1.22 installs its handler without SA_RESTART, so a write blocked on a
// full pipe (a console line) would fail with EINTR and lose its text.
void restart_interrupted_calls(int signal) {
  struct sigaction action {};
  if (::sigaction(signal, nullptr, &action) != 0) return;
  action.sa_flags |= SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

// Hands the first SIGINT or SIGTERM to `on_signal` and then restores the
// system's default action, so that a second one ends the process at once. A
// signal ignored from the start (a shell's background job) stays ignored.
// Lives on the seed run's executor; `on_signal` is never called after the
// watch is gone.
class InterruptWatch {
 public:
  InterruptWatch(asio::any_io_executor executor, std::function<void(int)> on_signal)
      : state_(std::make_shared<State>(std::move(executor), std::move(on_signal))) {
    for (const int signal : {SIGINT, SIGTERM}) {
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      std::error_code error;
      state_->signals.add(signal, error);
      if (!error) restart_interrupted_calls(signal);
    }
    state_->signals.async_wait([state = state_](const std::error_code& error, int signal) {
      if (error || !state->on_signal) return;
      std::error_code ignored;
      state->signals.clear(ignored);  // back to the default action
      std::exchange(state->on_signal, nullptr)(signal);
    });
  }
  ~InterruptWatch() {
    state_->on_signal = nullptr;
    std::error_code ignored;
    state_->signals.clear(ignored);
    state_->signals.cancel(ignored);
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  // Shared with the pending wait, which may complete after the watch is gone.
  struct State {
    State(asio::any_io_executor executor, std::function<void(int)> callback)
        : signals(std::move(executor)), on_signal(std::move(callback)) {}
    asio::signal_set signals;
    std::function<void(int)> on_signal;
  };
  std::shared_ptr<State> state_;
};

// Waits for every started task, then reports the abnormal ends and prints the
// summary. The waiting line is left out when an interrupt ended the walk: the
// interrupt's own line said what the run waits for.
asio::awaitable<void> collect(std::shared_ptr<Tally> tally, Console& console, Progress& progress, bool walked_all) {
  if (walked_all) {
    console.line("All {} tasks queued ({} skipped), waiting for completion...", tally->queued(),
                 tally->skipped_count());
  }
  co_await tally->all_ended();
  progress.finish();
  for (const std::string& panic : tally->panics()) logging::seeder().error("Task panicked: {}", panic);
  console.line("");
  console.line("Seed complete: {} downloaded, {} skipped, {} failed", tally->downloaded(), tally->skipped_count(),
               tally->failed());
}

}  // namespace

asio::awaitable<SeedOutcome> run_seed(AppState state, std::string layer, std::optional<std::uint8_t> zoom_max,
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

  Console console(env.console, env.status_line.get());
  print_plan(console, layer, *layer_state, seed, total);
  if (dry_run) {
    console.line("Dry run \u2014 nothing downloaded.");
    co_return SeedOutcome{};
  }

  const std::int64_t ttl = static_cast<std::int64_t>(config.tile_ttl_days) * 86400;
  auto tally = std::make_shared<Tally>();
  auto run = std::make_shared<RunContext>(layer_state, state.config, state.client, delay_of(seed.delay_ms), env.retry,
                                          tally);
  const auto executor = co_await asio::this_coro::executor;
  Progress progress(executor, env.status_line, tally, total);
  progress.add_field([run] { return status_field(run->gate.state()); });
  Interruption interruption;
  std::optional<InterruptWatch> watch;
  if (env.stop_on_signals) {
    watch.emplace(executor, [&](int signal) {
      interruption.signal = signal;
      progress.stop_estimating();
      // Counted before the pauses end, which lets tasks finish. No task
      // starts meanwhile: tasks are started on this thread.
      console.line("Interrupted, waiting for {} started tiles to finish (press Ctrl-C again to stop at once)...",
                   tally->queued() - tally->downloaded() - tally->failed());
      run->pauses.end_all();
    });
  }
  // From here on a signal stops the run cleanly.
  console.line("Workers : {}", seed.parallelism);
  console.line("Delay   : {} ms/worker", seed.delay_ms);
  console.line("");
  progress.start();
  {
    Walk walk(run, seed, ttl, env.workers, tally, console, total, interruption);
    co_await walk.run();
  }
  co_await collect(tally, console, progress, interruption.signal == 0);
  const std::uint64_t not_queued = total - tally->queued() - tally->skipped_count();
  if (const std::optional<Error> cause = run->storage_failure.error()) throw_stopped(*cause, not_queued);
  if (interruption.signal != 0) {
    console.line("Interrupted: {} tiles not yet started are left for the next run",
                 not_queued + tally->not_started());
  }
  co_return SeedOutcome{interruption.signal};
}

}  // namespace wexmap::seeder
