#include "seeder.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "logging.hpp"
#include "seeder/interrupt_watch.hpp"
#include "seeder/listing.hpp"
#include "seeder/plan.hpp"
#include "seeder/progress.hpp"
#include "seeder/run_lock.hpp"
#include "seeder/stop.hpp"
#include "seeder/tally.hpp"
#include "seeder/tile_task.hpp"
#include "seeder/time_budget.hpp"
#include "seeder/selection.hpp"
#include "seeder/walk.hpp"
#include "usage_policy.hpp"

namespace wexmap::seeder {
namespace {

std::chrono::milliseconds delay_of(std::uint64_t delay_ms) {
  // Saturate: a delay beyond the timer's range is as good as forever.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(delay_ms, kMax)));
}

// Waits for every started task, then reports the abnormal ends and prints the
// summary. The waiting line is left out when an interrupt or the time limit
// ended the walk: its own line said what the run waits for.
asio::awaitable<void> collect(Tally& tally, Console& console, Progress& progress, bool announced) {
  if (!announced) {
    console.line("All {} tasks queued ({} skipped), waiting for completion...", tally.queued(), tally.skipped_count());
  }
  co_await tally.all_ended();
  progress.finish();
  for (const std::string& panic : tally.panics()) logging::seeder().error("Task panicked: {}", panic);
  console.line("");
  // Only a refreshing run has unchanged tiles: other runs print as they always did.
  if (const std::uint64_t unchanged = tally.unchanged(); unchanged > 0) {
    console.line("Unchanged: {} of the downloaded tiles were still current (304 Not Modified)", unchanged);
  }
  console.line("Seed complete: {} downloaded, {} skipped, {} failed", tally.downloaded(), tally.skipped_count(),
               tally.failed());
}

// "401", "401 or 403", "401, 403 or 418".
std::string statuses_text(const std::vector<long>& statuses) {
  std::string text;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (i > 0) text += i + 1 == statuses.size() ? " or " : ", ";
    text += std::to_string(statuses[i]);
  }
  return text;
}

// Tiles the walk never reached and tiles stopped before their first request
// are left for the next run.
std::uint64_t left_for_next_run(const Tally& tally, std::uint64_t total) {
  return total - tally.queued() - tally.skipped_count() + tally.not_started();
}

// After the summary: what a run that stopped early says, and how it ends.
SeedOutcome report_stop(const StopReason& reason, const Tally& tally, std::uint64_t total, Console& console) {
  const std::uint64_t left = left_for_next_run(tally, total);
  // One call operator per reason: a reason added to StopReason without its
  // report here does not compile.
  struct Report {
    const Tally& tally;
    std::uint64_t left;
    Console& console;

    SeedOutcome operator()(const Interrupted& interrupted) const {
      console.line("Interrupted: {} tiles not yet started are left for the next run", left);
      return SeedOutcome{interrupted.signal};
    }
    SeedOutcome operator()(const TimeLimit& limit) const {
      console.line("Stopped at the time limit ({}); {} tiles not yet queued are left for the next run", limit.text,
                   left);
      return SeedOutcome{};
    }
    SeedOutcome operator()(const TooManyFailed& too_many) const {
      throw Error(fmt::format("Seeding stopped because {} tiles failed, more than --max-failed {} allows; the {} "
                              "tiles not yet queued are left for the next run",
                              tally.failed(), too_many.limit, left));
    }
    SeedOutcome operator()(const Blocked& blocked) const {
      throw Error(fmt::format("Seeding stopped because the upstream refused the last {} tiles with status {}; it "
                              "may have blocked this client. Check `user_agent` in the configuration and the "
                              "provider's usage policy; the {} tiles not yet queued are left for the next run",
                              blocked.tiles, statuses_text(blocked.statuses), left),
                  {blocked.last.message()});
    }
    SeedOutcome operator()(const CannotRead& unreadable) const {
      throw Error(fmt::format("Seeding stopped because the cache's database cannot be read; the {} tiles not yet "
                              "queued are left for the next run",
                              left),
                  {unreadable.cause.message()});
    }
    SeedOutcome operator()(const CannotStore& unstorable) const {
      throw Error(fmt::format("Seeding stopped because the cache cannot store tiles; the {} tiles not yet queued "
                              "are left for the next run",
                              left),
                  {unstorable.cause.message()});
    }
  };
  return std::visit(Report{tally, left, console}, reason);
}

}  // namespace

