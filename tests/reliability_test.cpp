// Fault injection: kills at random moments, a full disk, a locked database, a
// hostile or untrusted upstream, a concurrent reader and bad input. Whatever
// happens, a tile path holds the upstream's complete bytes or nothing, every
// row describes a complete file, a re-run finishes the job, and bad input ends
// with a clear error.
//
// The longer runs of scripts/reliability.sh raise the repetitions through
// WEXFILL_KILL_RUNS and WEXFILL_HOSTILE_ROUNDS and fix the randomness with
// WEXFILL_RELIABILITY_SEED; every test prints the seed it used.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "cache.hpp"
#include "config.hpp"
#include "logging.hpp"
#include "seeder/seeder.hpp"
#include "seeder/tiles.hpp"
#include "support/hostile_upstream.hpp"
#include "support/process.hpp"
#include "support/run_binary.hpp"
#include "support/seed_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"
#include "support/test_upstream.hpp"

namespace wexmap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answer;
using testing::eventually;
using testing::HostileUpstream;
using testing::Process;
using testing::ProcessOptions;
using testing::read_file;
using testing::run_wexfill;
using testing::RunResult;
using testing::TempDir;
using testing::TestUpstream;
using testing::write_file;

// --- Knobs and figures -----------------------------------------------------

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

std::uint64_t random_seed() {
  const std::uint64_t fixed = env_number("WEXFILL_RELIABILITY_SEED", 0);
  if (fixed != 0) return fixed;
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32 | device()) | 1;
}

// One line per scenario for scripts/reliability.sh and the record of runs.
void report(const std::string& line) {
  std::printf("[reliability] %s\n", line.c_str());
  std::fflush(stdout);
}

// --- The region, its tiles and the configuration ---------------------------

struct Tile {
  std::uint8_t z;
  std::uint32_t x, y;

  std::string url_path() const { return fmt::format("/{}/{}/{}.png", z, x, y); }
};

std::vector<Tile> tiles_of(const SeedConfig& seed) {
  std::vector<Tile> tiles;
  for (unsigned z = seed.min_zoom; z <= seed.max_zoom; ++z) {
    const auto range = tiles::tile_range(seed, static_cast<std::uint8_t>(z));
    for (std::uint64_t x = range.x_min; x <= range.x_max; ++x) {
      for (std::uint64_t y = range.y_min; y <= range.y_max; ++y) {
        tiles.push_back({static_cast<std::uint8_t>(z), static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)});
      }
    }
  }
  return tiles;
}

// About three hundred tiles: zoom 0 to 5 over most of the inhabited world.
const SeedConfig kWideRegion{0, 5, -50, 50, -100, 100, 4, 0};
// Five tiles: zoom 0 and 1 over the whole grid.
const SeedConfig kFiveTiles{0, 1, -80, 80, -170, 170, 5, 0};
// 85 tiles: zoom 0 to 3 over the whole grid.
const SeedConfig kWholeGridTo3{0, 3, -80, 80, -170, 170, 8, 0};

testing::TestConfig test_config(const std::string& cache_dir, const std::string& url, const SeedConfig& seed) {
  testing::TestConfig config{cache_dir, {{"osm", url}}, seed};
  config.user_agent = "wexfill-reliability/1.0";
  return config;
}

std::string config_text(const std::string& cache_dir, const std::string& url, const SeedConfig& seed) {
  return test_config(cache_dir, url, seed).text();
}

Config config_for(const std::string& cache_dir, const std::string& url, const SeedConfig& seed) {
  return test_config(cache_dir, url, seed).config();
}

// Every tile of `seed` scripted with its own bytes; returns path -> bytes.
std::map<std::string, std::string> script_tiles(TestUpstream& upstream, const SeedConfig& seed,
                                                std::function<std::chrono::milliseconds()> delay) {
  std::map<std::string, std::string> expected;
  for (const Tile& tile : tiles_of(seed)) {
    const std::string path = tile.url_path();
    Answer answer = Answer::bytes(HostileUpstream::body_for(path));
    answer.delay = delay();
    upstream.script(path, {answer});
    expected[path] = answer.body;
  }
  return expected;
}

// --- What the run printed --------------------------------------------------

struct Counts {
  std::uint64_t total = 0, queued = 0, queue_skipped = 0, downloaded = 0, skipped = 0, failed = 0;
};

