#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "config.hpp"
#include "seeder/cover.hpp"

namespace wexmap::seeder {

/// The tiles of a seed's region: at each zoom level the tiles of the box
/// (`tiles::tile_range`), or, with a coverage, those of them whose square
/// shares a point with its area (`Cover`). One thread at a time.
class TileSet {
 public:
  /// Throws `Error` when a coverage is set and GEOS cannot make a context.
  explicit TileSet(const SeedConfig& seed);

  /// The number of tiles, summed in wrapping 64-bit arithmetic, without
  /// visiting them: `count_tiles` for the box.
  std::uint64_t count();

  /// The tiles of each zoom level, indexed by zoom from 0 to max_zoom (0
  /// below min_zoom), without visiting them.
  std::vector<std::uint64_t> zoom_counts();

  /// Whether a coverage narrows the box.
  bool covered() const { return cover_ != nullptr; }

  using Columns = seeder::Columns;

  /// The columns of one zoom level that hold tiles, in ascending order, each
  /// with its runs of rows. One `Columns` at a time.
  Columns columns(std::uint8_t z);

 private:
  SeedConfig seed_;
  std::unique_ptr<Cover> cover_;
};

}  // namespace wexmap::seeder
