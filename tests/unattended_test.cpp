// Runs nobody watches: the report, the list of failed tiles, the exit
// statuses, one run per layer and the time budget, through the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "seeder/run_lock.hpp"
#include "seeder/run_report.hpp"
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

// The region of these tests has nine tiles up to zoom 2, in the walk's order
// 0/0/0, 1/0/0, 1/0/1, 1/1/0, 1/1/1, 2/1/1, 2/1/2, 2/2/1, 2/2/2.

std::set<std::string> lines_of(const std::string& text) {
  // Text after the last newline is dropped, order and repeats are lost: "a\nb\na\n" gives {a, b},
  // "a\nb" gives {a}.
  std::set<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.insert(text.substr(start, nl - start));
  }
  return lines;
}

// A report with its times replaced by "T" and its duration by "S", once they
// have been checked to be what they should.
std::string timeless(std::string report) {
  // Each pattern doubles as the check: a time or duration of another form is not replaced, stays
  // in the text and makes the comparison with report_of fail. So "seconds": 61.000, becomes
  // "seconds": S, while 61.0 would stay.
  static const std::regex time("\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"");
  static const std::regex seconds("\"seconds\": \\d+\\.\\d{3},");
  report = std::regex_replace(report, time, "T");
  return std::regex_replace(report, seconds, "\"seconds\": S,");
}

// Filled by position, in the order of the report's fields. Tiles are shared out among downloaded,
// unchanged, absent, skipped, failed and left, which add up to tiles: {9, 6, 0, 1, 0, 2, 0, 18, 9,
// 0} is 6 + 1 + 2 = 9, with 18 bytes from six 3-byte answers and 9 requests.
struct Counts {
  int tiles, downloaded, unchanged, absent, skipped, failed, left, bytes, requests, refused;
};

// The text is compared byte for byte, so the order and spacing of the fields count. stopped goes
// in as it is: callers pass null, or a cause with its quotes. dry_run is the last parameter but
// the first value formatted.
std::string report_of(const Counts& c, const std::string& stopped, int status, bool dry_run = false) {
  return fmt::format(
      "{{\n"
      "  \"layer\": \"osm\",\n"
      "  \"config\": \"config.toml\",\n"
      "  \"started\": T,\n"
      "  \"finished\": T,\n"
      "  \"seconds\": S,\n"
      "  \"dry_run\": {},\n"
      "  \"list\": false,\n"
      "  \"tiles\": {},\n"
      "  \"downloaded\": {},\n"
      "  \"unchanged\": {},\n"
      "  \"absent\": {},\n"
      "  \"skipped\": {},\n"
      "  \"failed\": {},\n"
      "  \"left\": {},\n"
      "  \"bytes\": {},\n"
      "  \"requests\": {},\n"
      "  \"refused\": {},\n"
      "  \"stopped\": {},\n"
      "  \"exit_status\": {}\n"
      "}}\n",
      dry_run, c.tiles, c.downloaded, c.unchanged, c.absent, c.skipped, c.failed, c.left, c.bytes, c.requests,
      c.refused, stopped, status);
}

class Unattended : public ::testing::Test {
 protected:
  // Can be called again within a test to change the next run. A parallelism of 1 makes the tiles
  // end in the walk's order, which tests with fixed counts after a stop rely on.
  void write_config(int parallelism = 4, std::uint8_t max_zoom = 2) {
    testing::TestConfig config{(dir_ / "cache").string(), {{"osm", upstream_.url_template()}}};
    config.seed.parallelism = static_cast<std::uint64_t>(parallelism);
    config.seed.max_zoom = max_zoom;
    testing::write_file(dir_ / "config.toml", config.text());
  }

  // from is a length of the upstream's log taken earlier. The paths form a set, so a tile asked
  // for twice appears once and the order does not matter.
  std::set<std::string> requested_since(std::size_t from) const {
    std::set<std::string> paths;
    const auto requests = upstream_.requests();
    for (std::size_t i = from; i < requests.size(); ++i) paths.insert(requests[i].path);
    return paths;
  }

  std::unique_ptr<testing::Process> start(std::vector<std::string> args) {
    return testing::start_wexfill(std::move(args), {.cwd = dir_.path(), .env = {{"WEXMAP_LOG", "error"}}});
  }

  TempDir dir_;
  testing::TestUpstream upstream_;
};

// The list of a run with failed tiles, fed back with --expire, retries
// exactly them; the console says what it always said, and the report
// counts the 404 apart.
TEST_F(Unattended, TheFailedListFeedsTheNextRunAndTheReportCountsEveryTile) {
  upstream_.set_default(Answer::bytes("png"));
  upstream_.script("/2/1/1.png", {Answer::code(500)});
  upstream_.script("/2/2/2.png", {Answer::code(500)});
  upstream_.script("/1/0/0.png", {Answer::code(404)});
  write_config();
  testing::write_file(dir_ / "failed.txt", "an old list\n");

  const auto r = run_wexfill({"-l", "osm", "--report", "report.json", "--failed", "failed.txt"}, dir_.path(),
                             {{"WEXMAP_LOG", "error"}});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  // 7 downloaded here is the report's 6 plus the 404, which the console does not tell apart.
  EXPECT_TRUE(r.out.ends_with("All 9 tasks queued (0 skipped), waiting for completion...\n\n"
                              "Seed complete: 7 downloaded, 0 skipped, 2 failed\n"))
      << r.out;
  EXPECT_EQ((std::set<std::string>{"2/1/1", "2/2/2"}), lines_of(testing::read_file(dir_ / "failed.txt")));
  // Nine requests for nine tiles: a 500 is not asked for again within the run.
  EXPECT_EQ(report_of({9, 6, 0, 1, 0, 2, 0, 18, 9, 0}, "null", 0), timeless(testing::read_file(dir_ / "report.json")));

  upstream_.script("/2/1/1.png", {Answer::bytes("png")});
  upstream_.script("/2/2/2.png", {Answer::bytes("png")});
  const std::size_t before = upstream_.requests().size();
  // failed.txt is both input and output, so the run has to read it before replacing it; with no
  // failures left --strict ends with 0.
  const auto retry = run_wexfill({"-l", "osm", "--expire", "failed.txt", "--failed", "failed.txt", "--report",
                                  "report.json", "--strict"},
                                 dir_.path(), {{"WEXMAP_LOG", "error"}});
  EXPECT_EQ(0, retry.status) << retry.err;
  EXPECT_EQ((std::set<std::string>{"/2/1/1.png", "/2/2/2.png"}), requested_since(before));
  EXPECT_EQ("", testing::read_file(dir_ / "failed.txt")) << "none failed: an empty list";
  EXPECT_EQ(report_of({2, 2, 0, 0, 0, 0, 0, 6, 2, 0}, "null", 0), timeless(testing::read_file(dir_ / "report.json")));
  // Nothing is left beside them.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

// What a scheduler acts on: the status of each way a run can end with failed
// tiles. One worker, so the run stops at the same tile every time.
TEST_F(Unattended, ExitStatusesForFailedTiles) {
  upstream_.set_default(Answer::bytes("png"));
  // Scripts have one answer each yet serve the whole table of runs, so the counts below rest on
  // the upstream repeating the last answer. The two tiles are third and sixth in the walk.
  upstream_.script("/1/0/1.png", {Answer::code(500)});
  upstream_.script("/2/1/1.png", {Answer::code(500)});
  write_config(1);
  // The limit has to be passed, not met: with --max-failed 1 the walk goes on after the third tile
  // and stops at the sixth, 4 downloaded + 2 failed + 3 left = 9; with 0 it stops at the third, 2
  // + 1 + 6 = 9. Status 1 of a stopped run wins over the 3 of --strict.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int status;
    std::string err;
    const char* summary;
    std::size_t listed;
  } const cases[] = {
      {"no option: failures do not change the status", {}, 0, "", "7 downloaded, 0 skipped, 2 failed", 2},
      {"--strict", {"--strict"}, 3, "", "7 downloaded, 0 skipped, 2 failed", 2},
      {"--strict without failures", {"--strict", "--zoom-max", "0"}, 0, "", "1 downloaded, 0 skipped, 0 failed", 0},
      {"--max-failed at the count", {"--max-failed", "2"}, 0, "", "7 downloaded, 0 skipped, 2 failed", 2},
      {"--max-failed below it", {"--max-failed", "1"}, 1,
       "Error: Seeding stopped because 2 tiles failed, more than --max-failed 1 allows; the 3 tiles not yet queued "
       "are left for the next run\n",
       "4 downloaded, 0 skipped, 2 failed", 2},
      {"--max-failed 0 with --strict", {"--max-failed", "0", "--strict"}, 1,
       "Error: Seeding stopped because 1 tiles failed, more than --max-failed 0 allows; the 6 tiles not yet queued "
       "are left for the next run\n",
       "2 downloaded, 0 skipped, 1 failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tiles cached by the case before would be skipped and change the counts.
    std::filesystem::remove_all(dir_ / "cache");
    std::vector<std::string> args = {"-l", "osm", "--failed", "failed.txt"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = run_wexfill(args, dir_.path(), {{"WEXMAP_LOG", "error"}});
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.err, r.err);
    EXPECT_TRUE(r.out.ends_with(fmt::format("\nSeed complete: {}\n", c.summary))) << r.out;
    EXPECT_EQ(c.listed, lines_of(testing::read_file(dir_ / "failed.txt")).size());
  }
}

// The report says what stopped the run, for each cause a run can meet here,
// and the status it ended with.
TEST_F(Unattended, TheReportOfEachWayARunEnds) {
  write_config(1);
  const auto report = [&] { return timeless(testing::read_file(dir_ / "report.json")); };
  {
    SCOPED_TRACE("a dry run");
    const auto r = run_wexfill({"-l", "osm", "--dry-run", "--report", "report.json"}, dir_.path());
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(report_of({9, 0, 0, 0, 0, 0, 9, 0, 0, 0}, "null", 0, true), report());
  }
  {
    SCOPED_TRACE("failures");
    // The first tile fails and passes the limit of 0: 1 failed, 8 left, 1 request. The dry run
    // cached no tile, so the cache needs no clearing.
    upstream_.set_default(Answer::code(500));
    const auto r = run_wexfill({"-l", "osm", "--max-failed", "0", "--report", "report.json"}, dir_.path());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(report_of({9, 0, 0, 0, 0, 1, 8, 0, 1, 0}, "\"failures\"", 1), report());
  }
  {
    SCOPED_TRACE("blocked");
    // Without --max-failed the run still gives up after 20 tiles answered with 403, leaving 37 -
    // 20 = 17; the usual nine would run out before that. refused stays 0.
    upstream_.set_default(Answer::code(403));
    write_config(1, 6);  // 37 tiles
    const auto r = run_wexfill({"-l", "osm", "--report", "report.json"}, dir_.path());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(report_of({37, 0, 0, 0, 0, 20, 17, 0, 20, 0}, "\"blocked\"", 1), report());
  }
  {
    SCOPED_TRACE("refused with 429, then served");
    upstream_.set_default(Answer::bytes("png"));
    // One tile, two requests: the 429 counts as refused and the retry brings the 3 bytes, so the
    // tile is not a failed one.
    upstream_.script("/0/0/0.png", {Answer::code(429), Answer::bytes("png")});
    write_config(1, 0);
    std::filesystem::remove_all(dir_ / "cache");
    const auto r = run_wexfill({"-l", "osm", "--report", "report.json"}, dir_.path());
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(report_of({1, 1, 0, 0, 0, 0, 0, 3, 2, 1}, "null", 0), report());
  }
  {
    SCOPED_TRACE("an interrupt");
    upstream_.set_default(testing::delayed(Answer::bytes("png"), 200ms));
    write_config(1);
    std::filesystem::remove_all(dir_ / "cache");
    const std::size_t earlier = upstream_.requests().size();
    auto process = start({"-l", "osm", "--report", "report.json"});
    ASSERT_TRUE(eventually([&] { return upstream_.requests().size() > earlier; }, 30s));
    // Counted before the signal: tiles already requested must be finished, so at least this many
    // are downloaded.
    const std::size_t before = upstream_.requests().size() - earlier;
    process->kill(SIGTERM);
    const auto r = process->wait();
    EXPECT_EQ(143, r.status) << r.err;
    std::smatch m;
    const std::string text = report();
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\"downloaded\": (\\d+),")));
    // How far the run got depends on timing, so the count is read from the report and the other
    // fields are worked out from it.
    const int downloaded = std::stoi(m[1]);
    EXPECT_GE(static_cast<std::size_t>(downloaded), before);
    EXPECT_EQ(report_of({9, downloaded, 0, 0, 0, 0, 9 - downloaded, 3 * downloaded, downloaded, 0}, "\"interrupt\"",
                        143),
              text);
  }
}

