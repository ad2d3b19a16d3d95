// Joining layer caches: per tile, the newer fetch wins; files in place before
// their rows; validators travel with their tile; running again changes
// nothing; a tile that cannot be merged is named and counted.
#include "merge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "console.hpp"
#include "db.hpp"
#include "error.hpp"
#include "support/temp_dir.hpp"

namespace wexmap::merge {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Tile {
  std::uint8_t z;
  std::uint32_t x;
  std::uint32_t y;
  std::int64_t fetched_at;
  std::string bytes;
};

std::string path_of(const std::filesystem::path& cache, std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  return (cache / fmt::format("{}/{}/{}.png", z, x, y)).string();
}

// A layer cache with these tiles: each file and its row.
void make_cache(const std::filesystem::path& dir, const std::vector<Tile>& tiles) {
  db::Connection connection = db::open_db((dir / "meta.db").string());
  for (const Tile& t : tiles) {
    write_file(path_of(dir, t.z, t.x, t.y), t.bytes);
    db::upsert_tile(connection, {t.z, t.x, t.y, t.fetched_at, t.fetched_at + 1, t.bytes.size()});
  }
}

// Every row of a cache, by "z/x/y".
std::map<std::string, db::TileMeta> rows_of(const std::filesystem::path& dir) {
  db::Connection connection = db::open_reader((dir / "meta.db").string());
  db::TableScan scan(connection);
  std::map<std::string, db::TileMeta> rows;
  while (const auto row = scan.next()) rows[fmt::format("{}/{}/{}", row->z, row->x, row->y)] = *row;
  return rows;
}

// Lines written to a console, read back.
class Captured {
 public:
  Captured() : file_(std::tmpfile()), console_(file_) {}
  ~Captured() { std::fclose(file_); }
  Console& console() { return console_; }
  std::string text() const {
    std::rewind(file_);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  std::FILE* file_;
  Console console_;
};

struct Merged {
  std::vector<SourceCounts> counts;
  std::string out;
  std::string err;
};

Merged merge(const std::filesystem::path& into, const std::vector<std::filesystem::path>& sources) {
  Captured out;
  Captured err;
  std::vector<std::string> dirs;
  for (const auto& s : sources) dirs.push_back(s.string());
  Merged run;
  run.counts = merge_caches(into.string(), dirs, out.console(), err.console());
  run.out = out.text();
  run.err = err.text();
  return run;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return st.st_ino;
}

TEST(Merge, JoinsPartsTheNewerFetchWinsAndAgainChangesNothing) {
  TempDir dir;
  const auto a = dir / "a/osm";
  const auto b = dir / "b/osm";
  const auto into = dir / "merged/osm";
  // 3/1/1 is in both parts, newer in b; 3/2/2 newer in a.
  make_cache(a, {{3, 0, 0, 100, "a000"}, {3, 1, 1, 100, "a111"}, {3, 2, 2, 300, "a222"}});
  make_cache(b, {{3, 1, 1, 200, "b111"}, {3, 2, 2, 250, "b222"}, {5, 31, 31, 100, "b53131"}});

  const Merged first = merge(into, {a, b});
  EXPECT_EQ(fmt::format("Into    : {}\n"
                        "From    : {}: 3 rows, 3 placed, 0 already there, 0 kept newer, 0 failed\n"
                        "From    : {}: 3 rows, 2 placed, 0 already there, 1 kept newer, 0 failed\n"
                        "Merge complete: 5 placed, 0 already there, 1 kept newer, 0 failed\n",
                        into.string(), a.string(), b.string()),
            first.out);
  EXPECT_EQ("", first.err);
  const std::map<std::string, std::string> expected{
      {"3/0/0", "a000"}, {"3/1/1", "b111"}, {"3/2/2", "a222"}, {"5/31/31", "b53131"}};
  const auto rows = rows_of(into);
  ASSERT_EQ(expected.size(), rows.size());
  for (const auto& [key, bytes] : expected) {
    SCOPED_TRACE(key);
    const db::TileMeta& row = rows.at(key);
    EXPECT_EQ(bytes, read_file(path_of(into, row.z, row.x, row.y)));
    EXPECT_EQ(bytes.size(), row.file_size);
    EXPECT_EQ(bytes[0] == 'a' ? rows_of(a).at(key).fetched_at : rows_of(b).at(key).fetched_at, row.fetched_at);
    EXPECT_EQ(row.fetched_at + 1, row.last_accessed_at);
  }
  // The sources are left whole; on one file system the files are shared.
  EXPECT_EQ("a111", read_file(path_of(a, 3, 1, 1)));
  EXPECT_EQ(3u, rows_of(a).size());
  EXPECT_EQ(inode_of(path_of(a, 3, 0, 0)), inode_of(path_of(into, 3, 0, 0)));

  const Merged again = merge(into, {a, b});
  EXPECT_TRUE(again.out.ends_with("Merge complete: 0 placed, 4 already there, 2 kept newer, 0 failed\n")) << again.out;
  EXPECT_EQ(rows.size(), rows_of(into).size());
}

// A merge killed between a file and its row left the file in place and the
// old row (or none): the next run puts both right.
TEST(Merge, AfterAKillTheNextRunPlacesWhatIsMissing) {
  TempDir dir;
  const auto part = dir / "part/osm";
  const auto into = dir / "merged/osm";
  make_cache(part, {{4, 1, 1, 500, "new11"}, {4, 2, 2, 500, "new22"}});
  make_cache(into, {{4, 1, 1, 100, "old11"}});
  // The first tile's file was placed, its row not yet written; the second's
  // too, without any row, as the same file (a hard link).
  write_file(path_of(into, 4, 1, 1), "new11");
  std::filesystem::create_directories(std::filesystem::path(path_of(into, 4, 2, 2)).parent_path());
  std::filesystem::create_hard_link(path_of(part, 4, 2, 2), path_of(into, 4, 2, 2));

  const Merged run = merge(into, {part});
  EXPECT_TRUE(run.out.ends_with("Merge complete: 2 placed, 0 already there, 0 kept newer, 0 failed\n")) << run.out;
  const auto rows = rows_of(into);
  EXPECT_EQ(500, rows.at("4/1/1").fetched_at);
  EXPECT_EQ(500, rows.at("4/2/2").fetched_at);
  EXPECT_EQ("new11", read_file(path_of(into, 4, 1, 1)));
  // No temporary file is left beside the tiles.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(into)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST(Merge, ValidatorsTravelWithTheirTile) {
  TempDir dir;
  const auto part = dir / "part/osm";
  const auto plain = dir / "plain/osm";
  const auto into = dir / "merged/osm";
  make_cache(part, {{2, 0, 0, 100, "t0"}, {2, 1, 1, 100, "t1"}, {2, 2, 2, 100, "t2"}});
  make_cache(plain, {{2, 3, 3, 100, "t3"}});
  make_cache(into, {});
  {
    db::Connection c = db::open_db((part / "meta.db").string());
    db::put_validators(c, 2, 0, 0, 100, {"\"etag-0\"", "Tue, 01 Dec 2026 10:00:00 GMT"});
    db::put_validators(c, 2, 1, 1, 100, {std::nullopt, "Tue, 01 Dec 2026 11:00:00 GMT"});
    db::put_validators(c, 2, 2, 2, 90, {"\"stale\"", std::nullopt});  // of an earlier fetch
  }
  // A source without the table (a cache seeded by an older version) merges
  // as well, and brings no validators.
  {
    db::Connection c = db::open_db((plain / "meta.db").string());
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(c.handle(), "DROP TABLE tile_validators", nullptr, nullptr, nullptr));
  }
  merge(into, {plain});
  {
    db::Connection c = db::open_reader((into / "meta.db").string());
    ASSERT_TRUE(db::has_table(c, "tile_validators"));
    EXPECT_FALSE(db::get_validators(c, 2, 3, 3));
  }
  merge(into, {part});
  db::Connection c = db::open_reader((into / "meta.db").string());
  ASSERT_TRUE(db::has_table(c, "tile_validators"));
  const auto first = db::get_validators(c, 2, 0, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(100, first->fetched_at);
  EXPECT_EQ("\"etag-0\"", first->validators.etag);
  EXPECT_EQ("Tue, 01 Dec 2026 10:00:00 GMT", first->validators.last_modified);
  const auto second = db::get_validators(c, 2, 1, 1);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->validators.etag);
  EXPECT_FALSE(db::get_validators(c, 2, 2, 2));
  EXPECT_FALSE(db::get_validators(c, 2, 3, 3));
  EXPECT_EQ(4u, rows_of(into).size());
}

TEST(Merge, ErrorsNameTheCacheAndTheTile) {
  TempDir dir;
  const auto part = dir / "part/osm";
  const auto into = dir / "merged/osm";
  make_cache(part, {{1, 0, 0, 100, "t0"}, {1, 1, 1, 100, "t1"}});
  std::filesystem::remove(path_of(part, 1, 0, 0));
  const Merged run = merge(into, {part});
  EXPECT_EQ(fmt::format("Error: {}: tile 1/0/0: it has a row but no file\n", part.string()), run.err);
  EXPECT_TRUE(run.out.ends_with("Merge complete: 1 placed, 0 already there, 0 kept newer, 1 failed\n")) << run.out;
  EXPECT_EQ(1u, run.counts.at(0).failed);

  // Nothing is written when a source is not a cache or is the destination.
  const auto empty = dir / "empty";
  const auto other = dir / "other/osm";
  std::filesystem::create_directories(empty);
  const struct {
    std::filesystem::path into;
    std::filesystem::path source;
    std::string message;
  } refused[] = {
      {other, empty, fmt::format("{}: not a layer cache: it has no meta.db", empty.string())},
      {into, into, fmt::format("{}: is the destination itself", into.string())},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    try {
      merge(c.into, {part, c.source});
      ADD_FAILURE() << "merged";
    } catch (const Error& e) {
      EXPECT_EQ(c.message, e.message());
    }
  }
  EXPECT_FALSE(std::filesystem::exists(other / "meta.db"));
}

// Across file systems the bytes are copied.
TEST(Merge, CopiesAcrossFileSystems) {
  if (::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  TempDir dir;
  const std::filesystem::path shm = fmt::format("/dev/shm/wexmap-merge-test-{}", ::getpid());
  struct Remove {
    std::filesystem::path path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{shm};
  make_cache(shm / "osm", {{6, 10, 20, 100, "tmpfs tile"}});
  struct stat a {}, b {};
  ASSERT_EQ(0, ::stat(shm.c_str(), &a));
  ASSERT_EQ(0, ::stat(dir.path().c_str(), &b));
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  merge(dir / "merged/osm", {shm / "osm"});
  EXPECT_EQ("tmpfs tile", read_file(path_of(dir / "merged/osm", 6, 10, 20)));
  EXPECT_EQ(1u, rows_of(dir / "merged/osm").size());
}

}  // namespace
}  // namespace wexmap::merge
