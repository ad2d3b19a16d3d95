#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cache.hpp"
#include "console.hpp"
#include "runtime.hpp"
#include "seeder/failed_tiles.hpp"
#include "seeder/part_choice.hpp"
#include "seeder/run_report.hpp"
#include "upstream.hpp"

namespace wexmap::seeder {

/// Where a seed run starts its tasks and prints its lines.
struct SeedEnvironment {
  PoolExecutor workers;  // runs the tile seeding tasks
  /// The plan, progress and summary lines; its status line, if any, is the
  /// run's live status line.
  std::shared_ptr<Console> console = std::make_shared<Console>(stdout);
  upstream::RetryTiming retry{};
  /// Stop early on the first SIGINT or SIGTERM (the program does; a library
  /// caller may keep its own handlers).
  bool stop_on_signals = false;
  /// Where a run that lists its tiles writes them.
  int list_fd = 1;
  /// When the run began: the start its lock file names.
  std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
  /// Filled in as the run goes, for its report; may be null.
  std::shared_ptr<RunReport> report{};
  /// Where the tiles that fail are written; may be null.
  std::shared_ptr<FailedTiles> failed_tiles{};
};

/// What a run does beyond seeding its region once; every option off leaves
/// the run as it always was.
struct SeedOptions {
  /// Tiles that are not fresh but whose files exist are revalidated with a
  /// conditional request instead of adopted: a 304 renews the row and keeps
  /// the file, a tile that changed is downloaded.
  bool refresh = false;
  /// Write the tiles the run would visit to `SeedEnvironment::list_fd`, one
  /// "z/x/y" line each, instead of seeding them.
  bool list = false;
  /// Visit only this part of the region's tiles (`PartRule`).
  std::optional<PartChoice> part{};
  /// Visit only the tiles of the region that this expiry list names ("-":
  /// standard input), and fetch each of them again, fresh or not.
  std::optional<std::string> expire{};
  /// Stop once more tiles than this have failed (`TooManyFailed`).
  std::optional<std::uint64_t> max_failed{};
  /// Start no new tile once this much time has passed since the walk began
  /// (`TimeLimit`); `duration_text` is how the user wrote it.
  std::optional<std::chrono::seconds> duration{};
  std::string duration_text{};
};

/// How a seed run that did not throw ended.
struct SeedOutcome {
  /// The signal that stopped it early (SIGINT, SIGTERM), or SIGPIPE for a
  /// listing whose reader went away; 0 when it ran to the end.
  int signal = 0;
};

/// Seeds one layer: prints the plan, stops there for a dry run, writes the
/// tiles and stops for a listing, otherwise walks the region (or its part, or
/// the tiles of an expiry list), skips or adopts what the cache holds,
/// downloads the rest with at most `parallelism` tasks at once and prints the
/// summary. Runs on the calling coroutine's executor (the main thread).
/// Problems with single tiles are counted and logged. Throws `Error`, before
/// printing anything, for a layer name that is not configured, for an expiry
/// list that cannot be read or has a malformed line, for `parallelism` 0 and
/// for an upstream whose usage policy forbids bulk downloading (these two
/// not for a dry run or a listing), and for a database the run cannot read;
/// after the plan, for a listing whose output fails other than by its reader
/// going away (which returns SIGPIPE); and, after the summary, when it
/// stopped queueing because the cache cannot store tiles or read its rows, or
/// because the upstream refused tile after tile.
/// With `stop_on_signals`, the first SIGINT or SIGTERM stops the queueing:
/// the run waits for the started tiles (cutting their pauses short), prints
/// the summary and how many tiles it left, and returns that signal; a second
/// one ends the process by the system's default action.
asio::awaitable<SeedOutcome> run_seed(AppState state, std::string layer, std::optional<std::uint8_t> zoom_max,
                                      bool dry_run, SeedEnvironment env, SeedOptions options = {});

}  // namespace wexmap::seeder
