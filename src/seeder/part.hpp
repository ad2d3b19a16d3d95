#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "config.hpp"
#include "seeder/cover.hpp"
#include "seeder/part_choice.hpp"
#include "seeder/tile_set.hpp"
#include "seeder/tiles.hpp"

namespace wexmap::seeder {

/// How the tiles of a region are dealt out to parts, all of one 8×8 block (a
/// metatile: same zoom, x >> 3 and y >> 3) to the same part. The tiles are
/// taken in block order (zoom, block column, block row, then the block's own
/// tiles), and that sequence is cut into stretches of equal length, dealt in
/// turn to parts 0, 1, ..., count - 1, 0, 1, ...; a block goes, whole, with
/// the stretch its first tile falls in.
///
/// A stretch is 512 to 1023 tiles long (longer for regions of more than
/// 2^29 tiles per part, shorter when a part has fewer than 512), and every
/// part gets the same number of stretches. A block moves a stretch's end by
/// less than 64 tiles, so a part holds total / count tiles, give or take less
/// than 64 tiles per stretch it gets: at most 12.5 % off when a part has 512
/// tiles or more, and less than 64 tiles off otherwise. Pure arithmetic on
/// tile offsets, the places of tiles in block order.
class PartRule {
 public:
  /// `choice.index` < `choice.count`; `total`: the tiles of the region.
  PartRule(PartChoice choice, std::uint64_t total);

  const PartChoice& choice() const { return choice_; }
  std::uint64_t total() const { return total_; }
  /// How many stretches each part gets.
  std::uint64_t rounds() const { return rounds_; }

  /// The stretch that the tile at `offset` falls in.
  std::uint64_t stretch_of(std::uint64_t offset) const;
  /// Where stretch `stretch` starts: the first offset that falls in it (the
  /// total for the stretches past the last).
  std::uint64_t start_of(std::uint64_t stretch) const;
  /// The first stretch of this part at or after `stretch`.
  std::uint64_t own_from(std::uint64_t stretch) const;
  /// Whether the block whose first tile is at `offset` belongs to this part.
  bool owns(std::uint64_t block_start) const { return stretch_of(block_start) % choice_.count == choice_.index; }

 private:
  PartChoice choice_;
  std::uint64_t total_;
  std::uint64_t rounds_;
  std::uint64_t stretches_;  // count × rounds
};

/// The columns of one zoom level of a region that hold tiles of one part,
/// in ascending order, each with its runs of rows narrowed to the part. It
/// reads the region's columns a block column (eight columns) at a time, so
/// that it knows each block's first tile before it hands out the block's
/// first column; it never visits tiles one by one. The rule must outlive it.
class PartColumns {
 public:
  /// `region`: the region's columns of the zoom level; `base`: the tiles of
  /// the region at lower zoom levels.
  PartColumns(TileSet::Columns region, const PartRule& rule, std::uint64_t base);

  /// Moves to the next column with tiles of the part; false after the last.
  bool next();
  std::uint32_t x() const { return narrowed_[at_].x; }
  /// North to south, none empty.
  const std::vector<RowRun>& runs() const { return narrowed_[at_].runs; }

 private:
  struct Column {
    std::uint32_t x;
    std::vector<RowRun> runs;
  };

  bool read_group();
  std::uint64_t tiles_above(std::uint64_t block_row) const;
  std::uint64_t first_block_from(std::uint64_t target, std::uint64_t low, std::uint64_t high) const;
  void narrow_group();

  TileSet::Columns region_;
  const PartRule* rule_;
  std::uint64_t offset_;           // the tiles of the region before the current group
  bool region_on_column_ = false;  // region_ stands on a column not yet in a group
  bool region_done_ = false;
  std::vector<Column> group_;      // the region's columns of one block column
  std::vector<Column> narrowed_;   // those of them with tiles of the part, narrowed to it
  std::vector<RowRun> selected_;   // scratch: the rows of the group's blocks of the part
  std::size_t at_ = 0;
  bool started_ = false;
};

/// The block-order offsets of a box's tiles, by arithmetic: for a region
/// without a coverage, which is the same box at every zoom level.
class BoxBlocks {
 public:
  explicit BoxBlocks(const SeedConfig& seed);

  /// The offset of the first tile of block (bx, by) of zoom `z`, which must
  /// hold tiles of the box.
  std::uint64_t start_of(std::uint8_t z, std::uint32_t bx, std::uint32_t by) const;
  /// The first offset at or after `offset` where a block starts, or the
  /// total when none does.
  std::uint64_t block_start_from(std::uint64_t offset) const;
  /// The tiles of the part, with two look-ups per stretch of the part.
  std::uint64_t count(const PartRule& rule) const;

 private:
  std::uint8_t min_zoom_;
  std::vector<tiles::TileRange> ranges_;  // by zoom from min_zoom
  std::vector<std::uint64_t> bases_;      // the tiles below each zoom, and the total last
};

}  // namespace wexmap::seeder
