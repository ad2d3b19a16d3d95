#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <functional>
#include <set>
#include <sstream>

#include <sqlite3.h>

#include "cache.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "md5.hpp"
#include "seeder/seeder.hpp"
#include "seeder/tiles.hpp"
#include "support/brute_cover.hpp"
#include "support/protocol_upstream.hpp"
#include "support/seed_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"
#include "support/test_upstream.hpp"
#include "upstream.hpp"

namespace wexmap::seeder {
namespace {

using testing::Answer;
using testing::TempDir;
using testing::TestUpstream;

// The centre of tile (x, y) at zoom z, for regions that cover exact tiles.
double tile_lon(std::uint32_t x, unsigned z) { return (x + 0.5) / std::ldexp(1.0, z) * 360.0 - 180.0; }
double tile_lat(std::uint32_t y, unsigned z) {
  const double n = M_PI * (1.0 - 2.0 * (y + 0.5) / std::ldexp(1.0, z));
  return std::atan(std::sinh(n)) * 180.0 / M_PI;
}

std::string tile_url_path(unsigned z, unsigned x, unsigned y) { return fmt::format("/{}/{}/{}.png", z, x, y); }

class SeedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nine tiles: one at zoom 0, four at zoom 1, four at zoom 2.
    config_ = testing::TestConfig{dir_.path().string(), {{"osm", upstream_.url_template()}}}.config();
  }

  // Runs a seed and returns what it printed; log lines are kept in log_.
  std::string run(std::optional<std::uint8_t> zoom_max = std::nullopt, bool dry_run = false,
                  const std::string& layer = "osm", bool refresh = false) {
    testing::SeedRunOptions options;
    options.files = files_;
    options.layer = layer;
    options.zoom_max = zoom_max;
    options.dry_run = dry_run;
    options.refresh = refresh;
    options.ca_file = ca_file_;
    options.before_run = before_run_;
    testing::SeedRunOutput output = testing::seed_in_process(config_, options);
    log_ = std::move(output.log);
    if (output.failure) std::rethrow_exception(output.failure);
    return output.console;
  }

  std::shared_ptr<const TileFiles> files_ = file_system_tiles();

  std::optional<db::TileMeta> row(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    auto connection = db::open_db((dir_ / "osm/meta.db").string());
    return db::get_tile_meta(connection, z, x, y);
  }

  void put_row(const db::TileMeta& meta) { put_rows({meta}); }

  void put_rows(const std::vector<db::TileMeta>& rows) {
    auto connection = db::open_db((dir_ / "osm/meta.db").string());
    sql(connection, "BEGIN");
    for (const auto& meta : rows) db::upsert_tile(connection, meta);
    sql(connection, "COMMIT");
  }

  void sql(const std::string& statement) {
    auto connection = db::open_db((dir_ / "osm/meta.db").string());
    sql(connection, statement);
  }

  static void sql(db::Connection& connection, const std::string& statement) {
    char* error = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(connection.handle(), statement.c_str(), nullptr, nullptr, &error)) << error;
  }

  std::string plan(const std::string& tiles = "9", const std::string& size = "0") const {
    return fmt::format(
        "Layer   : osm\n"
        "Upstream: {}\n"
        "Region  : lat -10.0\u201310.0, lon -10.0\u201310.0\n"
        "Zoom    : 0\u20132\n"
        "Tiles   : {}\n"
        "Est. size: ~{} MB (at 20 KB/tile avg)\n",
        upstream_.url_template(), tiles, size);
  }

  std::vector<std::string> nine_tiles() const {
    return {tile_url_path(0, 0, 0), tile_url_path(1, 0, 0), tile_url_path(1, 0, 1),
            tile_url_path(1, 1, 0), tile_url_path(1, 1, 1), tile_url_path(2, 1, 1),
            tile_url_path(2, 1, 2), tile_url_path(2, 2, 1), tile_url_path(2, 2, 2)};
  }

  TestUpstream upstream_;
  TempDir dir_;
  Config config_;
  std::string ca_file_;  // trusted for HTTPS upstreams; "" for the system's
  std::string log_;
  std::function<void()> before_run_;
};

TEST_F(SeedRun, DryRunPrintsThePlanAndTouchesNothing) {
  EXPECT_EQ(plan() + "Dry run \u2014 nothing downloaded.\n", run(std::nullopt, true));
  EXPECT_TRUE(upstream_.requests().empty());
  EXPECT_FALSE(row(0, 0, 0));
  EXPECT_EQ("", log_);
}

