#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "console.hpp"

namespace wexmap::merge {

/// What the merge did with the rows of one source cache.
struct SourceCounts {
  std::string dir;
  std::uint64_t rows = 0;
  /// Tiles put into the destination: absent there, or older there.
  std::uint64_t placed = 0;
  /// Tiles the destination holds already with the same fetch time.
  std::uint64_t already = 0;
  /// Tiles the destination holds newer, and keeps.
  std::uint64_t kept = 0;
  /// Tiles that could not be merged; each was reported.
  std::uint64_t failed = 0;
};

/// Joins layer caches (`<cache_dir>/<layer>` directories: the tile files and
/// their `meta.db`) into the layer cache `into`, created when missing. Goes
/// by the sources' rows, in key order, one source after the other: a tile
/// absent from the destination, or older there (by `fetched_at`), gets the
/// source's file, put in place whole, and then its row, carried with its
/// validators when the source has them for that fetch; a tile the
/// destination holds as new or newer stays. Files are hard-linked when
/// source and destination share a file system, copied otherwise; the
/// sources are left as they are. Running it again, also after a kill,
/// places only what is still missing. A tile that cannot be merged is
/// reported on `errors`, naming the cache and the tile, and counted; the
/// rest goes on. Writes one line per source and the totals on `console`.
/// Throws `Error` before anything is written when a source is not a layer
/// cache or is the destination, and when the destination's database fails.
std::vector<SourceCounts> merge_caches(const std::string& into, const std::vector<std::string>& sources,
                                       Console& console, Console& errors);

}  // namespace wexmap::merge
