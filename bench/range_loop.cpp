// The bare cost of a skip pass that reads each column's rows with one range
// query: the same connection settings as wexfill's layer database, over the
// tiles of one zoom level in wexfill's order (column, then row), reading the
// columns wexfill reads (the row and its fetch time) and applying the
// freshness rule, nothing else.
//
//   range_loop <meta.db> <z> <x_min> <x_max> <y_min> <y_max> [ttl_days]
//
// Prints "found <rows> fresh <fresh> in <seconds> s (<tiles/s> tiles/s)".
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr const char* kRange =
    "SELECT y, fetched_at\n"
    "         FROM tiles WHERE z = ?1 AND x = ?2 AND y BETWEEN ?3 AND ?4 ORDER BY y";

[[noreturn]] void fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s <meta.db> <z> <x_min> <x_max> <y_min> <y_max> [ttl_days]\n", argv[0]);
    return 2;
  }
  const std::int64_t z = std::strtoll(argv[2], nullptr, 10);
  const std::int64_t x_min = std::strtoll(argv[3], nullptr, 10);
  const std::int64_t x_max = std::strtoll(argv[4], nullptr, 10);
  const std::int64_t y_min = std::strtoll(argv[5], nullptr, 10);
  const std::int64_t y_max = std::strtoll(argv[6], nullptr, 10);
  const std::int64_t ttl = (argc > 7 ? std::strtoll(argv[7], nullptr, 10) : 30) * 86400;

  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(argv[1], &db, flags, nullptr) != SQLITE_OK) fail(db, "open");
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);

  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, kRange, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) fail(db, "prepare");

  const auto start = std::chrono::steady_clock::now();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::uint64_t found = 0, fresh = 0, checksum = 0;
  for (std::int64_t x = x_min; x <= x_max; ++x) {
    sqlite3_bind_int64(stmt, 1, z);
    sqlite3_bind_int64(stmt, 2, x);
    sqlite3_bind_int64(stmt, 3, y_min);
    sqlite3_bind_int64(stmt, 4, y_max);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      ++found;
      const std::int64_t fetched_at = sqlite3_column_int64(stmt, 1);
      checksum += static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
      if (now - fetched_at < ttl) ++fresh;
    }
    if (rc != SQLITE_DONE) fail(db, "step");
    sqlite3_reset(stmt);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto tiles = static_cast<double>((x_max - x_min + 1) * (y_max - y_min + 1));

  sqlite3_finalize(stmt);
  sqlite3_close(db);
  std::printf("checksum %llu\n", static_cast<unsigned long long>(checksum));
  std::printf("found %llu fresh %llu in %.3f s (%.0f tiles/s)\n", static_cast<unsigned long long>(found),
              static_cast<unsigned long long>(fresh), seconds, tiles / seconds);
  return 0;
}