TEST_F(SeedRun, PlanLinesFormatBoundsAndSize) {
  struct Case {
    const char* name;
    std::uint32_t columns, rows;
    const char* tiles;
    const char* megabytes;
  } const cases[] = {
      {"51 tiles are 0 MB", 3, 17, "51", "0"},
      {"52 tiles are 1 MB", 4, 13, "52", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.seed = SeedConfig{10, 10, tile_lat(200 + c.rows - 1, 10), tile_lat(200, 10), tile_lon(100, 10),
                              tile_lon(100 + c.columns - 1, 10), 1, 0};
    const std::string out = run(std::nullopt, true);
    EXPECT_NE(std::string::npos, out.find(fmt::format("Tiles   : {}\nEst. size: ~{} MB", c.tiles, c.megabytes)))
        << out;
  }

  config_.seed = SeedConfig{3, 7, 46, 8.56, -0.04, 180, 1, 0};
  EXPECT_NE(std::string::npos, run(2, true).find("Region  : lat 46.0\u20138.6, lon -0.0\u2013180.0\n"
                                                 "Zoom    : 3\u20132\n"
                                                 "Tiles   : 0\n"));
}

TEST_F(SeedRun, DownloadsStoresAndSummarisesThenSkipsEverythingNextTime) {
  for (const auto& path : nine_tiles()) upstream_.script(path, {Answer::bytes("tile bytes of " + path)});

  EXPECT_EQ(plan() +
                "Workers : 4\n"
                "Delay   : 0 ms/worker\n"
                "\n"
                "All 9 tasks queued (0 skipped), waiting for completion...\n"
                "\n"
                "Seed complete: 9 downloaded, 0 skipped, 0 failed\n",
            run());
  for (const auto& path : nine_tiles()) {
    SCOPED_TRACE(path);
    EXPECT_EQ("tile bytes of " + path, testing::read_file(dir_ / ("osm" + path)));
    EXPECT_EQ(1u, upstream_.request_count(path));
  }
  const auto meta = row(2, 2, 1);
  ASSERT_TRUE(meta);
  EXPECT_EQ(std::string("tile bytes of /2/2/1.png").size(), meta->file_size);
  for (const auto& request : upstream_.requests()) EXPECT_EQ("wexfill-test/1.0", request.user_agent);

  EXPECT_NE(std::string::npos, run().find("All 0 tasks queued (9 skipped), waiting for completion...\n\n"
                                          "Seed complete: 0 downloaded, 9 skipped, 0 failed\n"));
  EXPECT_EQ(9u, upstream_.requests().size());
}

TEST_F(SeedRun, SkipsFreshRowsAdoptsFilesOnDiskDownloadsTheRest) {
  const std::int64_t now = db::now_epoch();
  const std::int64_t stale = now - 31 * 86400;
  // Fresh row without a file: skipped without looking at the disk.
  put_row({1, 0, 0, now - 60, now - 60, 7});
  // No row, file present: adopted.
  testing::write_file(dir_ / "osm/1/0/1.png", "already here");
  // Stale row, file present: adopted, row renewed.
  put_row({1, 1, 0, stale, stale, 3});
  testing::write_file(dir_ / "osm/1/1/0.png", "old");
  // Stale row, no file: downloaded.
  put_row({1, 1, 1, stale, stale, 3});
  // A directory at a tile path counts as present.
  std::filesystem::create_directories(dir_ / "osm/0/0/0.png");
  upstream_.set_default(Answer::bytes("fresh download"));

  const std::string out = run(1);
  EXPECT_NE(std::string::npos, out.find("Seed complete: 1 downloaded, 4 skipped, 0 failed\n")) << out;
  EXPECT_EQ((std::vector<std::string>{"/1/1/1.png"}), [&] {
    std::vector<std::string> paths;
    for (const auto& r : upstream_.requests()) paths.push_back(r.path);
    return paths;
  }());

  EXPECT_EQ(7u, row(1, 0, 0)->file_size);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "osm/1/0/0.png"));
  const auto adopted = row(1, 0, 1);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(12u, adopted->file_size);
  EXPECT_GE(adopted->fetched_at, now);
  EXPECT_EQ(adopted->fetched_at, adopted->last_accessed_at);
  EXPECT_GE(row(1, 1, 0)->fetched_at, now);
  EXPECT_EQ("old", testing::read_file(dir_ / "osm/1/1/0.png"));
  EXPECT_EQ("fresh download", testing::read_file(dir_ / "osm/1/1/1.png"));
  EXPECT_TRUE(row(0, 0, 0));
}

struct FileIdentity {
  ino_t inode;
  timespec modified;
};

FileIdentity identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) ADD_FAILURE() << path << " is missing";
  return {st.st_ino, st.st_mtim};
}