// The figures of the plan, waiting and summary lines; nothing when one of
// them is missing.
std::optional<Counts> parse_counts(const std::string& out) {
  Counts c;
  const auto at = [&](const char* prefix) -> const char* {
    const std::size_t found = out.find(prefix);
    return found == std::string::npos ? nullptr : out.c_str() + found;
  };
  const char* tiles = at("\nTiles   : ");
  const char* waiting = at("\nAll ");
  const char* summary = at("\nSeed complete: ");
  if (!tiles || !waiting || !summary) return std::nullopt;
  if (std::sscanf(tiles, "\nTiles   : %" SCNu64, &c.total) != 1 ||
      std::sscanf(waiting, "\nAll %" SCNu64 " tasks queued (%" SCNu64 " skipped)", &c.queued, &c.queue_skipped) != 2 ||
      std::sscanf(summary, "\nSeed complete: %" SCNu64 " downloaded, %" SCNu64 " skipped, %" SCNu64 " failed",
                  &c.downloaded, &c.skipped, &c.failed) != 3) {
    return std::nullopt;
  }
  return c;
}

void expect_counts_add_up(const Counts& c) {
  EXPECT_EQ(c.queued, c.downloaded + c.failed);
  EXPECT_EQ(c.total, c.queued + c.skipped);
  EXPECT_EQ(c.skipped, c.queue_skipped);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// --- Auditing a layer's cache ----------------------------------------------

struct Audit {
  std::size_t tiles = 0;    // files at tile paths
  std::size_t rows = 0;     // rows in meta.db
  std::size_t corrupt = 0;  // tile files or rows that do not match the upstream's bytes
  std::size_t debris = 0;   // temporary files left by a killed run
  std::vector<std::string> problems;

  std::string text() const {
    std::string all = fmt::format("{} tiles, {} rows, {} corrupt, {} temporary files", tiles, rows, corrupt, debris);
    for (const auto& p : problems) all += "\n  " + p;
    return all;
  }
};

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Checks every row of the layer's meta.db against its file, counting into
// `audit`; the error message when the table cannot be read.
std::optional<std::string> read_rows(const fs::path& layer_dir, int flags, Audit& audit) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2((layer_dir / "meta.db").c_str(), &raw, flags, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  if (opened != SQLITE_OK) return std::string(sqlite3_errmsg(raw));
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(raw, "SELECT z, x, y, file_size FROM tiles", -1, &statement, nullptr) != SQLITE_OK) {
    // A run killed while it created the database leaves it without a table.
    std::string message = sqlite3_errmsg(raw);
    if (message == "no such table: tiles") return std::nullopt;
    return message;
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owned(statement, &sqlite3_finalize);
  std::size_t rows = 0, corrupt = 0;
  std::vector<std::string> problems;
  int step;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    ++rows;
    const fs::path file = layer_dir / fmt::format("{}/{}/{}.png", sqlite3_column_int64(statement, 0),
                                                  sqlite3_column_int64(statement, 1),
                                                  sqlite3_column_int64(statement, 2));
    const auto size = static_cast<std::uintmax_t>(sqlite3_column_int64(statement, 3));
    std::error_code size_error;
    const std::uintmax_t actual = fs::file_size(file, size_error);
    if (size_error || actual != size) {
      ++corrupt;
      problems.push_back(size_error ? fmt::format("a row for {} without its file", file.string())
                                    : fmt::format("the row for {} says {} bytes, the file has {}", file.string(),
                                                  size, actual));
    }
  }
  if (step != SQLITE_DONE) return std::string(sqlite3_errmsg(raw));
  audit.rows += rows;
  audit.corrupt += corrupt;
  audit.problems.insert(audit.problems.end(), problems.begin(), problems.end());
  return std::nullopt;
}

