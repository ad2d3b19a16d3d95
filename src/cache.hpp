#pragma once

#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "config.hpp"
#include "db.hpp"
#include "http.hpp"
#include "row_writer.hpp"
#include "runtime.hpp"

namespace wexmap {

class CacheReader;

/// What a tile's file holds, for asking the upstream whether it is current.
struct TileFingerprint {
  /// The MD5 of the file's bytes, 32 lowercase hex digits.
  std::string md5_hex;
  /// The file's modification time, in seconds since the epoch.
  std::int64_t modified_at = 0;
  std::uint64_t size = 0;
};

/// Writes a tile's file whole, so that its path only ever holds a complete
/// file. The cache writes to the file system (`file_system_tiles`); the seam
/// is there so that tests can stand in a disk that fills up or turns
/// read-only without being root. Any thread.
class TileFiles {
 public:
  virtual ~TileFiles() = default;
  /// Writes `data` as the file at `path`, the path of tile row `y`, creating
  /// its directories as needed. Throws `Error` with the OS error.
  virtual void write(const std::string& path, std::uint32_t y, const std::string& data) const = 0;
  /// Makes every file written under `layer_dir` so far durable, its bytes and
  /// its name, before rows that describe them are committed. Throws `Error`
  /// with the OS error.
  virtual void make_durable(const std::string& layer_dir) const = 0;
};

/// The file system: a temporary file in the tile's directory, renamed into
/// place; durable through one `syncfs` of the cache's file system. The first
/// write of each instance into a column's directory removes the temporary
/// files that a run which died left there.
std::shared_ptr<const TileFiles> file_system_tiles();

/// Puts the file at `source` at tile path `path` (of tile row `y`) whole, so
/// that the path only ever holds a complete file, creating its directories as
/// needed: a hard link under a temporary name renamed into place when both
/// are on one file system (no bytes copied, the source stays), else a copy
/// written as `write` writes a tile. Throws `Error` with the OS error.
void place_tile_file(const std::string& source, const std::string& path, std::uint32_t y);

/// The cache state of one layer: its directory, its settings and its
/// metadata database, which it alone reads and writes. Never changes after
/// construction; shared by the seed run and the tile tasks.
struct LayerState {
  std::filesystem::path cache_dir;
  LayerConfig config;
  std::string db_path;
  /// Every row write of the layer goes through it (the layer's connection).
  std::unique_ptr<db::RowWriter> rows;
  /// Every tile file of the layer is written through it.
  std::shared_ptr<const TileFiles> files;

  /// `<cache_dir>/<z>/<x>/<y>.png`. Touches no file.
  std::filesystem::path tile_path(std::uint8_t z, std::uint32_t x, std::uint32_t y) const;

  /// The same path written into `out` (replacing its content), for loops that
  /// reuse one buffer instead of building a path per tile.
  void format_tile_path(std::string& out, std::uint8_t z, std::uint32_t x, std::uint32_t y) const;

  /// True when a row fetched at `fetched_at` is younger than `ttl_secs` at
  /// `now` (seconds since the epoch, as `db::now_epoch` reads them).
  static bool is_fresh(std::int64_t fetched_at, std::int64_t ttl_secs, std::int64_t now);

  /// A reader of the layer's rows and files for one pass over its tiles, on a
  /// read-only connection of its own. Throws `Error` when the database cannot
  /// be opened or read.
  CacheReader reader() const;

  /// Records a file found at the tile's path: its row is written anew with the
  /// current time and `size`, with the next group of rows, and the
  /// validators of the row it replaces, if any, stay with the file. When that write
  /// fails, `failed` completes with the error; the file stays. `rows->flush()`
  /// waits for the outcome of every row adopted before it.
  void adopt(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::uint64_t size,
             Completion<std::exception_ptr> failed = {}) const;

  /// Reads the tile's file on the calling thread for its fingerprint; nothing
  /// when there is no file. Without `digest` the file is only opened, and
  /// `md5_hex` stays empty. Throws `Error` with the OS error when something
  /// at the path cannot be read (a directory, a file without read access).
  std::optional<TileFingerprint> fingerprint(std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                             bool digest = true) const;

  /// Writes a fetched tile's file: `data` to a temporary file on the calling
  /// thread (creating the directories as needed), renamed over the tile, so
  /// the tile path only ever holds a complete file. Returns the tile's row,
  /// stamped now, for `commit_row`. Throws `Error` with the OS error.
  db::TileMeta write_tile(std::uint8_t z, std::uint32_t x, std::uint32_t y, const std::string& data) const;

