#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <numeric>
#include <sstream>

#include "cache.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"

namespace wexmap {
namespace {

using testing::TempDir;

Config config_with_layers(const std::filesystem::path& root, std::initializer_list<const char*> names) {
  testing::TestConfig config{root.string(), {}};
  for (const char* name : names) config.layers.push_back({name, std::string("http://up.example/") + name});
  return config.config();
}

TEST(TilePath, DecimalComponentsUnderTheLayerDirectory) {
  struct Case {
    const char* name;
    const char* cache_dir;
    std::uint8_t z;
    std::uint32_t x, y;
    const char* path;
  } const cases[] = {
      {"origin", "/r/osm", 0, 0, 0, "/r/osm/0/0/0.png"},
      {"large coordinates in full", "/r/osm", 19, 300000, 5, "/r/osm/19/300000/5.png"},
      {"largest values", "/r/osm", 255, 4294967295u, 4294967295u, "/r/osm/255/4294967295/4294967295.png"},
      {"trailing slash is not doubled", "/r/osm/", 12, 2148, 1436, "/r/osm/12/2148/1436.png"},
      {"relative directory", "cache/osm", 1, 0, 1, "cache/osm/1/0/1.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayerState layer{c.cache_dir, {}, {}, nullptr, nullptr};
    EXPECT_EQ(c.path, layer.tile_path(c.z, c.x, c.y).string());
  }
}

TEST(Freshness, AgeMustBeStrictlyBelowTheTimeToLive) {
  // A fixed "now": the rule is a function of it, so no second may tick over
  // between the case's set-up and the check.
  constexpr std::int64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    std::int64_t fetched_at, ttl, now;
    bool fresh;
  } const cases[] = {
      {"age equal to ttl is stale", now - 100, 100, now, false},
      {"one second younger is fresh", now - 99, 100, now, true},
      {"ttl 0: nothing is fresh", now, 0, now, false},
      {"ttl 0: a future fetch is fresh", now + 10, 0, now, true},
      {"future fetch gives a negative age", now + 1000, 1, now, true},
      {"ancient row", 0, 86400, now, false},
      {"clock before 1970 reads 0: any later fetch is fresh", 5, 1, 0, true},
      {"a row from before any clock is stale, not an overflow", INT64_MIN, INT64_MAX, now, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fresh, LayerState::is_fresh(c.fetched_at, c.ttl, c.now));
  }
}

TEST(AppState, PreparesEveryLayerAndLogsIt) {
  TempDir dir;
  testing::LogCapture log;
  auto config = std::make_shared<const Config>(config_with_layers(dir / "cache/", {"osm", "Sat Layer"}));
  AppState state = AppState::create(config, nullptr);

  ASSERT_EQ(2u, state.layers->size());
  for (const char* name : {"osm", "Sat Layer"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "cache" / name / "meta.db"));
    EXPECT_NE(std::string::npos, log.text().find(fmt::format("info wexmap::cache: Layer '{}': upstream="
                                                            "http://up.example/{}\n",
                                                            name, name)));
    EXPECT_EQ(dir / "cache" / name, state.layers->at(name)->cache_dir);
  }
  EXPECT_EQ(0u, state.layers->count("OSM"));
}

// The row writers' threads of this process, by their name.
std::size_t row_writer_threads() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    count += testing::read_file(task.path() / "comm") == "wexfill-rows\n";
  }
  return count;
}

TEST(AppState, ALayerCostsAThreadOnlyOnceARowIsWritten) {
  TempDir dir;
  auto config = std::make_shared<const Config>(config_with_layers(dir / "cache", {"osm", "satellite", "topo"}));
  const std::size_t before = row_writer_threads();
  AppState state = AppState::create(config, nullptr);
  EXPECT_EQ(before, row_writer_threads());

  state.layers->at("osm")->adopt(1, 0, 0, 10);
  EXPECT_EQ(before + 1, row_writer_threads());
}

TEST(AppState, NoLayersCreatesNothing) {
  TempDir dir;
  auto config = std::make_shared<const Config>(config_with_layers(dir / "cache", {}));
  AppState state = AppState::create(config, nullptr);
  EXPECT_TRUE(state.layers->empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "cache"));
}

