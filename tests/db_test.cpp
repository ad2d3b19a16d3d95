#include "db.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "support/temp_dir.hpp"

namespace wexmap::db {
namespace {

using wexmap::testing::TempDir;
using wexmap::testing::write_file;
using PlainDb = std::unique_ptr<sqlite3, SqliteClose>;

// A connection that applies none of the module's settings, as another program
// opening the same file would.
PlainDb open_plain(const std::filesystem::path& path, int flags = SQLITE_OPEN_READWRITE) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  PlainDb db(raw);
  if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(raw));
  return db;
}

void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  const std::string text = message ? message : "";
  sqlite3_free(message);
  if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + text);
}

// The first column of every row of `sql`, as text.
std::vector<std::string> column_texts(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
  StatementPtr stmt(raw);
  std::vector<std::string> out;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)));
  return out;
}

std::string row_count(sqlite3* db) { return column_texts(db, "SELECT count(*) FROM tiles").at(0); }

void expect_meta_eq(const TileMeta& expected, const std::optional<TileMeta>& actual) {
  ASSERT_TRUE(actual.has_value());
  EXPECT_EQ(expected.z, actual->z);
  EXPECT_EQ(expected.x, actual->x);
  EXPECT_EQ(expected.y, actual->y);
  EXPECT_EQ(expected.fetched_at, actual->fetched_at);
  EXPECT_EQ(expected.last_accessed_at, actual->last_accessed_at);
  EXPECT_EQ(expected.file_size, actual->file_size);
}

// The range query is a statement of ours beside the four above; it must use
// the primary key's index, or a column's rows would cost a table scan.
TEST(Db, TheRangeQuerySearchesThePrimaryKey) {
  TempDir dir;
  Connection connection = open_db((dir / "meta.db").string());
  sqlite3_stmt* raw = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(connection.handle(), (std::string("EXPLAIN QUERY PLAN ") + kRangeSql).c_str(),
                                          -1, &raw, nullptr));
  StatementPtr plan(raw);
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(plan.get()));
  const std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(plan.get(), 3));
  EXPECT_EQ("SEARCH tiles USING INDEX sqlite_autoindex_tiles_1 (z=? AND x=? AND y>? AND y<?)", detail);
}

TEST(Db, OpenCreatesDirectoryChainTableAndIndicesInWalMode) {
  TempDir dir;
  const auto path = dir / "cache/osm/deeper/meta.db";
  { Connection connection = open_db(path.string()); }

  EXPECT_TRUE(std::filesystem::is_directory(dir / "cache/osm/deeper"));
  PlainDb plain = open_plain(path);
  // The schema as SQLite records it, which is what another program that reads
  // the layout sees: these texts, byte for byte.
  EXPECT_EQ((std::vector<std::string>{
                "index idx_tiles_fetched on tiles: CREATE INDEX idx_tiles_fetched\n"
                "            ON tiles (fetched_at ASC)",
                "index idx_tiles_lru on tiles: CREATE INDEX idx_tiles_lru\n"
                "            ON tiles (last_accessed_at ASC)",
                "table tile_validators on tile_validators: CREATE TABLE tile_validators (\n"
                "            z             INTEGER NOT NULL,\n"
                "            x             INTEGER NOT NULL,\n"
                "            y             INTEGER NOT NULL,\n"
                "            fetched_at    INTEGER NOT NULL,\n"
                "            etag          TEXT,\n"
                "            last_modified TEXT,\n"
                "            PRIMARY KEY (z, x, y)\n"
                "        )",
                "table tiles on tiles: CREATE TABLE tiles (\n"
                "            z                INTEGER NOT NULL,\n"
                "            x                INTEGER NOT NULL,\n"
                "            y                INTEGER NOT NULL,\n"
                "            fetched_at       INTEGER NOT NULL,\n"
                "            last_accessed_at INTEGER NOT NULL,\n"
                "            file_size        INTEGER NOT NULL,\n"
                "            PRIMARY KEY (z, x, y)\n"
                "        )",
            }),
            column_texts(plain.get(),
                         "SELECT type || ' ' || name || ' on ' || tbl_name || ': ' || sql FROM sqlite_master "
                         "WHERE name NOT LIKE 'sqlite_%' ORDER BY name"));
  EXPECT_EQ("0", row_count(plain.get()));
  // WAL is recorded in the file: a connection that sets nothing still sees it.
  EXPECT_EQ(std::vector<std::string>{"wal"}, column_texts(plain.get(), "PRAGMA journal_mode"));
}