// Walks the layer directory and its meta.db. Tile files must hold exactly the
// expected bytes, rows must describe a file of their size, temporary files
// (".<y>.png.<pid>-<n>.tmp" in a column directory) are counted and anything
// else is a problem. The database is opened read-only.
Audit audit_layer(const fs::path& layer_dir, const std::map<std::string, std::string>& expected) {
  Audit audit;
  // A run killed early has not created the layer's directory yet.
  if (!fs::exists(layer_dir)) return audit;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(layer_dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string relative = it->path().lexically_relative(layer_dir).string();
    const bool directory = it->is_directory();
    switch (it.depth()) {
      case 0:
        if (directory ? all_digits(name)
                      : name == "meta.db" || name == "meta.db-wal" || name == "meta.db-shm" ||
                            name == "meta.db-journal" || name == "wexfill.lock") {
          continue;
        }
        break;
      case 1:
        if (directory && all_digits(name)) continue;
        break;
      case 2:
        if (directory) break;
        if (name.front() == '.' && name.size() > 4 && name.substr(name.size() - 4) == ".tmp") {
          ++audit.debris;
          continue;
        }
        if (name.size() > 4 && name.substr(name.size() - 4) == ".png" && all_digits(name.substr(0, name.size() - 4))) {
          ++audit.tiles;
          const auto wanted = expected.find("/" + relative);
          if (wanted == expected.end()) {
            ++audit.corrupt;
            audit.problems.push_back("a tile outside the region: " + relative);
          } else if (read_file(it->path()) != wanted->second) {
            ++audit.corrupt;
            audit.problems.push_back(fmt::format("{} holds {} bytes that are not the upstream's {}", relative,
                                                 fs::file_size(it->path()), wanted->second.size()));
          }
          continue;
        }
        break;
      default:
        break;
    }
    audit.problems.push_back("unexpected " + std::string(directory ? "directory " : "file ") + relative);
  }
  if (ec) audit.problems.push_back("cannot walk the cache: " + ec.message());

  const fs::path db_path = layer_dir / "meta.db";
  if (!fs::exists(db_path)) return audit;
  // Read-only, so the audit leaves the files as the killed run left them;
  // read-write only when a hot journal of a run killed in the middle of
  // creating the database has to be rolled back first, as the next run would.
  std::string failure;
  for (const int flags : {SQLITE_OPEN_READONLY, SQLITE_OPEN_READWRITE}) {
    const std::optional<std::string> error = read_rows(layer_dir, flags, audit);
    if (!error) return audit;
    failure = *error;
    if (failure != "attempt to write a readonly database") break;
  }
  audit.problems.push_back("cannot read meta.db: " + failure);
  return audit;
}

// --- Seeding in-process, with short timeouts -------------------------------

// Seeds once more with nothing in the way and checks that the run completes
// the cache: no failure, every tile in place with its row, nothing corrupt.
struct Rerun {
  std::optional<Counts> counts;  // nothing when the summary is missing
  Audit audit;
};

Rerun rerun_to_completion(const std::string& config, const fs::path& dir, const fs::path& layer_dir,
                          const std::map<std::string, std::string>& expected) {
  const RunResult run = run_wexfill({"-c", config, "-l", "osm"}, dir, {{"WEXMAP_LOG", "warn"}});
  EXPECT_EQ(0, run.status) << run.err;
  Rerun result{parse_counts(run.out), audit_layer(layer_dir, expected)};
  EXPECT_TRUE(result.counts) << run.out;
  if (result.counts) {
    expect_counts_add_up(*result.counts);
    EXPECT_EQ(0u, result.counts->failed) << run.out;
  }
  const Audit& audit = result.audit;
  EXPECT_EQ(expected.size(), audit.tiles) << audit.text();
  EXPECT_EQ(expected.size(), audit.rows) << audit.text();
  EXPECT_EQ(0u, audit.corrupt) << audit.text();
  EXPECT_TRUE(audit.problems.empty()) << audit.text();
  return result;
}

// Seeds layer "osm" of `config` in this process, with an HTTP client limited
// to `timeout` per request and back-off seconds (and Retry-After seconds) of
// `second`.
testing::SeedRunOutput seed_in_process(const Config& config, std::chrono::milliseconds timeout,
                                       std::chrono::milliseconds second = 5ms) {
  testing::SeedRunOptions options;
  options.timeout = timeout;
  options.backoff_second = second;
  testing::SeedRunOutput output = testing::seed_in_process(config, options);
  if (output.failure) std::rethrow_exception(output.failure);
  return output;
}

// --- Killed mid-run ---------------------------------------------------------