TEST(AppState, AFileInTheWayOfALayerDirectoryFailsWithTheSystemError) {
  TempDir dir;
  testing::write_file(dir / "cache/osm", "not a directory");
  auto config = std::make_shared<const Config>(config_with_layers(dir / "cache", {"osm"}));
  try {
    AppState::create(config, nullptr);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // What mkdir says about the path: something is there already.
    EXPECT_EQ("File exists (os error 17)", e.message());
    EXPECT_TRUE(e.causes().empty());
  }
}

TEST(AppState, ReopeningKeepsRows) {
  TempDir dir;
  auto config = std::make_shared<const Config>(config_with_layers(dir.path(), {"osm"}));
  {
    AppState state = AppState::create(config, nullptr);
    state.layers->at("osm")->adopt(3, 4, 2, 99);
  }
  AppState again = AppState::create(config, nullptr);
  auto reader = again.layers->at("osm")->reader();
  reader.start_column(3, 4, 2);
  const db::RowStamp* row = reader.row(2);
  ASSERT_TRUE(row);
  EXPECT_GT(row->fetched_at, 0);
}

// What a tile task does with a fetched tile: its file, then its row.
asio::awaitable<void> store_tile(const LayerState& layer, std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                 std::string data) {
  const db::TileMeta row = layer.write_tile(z, x, y, data);
  co_await layer.commit_row(row);
}

// Stores through the layer on a small runtime and reports any error.
class TileStore : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = std::make_shared<const Config>(config_with_layers(dir_.path(), {"osm"}));
    state_ = AppState::create(config_, nullptr);
    layer_ = state_.layers->at("osm");
  }

  // Lets go of the layer, removes its directory and prepares it anew.
  void fresh_layer() {
    layer_.reset();
    state_ = AppState{};
    std::filesystem::remove_all(dir_ / "osm");
    SetUp();
  }

  std::optional<Error> store(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::string data) {
    try {
      runtime_.block_on(store_tile(*layer_, z, x, y, std::move(data)));
      return std::nullopt;
    } catch (const Error& e) {
      return e;
    }
  }

  std::optional<db::TileMeta> row(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    auto connection = db::open_reader((dir_ / "osm/meta.db").string());
    return db::get_tile_meta(connection, z, x, y);
  }

  void put_row(const db::TileMeta& meta) {
    auto connection = db::open_db((dir_ / "osm/meta.db").string());
    db::upsert_tile(connection, meta);
  }

  std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  Runtime runtime_{2};
  std::shared_ptr<const Config> config_;
  AppState state_;
  std::shared_ptr<const LayerState> layer_;
};

// One store of tile 3/4/2 into a layer prepared by `prepare`: what it
// throws, what stands at the tile's path and in its column's directory
// afterwards, and its row.
struct StoreCase {
  const char* name;
  std::function<void(const std::filesystem::path& layer_dir)> prepare;
  std::string data;
  std::string error;                // "" when the store succeeds
  std::optional<std::string> file;  // the tile file's content; nothing when there is none
  std::vector<std::string> column;  // the names in the column's directory
  std::optional<std::uint64_t> row_size;  // the row's file_size; nothing when there is no row
};

void set_age(const std::filesystem::path& file, std::chrono::seconds age) {
  const std::time_t then = std::time(nullptr) - age.count();
  const struct timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0));
}