// --duration: when the time is up no new tile starts, the started ones end,
// the run says what it left and ends with status 0; the next run does the
// rest.
TEST_F(Unattended, TheTimeBudgetStopsTheRunAndTheNextRunCompletesIt) {
  // One worker and answers that take 1 s put the limit early in the walk, with tiles still to
  // start.
  upstream_.set_default(testing::delayed(Answer::bytes("png"), 1s));
  write_config(1);
  const auto started = std::chrono::steady_clock::now();
  const auto r = run_wexfill({"-l", "osm", "--duration", "1s", "--report", "report.json"}, dir_.path(),
                             {{"WEXMAP_LOG", "error"}});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  // Nine tiles would take 9 s; the run ends with the tile it had started.
  EXPECT_LT(took, 6s);
  std::smatch m;
  // The run stops before its "tasks queued" line, so the limit's message follows the plan
  // directly; $ ties the match to the end of the output.
  ASSERT_TRUE(std::regex_search(r.out, m,
                                std::regex("Delay   : 0 ms/worker\n\n"
                                           "Time limit reached \\(1s\\), waiting for \\d started tiles to finish\\.\\.\\.\n"
                                           "\nSeed complete: (\\d+) downloaded, 0 skipped, 0 failed\n"
                                           "Stopped at the time limit \\(1s\\); (\\d+) tiles not yet queued are left "
                                           "for the next run\n$")))
      << r.out;
  const int downloaded = std::stoi(m[1]), left = std::stoi(m[2]);
  EXPECT_EQ(9, downloaded + left);
  EXPECT_GT(left, 0);
  EXPECT_EQ(report_of({9, downloaded, 0, 0, 0, 0, left, 3 * downloaded, downloaded, 0}, "\"time limit\"", 0),
            timeless(testing::read_file(dir_ / "report.json")));

  upstream_.set_default(Answer::bytes("png"));
  const std::size_t before = upstream_.requests().size();
  const auto rest = run_wexfill({"-l", "osm", "--duration", "1h"}, dir_.path(), {{"WEXMAP_LOG", "error"}});
  EXPECT_EQ(0, rest.status) << rest.err;
  EXPECT_TRUE(rest.out.ends_with(fmt::format("Seed complete: {} downloaded, {} skipped, 0 failed\n", left, downloaded)))
      << rest.out;
  EXPECT_EQ(static_cast<std::size_t>(left), requested_since(before).size());
}