TEST(Db, OpenWithoutDirectoryPartUsesTheWorkingDirectory) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_NO_THROW(open_db("meta.db"));
  std::filesystem::current_path(previous);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "meta.db"));
}

TEST(Db, ReopenKeepsRows) {
  TempDir dir;
  const std::string path = (dir / "osm/meta.db").string();
  const TileMeta meta{3, 4, 5, 1700000000, 1700000001, 1234};
  {
    Connection connection = open_db(path);
    upsert_tile(connection, meta);
  }
  Connection reopened = open_db(path);
  expect_meta_eq(meta, get_tile_meta(reopened, 3, 4, 5));
  EXPECT_EQ("1", row_count(reopened.handle()));
}

TEST(Db, UpsertInsertsThenReplacesTheValueColumns) {
  TempDir dir;
  Connection connection = open_db((dir / "meta.db").string());

  EXPECT_FALSE(get_tile_meta(connection, 7, 10, 20).has_value());
  upsert_tile(connection, {7, 10, 20, 100, 100, 500});
  expect_meta_eq({7, 10, 20, 100, 100, 500}, get_tile_meta(connection, 7, 10, 20));

  upsert_tile(connection, {7, 10, 20, 200, 201, 600});
  expect_meta_eq({7, 10, 20, 200, 201, 600}, get_tile_meta(connection, 7, 10, 20));
  EXPECT_EQ("1", row_count(connection.handle()));

  // Neighbours differing in one key component have no row.
  EXPECT_FALSE(get_tile_meta(connection, 8, 10, 20).has_value());
  EXPECT_FALSE(get_tile_meta(connection, 7, 11, 20).has_value());
  EXPECT_FALSE(get_tile_meta(connection, 7, 10, 21).has_value());
}