TEST_F(TileStore, StoresTheFileWholeThenItsRow) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 17);
  const std::string live_temporary = ".7.png." + std::to_string(::getpid()) + "-99.tmp";
  const auto old_tile = [this](const std::filesystem::path& layer) {
    testing::write_file(layer / "3/4/2.png", "first version, longer");
    put_row(db::TileMeta{3, 4, 2, 5, 5, 21});
  };
  const StoreCase cases[] = {
      {"binary bytes", [](const std::filesystem::path&) {}, png, "", png, {"2.png"}, png.size()},
      {"an empty body", [](const std::filesystem::path&) {}, "", "", "", {"2.png"}, 0},
      {"over a tile and its row", old_tile, "second", "", "second", {"2.png"}, 6},
      {"a file in place of the column's directory",
       [](const std::filesystem::path& layer) { testing::write_file(layer / "3/4", "blocker"); }, "tile",
       "Not a directory (os error 20)", std::nullopt, {}, std::nullopt},
      // No temporary file is left behind either.
      {"a directory at the tile's path",
       [](const std::filesystem::path& layer) { std::filesystem::create_directories(layer / "3/4/2.png"); }, "tile",
       "Is a directory (os error 21)", std::nullopt, {"2.png"}, std::nullopt},
      // The file is written before its row: it stays when the row fails.
      {"a row that cannot be written",
       [](const std::filesystem::path& layer) {
         sqlite3* other = nullptr;
         sqlite3_open((layer / "meta.db").c_str(), &other);
         sqlite3_exec(other, "DROP TABLE tiles", nullptr, nullptr, nullptr);
         sqlite3_close(other);
       },
       "tile", "no such table: tiles", "tile", {"2.png"}, std::nullopt},
      // A run that died mid-write leaves its temporary files; the first store
      // into their directory removes them, and only them.
      {"a dead run's temporary files in the column",
       [&](const std::filesystem::path& layer) {
         testing::write_file(layer / "3/4/.9.png.2147483646-0.tmp", "half");  // no such process
         testing::write_file(layer / "3/4/.8.png.1-3.tmp", "old");           // a live process, but long ago
         set_age(layer / "3/4/.8.png.1-3.tmp", std::chrono::hours(1));
         testing::write_file(layer / ("3/4/" + live_temporary), "being written");  // this process, just now
         testing::write_file(layer / "3/4/.9.png.tmp", "not ours");
         testing::write_file(layer / "3/4/.2.png.2147483646-1.tmp.x", "not ours");
       },
       "tile", "", "tile", {".2.png.2147483646-1.tmp.x", live_temporary, ".9.png.tmp", "2.png"}, 4},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_layer();
    const std::filesystem::path layer = dir_ / "osm";
    c.prepare(layer);
    const std::int64_t before = db::now_epoch();
    const std::optional<Error> error = store(3, 4, 2, c.data);
    EXPECT_EQ(c.error, error ? error->message() : "");
    const std::filesystem::path tile = layer / "3/4/2.png";
    if (c.file) {
      ASSERT_TRUE(std::filesystem::is_regular_file(tile));
      EXPECT_EQ(*c.file, testing::read_file(tile));
    } else {
      EXPECT_FALSE(std::filesystem::is_regular_file(tile));
    }
    if (std::filesystem::is_directory(layer / "3/4")) {
      EXPECT_EQ(c.column, names_in(layer / "3/4"));
    }
    if (c.error == "no such table: tiles") continue;  // no table to look in
    const auto meta = row(3, 4, 2);
    EXPECT_EQ(c.row_size, meta ? std::optional(meta->file_size) : std::nullopt);
    if (meta && !error) {
      EXPECT_EQ(meta->fetched_at, meta->last_accessed_at);
      EXPECT_GE(meta->fetched_at, before);
    }
  }
}

// The reader asks the file system once for a column whose directory is
// missing, and per tile only in a column that exists.
TEST_F(TileStore, TheReaderFindsFilesAndDirectoriesAtTilePaths) {
  testing::write_file(dir_ / "osm/4/2/1.png", "12345");
  std::filesystem::create_directories(dir_ / "osm/4/2/3.png");
  auto reader = layer_->reader();
  EXPECT_EQ(5u, reader.file_size(4, 2, 1));
  EXPECT_FALSE(reader.file_size(4, 2, 2));
  EXPECT_TRUE(reader.file_size(4, 2, 3));  // a directory counts as present
  EXPECT_FALSE(reader.file_size(4, 3, 1));  // no column directory
  EXPECT_FALSE(reader.file_size(5, 2, 1));
  EXPECT_EQ(5u, reader.file_size(4, 2, 1));  // back to a known column
}

