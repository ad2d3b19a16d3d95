#include "db.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "error.hpp"
#include "files.hpp"

namespace wexmap::db {

const char* const kSettingsSql = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

const char* const kSchemaSql =
    "CREATE TABLE IF NOT EXISTS tiles (\n"
    "            z                INTEGER NOT NULL,\n"
    "            x                INTEGER NOT NULL,\n"
    "            y                INTEGER NOT NULL,\n"
    "            fetched_at       INTEGER NOT NULL,\n"
    "            last_accessed_at INTEGER NOT NULL,\n"
    "            file_size        INTEGER NOT NULL,\n"
    "            PRIMARY KEY (z, x, y)\n"
    "        );\n"
    "        CREATE INDEX IF NOT EXISTS idx_tiles_lru\n"
    "            ON tiles (last_accessed_at ASC);\n"
    "        CREATE INDEX IF NOT EXISTS idx_tiles_fetched\n"
    "            ON tiles (fetched_at ASC);";

const char* const kUpsertSql =
    "INSERT INTO tiles (z, x, y, fetched_at, last_accessed_at, file_size)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "         ON CONFLICT(z, x, y) DO UPDATE SET\n"
    "             fetched_at       = excluded.fetched_at,\n"
    "             last_accessed_at = excluded.last_accessed_at,\n"
    "             file_size        = excluded.file_size";

const char* const kLookupSql =
    "SELECT z, x, y, fetched_at, last_accessed_at, file_size\n"
    "         FROM tiles WHERE z = ?1 AND x = ?2 AND y = ?3";

const char* const kScanSql =
    "SELECT z, x, y, fetched_at, last_accessed_at, file_size\n"
    "         FROM tiles WHERE (z, x, y) > (?1, ?2, ?3) ORDER BY z, x, y LIMIT ?4";

const char* const kRangeSql =
    "SELECT y, fetched_at, file_size\n"
    "         FROM tiles WHERE z = ?1 AND x = ?2 AND y BETWEEN ?3 AND ?4 ORDER BY y";

const char* const kValidatorsSchemaSql =
    "CREATE TABLE IF NOT EXISTS tile_validators (\n"
    "            z             INTEGER NOT NULL,\n"
    "            x             INTEGER NOT NULL,\n"
    "            y             INTEGER NOT NULL,\n"
    "            fetched_at    INTEGER NOT NULL,\n"
    "            etag          TEXT,\n"
    "            last_modified TEXT,\n"
    "            PRIMARY KEY (z, x, y)\n"
    "        );";

const char* const kValidatorsUpsertSql =
    "INSERT INTO tile_validators (z, x, y, fetched_at, etag, last_modified)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "         ON CONFLICT(z, x, y) DO UPDATE SET\n"
    "             fetched_at    = excluded.fetched_at,\n"
    "             etag          = excluded.etag,\n"
    "             last_modified = excluded.last_modified";

const char* const kValidatorsDeleteSql = "DELETE FROM tile_validators WHERE z = ?1 AND x = ?2 AND y = ?3";

const char* const kValidatorsLookupSql =
    "SELECT fetched_at, etag, last_modified\n"
    "         FROM tile_validators WHERE z = ?1 AND x = ?2 AND y = ?3";

const char* const kValidatorsCarrySql =
    "UPDATE tile_validators SET fetched_at = ?4\n"
    "         WHERE z = ?1 AND x = ?2 AND y = ?3\n"
    "           AND fetched_at = (SELECT fetched_at FROM tiles WHERE z = ?1 AND x = ?2 AND y = ?3)";

// Both leave out the rows whose keys are outside the grid of their zoom.
const char* const kZoomSpanSql =
    "SELECT min(z), max(z) FROM tiles\n"
    "         WHERE z BETWEEN 0 AND ?1 AND x >= 0 AND y >= 0 AND x < (1 << z) AND y < (1 << z)";

const char* const kZoomExtentSql =
    "SELECT min(x), max(x), min(y), max(y) FROM tiles\n"
    "         WHERE z = ?1 AND x >= 0 AND y >= 0 AND x < (1 << z) AND y < (1 << z)";

namespace {

// The one way a SQLite failure becomes an `Error`: the connection's message,
// plus the path when the file could not be opened at all, and the result code.
// `code` is the extended code that the failing call returned.
Error sqlite_error(sqlite3* db, int code, const char* path = nullptr) {
  std::string message = sqlite3_errmsg(db);
  if ((code & 0xff) == SQLITE_CANTOPEN && path != nullptr) {
    message += ": ";
    message += path;
  }
  // SQLite keeps the errno of its last failed I/O call, and only I/O and open
  // failures set it. A full disk is SQLITE_FULL, with no errno behind it.
  int system_errno = 0;
  if ((code & 0xff) == SQLITE_FULL) {
    system_errno = ENOSPC;
  } else if ((code & 0xff) == SQLITE_IOERR || (code & 0xff) == SQLITE_CANTOPEN) {
    system_errno = sqlite3_system_errno(db);
  }
  return Error(std::move(message), {fmt::format("Error code {}: {}", code, sqlite3_errstr(code))}, system_errno);
}

const char* statement_text(Statement which) {
  switch (which) {
    case Statement::lookup: return kLookupSql;
    case Statement::upsert: return kUpsertSql;
    case Statement::range: return kRangeSql;
    case Statement::validators_upsert: return kValidatorsUpsertSql;
    case Statement::validators_delete: return kValidatorsDeleteSql;
    case Statement::validators_lookup: return kValidatorsLookupSql;
    case Statement::validators_carry: return kValidatorsCarrySql;
    case Statement::zoom_span: return kZoomSpanSql;
    case Statement::zoom_extent: return kZoomExtentSql;
    case Statement::begin_read: return "BEGIN";
    case Statement::begin_write: return "BEGIN IMMEDIATE";
    case Statement::commit: return "COMMIT";
    case Statement::rollback: return "ROLLBACK";
  }
  return "";
}

const char* column_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Reads column `index` of the current row as a 64-bit integer; a value stored
// as anything else (real, text, blob, null) is an error rather than a coercion.
std::int64_t integer_column(sqlite3_stmt* stmt, int index) {
  const int type = sqlite3_column_type(stmt, index);
  if (type != SQLITE_INTEGER) {
    throw Error(fmt::format("Invalid column type {} at index: {}, name: {}", column_type_name(type),
                            index, sqlite3_column_name(stmt, index)));
  }
  return sqlite3_column_int64(stmt, index);
}

void bind_integer(sqlite3* db, sqlite3_stmt* stmt, int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt, index, value);
  if (rc != SQLITE_OK) throw sqlite_error(db, rc);
}

// Binds the text, or null for nothing. SQLite copies it.
void bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, const std::optional<std::string>& value) {
  const int rc = value ? sqlite3_bind_text64(stmt, index, value->data(), value->size(), SQLITE_TRANSIENT, SQLITE_UTF8)
                       : sqlite3_bind_null(stmt, index);
  if (rc != SQLITE_OK) throw sqlite_error(db, rc);
}

