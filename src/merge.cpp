#include "merge.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "cache.hpp"
#include "db.hpp"
#include "error.hpp"
#include "files.hpp"

namespace wexmap::merge {
namespace {

// Rows committed per destination transaction: their files are in place and
// durable before the transaction starts, so a kill or a power cut loses at
// most these rows, and the next run places their files again.
constexpr std::size_t kRowsPerCommit = 1024;

constexpr const char* kValidatorsTable = "tile_validators";

// A layer cache directory: its tile paths and its database.
LayerState layer_at(const std::string& dir) {
  LayerState layer;
  layer.cache_dir = dir;
  layer.db_path = (std::filesystem::path(dir) / "meta.db").string();
  return layer;
}

std::optional<struct stat> stat_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw os_error(errno);
  }
  return st;
}

// The keys of a row that names a tile of the Web Mercator grid.
bool names_a_tile(const db::TileMeta& row) {
  return row.z <= 31 && (std::uint64_t{row.x} >> row.z) == 0 && (std::uint64_t{row.y} >> row.z) == 0;
}

// A row waiting for the destination's next commit, with the validators of
// its fetch (none when empty).
struct Placed {
  db::TileMeta row;
  Validators validators;
};

// Opened with the schema, so it has the validators table whatever made it.
class Destination {
 public:
  explicit Destination(const std::string& dir) : layer_(layer_at(dir)), connection_(db::open_db(layer_.db_path)) {}

  const LayerState& layer() const { return layer_; }
  db::Connection& connection() { return connection_; }

  void queue(Placed placed) {
    pending_.push_back(std::move(placed));
    if (pending_.size() >= kRowsPerCommit) commit();
  }

  // Writes the rows of the files placed so far, in one transaction, once
  // those files are durable: after a power cut a row never names a file the
  // disk did not keep.
  void commit() {
    if (pending_.empty()) return;
    files_->make_durable(layer_.cache_dir.native());
    connection_.execute(db::Statement::begin_write);
    try {
      for (const Placed& placed : pending_) {
        const db::TileMeta& r = placed.row;
        db::upsert_tile(connection_, r);
        // Replaces or removes those of the file that was there before, which
        // would not match it.
        db::put_validators(connection_, r.z, r.x, r.y, r.fetched_at, placed.validators);
      }
      connection_.execute(db::Statement::commit);
    } catch (...) {
      try {
        connection_.execute(db::Statement::rollback);
      } catch (const Error&) {
      }
      throw;
    }
    pending_.clear();
  }

 private:
  LayerState layer_;
  std::shared_ptr<const TileFiles> files_ = file_system_tiles();
  db::Connection connection_;
  std::vector<Placed> pending_;
};

struct Source {
  LayerState layer;
  db::Connection connection;
  bool has_validators = false;
};

// Opens a source and checks that it is a layer cache other than the
// destination, before anything is written.
Source open_source(const std::string& dir, const std::string& into_db) {
  Source source{layer_at(dir), db::Connection(nullptr), false};
  const auto st = stat_of(source.layer.db_path);
  if (!st || !S_ISREG(st->st_mode)) {
    throw Error(fmt::format("{}: not a layer cache: it has no meta.db", dir));
  }
  std::error_code ec;
  if (std::filesystem::equivalent(source.layer.db_path, into_db, ec)) {
    throw Error(fmt::format("{}: is the destination itself", dir));
  }
  try {
    source.connection = db::open_reader(source.layer.db_path);
    source.has_validators = db::has_table(source.connection, kValidatorsTable);
    db::TableScan probe(source.connection);  // reads the schema: a file that is no database fails here
  } catch (const Error& e) {
    throw Error(fmt::format("{}: cannot read its meta.db: {}", dir, error_report(e)));
  }
  return source;
}

void merge_source(Source& source, Destination& into, SourceCounts& counts, Console& errors) {
  std::string from;
  std::string to;
  db::TableScan scan(source.connection);
  while (const auto row = scan.next()) {
    ++counts.rows;
    const auto fail = [&](const std::string& why) {
      ++counts.failed;
      errors.line("Error: {}: tile {}/{}/{}: {}", counts.dir, row->z, row->x, row->y, why);
    };
    if (!names_a_tile(*row)) {
      fail("its row names no tile of the grid");
      continue;
    }
    try {
      source.layer.format_tile_path(from, row->z, row->x, row->y);
      into.layer().format_tile_path(to, row->z, row->x, row->y);
      const auto file = stat_of(from);
      if (!file || !S_ISREG(file->st_mode)) {
        fail("it has a row but no file");
        continue;
      }
      const auto have = db::get_tile_meta(into.connection(), row->z, row->x, row->y);
      const auto there = have ? stat_of(to) : std::nullopt;
      if (have && there) {
        if (have->fetched_at > row->fetched_at) {
          ++counts.kept;
          continue;
        }
        if (have->fetched_at == row->fetched_at) {
          ++counts.already;
          continue;
        }
      }
      Placed placed{*row, {}};
      placed.row.file_size = static_cast<std::uint64_t>(file->st_size);
      if (source.has_validators) {
        const auto stored = db::get_validators(source.connection, row->z, row->x, row->y);
        // Valid only for the fetch of the tile's row.
        if (stored && stored->fetched_at == row->fetched_at) placed.validators = stored->validators;
      }
      place_tile_file(from, to, row->y);
      into.queue(std::move(placed));
      ++counts.placed;
    } catch (const Error& e) {
      fail(error_report(e));
    }
  }
  into.commit();
}

}  // namespace

std::vector<SourceCounts> merge_caches(const std::string& into, const std::vector<std::string>& sources,
                                       Console& console, Console& errors) {
  // Every source is checked before the destination is made or touched.
  const std::string into_db = layer_at(into).db_path;
  std::vector<Source> opened;
  opened.reserve(sources.size());
  for (const std::string& dir : sources) opened.push_back(open_source(dir, into_db));
  create_dir_all(into);
  Destination destination(into);

  console.line("Into    : {}", into);
  std::vector<SourceCounts> all;
  SourceCounts total;
  for (Source& source : opened) {
    SourceCounts counts;
    counts.dir = source.layer.cache_dir.native();
    merge_source(source, destination, counts, errors);
    console.line("From    : {}: {} rows, {} placed, {} already there, {} kept newer, {} failed", counts.dir,
                 counts.rows, counts.placed, counts.already, counts.kept, counts.failed);
    total.placed += counts.placed;
    total.already += counts.already;
    total.kept += counts.kept;
    total.failed += counts.failed;
    all.push_back(std::move(counts));
  }
  console.line("Merge complete: {} placed, {} already there, {} kept newer, {} failed", total.placed, total.already,
               total.kept, total.failed);
  return all;
}

}  // namespace wexmap::merge