// A refreshing run asks the upstream about every stale tile whose file
// exists and fetches the body only of those that changed; files that did not
// change keep their inode and modification time. Fresh tiles are skipped
// without a request, as always.
TEST_F(SeedRun, RefreshRevalidatesStaleFilesAndDownloadsOnlyWhatChanged) {
  upstream_.serve_md5_entity_tags();
  for (const auto& path : nine_tiles()) upstream_.script(path, {Answer::bytes("version 1 of " + path)});
  // The first run has nothing to revalidate: what it prints differs from a
  // run without the option only by its plan line.
  const std::string refresh_line = "Refresh : stale tiles whose files exist are revalidated, not adopted\n";
  ASSERT_EQ(plan() + refresh_line +
                "Workers : 4\n"
                "Delay   : 0 ms/worker\n"
                "\n"
                "All 9 tasks queued (0 skipped), waiting for completion...\n"
                "\n"
                "Seed complete: 9 downloaded, 0 skipped, 0 failed\n",
            run(std::nullopt, false, "osm", true));

  const std::int64_t stale = db::now_epoch() - 31 * 86400;
  for (const auto& path : nine_tiles()) {
    unsigned z = 0, x = 0, y = 0;
    ASSERT_EQ(3, std::sscanf(path.c_str(), "/%u/%u/%u.png", &z, &x, &y));
    put_row({static_cast<std::uint8_t>(z), x, y, stale, stale, 1});
  }
  // One tile stays fresh, one has lost its row, one its file.
  const std::int64_t now = db::now_epoch();
  put_row({1, 0, 0, now - 60, now - 60, 21});
  {
    auto connection = db::open_db((dir_ / "osm/meta.db").string());
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(connection.handle(), "DELETE FROM tiles WHERE z = 2 AND x = 1 AND y = 1",
                                      nullptr, nullptr, nullptr));
  }
  const timespec times[2] = {{784111777, 0}, {784111777, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, (dir_ / "osm/2/1/1.png").c_str(), times, 0));
  std::filesystem::remove(dir_ / "osm/2/2/2.png");
  // Two tiles changed upstream.
  upstream_.script("/1/1/1.png", {Answer::bytes("version 2 of /1/1/1.png")});
  upstream_.script("/2/1/1.png", {Answer::bytes("version 2 of /2/1/1.png")});
  std::map<std::string, FileIdentity> before;
  for (const auto& path : nine_tiles()) {
    if (path != "/2/2/2.png") before[path] = identity_of(dir_ / ("osm" + path));
  }
  const std::size_t first_run = upstream_.requests().size();

  EXPECT_EQ(plan() + refresh_line +
                "Workers : 4\n"
                "Delay   : 0 ms/worker\n"
                "\n"
                "All 8 tasks queued (1 skipped), waiting for completion...\n"
                "\n"
                "Unchanged: 5 of the downloaded tiles were still current (304 Not Modified)\n"
                "Seed complete: 8 downloaded, 1 skipped, 0 failed\n",
            run(std::nullopt, false, "osm", true));
  EXPECT_EQ("", log_);

  std::map<std::string, testing::Request> asked;
  const auto requests = upstream_.requests();
  for (std::size_t i = first_run; i < requests.size(); ++i) asked[requests[i].path] = requests[i];
  ASSERT_EQ(8u, asked.size());
  EXPECT_EQ(0u, asked.count("/1/0/0.png")) << "a fresh tile was asked for";
  for (const auto& [path, request] : asked) {
    SCOPED_TRACE(path);
    if (path == "/2/2/2.png") {
      EXPECT_EQ("", request.if_none_match) << "a tile without a file is fetched whole";
      EXPECT_EQ(200, request.status);
      continue;
    }
    EXPECT_EQ("\"" + md5_hex("version 1 of " + path) + "\"", request.if_none_match);
    // The rows were written anew by someone else, so the tags the first run
    // stored belong to no row: the file stands for itself, with its own time.
    EXPECT_EQ(upstream::http_date(before[path].modified.tv_sec), request.if_modified_since);
    const bool changed = path == "/1/1/1.png" || path == "/2/1/1.png";
    EXPECT_EQ(changed ? 200 : 304, request.status);
    const std::string content = testing::read_file(dir_ / ("osm" + path));
    EXPECT_EQ((changed ? "version 2 of " : "version 1 of ") + path, content);
    const FileIdentity now_there = identity_of(dir_ / ("osm" + path));
    if (!changed) {
      EXPECT_EQ(before[path].inode, now_there.inode);
      EXPECT_EQ(before[path].modified.tv_sec, now_there.modified.tv_sec);
      EXPECT_EQ(before[path].modified.tv_nsec, now_there.modified.tv_nsec);
    }
    unsigned z = 0, x = 0, y = 0;
    ASSERT_EQ(3, std::sscanf(path.c_str(), "/%u/%u/%u.png", &z, &x, &y));
    const auto meta = row(static_cast<std::uint8_t>(z), x, y);
    ASSERT_TRUE(meta);
    EXPECT_GE(meta->fetched_at, now);
    EXPECT_EQ(content.size(), meta->file_size);
  }
  EXPECT_EQ(21u, row(1, 0, 0)->file_size) << "the fresh row was left alone";
  EXPECT_EQ("version 1 of /2/2/2.png", testing::read_file(dir_ / "osm/2/2/2.png"));
}

// A blocked client stops knocking: once 20 tiles in a row were refused, no
// new tile starts, the started ones end, and the run reports why after its
// summary. Tiles in flight when the 20th refusal arrives may still be sent.
TEST_F(SeedRun, AnUpstreamRefusingTileAfterTileStopsTheRun) {
  config_.seed = SeedConfig{0, 5, -85, 85, -180, 179.9, 1, 0};  // 1365 tiles
  upstream_.set_default(Answer::code(403));
  for (const std::uint64_t parallelism : {1u, 4u, 16u}) {
    SCOPED_TRACE(parallelism);
    config_.seed.parallelism = parallelism;
    std::filesystem::remove_all(dir_ / "osm");
    const std::size_t before = upstream_.requests().size();
    testing::SeedRunOptions options;
    const testing::SeedRunOutput output = testing::seed_in_process(config_, options);
    const std::size_t requests = upstream_.requests().size() - before;
    EXPECT_GE(requests, 20u);
    EXPECT_LE(requests, 20 + 2 * parallelism);

    const std::string summary = fmt::format("\nSeed complete: 0 downloaded, 0 skipped, {} failed\n", requests);
    EXPECT_TRUE(output.console.ends_with(summary)) << output.console;
    ASSERT_TRUE(output.failure);
    try {
      std::rethrow_exception(output.failure);
    } catch (const Error& e) {
      EXPECT_EQ(fmt::format("Seeding stopped because the upstream refused the last 20 tiles with status 403; it may "
                            "have blocked this client. Check `user_agent` in the configuration and the provider's "
                            "usage policy; the {} tiles not yet queued are left for the next run",
                            1365 - requests),
                e.message());
      ASSERT_EQ(1u, e.causes().size());
      EXPECT_TRUE(e.causes()[0].starts_with("Upstream 403 Forbidden for " + upstream_.base_url() + "/"))
          << e.causes()[0];
    }
  }
}