// Reads column `index` of the current row as text, nothing for null; any
// other type is an error, as for the integer columns.
std::optional<std::string> text_column(sqlite3_stmt* stmt, int index) {
  const int type = sqlite3_column_type(stmt, index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) {
    throw Error(fmt::format("Invalid column type {} at index: {}, name: {}", column_type_name(type), index,
                            sqlite3_column_name(stmt, index)));
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
}

// Binds a tile's key to parameters 1 to 3, as every statement of a tile has it.
void bind_key(sqlite3* db, sqlite3_stmt* stmt, std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  bind_integer(db, stmt, 1, z);
  bind_integer(db, stmt, 2, x);
  bind_integer(db, stmt, 3, y);
}

// Steps a query that yields at most one row: true with a row, false without.
bool step_to_row(sqlite3* db, sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) throw sqlite_error(db, rc);
  return true;
}

// Puts a cached statement back in its initial state however the call ends, so
// that a failed lookup leaves it usable for the next one.
class ResetGuard {
 public:
  explicit ResetGuard(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}
  ResetGuard(const ResetGuard&) = delete;
  ResetGuard& operator=(const ResetGuard&) = delete;
  ~ResetGuard() {
    // The result repeats the last step's error, which the caller already has.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3_stmt* stmt_;
};

// The six columns of a `tiles` row, in the schema's order.
TileMeta tile_meta_row(sqlite3_stmt* stmt) {
  TileMeta meta;
  // Keys keep their low bits, unchecked; the size takes the stored bits unsigned.
  meta.z = static_cast<std::uint8_t>(integer_column(stmt, 0));
  meta.x = static_cast<std::uint32_t>(integer_column(stmt, 1));
  meta.y = static_cast<std::uint32_t>(integer_column(stmt, 2));
  meta.fetched_at = integer_column(stmt, 3);
  meta.last_accessed_at = integer_column(stmt, 4);
  meta.file_size = static_cast<std::uint64_t>(integer_column(stmt, 5));
  return meta;
}

StatementPtr prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  StatementPtr prepared(raw);
  if (rc != SQLITE_OK) throw sqlite_error(db, rc);
  return prepared;
}