// The validators are kept byte for byte, beside the tile's row and apart from
// it: the tiles table does not change.
TEST(Db, ValidatorsAreKeptAsReceivedAndRemovedWhenNoneCame) {
  TempDir dir;
  const std::string path = (dir / "meta.db").string();
  {
    // A cache seeded before validators were kept: its rows stay, the table
    // is added.
    PlainDb old = open_plain(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    exec(old.get(), kSchemaSql);
    exec(old.get(), "INSERT INTO tiles VALUES (7, 10, 20, 100, 100, 500)");
  }
  Connection connection = open_db(path);
  expect_meta_eq({7, 10, 20, 100, 100, 500}, get_tile_meta(connection, 7, 10, 20));
  EXPECT_FALSE(get_validators(connection, 7, 10, 20));

  struct Case {
    const char* name;
    std::int64_t fetched_at;
    Validators validators;
  };
  const Case cases[] = {
      {"both, a weak tag with its quotes", 100, {"W/\"5f1-a3\"", "Thu, 17 Dec 2026 10:00:00 GMT"}},
      {"a tag without quotes and no date, replacing both", 101, {"1a2b3c", std::nullopt}},
      {"a date alone", 102, {std::nullopt, "Thu, 17 Dec 2026 10:00:00 GMT"}},
      {"bytes beyond ASCII and blanks inside", 103, {"\"caf\xc3\xa9 \t x\"", " odd "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_validators(connection, 7, 10, 20, c.fetched_at, c.validators);
    const std::optional<StoredValidators> stored = get_validators(connection, 7, 10, 20);
    ASSERT_TRUE(stored);
    EXPECT_EQ(c.fetched_at, stored->fetched_at);
    EXPECT_EQ(c.validators, stored->validators);
    EXPECT_FALSE(get_validators(connection, 7, 10, 21));
  }
  // None sent: the tile keeps no row of validators.
  put_validators(connection, 7, 10, 20, 104, {});
  EXPECT_FALSE(get_validators(connection, 7, 10, 20));
  put_validators(connection, 7, 10, 21, 104, {});
  EXPECT_EQ("0", column_texts(connection.handle(), "SELECT count(*) FROM tile_validators").at(0));
  expect_meta_eq({7, 10, 20, 100, 100, 500}, get_tile_meta(connection, 7, 10, 20));

  // A value that is not text is refused rather than sent as something else.
  exec(connection.handle(), "INSERT INTO tile_validators VALUES (7, 10, 20, 100, x'2a', NULL)");
  EXPECT_THROW(get_validators(connection, 7, 10, 20), Error);
}

// An adopted tile keeps its file, and with it the validators of the row it
// replaces; not those of another copy.
TEST(Db, AdoptionCarriesOnlyTheValidatorsOfTheRowItReplaces) {
  TempDir dir;
  Connection connection = open_db((dir / "meta.db").string());
  const Validators nginx{"\"6763f1a2-50d3\"", "Thu, 17 Dec 2026 17:20:57 GMT"};
  upsert_tile(connection, {7, 10, 20, 100, 100, 500});
  put_validators(connection, 7, 10, 20, 100, nginx);
  upsert_tile(connection, {7, 10, 21, 150, 150, 500});  // written anew by another program
  put_validators(connection, 7, 10, 21, 100, nginx);
  put_validators(connection, 7, 10, 22, 100, nginx);  // no row at all

  for (const std::uint32_t y : {20u, 21u, 22u}) {
    carry_validators(connection, 7, 10, y, 300);
    upsert_tile(connection, {7, 10, y, 300, 300, 500});
  }
  EXPECT_EQ(300, get_validators(connection, 7, 10, 20)->fetched_at);
  EXPECT_EQ(nginx, get_validators(connection, 7, 10, 20)->validators);
  EXPECT_EQ(100, get_validators(connection, 7, 10, 21)->fetched_at);
  EXPECT_EQ(100, get_validators(connection, 7, 10, 22)->fetched_at);
  carry_validators(connection, 7, 10, 23, 300);  // nothing at all: nothing to carry
  EXPECT_FALSE(get_validators(connection, 7, 10, 23));
}

// A revalidated tile's validators are looked up by its key.
TEST(Db, TheValidatorsLookupSearchesThePrimaryKey) {
  TempDir dir;
  Connection connection = open_db((dir / "meta.db").string());
  sqlite3_stmt* raw = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(connection.handle(),
                                          (std::string("EXPLAIN QUERY PLAN ") + kValidatorsLookupSql).c_str(), -1,
                                          &raw, nullptr));
  StatementPtr plan(raw);
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(plan.get()));
  const std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(plan.get(), 3));
  EXPECT_EQ("SEARCH tile_validators USING INDEX sqlite_autoindex_tile_validators_1 (z=? AND x=? AND y=?)", detail);
}

// What the map page reads of a cache: the zooms with rows and the columns
// and rows of one zoom, rows outside the grid of their zoom left out.
TEST(Db, ZoomSpanAndExtentCountOnlyRowsOfTheGrid) {
  TempDir dir;
  Connection connection = open_db((dir / "meta.db").string());
  EXPECT_FALSE(zoom_span(connection, 30)) << "no rows";
  EXPECT_FALSE(zoom_extent(connection, 3));
  for (const TileMeta& meta : std::vector<TileMeta>{
           {3, 2, 5, 1, 1, 1},
           {3, 6, 1, 1, 1, 1},
           {3, 8, 0, 1, 1, 1},    // column 8 is past the grid's end at zoom 3 (an eastern edge of 180)
           {2, 0, 4, 1, 1, 1},    // so is row 4 at zoom 2
           {1, 1, 1, 1, 1, 1},
           {31, 0, 0, 1, 1, 1},   // above the top zoom asked for
       }) {
    upsert_tile(connection, meta);
  }
  const auto span = zoom_span(connection, 30);
  ASSERT_TRUE(span);
  EXPECT_EQ(1, span->min_zoom);
  EXPECT_EQ(3, span->max_zoom);
  const auto extent = zoom_extent(connection, 3);
  ASSERT_TRUE(extent);
  EXPECT_EQ(2u, extent->x_min);
  EXPECT_EQ(6u, extent->x_max);
  EXPECT_EQ(1u, extent->y_min);
  EXPECT_EQ(5u, extent->y_max);
  EXPECT_FALSE(zoom_extent(connection, 2)) << "its only row is outside the grid";
  EXPECT_EQ(31, zoom_span(connection, 31)->max_zoom);
}

