// Runs the real binary the way a user does and compares what it prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "md5.hpp"
#include "support/process.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"
#include "support/test_upstream.hpp"

namespace wexmap {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::eventually;
using testing::run_wexfill;
using testing::TempDir;

// Two layers: "osm" from `upstream_url`, and "satellite", never fetched. The
// region has 9 tiles up to zoom 2 and 357 up to zoom 8.
std::string config_text(const std::string& cache_dir, const std::string& upstream_url, int parallelism = 4,
                        std::uint8_t max_zoom = 2, std::uint64_t delay_ms = 0) {
  testing::TestConfig config{cache_dir,
                             {{"osm", upstream_url},
                              {"satellite", "http://127.0.0.1:1/{z}/{x}/{y}.jpg", "http://127.0.0.1:2/{z}/{x}/{y}.jpg"}}};
  config.user_agent = "wexfill-e2e/1.0";
  config.seed.parallelism = static_cast<std::uint64_t>(parallelism);
  config.seed.max_zoom = max_zoom;
  config.seed.delay_ms = delay_ms;
  return config.text();
}


std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string plan(const std::string& upstream) {
  return "Layer   : osm\n"
         "Upstream: " + upstream + "\n"
         "Region  : lat -10.0\u201310.0, lon -10.0\u201310.0\n"
         "Zoom    : 0\u20132\n"
         "Tiles   : 9\n"
         "Est. size: ~0 MB (at 20 KB/tile avg)\n";
}

class Wexfill : public ::testing::Test {
 protected:
  void write_config(int parallelism = 4, std::uint8_t max_zoom = 2, std::uint64_t delay_ms = 0) {
    testing::write_file(dir_ / "config.toml", config_text((dir_ / "cache").string(), upstream_.url_template(),
                                                          parallelism, max_zoom, delay_ms));
  }

  std::unique_ptr<testing::Process> start(testing::ProcessOptions options) {
    options.cwd = dir_.path();
    return testing::start_wexfill({"-l", "osm"}, std::move(options));
  }