// A column read once for stretches of rows with rows left out between them,
// short and long: each tile asked for gets its own row or none, never a
// neighbour's, whether the reader steps over the rows between or seeks past
// them, and also after a pause.
TEST_F(TileStore, TheReaderFindsEachRowOfAColumnReadInStretches) {
  const std::vector<std::uint32_t> dense = [] {
    std::vector<std::uint32_t> ys(120);
    std::iota(ys.begin(), ys.end(), 0u);
    return ys;
  }();
  const std::vector<std::uint32_t> sparse = {2, 3, 9, 31, 32, 70, 118, 119};
  struct Case {
    const char* name;
    const std::vector<std::uint32_t>* rows;
  } const cases[] = {{"a row at every tile", &dense}, {"rows at a few tiles", &sparse}};
  // Gaps of 0, 1, 3, 8, 9, 20 and 60 rows; a pause inside the run 33..36.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> stretches = {
      {0, 3}, {5, 5}, {9, 10}, {19, 21}, {31, 36}, {57, 58}, {119, 119}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_layer();
    for (const std::uint32_t y : *c.rows) put_row({6, 7, y, 1000 + y, 0, 1});
    put_row({6, 6, 4, 1, 0, 1});  // the columns beside it hold rows too
    put_row({6, 8, 5, 1, 0, 1});
    auto reader = layer_->reader();
    reader.start_column(6, 7, 119);
    for (const auto& [first, last] : stretches) {
      for (std::uint32_t y = first; y <= last; ++y) {
        if (y == 34) reader.pause();
        const db::RowStamp* row = reader.row(y);
        const bool present = std::find(c.rows->begin(), c.rows->end(), y) != c.rows->end();
        ASSERT_EQ(present, row != nullptr) << "y=" << y;
        if (row) {
          EXPECT_EQ(y, row->y);
          EXPECT_EQ(1000 + y, row->fetched_at);
        }
      }
    }
  }
}