// Tiles the upstream serves in between (a 404 is served too) show it has not
// blocked this client, however many others it refuses.
TEST_F(SeedRun, RefusalsBetweenServedTilesNeverStopTheRun) {
  // 85 tiles, one worker: answers arrive in walk order, so no served tile can
  // be overtaken by twenty refusals on a slow (sanitized) build.
  config_.seed = SeedConfig{0, 3, -85, 85, -180, 179.9, 1, 0};
  upstream_.set_default(Answer::code(403));
  // Every tenth tile of the walk answers 404.
  std::size_t walked = 0;
  for (unsigned z = 0; z <= 3; ++z) {
    for (std::uint32_t x = 0; x < (1u << z); ++x) {
      for (std::uint32_t y = 0; y < (1u << z); ++y) {
        if (++walked % 10 == 0) upstream_.script(tile_url_path(z, x, y), {Answer::code(404)});
      }
    }
  }
  const std::string out = run();
  EXPECT_NE(std::string::npos, out.find("Seed complete: 8 downloaded, 0 skipped, 77 failed\n")) << out;
  EXPECT_EQ(85u, upstream_.requests().size());
}

// The walk reads a column's rows with range queries that it ends before every
// wait and takes up again where it stands. Over a column of 2048 tiles, with
// two workers it waits for all the time and a pause every 1024 tiles, each
// tile is decided as a look-up of its own row would decide it.
TEST_F(SeedRun, RangeReadsDecideEveryTileOfALongColumnAcrossWaits) {
  config_.seed = SeedConfig{11, 11, tile_lat(2047, 11), tile_lat(0, 11), tile_lon(1100, 11), tile_lon(1100, 11), 2, 0};
  const std::int64_t now = db::now_epoch();
  const std::int64_t stale = now - 31 * 86400;
  std::vector<db::TileMeta> rows;
  std::set<std::string> downloads;
  for (std::uint32_t y = 0; y < 2048; ++y) {
    const std::string file = fmt::format("osm/11/1100/{}.png", y);
    switch (y % 8) {
      case 0:  // fresh row, no file: skipped
        rows.push_back({11, 1100, y, now - 5, now - 5, 7});
        break;
      case 1:  // stale row, file: adopted, the row renewed
        rows.push_back({11, 1100, y, stale, stale, 7});
        testing::write_file(dir_ / file, "old");
        break;
      case 2:  // stale row, no file: downloaded
        rows.push_back({11, 1100, y, stale, stale, 7});
        downloads.insert(tile_url_path(11, 1100, y));
        break;
      case 3:  // no row, file: adopted
        testing::write_file(dir_ / file, "here");
        break;
      case 5:  // fresh row and file: skipped
        rows.push_back({11, 1100, y, now - 5, now - 5, 7});
        testing::write_file(dir_ / file, "kept");
        break;
      default:  // nothing: downloaded
        downloads.insert(tile_url_path(11, 1100, y));
    }
  }
  ASSERT_NO_THROW(run(std::nullopt, true));
  put_rows(rows);
  upstream_.set_default(Answer::bytes("new"));

  const std::string out = run();
  EXPECT_NE(std::string::npos, out.find("Seed complete: 1024 downloaded, 1024 skipped, 0 failed\n")) << out;
  std::set<std::string> requested;
  for (const auto& request : upstream_.requests()) requested.insert(request.path);
  EXPECT_EQ(downloads, requested);
  for (std::uint32_t y = 0; y < 8; ++y) {
    SCOPED_TRACE(y);
    const auto meta = row(11, 1100, 2040 + y);
    ASSERT_TRUE(meta);
    if (y == 0 || y == 5) {
      EXPECT_EQ(now - 5, meta->fetched_at);
    } else {
      EXPECT_GE(meta->fetched_at, now);
    }
  }
  EXPECT_EQ(3u, row(11, 1100, 1)->file_size);
  EXPECT_EQ("old", testing::read_file(dir_ / "osm/11/1100/1.png"));
}

// Without a readable database every tile would look absent: files would be
// adopted and the rest fetched again. The run ends with the database's error
// before it prints or decides anything.
TEST_F(SeedRun, ADatabaseTheWalkCannotOpenEndsTheRunBeforeAnyTile) {
  upstream_.set_default(Answer::bytes("tile"));
  ASSERT_NE(std::string::npos, run().find("Seed complete: 9 downloaded, 0 skipped, 0 failed\n"));
  const std::filesystem::path db = dir_ / "osm/meta.db";
  before_run_ = [&] { std::filesystem::remove(db); };
  try {
    run();
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ("unable to open database file: " + db.string(), e.message());
  }
  EXPECT_EQ(9u, upstream_.requests().size());
}