asio::awaitable<SeedOutcome> run_seed(AppState state, std::string layer, std::optional<std::uint8_t> zoom_max,
                                      bool dry_run, SeedEnvironment env, SeedOptions options) {
  const auto found = state.layers->find(layer);
  if (found == state.layers->end()) {
    throw Error(fmt::format("Unknown layer '{}'. Available: {}", layer, available_layers(*state.layers)));
  }
  const std::shared_ptr<const LayerState> layer_state = found->second;
  const Config& config = *state.config;

  SeedConfig seed = config.seed;
  if (zoom_max) seed.max_zoom = *zoom_max;
  // A dry run and a listing send no request and read no row.
  const bool fetches = !dry_run && !options.list;
  if (fetches && seed.parallelism == 0) {
    throw Error("`parallelism` in [seed] is 0: at least one worker is needed to download tiles");
  }
  if (fetches && upstream::forbids_bulk_download(layer_state->config.upstream_url)) {
    throw Error(fmt::format("Refusing to seed layer '{}' from tile.openstreetmap.org: OpenStreetMap's tile usage "
                            "policy says \"Bulk downloading is prohibited.\" ({}). Seed from your own tile server "
                            "or from a provider whose terms allow bulk downloading",
                            layer, upstream::kOpenStreetMapTilePolicy));
  }
  // One run at a time per layer: taken before the first request or write of
  // the run, and held until its end.
  std::optional<RunLock> lock;
  if (fetches) {
    lock.emplace(RunLock::take(std::filesystem::path(layer_state->db_path).parent_path(), layer,
                               utc_time_text(env.started)));
  }
  // The rows are read on a connection of the walk's own: a database it cannot
  // read would make every tile look absent.
  std::optional<CacheReader> reader;
  if (fetches) reader.emplace(layer_state->reader());
  Selection tiles(seed, options.part);
  if (options.expire) tiles.read_expiry_list(*options.expire);
  const std::uint64_t total = tiles.count();

  Console& console = *env.console;
  print_plan(console, layer, *layer_state, seed, tiles, total, options.refresh);
  RunReport* const report = env.report.get();
  if (report) {
    report->planned = true;
    report->dry_run = dry_run;
    report->list = options.list;
    report->tiles = total;
    // Until the counts say otherwise: a dry run and a listing seed nothing.
    report->left = total;
  }
  if (dry_run) {
    console.line("Dry run \u2014 nothing downloaded.");
    co_return SeedOutcome{};
  }
  if (options.list) {
    const ListOutcome listed = list_tiles(tiles, seed, env.list_fd);
    // A reader that has gone (`wexfill --list | head`) wanted no more: the
    // listing ends as if killed by SIGPIPE, without a word.
    if (listed.error == EPIPE) co_return SeedOutcome{SIGPIPE};
    if (listed.error != 0) {
      throw Error("Cannot write the tile list to standard output", {os_error_text(listed.error)}, listed.error);
    }
    console.line("Listed {} tiles \u2014 nothing downloaded.", listed.listed);
    co_return SeedOutcome{};
  }

  const std::int64_t ttl = static_cast<std::int64_t>(config.tile_ttl_days) * 86400;
  auto tally = std::make_shared<Tally>();
  auto run = std::make_shared<RunContext>(layer_state, state.config, state.client, delay_of(seed.delay_ms), env.retry,
                                          tally, options.refresh);
  const auto executor = co_await asio::this_coro::executor;
  Progress progress(executor, console.status_line(), tally, total);
  progress.add_field([run] { return status_field(run->gate.state()); });
  run->failed_tiles = env.failed_tiles;
  run->max_failed = options.max_failed;
  bool announced = false;
  std::optional<InterruptWatch> watch;
  if (env.stop_on_signals) {
    watch.emplace(executor, [&](int signal) {
      announced = true;
      progress.stop_estimating();
      // Counted before the pauses end, which lets tasks finish. No task
      // starts meanwhile: tasks are started on this thread.
      console.line("Interrupted, waiting for {} started tiles to finish (press Ctrl-C again to stop at once)...",
                   run->tiles_in_flight());
      run->stop.request(Interrupted{signal});
    });
  }
  // From here on a signal stops the run cleanly.
  console.line("Workers : {}", seed.parallelism);
  console.line("Delay   : {} ms/worker", seed.delay_ms);
  console.line("");
  progress.start();
  // The time budget stops the queueing; once every tile is queued, the run
  // finishes them whatever the time.
  std::optional<TimeBudget> budget;
  if (options.duration) {
    budget.emplace(executor, *options.duration, [&] {
      if (run->stop.requested()) return;
      announced = true;
      progress.stop_estimating();
      console.line("Time limit reached ({}), waiting for {} started tiles to finish...", options.duration_text,
                   run->tiles_in_flight());
      run->stop.request(TimeLimit{options.duration_text});
    });
  }
  {
    Walk walk(run, seed, tiles, std::move(*reader), ttl, env.workers, console, total);
    co_await walk.run();
  }
  budget.reset();
  // The rows of adopted files are written meanwhile; a failed one is a failed
  // tile, counted before the counts are printed.
  co_await layer_state->rows->flush();
  co_await collect(*tally, console, progress, announced);
  const std::optional<StopReason> reason = run->stop.reason();
  if (report) {
    const std::uint64_t done = tally->downloaded();
    report->downloaded = done - tally->unchanged() - tally->absent();
    report->unchanged = tally->unchanged();
    report->absent = tally->absent();
    report->skipped = tally->skipped_count();
    report->failed = tally->failed();
    report->left = left_for_next_run(*tally, total);
    report->bytes = tally->bytes_received();
    report->requests = run->gate.answers();
    report->refused = run->gate.refused();
    if (reason) report->stopped = stop_name(*reason);
  }
  if (reason) co_return report_stop(*reason, *tally, total, console);
  co_return SeedOutcome{};
}

}  // namespace wexmap::seeder