// The directory part of `path` without trailing slashes ("" when there is none).
std::string parent_dir(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Opens `path` with `flags` (plus URI names and no SQLite mutex), with
// extended result codes and the busy timeout on.
std::unique_ptr<sqlite3, SqliteClose> open_connection(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, SqliteClose> db(raw);  // owned first: SQLite returns a handle even on failure
  if (rc != SQLITE_OK) {
    // Extended codes are not on yet; ask for the extended code explicitly.
    throw sqlite_error(db.get(), db ? sqlite3_extended_errcode(db.get()) : rc, path.c_str());
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

}  // namespace

Connection::Connection(std::unique_ptr<sqlite3, SqliteClose> db) : db_(std::move(db)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Statements go before the database they belong to.
    for (auto& statement : statements_) statement.reset();
    db_ = std::move(other.db_);
    statements_ = std::move(other.statements_);
  }
  return *this;
}

Connection::~Connection() {
  for (auto& statement : statements_) statement.reset();  // before the handle closes
}

sqlite3_stmt* Connection::statement(Statement which) {
  StatementPtr& slot = statements_[static_cast<std::size_t>(which)];
  if (slot) return slot.get();
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db_.get(), statement_text(which), -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  StatementPtr prepared(raw);
  if (rc != SQLITE_OK) throw sqlite_error(db_.get(), rc);
  slot = std::move(prepared);
  return slot.get();
}

void Connection::execute(Statement which) {
  sqlite3_stmt* stmt = statement(which);
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw sqlite_error(db_.get(), rc);
}

Connection open_db(const std::string& path) {
  create_dir_all(parent_dir(path));

  auto db = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  for (const char* batch : {kSettingsSql, kSchemaSql, kValidatorsSchemaSql}) {
    // The journal-mode row is discarded: no callback.
    const int exec_rc = sqlite3_exec(db.get(), batch, nullptr, nullptr, nullptr);
    if (exec_rc != SQLITE_OK) throw sqlite_error(db.get(), exec_rc, path.c_str());
  }
  return Connection(std::move(db));
}

void upsert_tile(Connection& connection, const TileMeta& meta) {
  sqlite3* db = connection.handle();
  // Kept prepared like the lookup: preparing it anew cost about as much as a
  // sixth of the whole per-tile work of a download.
  sqlite3_stmt* stmt = connection.statement(Statement::upsert);
  const ResetGuard reset(stmt);

  bind_key(db, stmt, meta.z, meta.x, meta.y);
  bind_integer(db, stmt, 4, meta.fetched_at);
  bind_integer(db, stmt, 5, meta.last_accessed_at);
  // Sizes of 2^63 and more are stored as negative numbers and read back intact.
  bind_integer(db, stmt, 6, static_cast<std::int64_t>(meta.file_size));

  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) throw sqlite_error(db, rc);
}

