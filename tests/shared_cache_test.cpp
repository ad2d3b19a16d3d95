// The cache is shared: a tile server reads and evicts it while a run goes on,
// other programs write rows into meta.db, runs die and machines lose power,
// and upstreams misbehave. The real binary, against what each leaves behind.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/process.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"
#include "support/test_upstream.hpp"

namespace wexmap {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::TempDir;

// What a plain connection, as another program has it, reads of a tile's row.
struct Row {
  std::string fetched_at_type;
  std::int64_t fetched_at = 0;
  std::int64_t last_accessed_at = 0;
  std::int64_t file_size = 0;
};

class SharedCache : public ::testing::Test {
 public:
  std::filesystem::path layer() const { return dir_ / "cache/osm"; }

  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((layer() / "meta.db").c_str(), &db));
    char* error = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error)) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

 protected:
  // Nine tiles from zoom 0 to 2, or 17 to zoom 4.
  void write_config(int parallelism = 4, int max_zoom = 2) {
    testing::TestConfig config{(dir_ / "cache").string(), {{"osm", upstream_.url_template()}}};
    config.seed.parallelism = static_cast<std::uint64_t>(parallelism);
    config.seed.max_zoom = static_cast<std::uint8_t>(max_zoom);
    testing::write_file(dir_ / "config.toml", config.text());
  }

  testing::RunResult seed() { return testing::run_wexfill({"-l", "osm"}, dir_.path(), {{"WEXMAP_LOG", "warn"}}); }

  std::optional<Row> row(int z, int x, int y) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((layer() / "meta.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    const std::string query = fmt::format(
        "SELECT typeof(fetched_at), fetched_at, last_accessed_at, file_size FROM tiles WHERE z = {} AND x = {} AND y "
        "= {}",
        z, x, y);
    std::optional<Row> found;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      found = Row{reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_int64(st, 1),
                  sqlite3_column_int64(st, 2), sqlite3_column_int64(st, 3)};
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return found;
  }

  std::vector<std::string> requested_paths() {
    std::vector<std::string> paths;
    for (const auto& request : upstream_.requests()) paths.push_back(request.path);
    return paths;
  }

  TempDir dir_;
  testing::TestUpstream upstream_;
};

// One state of tile 2/1/1 in a cache that holds the whole region fresh, and
// what a run makes of it: the tile fetched anew or not, the file afterwards,
// and whether the run warns about rows that do not describe a tile.
struct CacheCase {
  const char* name;
  std::function<void(SharedCache&, const std::filesystem::path& tile)> prepare;
  bool fetched;
  std::string file;
  bool warned;
};

TEST_F(SharedCache, EveryCacheStateEndsWithTheTileWholeAndItsRowIntegers) {
  const auto update = [](const char* assignment) {
    return [assignment](SharedCache& t, const std::filesystem::path&) {
      t.sql(fmt::format("UPDATE tiles SET {} WHERE z = 2 AND x = 1 AND y = 1", assignment));
    };
  };
  const auto without_file = [](auto prepare) {
    return [prepare](SharedCache& t, const std::filesystem::path& tile) {
      prepare(t, tile);
      std::filesystem::remove(tile);
    };
  };
  const auto empty_file = [](SharedCache&, const std::filesystem::path& tile) { testing::write_file(tile, ""); };
  const CacheCase cases[] = {
      {"a text fetched_at", update("fetched_at = 'yesterday'"), false, "tile", true},
      {"a text fetched_at and no file", without_file(update("fetched_at = 'yesterday'")), true, "fresh", true},
      {"a real fetched_at", update("fetched_at = 1700000000.5"), false, "tile", true},
      {"no fetched_at, in a table another program made without NOT NULL",
       [](SharedCache& t, const std::filesystem::path&) {
         t.sql("ALTER TABLE tiles RENAME TO old; "
               "CREATE TABLE tiles (z INTEGER, x INTEGER, y INTEGER, fetched_at INTEGER, last_accessed_at INTEGER, "
               "file_size INTEGER, PRIMARY KEY (z, x, y)); "
               "INSERT INTO tiles SELECT * FROM old; DROP TABLE old; "
               "UPDATE tiles SET fetched_at = NULL WHERE z = 2 AND x = 1 AND y = 1");
       },
       false, "tile", true},
      {"a negative file_size", update("file_size = -4"), false, "tile", true},
      {"an empty file with a fresh row of size 0",
       [&](SharedCache& t, const std::filesystem::path& tile) {
         empty_file(t, tile);
         update("file_size = 0")(t, tile);
       },
       true, "fresh", true},
      {"an empty file without a row",
       [&](SharedCache& t, const std::filesystem::path& tile) {
         empty_file(t, tile);
         t.sql("DELETE FROM tiles WHERE z = 2 AND x = 1 AND y = 1");
       },
       true, "fresh", false},
      {"a dead run's temporary file beside a missing tile",
       [](SharedCache& t, const std::filesystem::path& tile) {
         std::filesystem::remove(tile);
         t.sql("DELETE FROM tiles WHERE z = 2 AND x = 1 AND y = 1");
         testing::write_file(tile.parent_path() / ".1.png.2147483646-0.tmp", "ti");
       },
       true, "fresh", false},
  };
  write_config();
  for (const CacheCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "cache");
    upstream_.set_default(Answer::bytes("tile"));
    ASSERT_EQ(0, seed().status);
    const std::filesystem::path tile = layer() / "2/1/1.png";
    c.prepare(*this, tile);
    upstream_.set_default(Answer::bytes("fresh"));
    const std::size_t before = upstream_.requests().size();
    const std::int64_t started = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();

    const testing::RunResult run = seed();
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.out.find(c.fetched ? "Seed complete: 1 downloaded, 8 skipped, 0 failed\n"
                                                        : "Seed complete: 0 downloaded, 9 skipped, 0 failed\n"))
        << run.out;
    const std::vector<std::string> paths = requested_paths();
    EXPECT_EQ(c.fetched ? std::vector<std::string>{"/2/1/1.png"} : std::vector<std::string>{},
              std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()));
    EXPECT_EQ(c.file, testing::read_file(tile));
    const std::optional<Row> after = row(2, 1, 1);
    ASSERT_TRUE(after);
    EXPECT_EQ("integer", after->fetched_at_type);
    EXPECT_GE(after->fetched_at, started);
    EXPECT_EQ(after->fetched_at, after->last_accessed_at);
    EXPECT_EQ(static_cast<std::int64_t>(c.file.size()), after->file_size);
    const bool warned = run.out.find(" WARN wexmap::seeder: Rows that do not describe a tile (a time or size that is "
                                     "not a whole number, or a size of 0 or less): 1 in ") != std::string::npos;
    EXPECT_EQ(c.warned, warned) << run.out;
    std::vector<std::string> column;
    for (const auto& entry : std::filesystem::directory_iterator(tile.parent_path())) {
      column.push_back(entry.path().filename());
    }
    std::sort(column.begin(), column.end());
    EXPECT_EQ((std::vector<std::string>{"1.png", "2.png"}), column);
  }
}