TEST(Reliability, KilledAtRandomMomentsThenResumedLeavesOnlyCompleteTiles) {
  const std::uint64_t seed = random_seed();
  const std::uint64_t runs = env_number("WEXFILL_KILL_RUNS", 15);
  report(fmt::format("kill: seed {} (WEXFILL_RELIABILITY_SEED), {} runs", seed, runs));
  std::mt19937_64 random(seed);

  TempDir dir;
  TestUpstream upstream;
  const auto expected = script_tiles(upstream, kWideRegion, [&] { return std::chrono::milliseconds(5 + random() % 30); });
  const std::string config = (dir / "config.toml").string();
  write_file(config, config_text((dir / "cache").string(), upstream.url_template(), kWideRegion));
  const ProcessOptions quiet{dir.path(), {{"WEXMAP_LOG", "warn"}}};

  // Kill moments spread over the start-up (which a sanitizer build slows
  // down a lot) and the first 150 ms of downloading, so most runs die with
  // transfers and writes in flight. A dry run into another directory
  // measures the start-up.
  const std::string probe = (dir / "probe.toml").string();
  write_file(probe, config_text((dir / "probe").string(), upstream.url_template(), kWideRegion));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(0, run_wexfill({"-c", probe, "-l", "osm", "--dry-run"}, dir.path()).status);
  const auto window =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started) + 150ms;

  std::size_t killed = 0, corrupt = 0, debris = 0, most_debris = 0, cycles = 0, stored_before = 0;
  for (std::uint64_t run = 0; run < runs; ++run) {
    const auto moment = std::chrono::milliseconds(random() % static_cast<std::uint64_t>(window.count()));
    // Mostly SIGKILL. SIGINT and SIGTERM stop the run cleanly, and it too
    // ends with 128 + the signal (0 when the run was done first).
    constexpr int kSignals[] = {SIGKILL, SIGKILL, SIGKILL, SIGINT, SIGTERM};
    const int signal = kSignals[random() % std::size(kSignals)];
    auto process = testing::start_wexfill({"-c", config, "-l", "osm"}, quiet);
    std::this_thread::sleep_for(moment);
    process->kill(signal);
    const RunResult result = process->wait();
    if (result.status == 128 + signal) {
      ++killed;
    } else {
      EXPECT_EQ(0, result.status) << result.err;
    }
    const Audit audit = audit_layer(dir / "cache/osm", expected);
    SCOPED_TRACE(fmt::format("run {}, signal {} after {} ms", run, signal, moment.count()));
    EXPECT_EQ(0u, audit.corrupt) << audit.text();
    EXPECT_TRUE(audit.problems.empty()) << audit.text();
    EXPECT_GE(audit.tiles, stored_before) << "a killed run lost stored tiles";
    corrupt += audit.corrupt;
    most_debris = std::max(most_debris, audit.debris);
    stored_before = audit.tiles;
    // A cache that got complete starts over, so long runs keep killing
    // runs that have work to do.
    if (audit.tiles == expected.size() && audit.rows == expected.size()) {
      ++cycles;
      debris += audit.debris;
      stored_before = 0;
      fs::remove_all(dir / "cache");
    }
  }

  const Rerun last = rerun_to_completion(config, dir.path(), dir / "cache/osm", expected);
  ASSERT_TRUE(last.counts);
  const Counts* counts = &*last.counts;
  corrupt += last.audit.corrupt;
  debris += last.audit.debris;
  report(fmt::format("kill: {} runs signalled (SIGKILL, SIGINT, SIGTERM) within {} ms ({} before they ended), "
                     "{} caches of {} tiles completed, "
                     "{} corrupt, {} temporary files left ({} at most in one cache); the final run downloaded {} "
                     "and skipped {}",
                     runs, window.count(), killed, cycles + 1, expected.size(), corrupt, debris, most_debris,
                     counts->downloaded, counts->skipped));
}

// --- Disk full --------------------------------------------------------------