// A row that does not describe a tile (written by another program) is taken
// as no row: its file is adopted, or the tile fetched when it has none, and
// either way the row is written anew. One warning counts them for the run.
TEST_F(SeedRun, RowsThatDoNotDescribeATileAreTakenAsMissing) {
  upstream_.set_default(Answer::bytes("tile"));
  ASSERT_NE(std::string::npos, run(1).find("Seed complete: 5 downloaded, 0 skipped, 0 failed\n"));
  sql("UPDATE tiles SET fetched_at = 'soon' WHERE z = 1 AND x = 0");
  std::filesystem::remove(dir_ / "osm/1/0/1.png");
  const std::string out = run(1);
  EXPECT_NE(std::string::npos, out.find("Seed complete: 1 downloaded, 4 skipped, 0 failed\n")) << out;
  EXPECT_EQ(6u, upstream_.requests().size());
  EXPECT_EQ(tile_url_path(1, 0, 1), upstream_.requests().back().path);
  for (std::uint32_t y : {0u, 1u}) {
    const auto meta = row(1, 0, y);
    ASSERT_TRUE(meta);
    EXPECT_GE(meta->fetched_at, db::now_epoch() - 5);
    EXPECT_EQ(4u, meta->file_size);
  }
  EXPECT_EQ(fmt::format("warning wexmap::seeder: Rows that do not describe a tile (a time or size that is not a whole "
                        "number, or a size of 0 or less): 2 in {}; their tiles were handled as tiles without a row\n",
                        (dir_ / "osm/meta.db").string()),
            log_);
}

// An adopted file whose row cannot be written is a failed tile with its
// warning, like a tile whose store failed; it counts as queued and failed, so
// downloaded + failed = queued and queued + skipped = the tiles visited.
TEST_F(SeedRun, AnAdoptedFileWhoseRowCannotBeWrittenIsAFailedTile) {
  upstream_.set_default(Answer::bytes("tile"));
  for (const char* file : {"osm/1/0/0.png", "osm/1/0/1.png", "osm/1/1/0.png", "osm/1/1/1.png"}) {
    testing::write_file(dir_ / file, "on disk");
  }
  ASSERT_NO_THROW(run(std::nullopt, true));
  sql("CREATE TRIGGER refuse BEFORE INSERT ON tiles BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string out = run(1);
  EXPECT_NE(std::string::npos, out.find("All 5 tasks queued (0 skipped), waiting for completion...\n\n"
                                        "Seed complete: 0 downloaded, 0 skipped, 5 failed\n"))
      << out;
  std::multiset<std::string> warnings;
  std::istringstream lines(log_);
  for (std::string line; std::getline(lines, line);) warnings.insert(line);
  EXPECT_EQ((std::multiset<std::string>{"warning wexmap::seeder: Failed to seed z=0 x=0 y=0: refused",
                                        "warning wexmap::seeder: Failed to seed z=1 x=0 y=0: refused",
                                        "warning wexmap::seeder: Failed to seed z=1 x=0 y=1: refused",
                                        "warning wexmap::seeder: Failed to seed z=1 x=1 y=0: refused",
                                        "warning wexmap::seeder: Failed to seed z=1 x=1 y=1: refused"}),
            warnings);
  EXPECT_EQ(1u, upstream_.requests().size());
}

// Under a coverage the run asks the upstream for exactly the tiles whose
// squares share a point with the area, in walk order, and the plan names the
// coverage and counts those tiles.
TEST_F(SeedRun, UnderACoverageExactlyTheCoveredTilesAreRequested) {
  config_.seed = SeedConfig{0, 7, 40, 60, -5, 25, 1, 0};
  config_.seed.coverage = "alps.wkt";
  config_.seed.coverage_area = std::make_shared<const Coverage>(
      read_coverage("POLYGON((5 44, 16 46, 14 48, 9 48.5, 6 47, 5 44), (9 46, 10 46, 10 47, 9 46))"));
  std::vector<std::string> expected;
  for (const auto& [z, x, y] : testing::brute_force_tiles(*config_.seed.coverage_area, config_.seed)) {
    expected.push_back(tile_url_path(z, x, y));
  }
  upstream_.set_default(Answer::bytes("tile"));
  const std::string out = run();
  EXPECT_TRUE(out.starts_with(fmt::format("Layer   : osm\n"
                                          "Upstream: {}\n"
                                          "Region  : lat 40.0\u201360.0, lon -5.0\u201325.0\n"
                                          "Coverage: alps.wkt (1 polygon, 10 points)\n"
                                          "Zoom    : 0\u20137\n"
                                          "Tiles   : {}\n",
                                          upstream_.url_template(), expected.size())))
      << out;
  EXPECT_NE(std::string::npos, out.find(fmt::format("Seed complete: {} downloaded, 0 skipped, 0 failed\n", expected.size())));
  std::vector<std::string> requested;
  for (const auto& request : upstream_.requests()) requested.push_back(request.path);
  EXPECT_EQ(expected, requested);
}

TEST_F(SeedRun, AbsentTilesCountAsDownloadedAndFailuresAreLogged) {
  upstream_.script(tile_url_path(0, 0, 0), {Answer::code(500)});
  upstream_.script(tile_url_path(1, 0, 0), {Answer::bytes("ok")});
  // Everything else answers 404.
  const std::string out = run(1);
  EXPECT_NE(std::string::npos, out.find("Seed complete: 4 downloaded, 0 skipped, 1 failed\n")) << out;
  EXPECT_EQ(fmt::format("warning wexmap::seeder: Failed to seed z=0 x=0 y=0: Upstream 500 Internal Server Error "
                        "for {}/0/0/0.png\n",
                        upstream_.base_url()),
            log_);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "osm/1/1/1.png"));
  EXPECT_FALSE(row(1, 1, 1));
}