TEST(Db, ExtremeValuesRoundTrip) {
  TempDir dir;
  Connection connection = open_db((dir / "meta.db").string());
  const TileMeta cases[] = {
      {255, 4294967295u, 4294967295u, INT64_MAX, INT64_MIN, std::uint64_t{1} << 63},
      {0, 0, 4294967294u, -1, 0, UINT64_MAX},
  };
  for (const TileMeta& meta : cases) {
    SCOPED_TRACE(meta.file_size);
    upsert_tile(connection, meta);
    expect_meta_eq(meta, get_tile_meta(connection, meta.z, meta.x, meta.y));
  }
  // Keys are stored widened, not sign-extended; sizes keep their bits.
  EXPECT_EQ((std::vector<std::string>{"255 4294967295 4294967295 -9223372036854775808",
                                      "0 0 4294967294 -1"}),
            column_texts(connection.handle(),
                         "SELECT z || ' ' || x || ' ' || y || ' ' || file_size FROM tiles "
                         "ORDER BY z DESC"));
}

struct BadColumnCase {
  const char* name;
  const char* values;  // z, x, y, fetched_at, last_accessed_at, file_size
  const char* message;
};

const BadColumnCase kBadColumnCases[] = {
    {"text in fetched_at", "1, 1, 1, 'soon', 0, 0",
     "Invalid column type Text at index: 3, name: fetched_at"},
    {"real in file_size", "1, 1, 1, 0, 0, 1.5",
     "Invalid column type Real at index: 5, name: file_size"},
    {"null in last_accessed_at", "1, 1, 1, 0, NULL, 0",
     "Invalid column type Null at index: 4, name: last_accessed_at"},
    {"blob in fetched_at", "1, 1, 1, x'01', 0, 0",
     "Invalid column type Blob at index: 3, name: fetched_at"},
};

TEST(Db, NonIntegerColumnFailsTheLookupAndLeavesItUsable) {
  TempDir dir;
  const auto path = dir / "meta.db";
  // A table made by someone else, without types or NOT NULL: open_db keeps it
  // as it is, and it can hold a value of every storage class.
  exec(open_plain(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).get(),
       "CREATE TABLE tiles (z, x, y, fetched_at, last_accessed_at, file_size, "
       "PRIMARY KEY (z, x, y))");
  Connection connection = open_db(path.string());
  upsert_tile(connection, {2, 2, 2, 10, 11, 12});

  for (const auto& c : kBadColumnCases) {
    SCOPED_TRACE(c.name);
    exec(connection.handle(), "DELETE FROM tiles WHERE z = 1");
    exec(connection.handle(), std::string("INSERT INTO tiles VALUES (") + c.values + ")");
    try {
      get_tile_meta(connection, 1, 1, 1);
      ADD_FAILURE() << "lookup succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(c.message, e.message());
      EXPECT_TRUE(e.causes().empty());
    }
    // The statement was reset and its bindings cleared.
    expect_meta_eq({2, 2, 2, 10, 11, 12}, get_tile_meta(connection, 2, 2, 2));
    EXPECT_FALSE(get_tile_meta(connection, 1, 1, 2).has_value());
  }
}

TEST(Db, OpeningADirectoryIsCantOpenWithThePath) {
  TempDir dir;
  const std::string path = dir.path().string();
  try {
    open_db(path);
    FAIL() << "open succeeded";
  } catch (const Error& e) {
    EXPECT_EQ("unable to open database file: " + path, e.message());
    EXPECT_EQ(std::vector<std::string>{"Error code 14: unable to open database file"},
              e.causes());
  }
}