// A tmpfs mounted for the life of the object (root, or CAP_SYS_ADMIN).
class TmpfsMount {
 public:
  TmpfsMount(fs::path target, const std::string& size) : target_(std::move(target)) {
    fs::create_directories(target_);
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("wexfill-test", target_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0) {
      error_ = errno;
    }
  }
  ~TmpfsMount() {
    if (error_ == 0) ::umount2(target_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  int error() const { return error_; }

  bool resize(const std::string& size) {
    const std::string options = "size=" + size;
    return ::mount("wexfill-test", target_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                   options.c_str()) == 0;
  }

 private:
  fs::path target_;
  int error_ = 0;
};

TEST(Reliability, ADiskThatFillsUpEndsTheRunCleanlyAndARerunCompletesTheCache) {
  TempDir dir;
  TmpfsMount disk(dir / "disk", "384k");
  if (disk.error() != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(disk.error());

  TestUpstream upstream;
  const auto expected = script_tiles(upstream, kWideRegion, [] { return 0ms; });
  const std::string config = (dir / "config.toml").string();
  write_file(config, config_text((dir / "disk/cache").string(), upstream.url_template(), kWideRegion));

  const RunResult full = run_wexfill({"-c", config, "-l", "osm"}, dir.path(), {{"WEXMAP_LOG", "warn"}});
  // The run stops queueing at the first tile that finds the disk full, waits
  // for the tiles it started, prints the summary and fails.
  EXPECT_EQ(1, full.status) << full.err;
  const auto counts = parse_counts(full.out);
  ASSERT_TRUE(counts) << full.out;
  EXPECT_GT(counts->failed, 0u) << full.out;
  EXPECT_EQ(counts->downloaded + counts->failed, counts->queued);
  const std::uint64_t left = expected.size() - counts->queued - counts->skipped;
  EXPECT_GT(left, 0u) << "the run went on queueing tiles it could not store";
  const std::string stopped = fmt::format(
      "Error: Seeding stopped because the cache cannot store tiles; the {} tiles not yet queued are left for the "
      "next run\n\nCaused by:\n    ",
      left);
  EXPECT_TRUE(full.err == stopped + "No space left on device (os error 28)\n" ||
              full.err == stopped + "database or disk is full\n")
      << full.err;
  // One warning per failed tile, with the cause as the store reported it.
  std::size_t warnings = 0;
  for (std::size_t at = 0; (at = full.out.find(" WARN wexmap::seeder: Failed to seed ", at)) != std::string::npos; ++at) {
    ++warnings;
  }
  EXPECT_EQ(counts->failed, warnings) << full.out;
  EXPECT_EQ(counts->queued, upstream.requests().size());
  const Audit partial = audit_layer(dir / "disk/cache/osm", expected);
  EXPECT_EQ(0u, partial.corrupt) << partial.text();
  EXPECT_EQ(0u, partial.debris) << "a failed store leaves its temporary file: " << partial.text();
  EXPECT_TRUE(partial.problems.empty()) << partial.text();
  ASSERT_LT(partial.tiles, expected.size()) << "the file system never filled up";

  ASSERT_TRUE(disk.resize("64m")) << std::strerror(errno);
  const Rerun rerun = rerun_to_completion(config, dir.path(), dir / "disk/cache/osm", expected);
  ASSERT_TRUE(rerun.counts);
  const Counts* second = &*rerun.counts;
  const Audit& complete = rerun.audit;
  report(fmt::format("disk full: {} of {} tiles fit on 384 KiB ({} rows); the summary counted {} downloaded "
                     "and {} failed, {} tiles left unqueued, {} corrupt; after resizing {} downloaded, {} skipped, "
                     "{} corrupt",
                     partial.tiles, expected.size(), partial.rows, counts->downloaded, counts->failed, left,
                     partial.corrupt, second->downloaded, second->skipped, complete.corrupt));
}

// --- Database locked ---------------------------------------------------------

TEST(Reliability, ADatabaseLockedPastTheBusyTimeoutSlowsTheRunAndFailsNoTile) {
  TempDir dir;
  TestUpstream upstream;
  // The delay leaves time to take the lock before the first tile is stored.
  const auto expected = script_tiles(upstream, kFiveTiles, [] { return 800ms; });
  const std::string config = (dir / "config.toml").string();
  write_file(config, config_text((dir / "cache").string(), upstream.url_template(), kFiveTiles));
  const fs::path db_path = dir / "cache/osm/meta.db";
  ASSERT_EQ(0, run_wexfill({"-c", config, "-l", "osm", "--dry-run"}, dir.path()).status);

  auto process = testing::start_wexfill({"-c", config, "-l", "osm"}, {dir.path(), {{"WEXMAP_LOG", "warn"}}});
  ASSERT_TRUE(eventually([&] { return process->output().find("Workers : ") != std::string::npos; }, 30s))
      << process->output();

  // Another writer (the tile server evicting) holds the database from now
  // until 6.5 s after the first tile file appears: longer than the 5 s busy
  // timeout of that tile's row write, which starts right after its file is
  // in place, and within the minute the rows keep trying.
  sqlite3* holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(db_path.c_str(), &holder));
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> holder_owner(holder, &sqlite3_close);
  sqlite3_busy_timeout(holder, 5000);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN IMMEDIATE; INSERT INTO tiles VALUES (30, 0, 0, 0, 0, 0);", nullptr,
                                    nullptr, nullptr))
      << sqlite3_errmsg(holder);
  const auto any_tile = [&] {
    for (const Tile& t : tiles_of(kFiveTiles)) {
      if (fs::exists(dir / "cache/osm" / t.url_path().substr(1))) return true;
    }
    return false;
  };
  const bool stored = eventually(any_tile, 30s);
  std::this_thread::sleep_for(6500ms);
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr));
  ASSERT_TRUE(stored) << "no tile was stored";

  const RunResult locked = process->wait();
  EXPECT_EQ(0, locked.status) << locked.err;
  const auto counts = parse_counts(locked.out);
  ASSERT_TRUE(counts) << locked.out;
  expect_counts_add_up(*counts);
  const Audit during = audit_layer(dir / "cache/osm", expected);
  EXPECT_EQ(5u, during.tiles) << during.text();
  EXPECT_EQ(5u, during.rows) << during.text();
  EXPECT_EQ(0u, during.corrupt) << during.text();
  // The rows waited the lock out: no tile failed.
  EXPECT_EQ(5u, counts->downloaded) << locked.out;
  EXPECT_EQ(0u, counts->failed) << locked.out;
  EXPECT_EQ(std::string::npos, locked.out.find("database is locked")) << locked.out;

  const RunResult repair = run_wexfill({"-c", config, "-l", "osm"}, dir.path(), {{"WEXMAP_LOG", "warn"}});
  EXPECT_EQ(0, repair.status) << repair.err;
  EXPECT_NE(std::string::npos, repair.out.find("Seed complete: 0 downloaded, 5 skipped, 0 failed\n")) << repair.out;
  EXPECT_EQ(5u, upstream.requests().size());
  const Audit after = audit_layer(dir / "cache/osm", expected);
  EXPECT_EQ(5u, after.rows) << after.text();
  EXPECT_EQ(0u, after.corrupt) << after.text();
  report(fmt::format("database locked past the busy timeout: {} of 5 rows written ({} tiles failed), 5 after the "
                     "next run, {} corrupt",
                     during.rows, counts->failed, after.corrupt));
}