  TempDir dir_;
  testing::TestUpstream upstream_;
};

// A dry run under a coverage names the file in its plan and counts only the
// tiles that meet it. (A broken coverage is among the start-up cases.)
TEST_F(Wexfill, ACoverageIsNamedInThePlan) {
  testing::write_file(dir_ / "config.toml", config_text((dir_ / "cache").string(), upstream_.url_template()) +
                                                "coverage = \"outline.geojson\"\n");
  testing::write_file(dir_ / "outline.geojson", "{\"type\": \"Polygon\", \"coordinates\": [[[1, 1], [5, 1], [1, 5], [1, 1]]]}");
  const auto dry = run_wexfill({"-l", "osm", "--dry-run"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
  EXPECT_EQ(0, dry.status) << dry.err;
  EXPECT_NE(std::string::npos, dry.out.find("Region  : lat -10.0\u201310.0, lon -10.0\u201310.0\n"
                                            "Coverage: outline.geojson (1 polygon, 4 points)\n"
                                            "Zoom    : 0\u20132\n"
                                            "Tiles   : 3\n"))
      << dry.out;
}

TEST_F(Wexfill, DryRunPrintsInfoLinesThenThePlan) {
  write_config();
  const auto r = run_wexfill({"-l", "osm", "--dry-run"}, dir_.path());
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(9u, lines.size()) << r.out;
  const std::regex info(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO wexmap::cache: Layer '(osm|satellite)': upstream=http://.*)");
  EXPECT_TRUE(std::regex_match(lines[0], info)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], info)) << lines[1];
  const std::string rest = r.out.substr(r.out.find("Layer   : "));
  EXPECT_EQ(plan(upstream_.url_template()) + "Dry run \u2014 nothing downloaded.\n", rest);

  const auto quiet = run_wexfill({"-l", "osm", "--dry-run"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
  EXPECT_EQ(rest, quiet.out);
  const auto broken = run_wexfill({"-l", "osm", "--dry-run"}, dir_.path(), {{"WEXMAP_LOG", "wexmap=loud"}});
  EXPECT_EQ(r.out.size(), broken.out.size());
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(Wexfill, SeedsARegionThenSkipsItNextTime) {
  upstream_.set_default(Answer::bytes("png bytes"));
  write_config();
  const auto first = run_wexfill({"-l", "osm"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
  EXPECT_EQ(0, first.status) << first.err;
  EXPECT_EQ(plan(upstream_.url_template()) +
                "Workers : 4\nDelay   : 0 ms/worker\n\n"
                "All 9 tasks queued (0 skipped), waiting for completion...\n\n"
                "Seed complete: 9 downloaded, 0 skipped, 0 failed\n",
            first.out);
  EXPECT_EQ("png bytes", testing::read_file(dir_ / "cache/osm/2/2/2.png"));

  const auto second = run_wexfill({"-l", "osm"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
  EXPECT_EQ(0, second.status);
  EXPECT_NE(std::string::npos, second.out.find("Seed complete: 0 downloaded, 9 skipped, 0 failed\n"));
  EXPECT_EQ(9u, upstream_.requests().size());

  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ / "cache/osm/meta.db").c_str(), &db));
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*), sum(file_size) FROM tiles", -1, &st, nullptr);
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
  EXPECT_EQ(9, sqlite3_column_int(st, 0));
  EXPECT_EQ(81, sqlite3_column_int(st, 1));
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_F(Wexfill, AllTilesFailingStillExitsWithZero) {
  upstream_.set_default(Answer::code(503));
  write_config();
  const auto r = run_wexfill({"-l", "osm", "--zoom-max", "0"}, dir_.path());
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("Seed complete: 0 downloaded, 0 skipped, 1 failed\n"));
  EXPECT_NE(std::string::npos, r.out.find(" WARN wexmap::seeder: Failed to seed z=0 x=0 y=0: Upstream 503 Service "
                                          "Unavailable for " +
                                          upstream_.base_url() + "/0/0/0.png\n"));
}

// --- On a terminal ----------------------------------------------------------

// What a terminal received, taken apart: the status line's drawings
// ("\r<text>\x1b[K") in order, and the text printed between them.
struct Screen {
  std::vector<std::string> drawings;
  std::string text;
};

Screen take_apart(const std::string& received) {
  Screen screen;
  std::size_t at = 0;
  for (std::size_t cr; (cr = received.find('\r', at)) != std::string::npos; at = received.find("\x1b[K", cr) + 3) {
    screen.text += received.substr(at, cr - at);
    const std::size_t end = received.find("\x1b[K", cr);
    if (end == std::string::npos) return screen.text += received.substr(cr), screen;
    // An empty drawing clears the line before a line is printed above it.
    if (end > cr + 1) screen.drawings.push_back(received.substr(cr + 1, end - cr - 1));
  }
  screen.text += received.substr(at);
  return screen;
}

const std::regex kLogLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(INFO|WARN) wexmap::\w+: .*)");

// "5/9 (55.5%) | 4 downloaded, 0 skipped, 1 failed", the fields that always fit.
const std::regex kDrawingStart(R"(^(\d+)/9 \((\d+\.\d)%\) \| (\d+) downloaded, (\d+) skipped, (\d+) failed)");

TEST_F(Wexfill, OnATerminalAStatusLineFollowsTheRunWithLinesPrintedAboveIt) {
  // Slow answers, for several drawings; one tile fails, for a warning mid-run.
  upstream_.set_default(testing::delayed(Answer::bytes("png bytes"), 150ms));
  upstream_.script("/2/1/1.png", {testing::delayed(Answer::code(500), 150ms)});
  write_config(2);
  testing::ProcessOptions options{.env = {{"NO_COLOR", "1"}}, .streams = testing::Streams::terminal};
  auto process = start(options);
  ASSERT_TRUE(eventually([&] { return process->terminal().find("\x1b[K") != std::string::npos; }, 60s));
  // Narrower once the line stands: the final drawing follows the new width.
  process->resize_terminal(60);
  const auto r = process->wait();
  EXPECT_EQ(0, r.status);
  const Screen screen = take_apart(r.terminal);

  ASSERT_GE(screen.drawings.size(), 3u) << r.terminal;
  EXPECT_GT(screen.drawings.front().size(), 59u) << "the first drawing had 200 columns";
  std::uint64_t last_done = 0;
  for (const std::string& drawing : screen.drawings) {
    SCOPED_TRACE(drawing);
    EXPECT_LE(drawing.size(), 199u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(drawing, m, kDrawingStart));
    const std::uint64_t done = std::stoull(m[1]);
    EXPECT_EQ(done, std::stoull(m[3]) + std::stoull(m[4]) + std::stoull(m[5]));
    EXPECT_EQ(fmt::format("{:.1f}", std::floor(done * 1000.0 / 9) / 10), m[2].str());
    EXPECT_GE(done, last_done);
    last_done = done;
  }
  EXPECT_TRUE(std::regex_match(screen.drawings.front(),
                               std::regex(R"(0/9 \(0\.0%\) \| 0 downloaded, 0 skipped, 0 failed \| \? tiles/s \| )"
                                          R"(0:\d\d elapsed, \? left \| 0 B received)")))
      << screen.drawings.front();
  EXPECT_EQ("9/9 (100.0%) | 8 downloaded, 0 skipped, 1 failed", screen.drawings.back());

  // Without the drawings the text is what a pipe gets, plus the line end that
  // leaves the last drawing standing; every log line is whole.
  std::string console;
  std::size_t warnings = 0;
  for (const std::string& line : lines_of(screen.text)) {
    if (std::regex_match(line, kLogLine)) {
      warnings += line.find(" WARN ") != std::string::npos;
    } else {
      console += line + "\n";
    }
  }
  EXPECT_EQ(1u, warnings) << screen.text;
  EXPECT_EQ(plan(upstream_.url_template()) +
                "Workers : 2\nDelay   : 0 ms/worker\n\n"
                "All 9 tasks queued (0 skipped), waiting for completion...\n"
                "\n\n"
                "Seed complete: 8 downloaded, 0 skipped, 1 failed\n",
            console);
  // Printed above the line: cleared, the line in one piece, drawn again.
  EXPECT_TRUE(std::regex_search(r.terminal, std::regex("\r\x1b\\[K[^\r\n]+ WARN wexmap::seeder: Failed to seed z=2 "
                                                       "x=1 y=1: [^\r\n]+\n\r[^\r\n]+\x1b\\[K")))
      << r.terminal;
  EXPECT_TRUE(std::regex_search(r.terminal, std::regex("\r\x1b\\[KAll 9 tasks queued \\(0 skipped\\), waiting for "
                                                       "completion\\.\\.\\.\n\r[^\r\n]+\x1b\\[K")))
      << r.terminal;
}

TEST_F(Wexfill, WithStandardOutputElsewhereItGetsExactlyWhatItGotBefore) {
  upstream_.set_default(Answer::bytes("png bytes"));
  write_config();
  testing::ProcessOptions options{.env = {{"WEXMAP_LOG", "warn"}}, .streams = testing::Streams::error_on_terminal};
  const auto r = start(options)->wait();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(plan(upstream_.url_template()) +
                "Workers : 4\nDelay   : 0 ms/worker\n\n"
                "All 9 tasks queued (0 skipped), waiting for completion...\n\n"
                "Seed complete: 9 downloaded, 0 skipped, 0 failed\n",
            r.out);
  const Screen screen = take_apart(r.terminal);
  ASSERT_FALSE(screen.drawings.empty()) << r.terminal;
  EXPECT_TRUE(screen.drawings.back().starts_with("9/9 (100.0%) | 9 downloaded, 0 skipped, 0 failed | "))
      << screen.drawings.back();
  EXPECT_EQ("\n", screen.text) << "only the drawings and the line end after the last";
}

TEST_F(Wexfill, NoStatusLineForADryRunOrADumbTerminal) {
  upstream_.set_default(Answer::bytes("png bytes"));
  write_config();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* last_line;
  } const cases[] = {
      {"dry run", {"-l", "osm", "--dry-run"}, {}, "Dry run \u2014 nothing downloaded.\n"},
      {"TERM=dumb", {"-l", "osm"}, {{"TERM", "dumb"}}, "Seed complete: 9 downloaded, 0 skipped, 0 failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessOptions options{.cwd = dir_.path(), .env = c.env, .streams = testing::Streams::terminal};
    const auto r = testing::start_wexfill(c.args, options)->wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::string::npos, r.terminal.find('\r')) << r.terminal;
    EXPECT_TRUE(r.terminal.ends_with(c.last_line)) << r.terminal;
  }
}

// Log lines carry colour only when the stream they go to is a terminal: a
// listing sends them to standard error, whatever standard output is.
TEST_F(Wexfill, LogLinesAreColouredOnlyOnTheirOwnTerminal) {
  upstream_.set_default(Answer::bytes("png bytes"));
  write_config();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool coloured;
  } const cases[] = {
      {"a run: log lines on the terminal", {"-l", "osm"}, true},
      {"a listing: log lines in a file", {"-l", "osm", "--list"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessOptions options{
        .cwd = dir_.path(), .env = {{"WEXMAP_LOG", "info"}}, .streams = testing::Streams::output_on_terminal};
    const auto r = testing::start_wexfill(c.args, options)->wait();
    EXPECT_EQ(0, r.status) << r.err;
    const std::string& log = c.coloured ? r.terminal : r.err;
    EXPECT_NE(std::string::npos, log.find("wexmap::cache: Layer 'osm': upstream=")) << log;
    EXPECT_EQ(c.coloured, log.find("\x1b[") != std::string::npos) << log;
  }
}

// --- Interrupted ---------------------------------------------------------------

// The layer's tile files, temporary files and rows, each row checked against
// its file.
struct Stored {
  std::set<std::string> tiles;  // "/z/x/y.png", as the upstream saw the paths
  std::size_t temporary = 0;
  std::size_t rows = 0;
  std::vector<std::string> problems;
};

Stored stored(const std::filesystem::path& layer_dir, const std::string& bytes) {
  Stored s;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(layer_dir)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.starts_with("meta.db") || name == "wexfill.lock") continue;
    if (name.starts_with(".") && name.ends_with(".tmp")) {
      ++s.temporary;
    } else {
      s.tiles.insert("/" + entry.path().lexically_relative(layer_dir).string());
    }
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2((layer_dir / "meta.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT z, x, y, file_size FROM tiles", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++s.rows;
    const std::string tile = fmt::format("/{}/{}/{}.png", sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1),
                                         sqlite3_column_int64(st, 2));
    const auto size = static_cast<std::size_t>(sqlite3_column_int64(st, 3));
    if (!s.tiles.count(tile) || size != bytes.size() || testing::read_file(layer_dir.string() + tile) != bytes) {
      s.problems.push_back("the row of " + tile + " has no complete file");
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return s;
}

std::set<std::string> paths_requested(const testing::TestUpstream& upstream, std::size_t from) {
  std::set<std::string> paths;
  const auto requests = upstream.requests();
  for (std::size_t i = from; i < requests.size(); ++i) paths.insert(requests[i].path);
  return paths;
}

TEST_F(Wexfill, AnInterruptStopsQueueingFinishesTheStartedTilesAndSaysWhatIsLeft) {
  upstream_.set_default(testing::delayed(Answer::bytes("png bytes"), 20ms));
  write_config(4, 8);  // 357 tiles
  struct Case {
    const char* name;
    int signal, status;
  } const cases[] = {{"SIGINT", SIGINT, 130}, {"SIGTERM", SIGTERM, 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "cache");
    const std::size_t before = upstream_.requests().size();
    auto process = start({.env = {{"WEXMAP_LOG", "warn"}}});
    ASSERT_TRUE(eventually([&] { return upstream_.requests().size() >= before + 40; }, 60s));
    process->kill(c.signal);
    const auto r = process->wait();
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_EQ("", r.err);

    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.out, m,
        std::regex("\nInterrupted, waiting for (\\d+) started tiles to finish \\(press Ctrl-C again to stop at "
                   "once\\)\\.\\.\\.\n\nSeed complete: (\\d+) downloaded, 0 skipped, 0 failed\n"
                   "Interrupted: (\\d+) tiles not yet started are left for the next run\n$")))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("\nAll ")) << r.out;
    EXPECT_LE(std::stoull(m[1]), 4u);
    const std::uint64_t downloaded = std::stoull(m[2]), left = std::stoull(m[3]);
    EXPECT_EQ(357u, downloaded + left);
    EXPECT_GT(left, 0u);

    const std::set<std::string> requested = paths_requested(upstream_, before);
    const Stored first = stored(dir_ / "cache/osm", "png bytes");
    EXPECT_EQ(requested, first.tiles) << "every started tile is stored";
    EXPECT_EQ(downloaded, first.rows);
    EXPECT_EQ(0u, first.temporary);
    EXPECT_TRUE(first.problems.empty()) << first.problems.front();

    const std::size_t rerun_from = upstream_.requests().size();
    const auto again = run_wexfill({"-l", "osm"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_NE(std::string::npos, again.out.find(fmt::format("Seed complete: {} downloaded, {} skipped, 0 failed\n",
                                                            left, downloaded)))
        << again.out;
    const std::set<std::string> fetched_again = paths_requested(upstream_, rerun_from);
    EXPECT_EQ(left, fetched_again.size());
    for (const std::string& path : fetched_again) EXPECT_EQ(0u, requested.count(path)) << path << " twice";
  }
}

// Under a rate limit, tiles in the workers' hands wait for their turn at the
// gate: an interrupt leaves them for the next run without a request.
TEST_F(Wexfill, AnInterruptLeavesTheTilesWaitingForTheirTurn) {
  upstream_.set_default(Answer::bytes("png bytes"));
  upstream_.limit_rate(40, 5);
  write_config(32, 8);  // 357 tiles
  auto process = start({.env = {{"WEXMAP_LOG", "error,wexmap::seeder=debug"}}});
  // Until the gate has come down near the limit, so that new tiles queue up
  // at it rather than at the upstream.
  const auto gate_near_limit = [&] {
    static const std::regex closed("Rate gate closed: at most (\\d+)\\.\\d new tiles per second\n");
    const std::string out = process->output();
    std::optional<double> last;
    for (std::sregex_iterator it(out.begin(), out.end(), closed), end; it != end; ++it) last = std::stod((*it)[1]);
    return last && *last <= 80;
  };
  ASSERT_TRUE(eventually(gate_near_limit, 60s)) << process->output();
  const std::set<std::string> before = paths_requested(upstream_, 0);
  process->kill(SIGINT);
  const auto r = process->wait();
  EXPECT_EQ(130, r.status) << r.err;

  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m,
                                std::regex("\nSeed complete: (\\d+) downloaded, 0 skipped, (\\d+) failed\n"
                                           "Interrupted: (\\d+) tiles not yet started are left for the next run\n$")))
      << r.out;
  EXPECT_EQ(357u, std::stoull(m[1]) + std::stoull(m[2]) + std::stoull(m[3])) << r.out;
  // Tiles whose turn came while the signal was on its way may still go out:
  // at 40 a second one or two, more under a sanitizer's slower signal watch.
  // Without the stop, all of the 32 workers' tiles would.
  std::size_t new_tiles = 0;
  for (const std::string& path : paths_requested(upstream_, 0)) new_tiles += before.count(path) == 0;
  EXPECT_LE(new_tiles, 4u) << "tiles waiting at the gate were fetched after the interrupt";
}

TEST_F(Wexfill, AnInterruptEndsThePausesAtOnce) {
  upstream_.set_default(Answer::bytes("png bytes"));
  write_config(2, 2, 600000);  // a ten-minute pause after each tile
  auto process = start({.env = {{"WEXMAP_LOG", "warn"}}});
  ASSERT_TRUE(eventually([&] { return upstream_.requests().size() == 2; }, 60s));
  process->kill(SIGINT);
  EXPECT_TRUE(eventually([&] { return !process->running(); }, 120s)) << "still pausing";
  const auto r = process->wait();
  EXPECT_EQ(130, r.status) << r.err;
  EXPECT_TRUE(r.out.ends_with("Interrupted, waiting for 2 started tiles to finish (press Ctrl-C again to stop at "
                              "once)...\n\nSeed complete: 2 downloaded, 0 skipped, 0 failed\n"
                              "Interrupted: 7 tiles not yet started are left for the next run\n"))
      << r.out;
  EXPECT_EQ(2u, upstream_.requests().size());
}

TEST_F(Wexfill, ASecondInterruptEndsTheProcessAtOnce) {
  upstream_.set_default(testing::delayed(Answer::bytes("png bytes"), 60s));
  write_config(2);
  auto process = start({.env = {{"WEXMAP_LOG", "warn"}}});
  ASSERT_TRUE(eventually([&] { return upstream_.requests().size() == 2; }, 60s));
  process->kill(SIGINT);
  ASSERT_TRUE(eventually([&] { return process->output().find("Interrupted, waiting") != std::string::npos; }, 60s))
      << process->output();
  process->kill(SIGINT);
  const auto r = process->wait();
  EXPECT_EQ(130, r.status) << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("Seed complete")) << "it waited for the tiles: " << r.out;
  const Stored left = stored(dir_ / "cache/osm", "png bytes");
  EXPECT_TRUE(left.tiles.empty());
  EXPECT_EQ(0u, left.temporary);
}

TEST_F(Wexfill, AnInterruptStopsAWalkThatOnlySkips) {
  // A fresh row for each of the 5 million tiles of zooms 10 and 11: the walk
  // never waits for a worker, yet it must notice the interrupt. So many that
  // the walk outlasts a late signal of a loaded machine under a sanitizer.
  testing::write_file(dir_ / "config.toml",
                      [&] {
                        testing::TestConfig config{(dir_ / "cache").string(), {{"osm", upstream_.url_template()}}};
                        config.seed = SeedConfig{10, 11, -85, 85, -180, 179.9, 4, 0};
                        return config.text();
                      }());
  ASSERT_EQ(0, run_wexfill({"-l", "osm", "--dry-run"}, dir_.path()).status);
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ / "cache/osm/meta.db").c_str(), &db));
  for (const int z : {10, 11}) {
    ASSERT_EQ(SQLITE_OK,
              sqlite3_exec(db,
                           fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                                       "INSERT INTO tiles (z, x, y, fetched_at, last_accessed_at, file_size) "
                                       "SELECT {}, a.i, b.i, unixepoch(), unixepoch(), 9 FROM n a, n b",
                                       (1 << z) - 1, z)
                               .c_str(),
                           nullptr, nullptr, nullptr))
        << sqlite3_errmsg(db);
  }
  sqlite3_close(db);

  auto process = start({.env = {{"WEXMAP_LOG", "warn"}}});
  ASSERT_TRUE(eventually([&] { return process->output().find("Delay   : ") != std::string::npos; }, 60s));
  process->kill(SIGINT);
  const auto r = process->wait();
  EXPECT_EQ(130, r.status) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m,
                                std::regex("\nInterrupted, waiting for 0 started tiles to finish .*\n\n"
                                           "Seed complete: 0 downloaded, (\\d+) skipped, 0 failed\n"
                                           "Interrupted: (\\d+) tiles not yet started are left for the next run\n$")))
      << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("\nAll ")) << "the walk went to the end: " << r.out;
  EXPECT_GT(std::stoull(m[2]), 0u);
  EXPECT_TRUE(upstream_.requests().empty());
}

