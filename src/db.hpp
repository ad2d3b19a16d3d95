#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "validators.hpp"

namespace wexmap::db {

/// What a pass over the tiles reads of a tile's row: its row number and when
/// it was fetched or adopted, which decides whether the tile is fresh.
struct RowStamp {
  std::uint32_t y = 0;
  std::int64_t fetched_at = 0;
  /// False for a row that does not describe a tile file: a time or size that
  /// is not stored as a whole number (written by another program, or by
  /// hand), or a size of 0 or less, which no stored tile has. Such a row is
  /// taken as no row at all, and the tile's next row write replaces it.
  bool describes_tile = true;
};

/// One row of a layer's `tiles` table.
struct TileMeta {
  std::uint8_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::int64_t fetched_at = 0;
  std::int64_t last_accessed_at = 0;
  std::uint64_t file_size = 0;
};

/// A tile's row of the `tile_validators` table: the validators that came with
/// the copy whose `tiles` row has `fetched_at`. They belong to the tile only
/// while its row keeps that time: a tile written anew by another program
/// does not take them over.
struct StoredValidators {
  std::int64_t fetched_at = 0;
  Validators validators;
};

struct SqliteClose {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

/// The statements a connection keeps prepared once it has used them.
enum class Statement : std::uint8_t {
  lookup,             // `kLookupSql`
  upsert,             // `kUpsertSql`
  range,              // `kRangeSql`
  validators_upsert,  // `kValidatorsUpsertSql`
  validators_delete,  // `kValidatorsDeleteSql`
  validators_lookup,  // `kValidatorsLookupSql`
  validators_carry,   // `kValidatorsCarrySql`
  zoom_span,          // `kZoomSpanSql`
  zoom_extent,        // `kZoomExtentSql`
  begin_read,         // "BEGIN": a read transaction, which starts with its first read
  begin_write,        // "BEGIN IMMEDIATE": takes the write lock at once
  commit,             // "COMMIT"
  rollback,           // "ROLLBACK"
};

/// An open metadata database. Opened without SQLite's own mutex: one thread at
/// a time. Move-only; closing it finalises its prepared statements.
class Connection {
 public:
  explicit Connection(std::unique_ptr<sqlite3, SqliteClose> db);
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  sqlite3* handle() const noexcept { return db_.get(); }

  /// The prepared statement, prepared on its first use on this connection.
  /// Throws `Error` when preparing fails.
  sqlite3_stmt* statement(Statement which);

  /// Runs a statement without result rows, such as "BEGIN". Throws `Error`.
  void execute(Statement which);

 private:
  static constexpr std::size_t kStatementCount = static_cast<std::size_t>(Statement::rollback) + 1;