// One run per layer: a second real run ends at once, before any request,
// naming the first; dry runs and listings go on; after the first is killed
// outright a new run starts.
TEST_F(Unattended, OneRunPerLayer) {
  // Long enough for the other runs to start while it goes, under a sanitizer too.
  upstream_.set_default(testing::delayed(Answer::bytes("png"), 500ms));
  write_config(1);
  auto first = start({"-l", "osm"});
  // A request shows that the first run has got past taking its lock.
  ASSERT_TRUE(eventually([&] { return !upstream_.requests().empty(); }, 30s));

  const auto second = run_wexfill({"-l", "osm", "--report", "report.json", "--failed", "failed.txt"}, dir_.path(),
                                  {{"WEXMAP_LOG", "warn"}});
  EXPECT_EQ(1, second.status);
  EXPECT_EQ("", second.out) << "nothing printed, not even the plan";
  // Doubled braces come out of fmt::format as the regex's own {4}; the process number has to be
  // that of the first run.
  EXPECT_TRUE(std::regex_match(
      second.err,
      std::regex(fmt::format("Error: Layer 'osm' is being seeded by another run \\(process {}, started "
                             "\\d{{4}}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\); only one run at a time may seed a "
                             "layer\\. Wait for it to end, or stop it, and run again \\(lock file "
                             "\".*/cache/osm/wexfill\\.lock\"\\)\n",
                             first->pid()))))
      << second.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "report.json")) << "a run refused before its plan reports nothing";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "failed.txt"));
  EXPECT_EQ(0, run_wexfill({"-l", "osm", "--dry-run"}, dir_.path()).status);
  EXPECT_EQ(0, run_wexfill({"-l", "osm", "--list"}, dir_.path()).status);

  const auto ended = first->wait();
  EXPECT_EQ(0, ended.status) << ended.err;
  EXPECT_TRUE(ended.out.ends_with("Seed complete: 9 downloaded, 0 skipped, 0 failed\n")) << ended.out;
  EXPECT_EQ(9u, upstream_.requests().size()) << "every tile fetched once";

  std::filesystem::remove_all(dir_ / "cache");
  auto killed = start({"-l", "osm"});
  // The first run made 9 requests, so a tenth comes from this one.
  ASSERT_TRUE(eventually([&] { return upstream_.requests().size() > 9; }, 30s));
  // SIGKILL leaves the process no chance to clean up; the kernel drops the lock with its open
  // file. wait() comes before the next run so that the process is gone by then.
  killed->kill(SIGKILL);
  EXPECT_EQ(128 + SIGKILL, killed->wait().status);
  const auto after = run_wexfill({"-l", "osm"}, dir_.path(), {{"WEXMAP_LOG", "error"}});
  EXPECT_EQ(0, after.status) << after.err;
  EXPECT_NE(std::string::npos, after.out.find("Seed complete: ")) << after.out;
}