// --- Pipes and inherited signals ---------------------------------------------

// `wexfill ... | head -1`: the reader goes away after the first line; the run
// goes on, stores every tile, and ends with its own status rather than being
// killed by SIGPIPE.
TEST_F(Wexfill, AReaderThatGoesAwayLeavesTheRunToEndWithItsStatus) {
  upstream_.set_default(testing::delayed(Answer::bytes("png bytes"), 50ms));
  write_config(1);
  testing::Process shell("bash",
                         {"-c", "\"$0\" -l osm | head -1 >first-line; echo \"${PIPESTATUS[0]}\" >status",
                          WEXFILL_BINARY},
                         {.cwd = dir_.path()});
  const auto r = shell.wait();
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("0\n", testing::read_file(dir_ / "status"));
  EXPECT_TRUE(testing::read_file(dir_ / "first-line").find("INFO wexmap::cache: Layer ") != std::string::npos);
  const Stored cache = stored(dir_ / "cache/osm", "png bytes");
  EXPECT_EQ(9u, cache.tiles.size());
  EXPECT_EQ(9u, cache.rows);
  EXPECT_TRUE(cache.problems.empty()) << cache.problems.front();
}

// A shell starts background jobs with SIGINT ignored; such a run is not
// stopped by it.
TEST_F(Wexfill, ASignalIgnoredAtStartStaysIgnored) {
  upstream_.set_default(testing::delayed(Answer::bytes("png bytes"), 200ms));
  write_config(1);
  testing::Process shell("bash", {"-c", "trap '' INT; exec \"$0\" -l osm", WEXFILL_BINARY},
                         {.cwd = dir_.path(), .env = {{"WEXMAP_LOG", "warn"}}});
  ASSERT_TRUE(eventually([&] { return !upstream_.requests().empty(); }, 60s));
  shell.kill(SIGINT);
  const auto r = shell.wait();
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(r.out.ends_with("Seed complete: 9 downloaded, 0 skipped, 0 failed\n")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("Interrupted")) << r.out;
}

