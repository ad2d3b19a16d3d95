#include "row_writer.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "error.hpp"
#include "support/temp_dir.hpp"

namespace wexmap::db {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Writes the rows from as many coroutines on the workers; each checks that it
// resumed on its own executor. Yields the number of writes that failed.
asio::awaitable<int> write_all(RowWriter& writer, std::vector<TileMeta> rows, PoolExecutor workers) {
  std::atomic<int> failed = 0;
  std::atomic<int> ended = 0;
  std::atomic<int> elsewhere = 0;
  for (const TileMeta& meta : rows) {
    asio::co_spawn(
        workers,
        [](RowWriter& w, TileMeta m, PoolExecutor pool) -> asio::awaitable<bool> {
          co_await w.write(m);
          co_return pool.running_in_this_thread();
        }(writer, meta, workers),
        [&](std::exception_ptr e, bool on_own_executor) {
          if (e) ++failed;
          if (!e && !on_own_executor) ++elsewhere;
          ++ended;
        });
  }
  while (ended < static_cast<int>(rows.size())) co_await sleep_for(1ms);
  EXPECT_EQ(0, elsewhere.load()) << "a write resumed off its own executor";
  co_return failed.load();
}

std::vector<TileMeta> rows_of_zoom(std::uint8_t z, std::uint32_t count) {
  std::vector<TileMeta> rows;
  for (std::uint32_t y = 0; y < count; ++y) rows.push_back(TileMeta{z, 1, y, 1000 + y, 1000 + y, y});
  return rows;
}

bool has_row(const std::string& db_path, std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  Connection reader = open_reader(db_path);
  return get_tile_meta(reader, z, x, y).has_value();
}

// Whole WAL frames in the log: one per page a commit wrote.
long wal_frames(const std::string& db_path) {
  struct stat st {};
  if (::stat((db_path + "-wal").c_str(), &st) != 0 || st.st_size < 32) return 0;
  return (st.st_size - 32) / (4096 + 24);
}

// A writer on a fresh database, a runtime for the writing coroutines and a
// second connection to the same database, as another process would have.
class Writer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SQLITE_OK, sqlite3_open(path_.c_str(), &other_)); }
  void TearDown() override { sqlite3_close(other_); }

  int write(std::vector<TileMeta> rows) { return runtime_.block_on(write_all(writer_, std::move(rows), runtime_.workers())); }
  int other(const char* sql) { return sqlite3_exec(other_, sql, nullptr, nullptr, nullptr); }

  TempDir dir_;
  const std::string path_ = (dir_ / "meta.db").string();
  Runtime runtime_{2};
  RowWriter writer_{open_db(path_)};
  sqlite3* other_ = nullptr;
};

TEST_F(Writer, EveryWrittenRowIsCommittedBeforeItsWriterResumes) {
  EXPECT_EQ(0, write(rows_of_zoom(5, 500)));
  Connection reader = open_reader(path_);
  for (std::uint32_t y = 0; y < 500; ++y) {
    const auto row = get_tile_meta(reader, 5, 1, y);
    ASSERT_TRUE(row) << y;
    EXPECT_EQ(y, row->file_size);
  }
}

// Rows that arrive while the writer waits for the write lock (held here by
// another connection) are committed together: a handful of log frames, not
// four pages for each of a hundred rows.
TEST_F(Writer, RowsThatWaitMeanwhileAreCommittedInOneGroup) {
  ASSERT_EQ(SQLITE_OK, other("BEGIN IMMEDIATE"));
  std::thread release([&] {
    std::this_thread::sleep_for(500ms);
    other("COMMIT");
  });
  EXPECT_EQ(0, write(rows_of_zoom(7, 100)));
  release.join();
  EXPECT_LT(wal_frames(path_), 30) << "rows were committed one by one";
  EXPECT_GT(wal_frames(path_), 0);
}

// A commit that fails fails every row in it, with SQLite's error, and the
// writer goes on with the next group.
TEST_F(Writer, AFailedCommitFailsEveryRowInItsGroup) {
  ASSERT_EQ(SQLITE_OK, other("DROP TABLE tiles"));
  EXPECT_EQ(20, write(rows_of_zoom(3, 20)));
  ASSERT_EQ(SQLITE_OK, other(kSchemaSql));
  EXPECT_EQ(0, write(rows_of_zoom(3, 20)));
}

// Another program (the tile server's eviction pass) may hold the write lock
// for longer than SQLite's busy timeout: the group is tried again until the
// writer's patience runs out, and only then do its rows fail.
TEST(RowWriter, AGroupOutlastsALockHeldPastTheBusyTimeoutWithinItsPatience) {
  struct Case {
    const char* name;
    std::chrono::milliseconds held;
    std::chrono::milliseconds patience;
    int failed;
  };
  const Case cases[] = {
      {"released within the patience", 600ms, 3000ms, 0},
      {"held past the patience", 1500ms, 300ms, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir / "meta.db").string();
    Connection connection = open_db(path);
    sqlite3_busy_timeout(connection.handle(), 100);  // the program's 5 s, shortened
    RowWriter writer(std::move(connection), {}, c.patience);
    sqlite3* other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &other));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    std::thread release([&] {
      std::this_thread::sleep_for(c.held);
      sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    Runtime runtime(2);
    EXPECT_EQ(c.failed, runtime.block_on(write_all(writer, rows_of_zoom(4, 3), runtime.workers())));
    release.join();
    sqlite3_close(other);
  }
}

// What runs before a group's commit sees none of the group's rows committed;
// when it fails, the rows fail with its error and none is committed.
TEST(RowWriter, BeforeCommitRunsAheadOfEachGroupAndCanFailIt) {
  TempDir dir;
  const std::string path = (dir / "meta.db").string();
  std::atomic<bool> fail = false;
  std::atomic<int> calls = 0;
  std::atomic<int> rows_seen = 0;
  RowWriter writer(open_db(path), [&] {
    ++calls;
    if (has_row(path, 6, 1, 0)) ++rows_seen;
    if (fail) throw Error("not durable");
  });
  Runtime runtime(2);
  fail = true;
  EXPECT_EQ(1, runtime.block_on(write_all(writer, rows_of_zoom(6, 1), runtime.workers())));
  EXPECT_FALSE(has_row(path, 6, 1, 0));
  fail = false;
  EXPECT_EQ(0, runtime.block_on(write_all(writer, rows_of_zoom(6, 1), runtime.workers())));
  EXPECT_GE(calls.load(), 2);
  EXPECT_EQ(0, rows_seen.load());
  EXPECT_TRUE(has_row(path, 6, 1, 0));
}

TEST(RowWriter, RowsWrittenLaterAreCommittedByTheTimeItGoes) {
  TempDir dir;
  const std::string path = (dir / "meta.db").string();
  {
    RowWriter writer(open_db(path));
    for (const TileMeta& meta : rows_of_zoom(9, 10000)) writer.write_later(meta);
  }
  Connection reader = open_reader(path);
  EXPECT_TRUE(get_tile_meta(reader, 9, 1, 0));
  EXPECT_TRUE(get_tile_meta(reader, 9, 1, 9999));
}

}  // namespace
}  // namespace wexmap::db