std::optional<TileMeta> get_tile_meta(Connection& connection, std::uint8_t z, std::uint32_t x,
                                      std::uint32_t y) {
  sqlite3* db = connection.handle();
  sqlite3_stmt* stmt = connection.statement(Statement::lookup);
  const ResetGuard reset(stmt);

  bind_key(db, stmt, z, x, y);
  if (!step_to_row(db, stmt)) return std::nullopt;

  return tile_meta_row(stmt);
}

void put_validators(Connection& connection, std::uint8_t z, std::uint32_t x, std::uint32_t y,
                    std::int64_t fetched_at, const Validators& validators) {
  sqlite3* db = connection.handle();
  // A tile whose upstream sent none keeps no row: a server without
  // validators costs the database nothing.
  sqlite3_stmt* stmt =
      connection.statement(validators.empty() ? Statement::validators_delete : Statement::validators_upsert);
  const ResetGuard reset(stmt);
  bind_key(db, stmt, z, x, y);
  if (!validators.empty()) {
    bind_integer(db, stmt, 4, fetched_at);
    bind_text(db, stmt, 5, validators.etag);
    bind_text(db, stmt, 6, validators.last_modified);
  }
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) throw sqlite_error(db, rc);
}

void carry_validators(Connection& connection, std::uint8_t z, std::uint32_t x, std::uint32_t y,
                      std::int64_t fetched_at) {
  sqlite3* db = connection.handle();
  sqlite3_stmt* stmt = connection.statement(Statement::validators_carry);
  const ResetGuard reset(stmt);
  bind_key(db, stmt, z, x, y);
  bind_integer(db, stmt, 4, fetched_at);
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) throw sqlite_error(db, rc);
}

std::optional<StoredValidators> get_validators(Connection& connection, std::uint8_t z, std::uint32_t x,
                                               std::uint32_t y) {
  sqlite3* db = connection.handle();
  sqlite3_stmt* stmt = connection.statement(Statement::validators_lookup);
  const ResetGuard reset(stmt);
  bind_key(db, stmt, z, x, y);
  if (!step_to_row(db, stmt)) return std::nullopt;
  StoredValidators stored;
  stored.fetched_at = integer_column(stmt, 0);
  stored.validators.etag = text_column(stmt, 1);
  stored.validators.last_modified = text_column(stmt, 2);
  return stored;
}

Connection open_reader(const std::string& path) {
  auto db = open_connection(path, SQLITE_OPEN_READONLY);
  // The reader walks the index and the table in order: it needs the pages on
  // the way down and the leaf it is on, not the default 2 MiB. A small cache
  // stays in the processor's cache and spares the first touches of memory.
  const int rc = sqlite3_exec(db.get(), "PRAGMA cache_size = -256", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw sqlite_error(db.get(), rc, path.c_str());
  return Connection(std::move(db));
}

RangeRead::RangeRead(Connection& connection)
    : db_(connection.handle()), stmt_(connection.statement(Statement::range)) {}

void RangeRead::start(std::uint8_t z, std::uint32_t x, std::uint32_t first, std::uint32_t last) {
  stop();
  bind_integer(db_, stmt_, 1, z);
  bind_integer(db_, stmt_, 2, x);
  bind_integer(db_, stmt_, 3, first);
  bind_integer(db_, stmt_, 4, last);
  active_ = true;
}

std::optional<RowStamp> RangeRead::next() {
  while (active_) {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) {
      stop();
      return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
      const Error error = sqlite_error(db_, rc);
      stop();
      throw error;
    }
    // A row number stored as anything but an integer names no tile.
    if (sqlite3_column_type(stmt_, 0) != SQLITE_INTEGER) continue;
    RowStamp row;
    row.y = static_cast<std::uint32_t>(sqlite3_column_int64(stmt_, 0));
    // The two values a decision rests on: when the tile was fetched, and that
    // its file has bytes.
    const bool integers =
        sqlite3_column_type(stmt_, 1) == SQLITE_INTEGER && sqlite3_column_type(stmt_, 2) == SQLITE_INTEGER;
    row.describes_tile = integers && sqlite3_column_int64(stmt_, 2) > 0;
    row.fetched_at = integers ? sqlite3_column_int64(stmt_, 1) : 0;
    return row;
  }
  return std::nullopt;
}