// --- Refreshing, error pages, blocks --------------------------------------------

// Runs one SQL statement on the layer's database, as a user would with sqlite3.
void sql(const std::filesystem::path& db_path, const std::string& statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(db_path.c_str(), &db));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST_F(Wexfill, RefreshFetchesOnlyTheTilesThatChanged) {
  upstream_.serve_md5_entity_tags();
  upstream_.set_default(Answer::bytes("png bytes"));
  write_config();
  ASSERT_EQ(0, run_wexfill({"-l", "osm"}, dir_.path(), {{"WEXMAP_LOG", "warn"}}).status);
  sql(dir_ / "cache/osm/meta.db", "UPDATE tiles SET fetched_at = fetched_at - 40 * 86400");
  upstream_.script("/2/1/2.png", {Answer::bytes("new png bytes")});
  struct stat before {};
  ASSERT_EQ(0, ::stat((dir_ / "cache/osm/2/2/2.png").c_str(), &before));
  const std::size_t first_run = upstream_.requests().size();

  // Without the option nothing is asked: the stale files are adopted.
  const auto adopted = run_wexfill({"-l", "osm"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
  EXPECT_TRUE(adopted.out.ends_with("\nSeed complete: 0 downloaded, 9 skipped, 0 failed\n")) << adopted.out;
  EXPECT_EQ(first_run, upstream_.requests().size());
  sql(dir_ / "cache/osm/meta.db", "UPDATE tiles SET fetched_at = fetched_at - 40 * 86400");

  const auto r = run_wexfill({"-l", "osm", "--refresh"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(plan(upstream_.url_template()) +
                "Refresh : stale tiles whose files exist are revalidated, not adopted\n"
                "Workers : 4\nDelay   : 0 ms/worker\n\n"
                "All 9 tasks queued (0 skipped), waiting for completion...\n\n"
                "Unchanged: 8 of the downloaded tiles were still current (304 Not Modified)\n"
                "Seed complete: 9 downloaded, 0 skipped, 0 failed\n",
            r.out);
  const auto requests = upstream_.requests();
  ASSERT_EQ(first_run + 9, requests.size());
  std::size_t bodies = 0;
  for (std::size_t i = first_run; i < requests.size(); ++i) bodies += requests[i].status == 200;
  EXPECT_EQ(1u, bodies);
  EXPECT_EQ("new png bytes", testing::read_file(dir_ / "cache/osm/2/1/2.png"));
  struct stat after {};
  ASSERT_EQ(0, ::stat((dir_ / "cache/osm/2/2/2.png").c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // Renewed: the next run skips everything without a request.
  const auto again = run_wexfill({"-l", "osm", "--refresh"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
  EXPECT_TRUE(again.out.ends_with("\n\nSeed complete: 0 downloaded, 9 skipped, 0 failed\n")) << again.out;
  EXPECT_EQ(first_run + 9, upstream_.requests().size());
}

// A file adopted without a row has its row's time from the adoption, which
// says nothing of when the file was fetched: its revalidation sends the
// file's own time.
TEST_F(Wexfill, AnAdoptedFileIsRevalidatedWithItsOwnTime) {
  upstream_.serve_md5_entity_tags();
  upstream_.set_default(Answer::bytes("png bytes"));
  write_config();
  const std::filesystem::path tile = dir_ / "cache/osm/0/0/0.png";
  testing::write_file(tile, "old bytes");
  const timespec times[2] = {{784111777, 0}, {784111777, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, tile.c_str(), times, 0));
  const auto adopted = run_wexfill({"-l", "osm", "--zoom-max", "0"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
  EXPECT_TRUE(adopted.out.ends_with("Seed complete: 0 downloaded, 1 skipped, 0 failed\n")) << adopted.out;
  sql(dir_ / "cache/osm/meta.db", "UPDATE tiles SET fetched_at = fetched_at - 40 * 86400");

  const auto r = run_wexfill({"-l", "osm", "--zoom-max", "0", "--refresh"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
  EXPECT_TRUE(r.out.ends_with("Seed complete: 1 downloaded, 0 skipped, 0 failed\n")) << r.out;
  ASSERT_EQ(1u, upstream_.requests().size());
  EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", upstream_.requests()[0].if_modified_since);
  EXPECT_EQ("\"" + md5_hex("old bytes") + "\"", upstream_.requests()[0].if_none_match);
  EXPECT_EQ("png bytes", testing::read_file(tile));
}

TEST_F(Wexfill, AnErrorPageNeverLandsInTheCache) {
  upstream_.set_default(testing::typed(Answer::bytes("<html><body>Please log in</body></html>"), "text/html"));
  write_config();
  const auto r = run_wexfill({"-l", "osm"}, dir_.path());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(r.out.ends_with("\nSeed complete: 0 downloaded, 0 skipped, 9 failed\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(" WARN wexmap::seeder: Failed to seed z=0 x=0 y=0: Upstream sent text/html "
                                          "instead of a tile for " +
                                          upstream_.base_url() + "/0/0/0.png\n"))
      << r.out;
  const Stored left = stored(dir_ / "cache/osm", "");
  EXPECT_TRUE(left.tiles.empty());
  EXPECT_EQ(0u, left.rows);
  EXPECT_EQ(0u, left.temporary);
  EXPECT_EQ(9u, upstream_.requests().size()) << "an error page is not asked for again";
}

TEST_F(Wexfill, ABlockedRunStopsAndSaysWhy) {
  upstream_.set_default(Answer::code(403));
  write_config(4, 8);  // 357 tiles
  const auto start = std::chrono::steady_clock::now();
  const auto r = run_wexfill({"-l", "osm"}, dir_.path(), {{"WEXMAP_LOG", "error"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(1, r.status);
  const std::size_t requests = upstream_.requests().size();
  EXPECT_GE(requests, 20u);
  EXPECT_LE(requests, 28u);
  EXPECT_TRUE(r.out.ends_with(fmt::format("Delay   : 0 ms/worker\n\n"
                                          "All {} tasks queued (0 skipped), waiting for completion...\n\n"
                                          "Seed complete: 0 downloaded, 0 skipped, {} failed\n",
                                          requests, requests)))
      << r.out;
  const std::regex report(
      "Error: Seeding stopped because the upstream refused the last 20 tiles with status 403; it may have blocked "
      "this client\\. Check `user_agent` in the configuration and the provider's usage policy; the (\\d+) tiles not "
      "yet queued are left for the next run\n\nCaused by:\n    Upstream 403 Forbidden for http://127\\.0\\.0\\.1:\\d+/"
      "\\d+/\\d+/\\d+\\.png\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err, m, report)) << r.err;
  EXPECT_EQ(357 - requests, std::stoull(m[1]));
}

// --- Secrets --------------------------------------------------------------------

// A key or password in the upstream's URL shows as "***" in every line the
// program writes: the plan, the log at every level, the warnings, the stop
// report and a configuration error quoting the line. Requests carry it.
TEST_F(Wexfill, SecretsInTheUpstreamUrlNeverShow) {
  upstream_.set_default(Answer::code(403));
  const std::string host = upstream_.base_url().substr(std::string("http://").size());
  struct Case {
    const char* name;
    std::string url;    // the template as configured
    std::string shown;  // as every line shows it
    std::vector<std::string> secrets;
  };
  const std::string tiles = "/{z}/{x}/{y}.png";
  const Case cases[] = {
      {"a password", "http://alice:pw-5ecret@" + host + tiles, "http://alice:***@" + host + tiles, {"pw-5ecret"}},
      {"key", "http://" + host + tiles + "?key=K3Y-1&style=dark", "http://" + host + tiles + "?key=***&style=dark",
       {"K3Y-1"}},
      {"apikey, api_key, access_token",
       "http://" + host + tiles + "?apikey=K3Y-2&api_key=K3Y-3&access_token=T0K-1",
       "http://" + host + tiles + "?apikey=***&api_key=***&access_token=***", {"K3Y-2", "K3Y-3", "T0K-1"}},
      {"names in other cases, among other parameters",
       "http://" + host + tiles + "?lang=de&Subscription-Key=K3Y-4&Signature=S1G-1&sig=S1G-2",
       "http://" + host + tiles + "?lang=de&Subscription-Key=***&Signature=***&sig=***", {"K3Y-4", "S1G-1", "S1G-2"}},
      {"secret, password, auth, credential",
       "http://" + host + tiles + "?client_secret=S3C-1&Password=PW-2&auth=AU-1&X-Amz-Credential=CR-1",
       "http://" + host + tiles + "?client_secret=***&Password=***&auth=***&X-Amz-Credential=***",
       {"S3C-1", "PW-2", "AU-1", "CR-1"}},
      {"all at once", "http://bob:pw-6ecret@" + host + tiles + "?token=T0K-2",
       "http://bob:***@" + host + tiles + "?token=***", {"pw-6ecret", "T0K-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = config_text((dir_ / "cache").string(), c.url, 4, 8);  // 357 tiles
    testing::write_file(dir_ / "config.toml", config);
    const std::size_t before = upstream_.requests().size();
    // Refused tile after tile, the run stops and says why, with the last
    // tile's URL among the causes.
    const auto r = run_wexfill({"-l", "osm"}, dir_.path(), {{"WEXMAP_LOG", "trace"}});
    EXPECT_EQ(1, r.status);
    const std::string printed = r.out + r.err;
    for (const std::string& secret : c.secrets) EXPECT_EQ(std::string::npos, printed.find(secret)) << printed;
    EXPECT_NE(std::string::npos, r.out.find("\nUpstream: " + c.shown + "\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(" INFO wexmap::cache: Layer 'osm': upstream=" + c.shown + "\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(" DEBUG wexmap::seeder: Walk: ")) << "every level is on";
    std::string tile = c.shown;
    tile.replace(tile.find(tiles), tiles.size(), "/0/0/0.png");
    EXPECT_NE(std::string::npos, r.out.find(" WARN wexmap::seeder: Failed to seed z=0 x=0 y=0: Upstream 403 Forbidden "
                                            "for " + tile + "\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.err.find("Caused by:\n    Upstream 403 Forbidden for http://")) << r.err;

    // The requests carried the secrets as configured.
    const auto requests = upstream_.requests();
    ASSERT_LT(before, requests.size());
    const std::string sent = requests[before].target;
    const std::size_t query = c.url.find('?');
    EXPECT_EQ(query == std::string::npos ? "" : c.url.substr(query), sent.substr(std::min(sent.find('?'), sent.size())));
    EXPECT_EQ(c.url.find('@') != std::string::npos, !requests[before].authorization.empty());

    // A configuration error on the upstream's line quotes it, redacted.
    std::string broken = config;
    broken.insert(broken.find('\n', broken.find("upstream_url = ")), " oops");
    testing::write_file(dir_ / "config.toml", broken);
    const auto bad = run_wexfill({"-l", "osm", "--dry-run"}, dir_.path());
    EXPECT_EQ(1, bad.status);
    for (const std::string& secret : c.secrets) EXPECT_EQ(std::string::npos, bad.err.find(secret)) << bad.err;
    EXPECT_NE(std::string::npos, bad.err.find("upstream_url = \"" + c.shown + "\" oops\n")) << bad.err;
  }
}

// OpenStreetMap's tile servers forbid seeding: a real run stops before its
// plan, without a request (with every request sent through a proxy that is
// the test upstream, a request would be seen there) and without a file; a dry
// run still shows the plan. Which hosts are theirs: usage_policy_test.
TEST_F(Wexfill, OpenStreetMapsTileServersAreRefusedWithoutARequest) {
  upstream_.set_default(Answer::bytes("png bytes"));
  const std::map<std::string, std::string> proxied{{"http_proxy", upstream_.base_url()}, {"WEXMAP_LOG", "warn"}};
  const std::vector<std::string> unset{"WEXMAP_LOG", "NO_COLOR", "no_proxy", "NO_PROXY"};
  const auto with_upstream = [&](const std::string& url) {
    testing::write_file(dir_ / "config.toml", config_text((dir_ / "cache").string(), url));
  };

  // The proxy works: another host's tiles go through it.
  with_upstream("http://tiles.example.org/{z}/{x}/{y}.png");
  const auto elsewhere = run_wexfill({"-l", "osm", "--zoom-max", "0"}, dir_.path(), proxied, unset);
  EXPECT_EQ(0, elsewhere.status) << elsewhere.err;
  EXPECT_TRUE(elsewhere.out.ends_with("Seed complete: 1 downloaded, 0 skipped, 0 failed\n")) << elsewhere.out;
  ASSERT_EQ(1u, upstream_.requests().size());

  std::filesystem::remove_all(dir_ / "cache");
  with_upstream("http://tile.openstreetmap.org/{z}/{x}/{y}.png");
  const auto refused = run_wexfill({"-l", "osm"}, dir_.path(), proxied, unset);
  EXPECT_EQ(1, refused.status);
  EXPECT_EQ("Error: Refusing to seed layer 'osm' from tile.openstreetmap.org: OpenStreetMap's tile usage policy says "
            "\"Bulk downloading is prohibited.\" (https://operations.osmfoundation.org/policies/tiles/). Seed from "
            "your own tile server or from a provider whose terms allow bulk downloading\n",
            refused.err);
  EXPECT_EQ("", refused.out);
  EXPECT_EQ(1u, upstream_.requests().size());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cache/osm/0"));

  const auto dry = run_wexfill({"-l", "osm", "--dry-run"}, dir_.path(), proxied, unset);
  EXPECT_EQ(0, dry.status);
  EXPECT_EQ(plan("http://tile.openstreetmap.org/{z}/{x}/{y}.png") + "Dry run \u2014 nothing downloaded.\n", dry.out);
}

// A configuration with a value that no request could carry ends every kind
// of run before it starts, naming the key; it used to fail tile after tile
// and end with 0. The upstream is the proxy of every request, so a request
// would be seen there.
TEST_F(Wexfill, ValuesNoRequestCouldSendEndTheRunBeforeAnyRequest) {
  upstream_.set_default(Answer::bytes("png bytes"));
  const std::map<std::string, std::string> proxied{{"http_proxy", upstream_.base_url()}, {"WEXMAP_LOG", "warn"}};
  const std::vector<std::string> unset{"WEXMAP_LOG", "NO_COLOR", "no_proxy", "NO_PROXY"};
  const std::string cache = (dir_ / "cache").string();
  std::string injected = config_text(cache, upstream_.url_template());
  injected.replace(injected.find("wexfill-e2e/1.0"), 15, R"(wexfill-e2e/1.0\r\nX-Injected: yes)");
  const struct {
    const char* name;
    std::string config;
    std::string reason;
  } cases[] = {
      {"a user agent with a line break", injected,
       "invalid `user_agent`: a User-Agent header cannot hold a line break or another control character"},
      // libcurl alone would read "http:/host" as "http://host".
      {"an upstream with one slash after its scheme",
       config_text(cache, "http:/" + upstream_.base_url().substr(7) + "/{z}/{x}/{y}.png"),
       "invalid `upstream_url` of layer \"osm\": the URL has no scheme; it must start with http:// or https://"},
  };
  for (const auto& c : cases) {
    testing::write_file(dir_ / "config.toml", c.config);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-l", "osm"},
                                                 std::vector<std::string>{"-l", "osm", "--dry-run"},
                                                 std::vector<std::string>{"-l", "osm", "--list"}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + args.back());
      const auto r = run_wexfill(args, dir_.path(), proxied, unset);
      EXPECT_EQ(1, r.status);
      EXPECT_EQ("", r.out);
      EXPECT_TRUE(r.err.starts_with("Error: Failed to parse config: TOML parse error at line ")) << r.err;
      EXPECT_TRUE(r.err.ends_with("\n" + c.reason + "\n")) << r.err;
      EXPECT_FALSE(std::filesystem::exists(dir_ / "cache"));
    }
  }
  EXPECT_TRUE(upstream_.requests().empty());
}

// --- Lists of tiles and parts of a region -------------------------------------

namespace lists {

// "/z/x/y.png" for a "z/x/y" line.
std::string path_of(const std::string& line) { return "/" + line + ".png"; }

// The count on the plan's "Tiles   : " line.
std::uint64_t planned(const std::string& plan_text) {
  const std::size_t at = plan_text.find("Tiles   : ");
  if (at == std::string::npos) return UINT64_MAX;
  return std::stoull(plan_text.substr(at + 10));
}

}  // namespace lists

// A listing prints the tiles the walk visits, in its order, and nothing else
// on standard output; the plan goes to standard error, and nothing is
// fetched. The parts' listings are the region's tiles, each once, in whole
// 8×8 blocks, each as many as its dry run counts.
TEST_F(Wexfill, AListingIsTheWalkAndThePartsAreTheRegion) {
  upstream_.set_default(Answer::bytes("png bytes"));
  write_config(1, 8);
  const auto listed = run_wexfill({"-l", "osm", "--list"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
  ASSERT_EQ(0, listed.status) << listed.err;
  const std::string region_plan =
      "Layer   : osm\n"
      "Upstream: " + upstream_.url_template() + "\n"
      "Region  : lat -10.0\u201310.0, lon -10.0\u201310.0\n"
      "Zoom    : 0\u20138\n"
      "Tiles   : 357\n"
      "Est. size: ~6 MB (at 20 KB/tile avg)\n";
  EXPECT_EQ(region_plan + "Listed 357 tiles \u2014 nothing downloaded.\n", listed.err);
  const std::vector<std::string> tiles = lines_of(listed.out);
  ASSERT_EQ(357u, tiles.size());
  EXPECT_EQ("0/0/0", tiles.front());
  EXPECT_TRUE(upstream_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cache/osm/0"));

  // One worker fetches in the walk's order.
  const auto seeded = run_wexfill({"-l", "osm"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
  ASSERT_EQ(0, seeded.status) << seeded.err;
  const auto requests = upstream_.requests();
  ASSERT_EQ(tiles.size(), requests.size());
  for (std::size_t i = 0; i < tiles.size(); ++i) ASSERT_EQ(lists::path_of(tiles[i]), requests[i].path) << i;
  // A listing reads no row: it is the same over a full cache.
  EXPECT_EQ(listed.out, run_wexfill({"-l", "osm", "--list"}, dir_.path(), {{"WEXMAP_LOG", "warn"}}).out);

  std::map<std::string, std::size_t> place;
  for (std::size_t i = 0; i < tiles.size(); ++i) place[tiles[i]] = i;
  std::map<std::string, int> part_of_block;
  std::size_t total = 0;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const std::string part = fmt::format("{}/3", k);
    const auto dry = run_wexfill({"-l", "osm", "--dry-run", "--part", part}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
    const auto list = run_wexfill({"-l", "osm", "--list", "--part", part}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
    ASSERT_EQ(0, list.status) << list.err;
    EXPECT_NE(std::string::npos, dry.out.find("Zoom    : 0\u20138\nPart    : " + part + " of the region's 357 tiles\n"))
        << dry.out;
    const std::vector<std::string> own = lines_of(list.out);
    EXPECT_EQ(lists::planned(dry.out), own.size());
    EXPECT_TRUE(list.err.ends_with(fmt::format("Listed {} tiles \u2014 nothing downloaded.\n", own.size())));
    std::size_t last = 0;
    for (std::size_t i = 0; i < own.size(); ++i) {
      const auto found = place.find(own[i]);
      ASSERT_NE(place.end(), found) << own[i];
      EXPECT_TRUE(i == 0 || found->second > last) << own[i] << " out of order";
      last = found->second;
      place.erase(found);
      unsigned z = 0, x = 0, y = 0;
      ASSERT_EQ(3, std::sscanf(own[i].c_str(), "%u/%u/%u", &z, &x, &y));
      const auto [block, fresh] = part_of_block.emplace(fmt::format("{}/{}/{}", z, x >> 3, y >> 3), k);
      EXPECT_TRUE(fresh || block->second == k) << own[i] << " apart from its block";
    }
    total += own.size();
  }
  EXPECT_EQ(357u, total);
  EXPECT_TRUE(place.empty()) << place.begin()->first << " in no part";
}

// --part auto is --part K/N with the numbers of the scheduler's array, and
// the plan says where they came from; without them it is a usage error.
TEST_F(Wexfill, PartAutoIsThePartOfTheSchedulersIndex) {
  upstream_.set_default(Answer::bytes("png bytes"));
  write_config(1, 8);
  const std::vector<std::string> schedulers{"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_MAX",
                                            "SLURM_ARRAY_TASK_STEP", "SLURM_ARRAY_TASK_COUNT",
                                            "AWS_BATCH_JOB_ARRAY_INDEX", "AWS_BATCH_JOB_ARRAY_SIZE",
                                            "JOB_COMPLETION_INDEX", "WEXMAP_LOG", "NO_COLOR"};
  const struct {
    std::map<std::string, std::string> env;
    std::string option;
    std::string part;
    std::string origin;
  } cases[] = {
      {{{"SLURM_ARRAY_TASK_ID", "3"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_MAX", "3"},
        {"SLURM_ARRAY_TASK_STEP", "1"}, {"SLURM_ARRAY_TASK_COUNT", "3"}},
       "auto", "2/3", "from Slurm: SLURM_ARRAY_TASK_ID 3, SLURM_ARRAY_TASK_MIN 1 to SLURM_ARRAY_TASK_MAX 3"},
      {{{"AWS_BATCH_JOB_ARRAY_INDEX", "0"}, {"AWS_BATCH_JOB_ARRAY_SIZE", "3"}}, "auto", "0/3",
       "from AWS Batch: AWS_BATCH_JOB_ARRAY_INDEX 0, AWS_BATCH_JOB_ARRAY_SIZE 3"},
      {{{"JOB_COMPLETION_INDEX", "1"}}, "auto/3", "1/3", "from JOB_COMPLETION_INDEX 1 and --part auto/3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto env = c.env;
    env["WEXMAP_LOG"] = "warn";
    std::vector<std::string> unset;
    for (const auto& name : schedulers) {
      if (!env.contains(name)) unset.push_back(name);
    }
    const auto automatic = run_wexfill({"-l", "osm", "--list", "--part", c.option}, dir_.path(), env, unset);
    const auto given = run_wexfill({"-l", "osm", "--list", "--part", c.part}, dir_.path(), {{"WEXMAP_LOG", "warn"}},
                                   schedulers);
    ASSERT_EQ(0, automatic.status) << automatic.err;
    EXPECT_EQ(given.out, automatic.out);
    EXPECT_NE(std::string::npos,
              automatic.err.find("Part    : " + c.part + " of the region's 357 tiles (" + c.origin + ")\n"))
        << automatic.err;
  }
  const auto none = run_wexfill({"-l", "osm", "--part", "auto"}, dir_.path(), {}, schedulers);
  EXPECT_EQ(2, none.status);
  EXPECT_EQ("wexfill: --part auto: no array index of a scheduler in the environment (looked for "
            "SLURM_ARRAY_TASK_ID, AWS_BATCH_JOB_ARRAY_INDEX and JOB_COMPLETION_INDEX)\nUsage: wexfill [OPTIONS]\n",
            none.err);
  EXPECT_EQ("", none.out);
  EXPECT_TRUE(upstream_.requests().empty());
}

// A real run of one part fetches and stores exactly the tiles of its listing.
TEST_F(Wexfill, APartSeedsItsTilesAndNoOthers) {
  upstream_.set_default(Answer::bytes("png bytes"));
  write_config(4, 8);
  const auto list = run_wexfill({"-l", "osm", "--list", "--part", "1/3"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
  ASSERT_EQ(0, list.status) << list.err;
  std::set<std::string> expected;
  for (const std::string& line : lines_of(list.out)) expected.insert(lists::path_of(line));
  ASSERT_FALSE(expected.empty());

  const auto r = run_wexfill({"-l", "osm", "--part", "1/3"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Part    : 1/3 of the region's 357 tiles\n"
                                          "Tiles   : " + std::to_string(expected.size()) + "\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with(fmt::format("Seed complete: {} downloaded, 0 skipped, 0 failed\n", expected.size())))
      << r.out;
  EXPECT_EQ(expected, paths_requested(upstream_, 0));
  EXPECT_EQ(expected.size(), upstream_.requests().size());
  const Stored cache = stored(dir_ / "cache/osm", "png bytes");
  EXPECT_EQ(expected, cache.tiles);
  EXPECT_EQ(expected.size(), cache.rows);
}

// An expiry list fetches again its tiles of the region, each once, fresh or
// not: with a conditional request where the file is, a plain one where it is
// gone. Comments, blank lines and tiles outside the region are passed over.
TEST_F(Wexfill, AnExpiryListFetchesAgainItsTilesOfTheRegion) {
  upstream_.serve_md5_entity_tags();
  upstream_.set_default(Answer::bytes("png bytes"));
  write_config();
  ASSERT_EQ(0, run_wexfill({"-l", "osm"}, dir_.path(), {{"WEXMAP_LOG", "warn"}}).status);
  const std::size_t first_run = upstream_.requests().size();
  upstream_.script("/2/1/2.png", {Answer::bytes("new png bytes")});
  std::filesystem::remove(dir_ / "cache/osm/2/2/2.png");
  testing::write_file(dir_ / "expired.txt",
                      "# tiles of the last update\n"
                      "2/1/2\n"
                      "2/2/2\n"
                      "  1/0/0\t\n"
                      "2/1/2\n"
                      "\n"
                      "2/0/0\n"             // outside the box
                      "3/4/4\n"             // beyond the zoom range
                      "2/99999999999/1\n"  // beyond every column
                      "1/0/0\r\n");         // the last, as a file written on Windows ends it

  const auto r = run_wexfill({"-l", "osm", "--expire", "expired.txt"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ("Layer   : osm\n"
            "Upstream: " + upstream_.url_template() + "\n"
            "Region  : lat -10.0\u201310.0, lon -10.0\u201310.0\n"
            "Zoom    : 0\u20132\n"
            "Expire  : 8 tiles listed in \"expired.txt\", 5 of them in the region, 3 distinct\n"
            "Tiles   : 3\n"
            "Est. size: ~0 MB (at 20 KB/tile avg)\n"
            "Workers : 4\nDelay   : 0 ms/worker\n\n"
            "All 3 tasks queued (0 skipped), waiting for completion...\n\n"
            "Unchanged: 1 of the downloaded tiles were still current (304 Not Modified)\n"
            "Seed complete: 3 downloaded, 0 skipped, 0 failed\n",
            r.out);
  const auto requests = upstream_.requests();
  ASSERT_EQ(first_run + 3, requests.size());
  std::map<std::string, testing::Request> by_path;
  for (std::size_t i = first_run; i < requests.size(); ++i) by_path[requests[i].path] = requests[i];
  ASSERT_EQ(3u, by_path.size());
  EXPECT_EQ(304, by_path["/1/0/0.png"].status);
  EXPECT_NE("", by_path["/1/0/0.png"].if_none_match);
  EXPECT_EQ(200, by_path["/2/1/2.png"].status);
  EXPECT_NE("", by_path["/2/1/2.png"].if_none_match);
  EXPECT_EQ(200, by_path["/2/2/2.png"].status);
  EXPECT_EQ("", by_path["/2/2/2.png"].if_none_match) << "a plain request where the file is gone";
  EXPECT_EQ("new png bytes", testing::read_file(dir_ / "cache/osm/2/1/2.png"));
  EXPECT_EQ("png bytes", testing::read_file(dir_ / "cache/osm/2/2/2.png"));

  // Read from standard input, and split into parts as the region is.
  for (const char* part : {"0/2", "1/2"}) {
    SCOPED_TRACE(part);
    const std::size_t before = upstream_.requests().size();
    testing::ProcessOptions options{.env = {{"WEXMAP_LOG", "warn"}}, .pipe_input = true};
    options.cwd = dir_.path();
    auto process = testing::start_wexfill({"-l", "osm", "--expire", "-", "--part", part}, std::move(options));
    ASSERT_TRUE(process->write_input("0/0/0\n1/1/1\n2/2/1\n2/2/1\n"));
    process->close_input();
    const auto piped = process->wait();
    EXPECT_EQ(0, piped.status) << piped.err;
    const std::set<std::string> asked = paths_requested(upstream_, before);
    const auto list = run_wexfill({"-l", "osm", "--list", "--part", part}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
    std::set<std::string> expected;
    for (const std::string& line : lines_of(list.out)) expected.insert(lists::path_of(line));
    std::set<std::string> listed_in_part;
    for (const char* tile : {"/0/0/0.png", "/1/1/1.png", "/2/2/1.png"}) {
      if (expected.count(tile)) listed_in_part.insert(tile);
    }
    EXPECT_EQ(listed_in_part, asked);
    EXPECT_NE(std::string::npos,
              piped.out.find(fmt::format("Expire  : 4 tiles listed on standard input, {} of them in this part of the "
                                         "region, {} distinct\n",
                                         listed_in_part.size() + listed_in_part.count("/2/2/1.png"),
                                         listed_in_part.size())))
        << piped.out;
  }
}

// A list with a line that is not a tile ends the run before any request,
// naming the line and what was expected; so does a list that cannot be read.
TEST_F(Wexfill, ABadExpiryListEndsTheRunBeforeAnyRequest) {
  upstream_.set_default(Answer::bytes("png bytes"));
  write_config();
  struct Case {
    const char* name;
    std::string list;
    std::string err;
  } const cases[] = {
      {"a word", "2/1/1\n# fine so far\nx/1/2\n", "line 3: expected z/x/y with decimal numbers, found \"x/1/2\""},
      {"two numbers", "2/1/1\n2/1\n", "line 2: expected z/x/y with decimal numbers, found \"2/1\""},
      {"four numbers", "2/1/1/0\n", "line 1: expected z/x/y with decimal numbers, found \"2/1/1/0\""},
      {"a sign", "2/-1/1\n", "line 1: expected z/x/y with decimal numbers, found \"2/-1/1\""},
      {"a space inside", "2/1 /1\n", "line 1: expected z/x/y with decimal numbers, found \"2/1 /1\""},
      {"the last line without its line feed", "2/1/1\n2/1/1.png",
       "line 2: expected z/x/y with decimal numbers, found \"2/1/1.png\""},
      {"a long line, cut",
       "2/1/1\n" + std::string(100, '7') + "\n",
       "line 2: expected z/x/y with decimal numbers, found \"" + std::string(60, '7') +
           "\" (the first 60 of 100 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir_ / "expired.txt", c.list);
    const auto r = run_wexfill({"-l", "osm", "--expire", "expired.txt"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("Error: --expire \"expired.txt\": " + c.err + "\n", r.err);
  }
  const auto missing = run_wexfill({"-l", "osm", "--expire", "gone.txt"}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ("Error: --expire \"gone.txt\": No such file or directory (os error 2)\n", missing.err);
  const auto directory = run_wexfill({"-l", "osm", "--expire", "."}, dir_.path(), {{"WEXMAP_LOG", "warn"}});
  EXPECT_EQ(1, directory.status);
  EXPECT_EQ("Error: --expire \".\": Is a directory (os error 21)\n", directory.err);
  EXPECT_TRUE(upstream_.requests().empty());
}

// A listing whose reader goes away ends as the tools of a pipe do, by
// SIGPIPE's status and without a word; one whose output fails otherwise says
// so and fails.
TEST_F(Wexfill, AListingWhoseOutputFailsEndsAtOnce) {
  write_config(1, 2);
  // About 2.4 MB of lines at zoom 13: more than the pipe and the buffer hold.
  testing::Process shell(
      "bash", {"-c", "\"$0\" -l osm --list --zoom-max 13 2>err | head -1 >first-line; echo \"${PIPESTATUS[0]}\" >status",
               WEXFILL_BINARY},
      {.cwd = dir_.path(), .env = {{"WEXMAP_LOG", "warn"}}});
  ASSERT_EQ(0, shell.wait().status);
  EXPECT_EQ("141\n", testing::read_file(dir_ / "status"));
  EXPECT_EQ("0/0/0\n", testing::read_file(dir_ / "first-line"));
  EXPECT_EQ(std::string::npos, testing::read_file(dir_ / "err").find("Listed")) << testing::read_file(dir_ / "err");

  testing::Process full("bash", {"-c", "exec \"$0\" -l osm --list >/dev/full", WEXFILL_BINARY},
                        {.cwd = dir_.path(), .env = {{"WEXMAP_LOG", "warn"}}});
  const auto r = full.wait();
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.err.ends_with("Error: Cannot write the tile list to standard output\n\nCaused by:\n    No space left on "
                              "device (os error 28)\n"))
      << r.err;
  EXPECT_TRUE(upstream_.requests().empty());
}

}  // namespace
}  // namespace wexmap