// A tile whose store fails is a failed tile with its warning, and its worker
// still pauses, since the request was made.
TEST_F(SeedRun, ATileThatCannotBeStoredFailsWithAWarningAndStillPauses) {
  upstream_.set_default(Answer::bytes("tile"));
  // A file where zoom 1's directory belongs: the four tiles of zoom 1 cannot be stored.
  testing::write_file(dir_ / "osm/1", "in the way");
  config_.seed.parallelism = 1;
  config_.seed.delay_ms = 100;
  const std::string out = run(1);
  EXPECT_NE(std::string::npos, out.find("Seed complete: 1 downloaded, 0 skipped, 4 failed\n")) << out;
  EXPECT_EQ("warning wexmap::seeder: Failed to seed z=1 x=0 y=0: Not a directory (os error 20)\n"
            "warning wexmap::seeder: Failed to seed z=1 x=0 y=1: Not a directory (os error 20)\n"
            "warning wexmap::seeder: Failed to seed z=1 x=1 y=0: Not a directory (os error 20)\n"
            "warning wexmap::seeder: Failed to seed z=1 x=1 y=1: Not a directory (os error 20)\n",
            log_);
  const auto requests = upstream_.requests();
  ASSERT_EQ(5u, requests.size());
  for (std::size_t i = 1; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(requests[i].received - requests[i - 1].received, std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(row(1, 0, 0));
}

// A disk that takes the first `whole` tiles, then fails every write as a full,
// over-quota or read-only file system does.
class FailingDisk final : public TileFiles {
 public:
  FailingDisk(int error, int whole) : error_(error), whole_(whole) {}
  void write(const std::string& path, std::uint32_t y, const std::string& data) const override {
    if (written_.fetch_add(1) >= whole_) throw os_error(error_);
    disk_->write(path, y, data);
  }
  void make_durable(const std::string& layer_dir) const override { disk_->make_durable(layer_dir); }

 private:
  const std::shared_ptr<const TileFiles> disk_ = file_system_tiles();
  const int error_;
  const int whole_;
  mutable std::atomic<int> written_{0};
};

// When the disk can take no more tiles, the run stops queueing, lets the
// started tiles end, prints the summary and ends with the disk's error; the
// next run on a sound disk fetches what is missing and nothing else.
TEST_F(SeedRun, ADiskThatCannotTakeMoreTilesStopsTheRun) {
  struct Case {
    int error;
    const char* text;
  };
  const Case cases[] = {
      {EROFS, "Read-only file system (os error 30)"},
      {EDQUOT, "Disk quota exceeded (os error 122)"},
      {ENOSPC, "No space left on device (os error 28)"},
  };
  upstream_.set_default(Answer::bytes("tile"));
  config_.seed.parallelism = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::filesystem::remove_all(dir_ / "osm");
    const std::size_t requests_before = upstream_.requests().size();
    files_ = std::make_shared<FailingDisk>(c.error, 3);
    try {
      run();
      ADD_FAILURE() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ("Seeding stopped because the cache cannot store tiles; the 5 tiles not yet queued are left for the "
                "next run",
                e.message());
      EXPECT_EQ(std::vector<std::string>{c.text}, e.causes());
    }
    EXPECT_EQ(fmt::format("warning wexmap::seeder: Failed to seed z=1 x=1 y=0: {}\n", c.text), log_);
    EXPECT_EQ(requests_before + 4, upstream_.requests().size());

    files_ = file_system_tiles();
    const std::string again = run();
    EXPECT_NE(std::string::npos, again.find("Seed complete: 6 downloaded, 3 skipped, 0 failed\n")) << again;
    EXPECT_EQ(requests_before + 4 + 6, upstream_.requests().size());
  }
}

TEST_F(SeedRun, EveryTileFailingStillSucceeds) {
  config_.layers["osm"].upstream_url = "http://127.0.0.1:1/{z}/{x}/{y}.png";
  const std::string out = run(0);
  EXPECT_NE(std::string::npos, out.find("Seed complete: 0 downloaded, 0 skipped, 1 failed\n")) << out;
  EXPECT_NE(std::string::npos, log_.find("warning wexmap::upstream: Request error (attempt 1): ")) << log_;
}

TEST_F(SeedRun, NeverMoreTasksThanWorkersAndTheBoundIsReached) {
  upstream_.set_default(Answer{200, "slow", std::chrono::milliseconds(100), "", false});
  config_.seed.parallelism = 3;
  run();
  EXPECT_EQ(9u, upstream_.requests().size());
  EXPECT_EQ(3u, upstream_.max_in_flight());
}

// The worker bound is reached whatever the upstream does with connections:
// closing them after every answer, keeping them, or multiplexing requests
// over few of them.
TEST_F(SeedRun, EveryKindOfUpstreamGetsAsManyRequestsInFlightAsWorkers) {
  using testing::Protocol;
  config_.seed = SeedConfig{0, 2, -80, 80, -170, 170, 5, 0};  // 21 tiles
  for (const Protocol protocol : {Protocol::http10, Protocol::http11_keep_alive, Protocol::http11_close,
                                  Protocol::https11_keep_alive, Protocol::https11_close, Protocol::https2}) {
    SCOPED_TRACE(testing::name_of(protocol));
    testing::ProtocolUpstream upstream(protocol, std::chrono::milliseconds(250));
    config_.layers["osm"].upstream_url = upstream.url_template();
    ca_file_ = upstream.ca_file();
    std::filesystem::remove_all(dir_ / "osm");
    const std::string out = run();
    EXPECT_NE(std::string::npos, out.find("Seed complete: 21 downloaded, 0 skipped, 0 failed\n")) << out << log_;
    EXPECT_EQ(21u, upstream.request_count());
    EXPECT_EQ(5u, upstream.max_in_flight());
    if (protocol == Protocol::https2) {
      EXPECT_LT(upstream.connection_count(), 5u) << "requests were not multiplexed";
    }
    EXPECT_EQ(testing::ProtocolUpstream::body_for("/2/3/3.png"), testing::read_file(dir_ / "osm/2/3/3.png"));
  }
}

// Against an upstream that answers 429 beyond 300 requests a second, new tiles
// start at the rate it allows: every tile arrives, few requests are refused,
// and at the default log level nothing is added to the upstream's own 429
// warnings. The gate's state goes to DEBUG events, at most one a second,
// and the walk's duration to one more at its end.
TEST_F(SeedRun, UnderARateLimitEveryTileArrivesAndFewRequestsAreRefused) {
  config_.seed = SeedConfig{0, 5, -85, 85, -180, 179.9, 16, 0};  // 1365 tiles
  upstream_.set_default(Answer::bytes("tile"));
  upstream_.limit_rate(300, 20);
  testing::SeedRunOptions options;
  // Retries come after 0.2 and 0.4 s: a tile refused at the start can still
  // arrive, as it does with real seconds against a real limit.
  options.backoff_second = std::chrono::milliseconds(100);
  options.log_filter = "wexmap=info,wexmap::seeder=debug";
  const auto start = std::chrono::steady_clock::now();
  const testing::SeedRunOutput output = testing::seed_in_process(config_, options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(output.failure);

  EXPECT_NE(std::string::npos, output.console.find("Queued 1000/1365 (0 skipped)...\n"
                                                   "All 1365 tasks queued (0 skipped), waiting for completion...\n\n"
                                                   "Seed complete: 1365 downloaded, 0 skipped, 0 failed\n"))
      << output.console;
  EXPECT_EQ("tile", testing::read_file(dir_ / "osm/5/31/31.png"));
  const auto requests = upstream_.requests();
  const auto refused = std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.status == 429; });
  EXPECT_GT(refused, 0) << "the limit was never reached";
  EXPECT_LE(static_cast<std::size_t>(refused), requests.size() / 10) << refused << " of " << requests.size();

  std::size_t gate_events = 0;
  std::size_t walk_lines = 0;
  std::istringstream log(output.log);
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("debug wexmap::seeder: Walk: ")) {
      // Once, at the walk's end, with every tile it handled.
      EXPECT_TRUE(line.starts_with("debug wexmap::seeder: Walk: 1365 tiles in ") && line.ends_with(" s")) << line;
      ++walk_lines;
    } else if (line.starts_with("debug wexmap::seeder: ")) {
      EXPECT_TRUE(line.starts_with("debug wexmap::seeder: Rate gate closed: at most ") ||
                  line == "debug wexmap::seeder: Rate gate open: new tiles start as workers come free")
          << line;
      ++gate_events;
    } else {
      EXPECT_TRUE(line.starts_with("warning wexmap::upstream: Rate limited (429) fetching tile z=")) << line;
    }
  }
  EXPECT_EQ(1u, walk_lines);
  EXPECT_GE(gate_events, 1u);
  EXPECT_LE(gate_events, static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) + 1);
}

