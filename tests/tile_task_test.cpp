/*
 * Drives seed_tile for one tile, z=3 x=4 y=2, and checks what it returns, what it asks of the
 * upstream and what it leaves on disk, in osm/meta.db and in the log. The fixture builds an
 * AppState and a RunContext whose layer points at a scripted test upstream; seed() then runs the
 * coroutine to its end and row() reads the tile's row back. One test goes through a table of
 * revalidations, resetting file, row and validators before each; the other interrupts a tile that
 * is backing off.
 */
#include "seeder/tile_task.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cache.hpp"
#include "db.hpp"
#include "md5.hpp"
#include "runtime.hpp"
#include "semaphore.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"
#include "support/test_upstream.hpp"

namespace wexmap::seeder {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

// One tile task at a time, against a test upstream that names tiles by MD5.
class TileTask : public ::testing::Test {
 protected:
  // The order matters: the config takes the upstream's address, state_ is built from the config,
  // and run_ takes its layer and client from state_. Retry timing of 5 ms keeps the tests short.
  void SetUp() override {
    upstream_.serve_md5_entity_tags();
    auto config = std::make_shared<const Config>(
        testing::TestConfig{dir_.path().string(), {{"osm", upstream_.url_template()}}}.config());
    state_ = AppState::create(config, std::make_shared<http::Client>());
    run_ = std::make_shared<RunContext>(state_.layers->at("osm"), config, state_.client, 0ms,
                                        upstream::RetryTiming{5ms}, std::make_shared<Tally>(), true);
  }

  // Takes the single permit of a new semaphore, which seed_tile is handed, and blocks until the
  // task has ended. nullopt means a tile that is not revalidated; a Revalidation holding nullopt
  // means one revalidated with no stored validators.
  TileEnd seed(std::optional<Revalidation> revalidation) {
    auto bound = Semaphore::create(1);
    return runtime_.block_on(seed_tile(run_, *bound->try_acquire(), 3, 4, 2, revalidation));
  }

  // Opens a new connection for each call, so the answer comes from the database file and not from
  // a connection the task used.
  std::optional<db::TileMeta> row() {
    auto connection = db::open_reader((dir_ / "osm/meta.db").string());
    return db::get_tile_meta(connection, 3, 4, 2);
  }