// --- Hostile upstream ---------------------------------------------------------

TEST(Reliability, AHostileUpstreamNeverCrashesTheRunAndOnlyWholeAnswersAreStored) {
  const std::uint64_t base = random_seed();
  const std::uint64_t rounds = env_number("WEXFILL_HOSTILE_ROUNDS", 2);
  report(fmt::format("hostile: seeds {} to {} (WEXFILL_RELIABILITY_SEED is the first)", base, base + rounds - 1));
  std::map<std::string, std::size_t> mix;
  std::size_t requests = 0, stored = 0, failed = 0, corrupt = 0;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    const std::uint64_t seed = base + round;
    SCOPED_TRACE(fmt::format("hostile upstream seed {}", seed));
    TempDir dir;
    HostileUpstream upstream(seed, 800ms);
    std::map<std::string, std::string> expected;
    for (const Tile& t : tiles_of(kWholeGridTo3)) expected[t.url_path()] = HostileUpstream::body_for(t.url_path());
    const Config config = config_for(dir.path().string(), upstream.url_template(), kWholeGridTo3);

    // Two passes over the same cache: the second resumes where the first left.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(fmt::format("pass {}", pass + 1));
      // Its 429s ask for an hour: each holds new tiles for the longest hold,
      // 600 seconds, here of 1 ms each.
      const testing::SeedRunOutput run = seed_in_process(config, 250ms, 1ms);
      const auto counts = parse_counts(run.console);
      ASSERT_TRUE(counts) << run.console;
      expect_counts_add_up(*counts);
      EXPECT_EQ(counts->failed, count_of(run.log, "warning wexmap::seeder: Failed to seed z=")) << run.log;
      EXPECT_EQ(std::string::npos, run.log.find("Task panicked")) << run.log;
      const Audit audit = audit_layer(dir / "osm", expected);
      EXPECT_EQ(0u, audit.corrupt) << audit.text();
      EXPECT_EQ(0u, audit.debris) << audit.text();
      EXPECT_TRUE(audit.problems.empty()) << audit.text();
      EXPECT_EQ(audit.tiles, audit.rows) << audit.text();
      failed += counts->failed;
      corrupt += audit.corrupt;
      if (pass == 1) stored += audit.tiles;
    }
    for (const auto& [what, n] : upstream.counts()) mix[testing::name_of(what)] += n;
    requests += upstream.request_count();
  }
  std::string mix_text;
  for (const auto& [what, n] : mix) mix_text += fmt::format("{}{} {}", mix_text.empty() ? "" : ", ", n, what);
  report(fmt::format("hostile: {} rounds of 2 passes over 85 tiles, {} requests ({}), {} tiles stored, {} failed "
                     "fetches, {} corrupt",
                     rounds, requests, mix_text, stored, failed, corrupt));
}

// --- TLS ------------------------------------------------------------------------