void RangeRead::stop() noexcept {
  if (!active_) return;
  // Resetting ends the statement's read transaction; its result repeats the
  // last step's error, which the caller already has.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  active_ = false;
}

TableScan::TableScan(Connection& connection)
    : db_(connection.handle()), stmt_(prepare(connection.handle(), kScanSql)) {}

std::optional<TileMeta> TableScan::next() {
  if (at_ == batch_.size()) {
    if (done_) return std::nullopt;
    read_batch();
    if (batch_.empty()) return std::nullopt;
  }
  return batch_[at_++];
}

void TableScan::read_batch() {
  constexpr std::int64_t kBatch = 4096;
  batch_.clear();
  at_ = 0;
  const ResetGuard reset(stmt_.get());
  for (int i = 0; i < 3; ++i) bind_integer(db_, stmt_.get(), i + 1, last_key_[i]);
  bind_integer(db_, stmt_.get(), 4, kBatch);
  for (;;) {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw sqlite_error(db_, rc);
    batch_.push_back(tile_meta_row(stmt_.get()));
    for (int i = 0; i < 3; ++i) last_key_[i] = sqlite3_column_int64(stmt_.get(), i);
  }
  done_ = static_cast<std::int64_t>(batch_.size()) < kBatch;
}

bool has_table(Connection& connection, const char* name) {
  const StatementPtr stmt = prepare(connection.handle(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  bind_text(connection.handle(), stmt.get(), 1, std::string(name));
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw sqlite_error(connection.handle(), rc);
  return rc == SQLITE_ROW;
}

namespace {

// Column `index` of an aggregate's row: nothing for null (no rows), else the
// value as an integer.
std::optional<std::int64_t> aggregate_column(sqlite3_stmt* stmt, int index) {
  if (sqlite3_column_type(stmt, index) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt, index);
}

}  // namespace

std::optional<ZoomSpan> zoom_span(Connection& connection, std::uint8_t max_zoom) {
  sqlite3* db = connection.handle();
  sqlite3_stmt* stmt = connection.statement(Statement::zoom_span);
  const ResetGuard reset(stmt);
  bind_integer(db, stmt, 1, max_zoom);
  if (!step_to_row(db, stmt)) return std::nullopt;
  const auto low = aggregate_column(stmt, 0);
  const auto high = aggregate_column(stmt, 1);
  if (!low || !high) return std::nullopt;
  // Both within 0 .. max_zoom by the query.
  return ZoomSpan{static_cast<std::uint8_t>(*low), static_cast<std::uint8_t>(*high)};
}

std::optional<ZoomExtent> zoom_extent(Connection& connection, std::uint8_t z) {
  sqlite3* db = connection.handle();
  sqlite3_stmt* stmt = connection.statement(Statement::zoom_extent);
  const ResetGuard reset(stmt);
  bind_integer(db, stmt, 1, z);
  if (!step_to_row(db, stmt)) return std::nullopt;
  std::optional<std::int64_t> values[4];
  for (int i = 0; i < 4; ++i) {
    values[i] = aggregate_column(stmt, i);
    if (!values[i]) return std::nullopt;
  }
  // Within the grid by the query: 0 .. 2^z - 1.
  const auto at = [&](int i) { return static_cast<std::uint32_t>(*values[i]); };
  return ZoomExtent{at(0), at(1), at(2), at(3)};
}

std::int64_t now_epoch() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace wexmap::db