  testing::TempDir dir_;
  testing::TestUpstream upstream_;
  Runtime runtime_{2};
  AppState state_;
  std::shared_ptr<RunContext> run_;
};

// What a revalidated tile comes to, by what its file holds, what the cache
// holds of the upstream's validators, and what the upstream has.
TEST_F(TileTask, RevalidatesAgainstWhatTheFileHolds) {
  const std::filesystem::path tile = dir_ / "osm/3/4/2.png";
  const std::string v1_tag = "\"" + md5_hex("tile v1") + "\"";
  const std::string v2_tag = "\"" + md5_hex("tile v2 longer") + "\"";
  // The file's modification time, set below, as an HTTP date.
  const std::string file_time = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string stored_time = "Wed, 01 Jan 2025 00:00:00 GMT";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file; "/": a directory
    // Handed to the task in its Revalidation and not written to the database, where the tile
    // starts out with none.
    std::optional<Validators> stored;  // what the walk found for the tile
    Answer answer;
    TileEnd end;
    std::string if_none_match;  // of the request; "-" when none was made
    std::string if_modified_since;
    std::string kept;  // the file afterwards
    std::optional<Validators> validators;  // the tile's validators afterwards
    std::string warning{};
    bool row_written = true;  // for a tile that did not fail
  };
  const Case cases[] = {
      {"nothing stored, unchanged: the file's MD5 and time; the row is renewed, the file kept", "tile v1",
       std::nullopt, Answer::bytes("tile v1"), TileEnd::unchanged, v1_tag, file_time, "tile v1",
       Validators{v1_tag, std::nullopt}},
      {"nothing stored, changed: file and row replaced, the new tag kept", "tile v1", std::nullopt,
       Answer::bytes("tile v2 longer"), TileEnd::done, v1_tag, file_time, "tile v2 longer",
       Validators{v2_tag, std::nullopt}},
      {"stored validators are sent as they are, the file is not read for them", "tile v1",
       Validators{"W/\"5f1-a\"", stored_time}, Answer::bytes("tile v2 longer"), TileEnd::done, "W/\"5f1-a\"",
       stored_time, "tile v2 longer", Validators{v2_tag, std::nullopt}},
      {"a stored tag alone is sent alone", "tile v1", Validators{v1_tag, std::nullopt}, Answer::bytes("tile v1"),
       TileEnd::unchanged, v1_tag, "", "tile v1", Validators{v1_tag, std::nullopt}},
      {"a 304 with a new tag replaces the stored one and keeps the stored date", "tile v1",
       Validators{"\"old\"", stored_time}, testing::validated(Answer::code(304), "\"new\""), TileEnd::unchanged,
       "\"old\"", stored_time, "tile v1", Validators{"\"new\"", stored_time}},
      {"a 304 to the file's own tag keeps only what the upstream sent", "tile v1", std::nullopt,
       testing::validated(Answer::code(304), "", stored_time), TileEnd::unchanged, v1_tag, file_time, "tile v1",
       Validators{std::nullopt, stored_time}},
      {"a 304 without validators keeps the stored ones", "tile v1", Validators{"\"old\"", stored_time},
       Answer::code(304), TileEnd::unchanged, "\"old\"", stored_time, "tile v1", Validators{"\"old\"", stored_time}},
      {"the file has gone: fetched whole", std::nullopt, Validators{"\"old\"", stored_time},
       Answer::bytes("tile v1"), TileEnd::done, "", "", "tile v1", Validators{v1_tag, std::nullopt}},
      {"a directory: failed without a request", "/", std::nullopt, Answer::bytes("tile v1"), TileEnd::failed, "-",
       "-", "", std::nullopt, "warning wexmap::seeder: Failed to seed z=3 x=4 y=2: Is a directory (os error 21)\n"},
      {"a directory with stored validators: the same", "/", Validators{"\"old\"", stored_time},
       Answer::bytes("tile v1"), TileEnd::failed, "-", "-", "", std::nullopt,
       "warning wexmap::seeder: Failed to seed z=3 x=4 y=2: Is a directory (os error 21)\n"},
      {"gone upstream: file and row stay as they are", "tile v1", std::nullopt, Answer::code(404), TileEnd::absent,
       v1_tag, file_time, "tile v1", std::nullopt, "", false},
      {"an error page does not replace the file", "tile v1", std::nullopt,
       testing::typed(Answer::bytes("<html>blocked</html>"), "text/html"), TileEnd::failed, v1_tag, file_time,
       "tile v1", std::nullopt,
       "warning wexmap::seeder: Failed to seed z=3 x=4 y=2: Upstream sent text/html instead of a tile for " +
           upstream_.base_url() + "/3/4/2.png\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // meta.db lies one level up and outlives the cases, so the row and validators of the case
    // before are overwritten below.
    std::filesystem::remove_all(dir_ / "osm/3");
    {
      auto connection = db::open_db((dir_ / "osm/meta.db").string());
      db::upsert_tile(connection, db::TileMeta{3, 4, 2, 5, 5, 1});  // stale
      // Clears what the case before stored; the 404 case expects to find no validators afterwards.
      db::put_validators(connection, 3, 4, 2, 5, {});
    }
    // An empty optional compares unequal to "/" and then fails the second test, so the tile is
    // left without a file.
    if (c.file == "/") {
      std::filesystem::create_directories(tile);
    } else if (c.file) {
      testing::write_file(tile, *c.file);
      // 784111777 is file_time in seconds since 1970; the task must turn it into that text for
      // If-Modified-Since.
      const timespec times[2] = {{784111777, 0}, {784111777, 0}};
      ASSERT_EQ(0, ::utimensat(AT_FDCWD, tile.c_str(), times, 0));
    }
    // The result is not checked because one case has no file; the inode is used below just for
    // unchanged tiles, which have one.
    struct stat before {};
    ::stat(tile.c_str(), &before);
    upstream_.script("/3/4/2.png", {c.answer});
    const std::size_t requests_before = upstream_.requests().size();
    // Taken before the task runs: a renewed row has fetched_at at or after it, the stale row has
    // 5.
    const std::int64_t now = db::now_epoch();
    testing::LogCapture log;

    EXPECT_EQ(c.end, seed(Revalidation{c.stored}));

    EXPECT_EQ(c.warning, log.text());
    const auto requests = upstream_.requests();
    // The directory cases stop here: the path holds no file to read back.
    if (c.if_none_match == "-") {
      EXPECT_EQ(requests_before, requests.size());
      continue;
    }
    ASSERT_EQ(requests_before + 1, requests.size());
    EXPECT_EQ(c.if_none_match, requests.back().if_none_match);
    EXPECT_EQ(c.if_modified_since, requests.back().if_modified_since);
    EXPECT_EQ(c.kept, testing::read_file(tile));
    if (c.end == TileEnd::failed) continue;
    const auto meta = row();
    ASSERT_TRUE(meta);
    if (!c.row_written) {
      EXPECT_EQ(5, meta->fetched_at);
      continue;
    }
    EXPECT_GE(meta->fetched_at, now);
    EXPECT_EQ(c.kept.size(), meta->file_size);
    // The validators belong to the row written with them.
    auto connection = db::open_reader((dir_ / "osm/meta.db").string());
    const std::optional<db::StoredValidators> validators = db::get_validators(connection, 3, 4, 2);
    if (c.validators) {
      ASSERT_TRUE(validators);
      // Equal times tie the validators to this row: a set left from the earlier row would carry 5.
      EXPECT_EQ(meta->fetched_at, validators->fetched_at);
      EXPECT_EQ(*c.validators, validators->validators);
    } else {
      EXPECT_FALSE(validators);
    }
    if (c.end == TileEnd::unchanged) {
      struct stat after {};
      ASSERT_EQ(0, ::stat(tile.c_str(), &after));
      // A rewrite through a new file would change the inode, one in place the time; both must stay
      // as they were.
      EXPECT_EQ(before.st_ino, after.st_ino);
      EXPECT_EQ(784111777, after.st_mtim.tv_sec);
    }
  }
}

// An interrupt does not wait out the fetch's back-off: the tile refused with
// 429 fails at once, without asking again.
TEST_F(TileTask, AnInterruptEndsTheBackOff) {
  // The fixture's 5 ms could let the second request go out before the interrupt arrives, so this
  // run uses the default timing.
  run_ = std::make_shared<RunContext>(state_.layers->at("osm"), run_->config, state_.client, 0ms,
                                      upstream::RetryTiming{}, std::make_shared<Tally>(), false);
  upstream_.script("/3/4/2.png", {Answer::code(429)});
  testing::LogCapture log("wexmap=warn");
  // seed() blocks this thread, so the interrupt comes from another, and not before the first
  // request has reached the upstream.
  std::thread interrupt([&] {
    while (upstream_.request_count("/3/4/2.png") == 0) std::this_thread::sleep_for(1ms);
    run_->stop.request(Interrupted{SIGINT});
  });
  const TileEnd end = seed(std::nullopt);
  interrupt.join();
  // Left for the next run, as a tile stopped at the gate: not a failed one
  // that would count against --max-failed or go into the list of failures.
  EXPECT_EQ(TileEnd::not_started, end);
  EXPECT_EQ(1u, upstream_.request_count("/3/4/2.png"));
  for (const std::string& line : log.lines()) EXPECT_EQ(std::string::npos, line.find("Failed to seed")) << line;
}

}  // namespace
}  // namespace wexmap::seeder