// A 429 or 503 with Retry-After holds every new tile until that time: no
// tile's first request goes out inside the window, while the refused tile's
// own retries keep the fetch's back-off (here 2 and 4 times 200 ms), and the
// run then goes on to the end. The answer's wait is counted in the same
// shortened seconds as the back-off: 5 of them, a second.
TEST_F(SeedRun, RetryAfterHoldsEveryNewTileUntilThen) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    Answer asking;
    std::string retry_after;
  };
  const Case cases[] = {
      {"429, in seconds", Answer::code(429), "5"},
      {"503, in seconds", Answer::code(503), "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestUpstream upstream;
    config_ = testing::TestConfig{dir_.path().string(), {{"osm", upstream.url_template()}}}.config();
    config_.seed = SeedConfig{0, 3, -85, 85, -180, 179.9, 4, 0};  // 85 tiles
    std::filesystem::remove_all(dir_ / "osm");
    upstream.set_default(delayed(Answer::bytes("tile"), 5ms));
    upstream.script("/2/1/1.png", {asking_to_wait(c.asking, c.retry_after), Answer::bytes("tile")});
    testing::SeedRunOptions options;
    options.backoff_second = 200ms;
    const testing::SeedRunOutput output = testing::seed_in_process(config_, options);
    ASSERT_FALSE(output.failure);

    const bool retried = c.asking.status == 429;  // a 503 is not asked again
    EXPECT_NE(std::string::npos,
              output.console.find(fmt::format("Seed complete: {} downloaded, 0 skipped, {} failed\n", retried ? 85 : 84,
                                              retried ? 0 : 1)))
        << output.console;
    const auto requests = upstream.requests();
    const auto asked = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/2/1/1.png"; });
    ASSERT_NE(requests.end(), asked);
    // Requests already on their way when the answer went out may arrive a
    // little later.
    const auto window_start = asked->received + 100ms;
    const auto window_end = asked->received + 1s;
    std::set<std::string> seen;
    std::size_t after = 0;
    for (const auto& r : requests) {
      if (!seen.insert(r.path).second) continue;  // not a first request
      EXPECT_FALSE(r.received > window_start && r.received < window_end)
          << r.path << " started " << std::chrono::duration_cast<std::chrono::milliseconds>(r.received - asked->received).count()
          << " ms after the upstream asked to wait a second";
      if (r.received >= window_end) ++after;
    }
    EXPECT_GT(after, 0u) << "the run did not go on after the window";
    if (retried) {
      // The fetch's own retry comes at its back-off, inside the window.
      const auto again = std::find_if(asked + 1, requests.end(), [](const auto& r) { return r.path == "/2/1/1.png"; });
      ASSERT_NE(requests.end(), again);
      EXPECT_GE(again->received - asked->received, 400ms);
      EXPECT_LT(again->received - asked->received, 1s);
    }
  }
}