TEST(Db, FileInTheWayOfTheDirectoryIsTheOsError) {
  TempDir dir;
  write_file(dir / "blocker", "not a directory");
  const struct {
    const char* name;
    std::filesystem::path path;
    int errno_value;
  } cases[] = {
      {"file as the parent", dir / "blocker/meta.db", EEXIST},
      {"file as an ancestor", dir / "blocker/osm/meta.db", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      open_db(c.path.string());
      ADD_FAILURE() << "open succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(os_error_text(c.errno_value), e.message());
      EXPECT_TRUE(e.causes().empty());
    }
  }
}

TEST(Db, UpsertWaitsForTheBusyTimeoutThenFails) {
  TempDir dir;
  const auto path = dir / "meta.db";
  Connection connection = open_db(path.string());
  PlainDb writer = open_plain(path);
  exec(writer.get(), "BEGIN IMMEDIATE");

  const auto start = std::chrono::steady_clock::now();
  try {
    upsert_tile(connection, {1, 2, 3, 4, 5, 6});
    FAIL() << "upsert succeeded under another writer";
  } catch (const Error& e) {
    EXPECT_EQ("database is locked", e.message());
    EXPECT_EQ(std::vector<std::string>{"Error code 5: database is locked"}, e.causes());
  }
  // Failing at once would mean the busy timeout is missing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  exec(writer.get(), "ROLLBACK");
  EXPECT_FALSE(get_tile_meta(connection, 1, 2, 3).has_value());
  upsert_tile(connection, {1, 2, 3, 4, 5, 6});
  EXPECT_TRUE(get_tile_meta(connection, 1, 2, 3).has_value());
}

// The texts of the statements that the connection currently holds prepared.
std::multiset<std::string> live_statements(sqlite3* db) {
  std::multiset<std::string> out;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
    out.insert(sqlite3_sql(s));
  return out;
}

TEST(Db, NamedStatementsArePreparedOnceEach) {
  TempDir dir;
  Connection connection = open_db((dir / "meta.db").string());
  EXPECT_TRUE(live_statements(connection.handle()).empty());
  upsert_tile(connection, {1, 1, 1, 1, 1, 1});
  for (int i = 0; i < 3; ++i) get_tile_meta(connection, 1, 1, 1);
  EXPECT_EQ((std::multiset<std::string>{kLookupSql, kUpsertSql}), live_statements(connection.handle()));
  EXPECT_EQ(connection.statement(Statement::lookup), connection.statement(Statement::lookup));
}

TEST(Db, MovedConnectionKeepsWorking) {
  TempDir dir;
  Connection first = open_db((dir / "meta.db").string());
  upsert_tile(first, {1, 1, 1, 1, 1, 1});
  ASSERT_TRUE(get_tile_meta(first, 1, 1, 1).has_value());  // lookup now cached

  Connection second = std::move(first);
  EXPECT_EQ(nullptr, first.handle());  // NOLINT(bugprone-use-after-move): checking the moved-from state
  EXPECT_TRUE(get_tile_meta(second, 1, 1, 1).has_value());

  Connection third = open_db((dir / "other.db").string());
  third = std::move(second);
  EXPECT_TRUE(get_tile_meta(third, 1, 1, 1).has_value());
}

TEST(Db, NowEpochReadsTheWallClock) {
  const std::int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  const std::int64_t now = now_epoch();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 1);
}