  /// The row of a tile whose file, `size` bytes long, is still current
  /// upstream, stamped now, for `commit_row`; the file is left as it is.
  static db::TileMeta renewed_row(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::uint64_t size);

  /// Waits until `row`, with `validators` as the tile's validators, is
  /// committed (after the files of its group are durable). Throws `Error`
  /// with the OS or SQLite error. The layer must outlive the call (the
  /// seeding task holds a handle to it).
  asio::awaitable<void> commit_row(db::TileMeta row, Validators validators = {}) const;
};

/// Reads one layer's rows and files during one pass over its tiles, in the
/// order the tiles are visited: a column at a time, read with one range query
/// as the pass goes along. Where the pass leaves out a stretch of the column
/// (a coverage's gaps), the query steps on when the database holds few rows
/// there and starts afresh past them otherwise. The reads between two pauses
/// share one read transaction, so SQLite takes its file locks once for them,
/// not once per query. One thread at a time.
class CacheReader {
 public:
  CacheReader(CacheReader&&) noexcept = default;

  /// Starts the tiles of column (z, x) up to row `last`.
  void start_column(std::uint8_t z, std::uint32_t x, std::uint32_t last);

  /// The row of tile y of the current column, or null when it has none;
  /// valid until the next call. A row that does not describe a tile
  /// (`RowStamp::describes_tile`) counts as none, and is counted in
  /// `rows_taken_as_missing`. Ask for the column's tiles in row order, any
  /// of them left out. Throws `Error` when the database cannot be read.
  const db::RowStamp* row(std::uint32_t y);

  /// How many rows `row` has taken as none so far.
  std::uint64_t rows_taken_as_missing() const noexcept { return rows_taken_as_missing_; }

  /// The size of what is at the tile's path (a directory counts too), or
  /// nothing. A column whose directory does not exist has no tiles: it is
  /// asked about once, not per tile.
  std::optional<std::uint64_t> file_size(std::uint8_t z, std::uint32_t x, std::uint32_t y);

  /// The validators stored with the tile's row that has `fetched_at`, or
  /// nothing when there are none or they belong to another copy of the tile.
  /// Read only for the tiles a pass revalidates. Throws `Error` when the
  /// database cannot be read.
  std::optional<Validators> validators(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::int64_t fetched_at);

  /// Lets go of the read snapshot; call it before waiting for anything. A
  /// reader that held one while tiles are stored would keep SQLite from
  /// starting its log afresh, and the log would grow with every tile. The
  /// next `row` reads on from where the run is.
  void pause() noexcept;

 private:
  friend struct LayerState;
  explicit CacheReader(const LayerState& layer);

  // Rows left out that `row` steps over rather than starting a new query.
  static constexpr std::uint32_t kStepOver = 8;

  void seek(std::uint32_t y);
  void read_next();

  const LayerState* layer_;
  db::Connection connection_;
  std::unique_ptr<db::RangeRead> range_;  // on connection_, declared after it
  // The current column, and where its read stands.
  std::uint8_t z_ = 0;
  std::uint32_t x_ = 0;
  std::uint32_t last_ = 0;
  bool reading_ = false;         // a range read is under way, or has ended after `next_`
  bool in_transaction_ = false;  // since the last pause
  std::optional<db::RowStamp> next_;  // the next row of the read, if any
  std::uint64_t rows_taken_as_missing_ = 0;
  std::string path_;
  // The column asked about last, and whether its directory exists.
  std::uint8_t column_z_ = 0;
  std::uint32_t column_x_ = 0;
  bool column_known_ = false;
  bool column_exists_ = false;
};

using LayerMap = std::unordered_map<std::string, std::shared_ptr<const LayerState>>;

/// The state of the whole cache, built once at start-up and read-only after.
struct AppState {
  std::shared_ptr<const LayerMap> layers;
  std::shared_ptr<const Config> config;
  std::shared_ptr<http::Client> client;

  /// Creates every layer's cache directory, opens its meta.db and logs one
  /// INFO line per layer; the layers write their tiles through `files`.
  /// Throws `Error` at the first layer that fails.
  static AppState create(std::shared_ptr<const Config> config, std::shared_ptr<http::Client> client,
                         std::shared_ptr<const TileFiles> files = file_system_tiles());
};

}  // namespace wexmap
