#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "seeder/columns.hpp"
#include "seeder/tiles.hpp"

namespace wexmap::seeder {

/// One line of an expiry list, taken apart.
struct TileLine {
  enum class Kind {
    tile,       // z, x and y hold the address
    nothing,    // a blank line or a comment
    malformed,  // anything else
  };
  Kind kind = Kind::nothing;
  /// Decimal numbers as written; a number beyond 2^48 reads as UINT64_MAX,
  /// which lies past every zoom, column and row.
  std::uint64_t z = 0, x = 0, y = 0;
};

/// Reads one line, without its line feed: "z/x/y", three decimal numbers
/// separated by slashes, with spaces and tabs around it and a carriage
/// return at its end ignored; nothing on a blank line or a line whose first
/// character after the spaces is '#'.
TileLine parse_tile_line(std::string_view line);

/// The tiles of an expiry list (the tiles an update of the map touched, one
/// "z/x/y" line each, as renderers and their databases write them) that lie
/// in a run's region, each once, in walk order: zoom, column, row.
///
/// The list is read to its end before anything else happens; a line that is
/// not a tile address, a blank line or a comment (see `parse_tile_line`) is
/// an error naming the line. Tiles outside the box's tile ranges are dropped
/// as they are read; the others are sorted out a batch at a time, keeping
/// those the region's columns hold, and repeats merged. Memory: 8 bytes for each distinct tile of the
/// list in the region; while reading, a batch not yet sorted out of as many
/// tiles of the box as are kept, or 8 MiB, and the merge of the two.
class ExpireList {
 public:
  struct Counts {
    std::uint64_t listed = 0;     // tile lines
    std::uint64_t in_region = 0;  // of them, those in the region, repeats included
    std::uint64_t distinct = 0;   // different tiles among those
  };

  /// Reads the list at `path`, or standard input for "-", for the region of
  /// `seed`, whose columns `region` gives while the list is read. Throws
  /// `Error` when it cannot be opened or read, or when a line is malformed,
  /// naming the option, the file and the line.
  static ExpireList read(const std::string& path, const SeedConfig& seed, ColumnsByZoom& region);

  const Counts& counts() const { return counts_; }
  /// Where the list came from, as the plan says it: "in" and the quoted
  /// path, or "on standard input".
  const std::string& source() const { return source_; }

  /// The listed tiles of one zoom level, column by column, neighbouring
  /// rows joined into runs.
  KeyColumns columns(std::uint8_t z) const;

 private:
  class Reader;
  ExpireList() = default;

  std::string source_;
  Counts counts_;
  std::vector<std::vector<std::uint64_t>> kept_;  // by zoom: sorted, distinct, in the region
};

}  // namespace wexmap::seeder