// The range query reads a column's rows between two rows in row order, and
// lets go of its snapshot when stopped: a writer's row shows after a restart.
TEST(Db, ARangeReadGivesAColumnsRowsInOrderWithinItsBounds) {
  TempDir dir;
  const std::string path = (dir / "meta.db").string();
  Connection writer = open_db(path);
  for (std::uint32_t y : {9u, 3u, 5u, 4u, 4294967295u}) upsert_tile(writer, {7, 2, y, 10 + std::int64_t{y}, 20, 30});
  upsert_tile(writer, {7, 3, 4, 1, 1, 1});  // another column
  upsert_tile(writer, {6, 2, 4, 1, 1, 1});  // another zoom
  Connection reader = open_reader(path);
  RangeRead range(reader);

  const auto rows = [&](std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> ys;
    range.start(7, 2, first, last);
    while (const auto row = range.next()) {
      EXPECT_EQ(10 + std::int64_t{row->y}, row->fetched_at);
      ys.push_back(row->y);
    }
    return ys;
  };
  EXPECT_EQ((std::vector<std::uint32_t>{3, 4, 5, 9}), rows(0, 100));
  EXPECT_EQ((std::vector<std::uint32_t>{4, 5}), rows(4, 8));
  EXPECT_EQ((std::vector<std::uint32_t>{4294967295u}), rows(10, 4294967295u));
  EXPECT_TRUE(rows(6, 8).empty());

  range.start(7, 2, 0, 100);
  EXPECT_EQ(3u, range.next()->y);
  upsert_tile(writer, {7, 2, 6, 16, 20, 30});
  EXPECT_EQ(4u, range.next()->y);
  range.stop();
  EXPECT_EQ((std::vector<std::uint32_t>{5, 6, 9}), rows(5, 100));
}

// Rows written by another program, or by hand, that do not describe a tile
// file come back marked, and the read goes on past them; a row number that is
// not a whole number names no tile and is passed over.
TEST(Db, ARangeReadMarksRowsThatDoNotDescribeATile) {
  TempDir dir;
  const std::string path = (dir / "meta.db").string();
  Connection writer = open_db(path);
  // Without the NOT NULL constraints, as another program may have made it.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer.handle(),
                                    "DROP TABLE tiles; CREATE TABLE tiles (z INTEGER, x INTEGER, y INTEGER, "
                                    "fetched_at INTEGER, last_accessed_at INTEGER, file_size INTEGER, "
                                    "PRIMARY KEY (z, x, y))",
                                    nullptr, nullptr, nullptr));
  struct Case {
    const char* name;
    std::uint32_t y;
    const char* values;  // fetched_at, last_accessed_at, file_size
    bool describes_tile;
  };
  const Case cases[] = {
      {"integers", 1, "5, 5, 9", true},
      {"a text time", 2, "'soon', 5, 9", false},
      {"a real time", 3, "1700000000.5, 5, 9", false},
      {"no time", 4, "NULL, 5, 9", false},
      {"a blob access time", 5, "5, x'00', 9", true},  // the walk does not read it
      {"a negative size", 6, "5, 5, -9", false},
      {"a size of 0", 7, "5, 5, 0", false},
      {"a text size", 8, "5, 5, '9'", true},  // the column's affinity stores it as an integer
  };
  for (const Case& c : cases) {
    const std::string insert = fmt::format("INSERT INTO tiles VALUES (1, 1, {}, {})", c.y, c.values);
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer.handle(), insert.c_str(), nullptr, nullptr, nullptr)) << c.name;
  }
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer.handle(), "INSERT INTO tiles VALUES (1, 1, 9.5, 5, 5, 9)", nullptr,
                                    nullptr, nullptr));
  Connection reader = open_reader(path);
  RangeRead range(reader);
  range.start(1, 1, 0, 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = range.next();
    ASSERT_TRUE(row);
    EXPECT_EQ(c.y, row->y);
    EXPECT_EQ(c.describes_tile, row->describes_tile);
    if (c.describes_tile) {
      EXPECT_EQ(5, row->fetched_at);
    }
  }
  EXPECT_FALSE(range.next());
}

TEST(Db, AFileThatIsNotADatabaseFailsBeforeAnyRow) {
  TempDir dir;
  write_file(dir / "meta.db", std::string(4096, 'x'));
  try {
    Connection reader = open_reader((dir / "meta.db").string());
    RangeRead range(reader);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ("file is not a database", e.message());
  }
}

TEST(Db, AReaderCannotWrite) {
  TempDir dir;
  const std::string path = (dir / "meta.db").string();
  Connection writer = open_db(path);
  Connection reader = open_reader(path);
  EXPECT_THROW(upsert_tile(reader, {1, 1, 1, 1, 1, 1}), Error);
}

}  // namespace
}  // namespace wexmap::db