// The tile server holds meta.db's write lock through an eviction pass, which
// over a big cache lasts longer than SQLite's busy timeout of 5 s. The run
// waits it out: no tile fails, every row is written.
TEST_F(SharedCache, AWriteLockHeldLongerThanTheBusyTimeoutFailsNoTile) {
  write_config(2, 4);
  upstream_.set_default(testing::delayed(Answer::bytes("tile"), 400ms));
  auto run = testing::start_wexfill({"-l", "osm"}, {dir_.path(), {{"WEXMAP_LOG", "warn"}}});
  ASSERT_TRUE(testing::eventually([&] { return upstream_.requests().size() >= 2; }, 10s));
  sqlite3* tile_server = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((layer() / "meta.db").c_str(), &tile_server));
  sqlite3_busy_timeout(tile_server, 5000);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(tile_server, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  std::this_thread::sleep_for(6500ms);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(tile_server, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close(tile_server);

  const testing::RunResult result = run->wait();
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_NE(std::string::npos, result.out.find("Seed complete: 17 downloaded, 0 skipped, 0 failed\n")) << result.out;
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((layer() / "meta.db").c_str(), &db));
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM tiles", -1, &count, nullptr);
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(count));
  EXPECT_EQ(17, sqlite3_column_int(count, 0));
  sqlite3_finalize(count);
  sqlite3_close(db);
}

// The most memory a process has had, in kB, from /proc; 0 once it is gone.
long peak_kilobytes(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// An upstream that never stops sending one tile: the transfer ends at the
// body limit, the tile fails without a retry, and memory stays bounded by
// the workers times the limit instead of growing for the whole time limit.
TEST_F(SharedCache, AnEndlessBodyFailsItsTileAtTheLimit) {
  write_config(2);
  upstream_.set_default(Answer::bytes("tile"));
  upstream_.script("/2/1/1.png", {testing::endless(Answer::bytes(std::string(64 * 1024, 'x')))});
  auto run = testing::start_wexfill({"-l", "osm"}, {dir_.path(), {{"WEXMAP_LOG", "warn"}}});
  long peak = 0;
  while (run->running()) {
    peak = std::max(peak, peak_kilobytes(run->pid()));
    std::this_thread::sleep_for(5ms);
  }
  const testing::RunResult result = run->wait();
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_NE(std::string::npos, result.out.find("Seed complete: 8 downloaded, 0 skipped, 1 failed\n")) << result.out;
  EXPECT_NE(std::string::npos,
            result.out.find(fmt::format(" WARN wexmap::seeder: Failed to seed z=2 x=1 y=1: Upstream sent more than 32 "
                                        "MiB, the most a tile may have, for {}/2/1/1.png\n",
                                        upstream_.base_url())))
      << result.out;
  const std::vector<std::string> paths = requested_paths();
  EXPECT_EQ(1, std::count(paths.begin(), paths.end(), "/2/1/1.png"));
  EXPECT_FALSE(std::filesystem::exists(layer() / "2/1/1.png"));
  EXPECT_FALSE(row(2, 1, 1));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Two transfers of at most 32 MiB each, and the program itself; without the
  // limit this grew by some 80 MB a second.
  EXPECT_LT(peak, 160 * 1024) << "peak resident memory in kB";
#endif
}

}  // namespace
}  // namespace wexmap