TEST(Reliability, AnUpstreamWithASelfSignedCertificateIsRefused) {
  const auto openssl = testing::find_program("openssl");
  if (!openssl) GTEST_SKIP() << "no openssl command to make a certificate";
  TempDir dir;
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const RunResult made = Process(openssl->string(), {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                                                     cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                                     "subjectAltName=IP:127.0.0.1"})
                             .wait();
  ASSERT_EQ(0, made.status) << made.err;

  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> answered{0};
  server.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    ++answered;
    response.set_content("tile", "image/png");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listener([&] { server.listen_after_bind(); });
  struct Stop {
    httplib::SSLServer& server;
    std::thread& thread;
    ~Stop() {
      server.stop();
      thread.join();
    }
  } stop{server, listener};
  ASSERT_TRUE(eventually([&] { return server.is_running(); }, 10s));
  const std::string base = fmt::format("https://127.0.0.1:{}", port);

  // The server itself works for a client that trusts its certificate.
  {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    curl_easy_setopt(easy.get(), CURLOPT_URL, (base + "/check").c_str());
    curl_easy_setopt(easy.get(), CURLOPT_CAINFO, cert.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION,
                     +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    ASSERT_EQ(CURLE_OK, curl_easy_perform(easy.get()));
    ASSERT_EQ(1, answered.load());
  }

  const Config config = config_for(dir.path().string(), base + "/{z}/{x}/{y}.png", SeedConfig{0, 0, -1, 1, -1, 1, 1, 0});
  const testing::SeedRunOutput run = seed_in_process(config, 5s);
  EXPECT_NE(std::string::npos, run.console.find("Seed complete: 0 downloaded, 0 skipped, 1 failed\n")) << run.console;
  const std::size_t warn = run.log.find("warning wexmap::seeder: Failed to seed z=0 x=0 y=0: ");
  ASSERT_NE(std::string::npos, warn) << run.log;
  const std::string line = run.log.substr(warn, run.log.find('\n', warn) - warn);
  EXPECT_NE(std::string::npos, line.find("certificate")) << line;
  EXPECT_EQ(1, answered.load()) << "a request got through the handshake";
  EXPECT_FALSE(fs::exists(dir / "osm/0/0/0.png"));
  report("tls: a self-signed upstream is refused: " + line.substr(line.find(": ", line.find("y=0")) + 2));
}

// --- HTTP client failure ----------------------------------------------------------

// An I/O loop whose poll fails for good (here the process's open-file limit
// drops below the number of sockets it polls) fails the requests in flight
// and every later one: the run ends with its summary instead of spinning or
// hanging.
TEST(Reliability, AnHttpClientThatCannotPollFailsItsRequestsAndTheRunEnds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open pipes of their own (to probe memory), which
  // the lowered limit refuses: they would report errors that are not ours.
  GTEST_SKIP() << "the sanitizer runtimes need file descriptors of their own";
#endif
  TempDir dir;
  TestUpstream upstream;
  upstream.set_default(testing::delayed(Answer::bytes("tile"), 3s));
  const std::string config = (dir / "config.toml").string();
  write_file(config, config_text((dir / "cache").string(), upstream.url_template(), kFiveTiles));
  auto process = testing::start_wexfill({"-c", config, "-l", "osm"}, ProcessOptions{dir.path()});
  ASSERT_TRUE(eventually([&] { return upstream.requests().size() == 5; }, 30s));

  const rlimit fewer_files{3, 3};
  ASSERT_EQ(0, ::prlimit(process->pid(), RLIMIT_NOFILE, &fewer_files, nullptr)) << std::strerror(errno);
  // Two back-off waits of 2 and 4 s, then the third attempt fails too.
  ASSERT_TRUE(eventually([&] { return !process->running(); }, 60s)) << process->output();
  const RunResult result = process->wait();
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_NE(std::string::npos, result.out.find("Seed complete: 0 downloaded, 0 skipped, 5 failed\n")) << result.out;
  EXPECT_NE(std::string::npos, result.out.find(": Failed to seed z=0 x=0 y=0: the HTTP client stopped after an error: "))
      << result.out;
  EXPECT_EQ(5u, upstream.requests().size()) << "a request was sent after the client stopped";
}

// --- Concurrent reader ------------------------------------------------------------

TEST(Reliability, AReaderProcessSeesNoErrorWhileASeedWrites) {
  const auto sqlite = testing::find_program("sqlite3");
  if (!sqlite) GTEST_SKIP() << "no sqlite3 command";
  TempDir dir;
  TestUpstream upstream;
  const auto expected = script_tiles(upstream, kWideRegion, [] { return 2ms; });
  const std::string config = (dir / "config.toml").string();
  SeedConfig seed = kWideRegion;
  seed.parallelism = 8;
  write_file(config, config_text((dir / "cache").string(), upstream.url_template(), seed));
  ASSERT_EQ(0, run_wexfill({"-c", config, "-l", "osm", "--dry-run"}, dir.path()).status);

  // The reader keeps one connection and reads as a serving program would,
  // with a busy timeout of its own.
  Process reader(sqlite->string(), {"-bail", "-batch", (dir / "cache/osm/meta.db").string()},
                 ProcessOptions{dir.path(), {}, {}, true});
  ASSERT_TRUE(reader.write_input(".timeout 5000\n"));
  auto writer = testing::start_wexfill({"-c", config, "-l", "osm"}, {dir.path(), {{"WEXMAP_LOG", "warn"}}});
  std::size_t queries = 0;
  const std::string query = "SELECT count(*), coalesce(sum(file_size), 0) FROM tiles;\n";
  bool reading = true;
  while (reading && writer->running()) {
    reading = reader.write_input(query);
    ++queries;
    std::this_thread::sleep_for(1ms);
  }
  reading = reading && reader.write_input(query);
  reader.close_input();
  const RunResult read = reader.wait();
  const RunResult wrote = writer->wait();

  EXPECT_TRUE(reading) << "the reader stopped early: " << read.err;
  EXPECT_EQ(0, read.status) << read.err;
  EXPECT_EQ("", read.err);
  EXPECT_EQ(0, wrote.status) << wrote.err;
  EXPECT_EQ("", wrote.err);
  const auto counts = parse_counts(wrote.out);
  ASSERT_TRUE(counts) << wrote.out;
  EXPECT_EQ(0u, counts->failed) << wrote.out;
  EXPECT_EQ(std::string::npos, wrote.out.find("WARN")) << wrote.out;

  // Each answer is a consistent snapshot: rows only ever grow.
  std::istringstream lines(read.out);
  std::string line;
  std::uint64_t previous = 0, answers = 0, rows = 0, bytes = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(2, std::sscanf(line.c_str(), "%" SCNu64 "|%" SCNu64, &rows, &bytes)) << line;
    EXPECT_LE(previous, rows);
    previous = rows;
    ++answers;
  }
  EXPECT_EQ(queries + 1, answers);
  EXPECT_EQ(expected.size(), rows);
  const Audit audit = audit_layer(dir / "cache/osm", expected);
  EXPECT_EQ(expected.size(), audit.rows) << audit.text();
  EXPECT_EQ(0u, audit.corrupt) << audit.text();
  report(fmt::format("concurrent reader: {} reads while {} tiles were stored, no error on either side", answers,
                     expected.size()));
}