// Within one process too: the lock belongs to the open file, not to the
// process. Another holder's line is read back; a holder that wrote none (or
// another program's lock) is still refused.
TEST(RunLock, IsHeldUntilItGoesAndNamesItsHolder) {
  TempDir dir;
  const std::string started = "2026-12-17T01:00:03Z";
  {
    const seeder::RunLock lock = seeder::RunLock::take(dir.path(), "osm", started);
    try {
      seeder::RunLock::take(dir.path(), "osm", started);
      FAIL() << "a second lock was taken";
    } catch (const Error& e) {
      EXPECT_EQ(fmt::format("Layer 'osm' is being seeded by another run (process {}, started {}); only one run at a "
                            "time may seed a layer. Wait for it to end, or stop it, and run again (lock file \"{}\")",
                            ::getpid(), started, (dir / "wexfill.lock").string()),
                e.message());
    }
  }
  // The lock is a temporary that goes at the end of the statement, which leaves the file free for
  // the lock taken by hand below.
  EXPECT_NO_THROW(seeder::RunLock::take(dir.path(), "osm", started)) << "let go when it went";

  testing::write_file(dir / "wexfill.lock", "");
  const int fd = ::open((dir / "wexfill.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Zeroed l_start and l_len, counted from SEEK_SET, cover the file from its first byte to its end
  // however long it grows; l_pid must be 0 for F_OFD_SETLK.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  // An open file description lock conflicts with one taken through another open in the same
  // process, which a plain F_SETLK lock would not.
  ASSERT_EQ(0, ::fcntl(fd, F_OFD_SETLK, &whole));
  try {
    seeder::RunLock::take(dir.path(), "osm", started);
    // ADD_FAILURE and not FAIL, which would return before the descriptor is closed.
    ADD_FAILURE() << "taken while another holds it";
  } catch (const Error& e) {
    EXPECT_NE(std::string::npos, e.message().find("(a process that has not said which)")) << e.message();
  }
  ::close(fd);
}

TEST(RunReport, IsJsonWhateverTheNamesHold) {
  seeder::RunReport report;
  report.layer = "tab\there \"quoted\" \\ caf\xC3\xA9";
  report.config = "caf\xE9/\x01.toml";
  // The finish is one minute and one second on, 14:40:00 to 14:41:01, and 61.0004 s is written
  // with three decimals, 61.000.
  report.started = std::chrono::system_clock::time_point{} + std::chrono::seconds(1'797'000'000);
  report.finished = report.started + 61s;
  report.seconds = 61.0004;
  report.stopped = "time limit";
  const std::string json = seeder::report_json(report);
  EXPECT_NE(std::string::npos, json.find("  \"layer\": \"tab\\there \\\"quoted\\\" \\\\ caf\xC3\xA9\",\n")) << json;
  EXPECT_NE(std::string::npos, json.find("  \"config\": \"caf\uFFFD/\\u0001.toml\",\n")) << json;
  EXPECT_NE(std::string::npos, json.find("  \"started\": \"2026-12-11T14:40:00Z\",\n  \"finished\": "
                                         "\"2026-12-11T14:41:01Z\",\n  \"seconds\": 61.000,\n"))
      << json;
  // exit_status is not set above, so the 0 is the default of RunReport.
  EXPECT_TRUE(json.ends_with("  \"stopped\": \"time limit\",\n  \"exit_status\": 0\n}\n")) << json;
}

}  // namespace
}  // namespace wexmap
