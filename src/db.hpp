#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace wexmap::db {

/// One row of a layer's `tiles` table.
struct TileMeta {
  std::uint8_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::int64_t fetched_at = 0;
  std::int64_t last_accessed_at = 0;
  std::uint64_t file_size = 0;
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
  lookup,       // `kLookupSql`
  upsert,       // `kUpsertSql`
  begin_read,   // "BEGIN": a read transaction starts with its first read
  begin_write,  // "BEGIN IMMEDIATE": takes the write lock at once
  commit,       // "COMMIT"
  rollback,     // "ROLLBACK"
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

/// Creates the parent directory, opens (creating) the database with the
/// settings and schema applied. Throws `Error`: the OS error for the directory,
/// or SQLite's message with the cause "Error code {code}: {description}".
Connection open_db(const std::string& path);

/// Inserts the tile's row or replaces its three value columns. Throws `Error`.
void upsert_tile(Connection& connection, const TileMeta& meta);

/// The tile's row, or nothing when the table has none. Throws `Error`.
std::optional<TileMeta> get_tile_meta(Connection& connection, std::uint8_t z, std::uint32_t x,
                                      std::uint32_t y);

/// Opens an existing database read-only, without settings or schema: a second
/// connection for long runs of lookups (see `ReadGroup`). Throws `Error`.
Connection open_reader(const std::string& path);

/// Groups lookups on a connection into read transactions of up to
/// `group_size` lookups, so SQLite takes and drops its file locks once per
/// group instead of once per lookup. A group sees the database as it was when
/// it began: use it for rows that nobody writes meanwhile, and `end` the group
/// before waiting for anything, so that no snapshot is held for long.
class ReadGroup {
 public:
  ReadGroup(Connection& connection, std::uint32_t group_size) : connection_(connection), size_(group_size) {}
  ~ReadGroup() { end(); }
  ReadGroup(const ReadGroup&) = delete;
  ReadGroup& operator=(const ReadGroup&) = delete;

  /// `get_tile_meta` inside the current group. Throws `Error`.
  std::optional<TileMeta> get_tile_meta(std::uint8_t z, std::uint32_t x, std::uint32_t y);

  /// Ends the current group, if any.
  void end() noexcept;

 private:
  Connection& connection_;
  std::uint32_t size_;
  std::uint32_t used_ = 0;
  bool open_ = false;
};

/// Whole seconds since the Unix epoch from the wall clock; 0 before the epoch.
std::int64_t now_epoch();

}  // namespace wexmap::db