TEST_F(TileStore, FileModeIsAPlainCreateLessTheUmask) {
  const mode_t old = ::umask(022);
  const auto error = store(1, 0, 0, "x");
  ::umask(old);
  ASSERT_FALSE(error);
  struct stat st;
  ASSERT_EQ(0, ::stat((dir_ / "osm/1/0/0.png").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
}

TEST_F(TileStore, AFingerprintIsTheFilesMd5ModificationTimeAndSize) {
  testing::write_file(dir_ / "osm/3/4/2.png", "message digest");
  const timespec times[2] = {{784111777, 0}, {784111777, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, (dir_ / "osm/3/4/2.png").c_str(), times, 0));
  const std::optional<TileFingerprint> print = layer_->fingerprint(3, 4, 2);
  ASSERT_TRUE(print);
  EXPECT_EQ("f96b697d7cb7938d525a2f31aaf161d0", print->md5_hex);
  EXPECT_EQ(784111777, print->modified_at);
  EXPECT_EQ(14u, print->size);

  EXPECT_FALSE(layer_->fingerprint(3, 4, 3)) << "no file";
  EXPECT_FALSE(layer_->fingerprint(3, 5, 2)) << "no column";
  std::filesystem::create_directories(dir_ / "osm/3/4/4.png");
  try {
    layer_->fingerprint(3, 4, 4);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ("Is a directory (os error 21)", e.message());
  }
}

// Files that record the order of what the cache asks of them, and whether the
// tile's row was visible when its file was made durable.
class RecordingFiles final : public TileFiles {
 public:
  explicit RecordingFiles(std::string db_path) : db_path_(std::move(db_path)) {}

  void write(const std::string& path, std::uint32_t y, const std::string& data) const override {
    disk_->write(path, y, data);
    record("write " + std::filesystem::path(path).filename().string());
  }
  void make_durable(const std::string& layer_dir) const override {
    disk_->make_durable(layer_dir);
    auto reader = db::open_reader(db_path_);
    record(db::get_tile_meta(reader, 3, 4, 2) ? "durable, row committed" : "durable, no row yet");
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void record(std::string event) const {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  const std::shared_ptr<const TileFiles> disk_ = file_system_tiles();
  const std::string db_path_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> events_;
};

// A power cut may keep a committed row and lose the file it describes unless
// the file (its bytes and its name) is durable first: the store makes it so
// after the rename and before the row's commit.
TEST_F(TileStore, AFileIsMadeDurableAfterItsRenameAndBeforeItsRowCommits) {
  auto files = std::make_shared<RecordingFiles>((dir_ / "osm/meta.db").string());
  state_ = AppState::create(config_, nullptr, files);
  layer_ = state_.layers->at("osm");
  ASSERT_FALSE(store(3, 4, 2, "tile"));
  EXPECT_EQ((std::vector<std::string>{"write 2.png", "durable, no row yet"}), files->events());
  EXPECT_TRUE(row(3, 4, 2));
}

// A file system that cannot make the files durable fails the group's rows:
// no row is committed for a file that a power cut could take away.
TEST_F(TileStore, ARowIsNotCommittedWhenItsFileCannotBeMadeDurable) {
  class Unsyncable final : public TileFiles {
    void write(const std::string& path, std::uint32_t y, const std::string& data) const override {
      disk_->write(path, y, data);
    }
    void make_durable(const std::string&) const override { throw os_error(EIO); }
    const std::shared_ptr<const TileFiles> disk_ = file_system_tiles();
  };
  state_ = AppState::create(config_, nullptr, std::make_shared<Unsyncable>());
  layer_ = state_.layers->at("osm");
  const std::optional<Error> error = store(3, 4, 2, "tile");
  ASSERT_TRUE(error);
  EXPECT_EQ("Input/output error (os error 5)", error->message());
  EXPECT_FALSE(row(3, 4, 2));
}

TEST_F(TileStore, RenewingWritesTheRowAndLeavesTheFile) {
  testing::write_file(dir_ / "osm/3/4/2.png", "kept");
  struct stat before {};
  ASSERT_EQ(0, ::stat((dir_ / "osm/3/4/2.png").c_str(), &before));
  put_row(db::TileMeta{3, 4, 2, 5, 5, 99});
  const std::int64_t now = db::now_epoch();
  runtime_.block_on(layer_->commit_row(LayerState::renewed_row(3, 4, 2, 4)));
  const auto meta = row(3, 4, 2);
  ASSERT_TRUE(meta);
  EXPECT_GE(meta->fetched_at, now);
  EXPECT_EQ(meta->fetched_at, meta->last_accessed_at);
  EXPECT_EQ(4u, meta->file_size);
  struct stat after {};
  ASSERT_EQ(0, ::stat((dir_ / "osm/3/4/2.png").c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// The reader gives a tile's validators only while they belong to its row,
// and only values that can be sent back.
TEST_F(TileStore, TheReaderGivesTheValidatorsOfTheTilesRow) {
  struct Case {
    const char* name;
    std::int64_t belongs_to;  // the validators' fetched_at; the row's is 100
    Validators stored;
    bool given;
  };
  const Case cases[] = {
      {"the row's", 100, {"W/\"a\"", "Thu, 17 Dec 2026 10:00:00 GMT"}, true},
      {"a tag alone", 100, {"\"a\"", std::nullopt}, true},
      {"another copy's", 99, {"\"a\"", std::nullopt}, false},
      {"a line break in the tag", 100, {"\"a\"\r\nX-Injected: yes", std::nullopt}, false},
      {"an empty date", 100, {"\"a\"", ""}, false},
  };
  put_row(db::TileMeta{3, 4, 2, 100, 100, 4});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto connection = db::open_db((dir_ / "osm/meta.db").string());
      db::put_validators(connection, 3, 4, 2, c.belongs_to, c.stored);
    }
    auto reader = layer_->reader();
    const std::optional<Validators> given = reader.validators(3, 4, 2, 100);
    EXPECT_EQ(c.given ? std::optional(c.stored) : std::nullopt, given);
    EXPECT_FALSE(reader.validators(3, 4, 3, 100)) << "a tile without any";
  }
}

}  // namespace
}  // namespace wexmap