TEST_F(SeedRun, OneWorkerWithADelayFetchesStrictlyInOrder) {
  upstream_.set_default(Answer::bytes("tile"));
  config_.seed.parallelism = 1;
  config_.seed.delay_ms = 150;
  run();
  const auto requests = upstream_.requests();
  ASSERT_EQ(9u, requests.size());
  const auto expected = nine_tiles();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i], requests[i].path);
    if (i > 0) {
      EXPECT_GE(requests[i].received - requests[i - 1].received, std::chrono::milliseconds(150));
    }
  }
  EXPECT_EQ(1u, upstream_.max_in_flight());
}

TEST_F(SeedRun, AProgressLineEveryThousandQueuedTiles) {
  // Zooms 0 to 5 of the whole world: 1 + 4 + 16 + 64 + 256 + 1024 = 1365 tiles, all absent upstream.
  config_.seed = SeedConfig{0, 5, -85, 85, -180, 179.9, 32, 0};
  const std::string out = run();
  EXPECT_NE(std::string::npos, out.find("\n\nQueued 1000/1365 (0 skipped)...\n"
                                        "All 1365 tasks queued (0 skipped), waiting for completion...\n"))
      << out;
  EXPECT_EQ(std::string::npos, out.find("Queued 999"));
  EXPECT_NE(std::string::npos, out.find("Seed complete: 1365 downloaded, 0 skipped, 0 failed\n"));
}

// The skipped count of a progress line is the one at the queued tile's place
// in the walk, however far ahead the walk has looked meanwhile.
TEST_F(SeedRun, AProgressLineCountsTheTilesSkippedBeforeItsTile) {
  config_.seed = SeedConfig{0, 5, -85, 85, -180, 179.9, 32, 0};
  const std::int64_t now = db::now_epoch();
  // Zooms 0 to 2 (21 tiles) come before the 1000th download, column 22 of
  // zoom 5 (32 tiles) right after it.
  for (const auto& [z, columns] : {std::pair<unsigned, unsigned>{0, 1}, {1, 2}, {2, 4}}) {
    for (std::uint32_t x = 0; x < columns; ++x) {
      for (std::uint32_t y = 0; y < columns; ++y) put_row({static_cast<std::uint8_t>(z), x, y, now, now, 1});
    }
  }
  for (std::uint32_t y = 0; y < 32; ++y) put_row({5, 22, y, now, now, 1});
  const std::string out = run();
  EXPECT_NE(std::string::npos, out.find("\n\nQueued 1000/1365 (21 skipped)...\n"
                                        "All 1312 tasks queued (53 skipped), waiting for completion...\n"))
      << out;
}

TEST_F(SeedRun, TheWriteAheadLogStaysSmallWhileTilesAreStored) {
  // 1365 stored tiles append some 5,500 pages to SQLite's log. It can start
  // over only while no reader holds an older snapshot, so a seed loop that
  // kept its lookup snapshot while the tasks write would let it grow by every
  // row (over 20 MB here); restarting keeps it near SQLite's checkpoint size
  // of 1000 pages (about 4 MB).
  config_.seed = SeedConfig{0, 5, -85, 85, -180, 179.9, 32, 0};
  upstream_.set_default(Answer::bytes("tile"));
  // An idle connection of our own keeps the log in place when the run's
  // connections close, so its size after the run is the largest it reached.
  const std::string db_path = (dir_ / "osm/meta.db").string();
  ASSERT_NO_THROW(run(std::nullopt, true));
  auto observer = db::open_db(db_path);
  const std::string out = run();
  ASSERT_NE(std::string::npos, out.find("Seed complete: 1365 downloaded, 0 skipped, 0 failed\n")) << out;
  EXPECT_LT(std::filesystem::file_size(db_path + "-wal"), 8u << 20);
}

TEST_F(SeedRun, ZoomMaxBelowMinZoomCoversNothing) {
  config_.seed.min_zoom = 3;
  config_.seed.max_zoom = 5;
  const std::string out = run(1);
  EXPECT_NE(std::string::npos, out.find("Zoom    : 3\u20131\nTiles   : 0\n")) << out;
  EXPECT_NE(std::string::npos, out.find("All 0 tasks queued (0 skipped), waiting for completion...\n\n"
                                        "Seed complete: 0 downloaded, 0 skipped, 0 failed\n"));
}

TEST_F(SeedRun, TheLargestWorkerCountWorks) {
  config_.seed.parallelism = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  upstream_.set_default(Answer::bytes("tile"));
  EXPECT_NE(std::string::npos, run().find("Workers : 9223372036854775807\n"));
  EXPECT_NE(std::string::npos, run().find("Seed complete: 0 downloaded, 9 skipped, 0 failed\n"));
}

}  // namespace
}  // namespace wexmap::seeder