// One run at a time per layer: of two started together, one seeds the layer
// and the other ends at once, before a request, naming the first.
TEST(Reliability, TwoSeedsOfTheSameLayerAtOnceOneSeedsAndTheOtherIsRefused) {
  TempDir dir;
  TestUpstream upstream;
  const auto expected = script_tiles(upstream, kWideRegion, [] { return 1ms; });
  const std::string config = (dir / "config.toml").string();
  write_file(config, config_text((dir / "cache").string(), upstream.url_template(), kWideRegion));
  ASSERT_EQ(0, run_wexfill({"-c", config, "-l", "osm", "--dry-run"}, dir.path()).status);

  auto first = testing::start_wexfill({"-c", config, "-l", "osm"}, {dir.path(), {{"WEXMAP_LOG", "warn"}}});
  auto second = testing::start_wexfill({"-c", config, "-l", "osm"}, {dir.path(), {{"WEXMAP_LOG", "warn"}}});
  std::uint64_t downloaded = 0;
  int seeded = 0, refused = 0;
  for (auto* process : {first.get(), second.get()}) {
    const RunResult r = process->wait();
    if (r.status == 1) {
      ++refused;
      EXPECT_EQ("", r.out);
      EXPECT_TRUE(std::regex_match(r.err, std::regex("Error: Layer 'osm' is being seeded by another run \\(process "
                                                     "\\d+, started \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\); "
                                                     "only one run at a time may seed a layer\\. .*\n")))
          << r.err;
      continue;
    }
    ++seeded;
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    const auto counts = parse_counts(r.out);
    ASSERT_TRUE(counts) << r.out;
    expect_counts_add_up(*counts);
    EXPECT_EQ(0u, counts->failed) << r.out;
    downloaded += counts->downloaded;
  }
  EXPECT_EQ(1, seeded);
  EXPECT_EQ(1, refused);
  // Each tile once: the refused run asked for none.
  EXPECT_EQ(expected.size(), downloaded);
  EXPECT_EQ(expected.size(), upstream.requests().size());
  const Audit audit = audit_layer(dir / "cache/osm", expected);
  EXPECT_EQ(expected.size(), audit.tiles) << audit.text();
  EXPECT_EQ(expected.size(), audit.rows) << audit.text();
  EXPECT_EQ(0u, audit.corrupt) << audit.text();
  EXPECT_TRUE(audit.problems.empty()) << audit.text();
  report(fmt::format("two seeds at once: {} downloads for {} tiles, one run refused", downloaded, expected.size()));
}

}  // namespace
}  // namespace wexmap