  std::unique_ptr<sqlite3, SqliteClose> db_;
  std::array<StatementPtr, kStatementCount> statements_;  // finalised before db_ closes
};

/// The statement texts, byte for byte as stored in every database.
extern const char* const kSettingsSql;
extern const char* const kSchemaSql;
extern const char* const kUpsertSql;
extern const char* const kLookupSql;
/// The row numbers, fetch times and sizes of one column's rows from a first
/// to a last row, in row order.
extern const char* const kRangeSql;
/// A batch of rows of the whole table in key order, after a key.
extern const char* const kScanSql;
/// The table of the validators an upstream sent with each tile, beside
/// `tiles` (whose texts stay as they are), and its statements.
extern const char* const kValidatorsSchemaSql;
extern const char* const kValidatorsUpsertSql;
extern const char* const kValidatorsDeleteSql;
extern const char* const kValidatorsLookupSql;
extern const char* const kValidatorsCarrySql;
/// The lowest and highest zoom, and the first and last column and row of one
/// zoom, of the rows that name a tile of the grid.
extern const char* const kZoomSpanSql;
extern const char* const kZoomExtentSql;

/// Creates the parent directory, opens (creating) the database with the
/// settings and schema applied. Throws `Error`: the OS error for the directory,
/// or SQLite's message with the cause "Error code {code}: {description}".
Connection open_db(const std::string& path);

/// Inserts the tile's row or replaces its three value columns. Throws `Error`.
void upsert_tile(Connection& connection, const TileMeta& meta);

/// The tile's row, or nothing when the table has none. Throws `Error`.
std::optional<TileMeta> get_tile_meta(Connection& connection, std::uint8_t z, std::uint32_t x,
                                      std::uint32_t y);

/// Records the validators of the tile whose row was written with
/// `fetched_at`: its row of `tile_validators` is replaced, or removed when
/// `validators` is empty. Throws `Error`.
void put_validators(Connection& connection, std::uint8_t z, std::uint32_t x, std::uint32_t y,
                    std::int64_t fetched_at, const Validators& validators);

/// Lets the tile's validators belong to its row once it is written anew with
/// `fetched_at` for the same file (an adopted tile), provided they belong to
/// its current row; others are left as they are. Call it before the row is
/// written. Throws `Error`.
void carry_validators(Connection& connection, std::uint8_t z, std::uint32_t x, std::uint32_t y,
                      std::int64_t fetched_at);

/// The tile's row of `tile_validators`, or nothing when it has none. A value
/// that is neither text nor null is an error. Throws `Error`.
std::optional<StoredValidators> get_validators(Connection& connection, std::uint8_t z, std::uint32_t x,
                                               std::uint32_t y);

/// Opens an existing database read-only, without settings or schema: a second
/// connection for reading rows while the first one writes. Throws `Error`.
Connection open_reader(const std::string& path);

/// Reads the rows of tiles (z, x, first) to (z, x, last) in row order with
/// the range query, one row at a time: their row numbers and fetch times. While a read is under way its
/// statement holds a read snapshot: `stop` it before waiting for anything, or
/// SQLite cannot start its write-ahead log afresh. One per connection.
class RangeRead {
 public:
  /// Prepares the range query, which reads the schema: a file that is not a
  /// readable database fails here. The connection must outlive the read.
  /// Throws `Error`.
  explicit RangeRead(Connection& connection);
  RangeRead(const RangeRead&) = delete;
  RangeRead& operator=(const RangeRead&) = delete;
  ~RangeRead() { stop(); }

  /// Starts reading; a read under way ends first.
  void start(std::uint8_t z, std::uint32_t x, std::uint32_t first, std::uint32_t last);

  /// The next row of the read, or nothing once it is done. A row whose values
  /// do not describe a tile comes back marked so (`RowStamp::describes_tile`);
  /// a row number that is not a whole number belongs to no tile and is passed
  /// over. Throws `Error` when the database cannot be read.
  std::optional<RowStamp> next();

  /// Ends the read and lets go of its snapshot.
  void stop() noexcept;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;  // owned by the connection
  bool active_ = false;
};

/// Every row of the `tiles` table in key order (z, x, y), read a batch at a
/// time with a query that starts after the last row read, so no read holds
/// a snapshot between two batches. One per connection at a time.
class TableScan {
 public:
  /// Prepares the scan, which reads the schema. Throws `Error`.
  explicit TableScan(Connection& connection);

  /// The next row, or nothing after the last. Throws `Error`.
  std::optional<TileMeta> next();

 private:
  void read_batch();

  sqlite3* db_;
  StatementPtr stmt_;
  std::vector<TileMeta> batch_;
  std::size_t at_ = 0;
  bool done_ = false;
  // The stored key of the last row read, as stored: a batch starts after it.
  std::int64_t last_key_[3] = {0, 0, -1};
};

/// Whether the database has a table of this name. Throws `Error`.
bool has_table(Connection& connection, const char* name);

/// The zooms of a table's rows, lowest and highest.
struct ZoomSpan {
  std::uint8_t min_zoom = 0;
  std::uint8_t max_zoom = 0;
};

/// The lowest and highest zoom among the rows that name a tile of the grid of
/// zooms 0 to `max_zoom`, or nothing when no row does. Rows outside the grid
/// (an eastern edge of 180 adds a column past its end) are left out. Throws
/// `Error`.
std::optional<ZoomSpan> zoom_span(Connection& connection, std::uint8_t max_zoom);

/// The first and last column and row of the rows of zoom `z`.
struct ZoomExtent {
  std::uint32_t x_min = 0;
  std::uint32_t x_max = 0;
  std::uint32_t y_min = 0;
  std::uint32_t y_max = 0;
};

/// The columns and rows that the rows of zoom `z` take (rows outside the grid
/// left out, as in `zoom_span`), or nothing when it has none. Throws `Error`.
std::optional<ZoomExtent> zoom_extent(Connection& connection, std::uint8_t z);

/// Whole seconds since the Unix epoch from the wall clock; 0 before the epoch.
std::int64_t now_epoch();

}  // namespace wexmap::db
