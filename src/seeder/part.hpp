#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "config.hpp"
#include "seeder/columns.hpp"
#include "seeder/first_true.hpp"
#include "seeder/part_choice.hpp"
#include "seeder/tiles.hpp"

namespace wexmap::seeder {

/// One block column of a region (its tiles in up to eight neighbouring
/// columns of one zoom level with the same x >> 3) as the part rule sees it:
/// `offset`, the place of its first tile in block order; `tiles`, how many
/// it holds; its block rows from `top` to `end` (excluded); and
/// `tiles_above(b)`, how many of its tiles lie north of block row b (0 at
/// `top`, `tiles` at `end`), which the blocks' first tiles follow from.
template <class TilesAbove>
struct BlockColumn {
  std::uint64_t offset;
  std::uint64_t tiles;
  std::uint64_t top;
  std::uint64_t end;
  TilesAbove tiles_above;

  /// The first block row whose first tile lies at or after offset `start`:
  /// `top` when `start` is at or before the block column, `end` when after it.
  std::uint64_t block_from(std::uint64_t start) const {
    if (start <= offset) return top;
    const std::uint64_t target = start - offset;
    if (target >= tiles) return end;
    // Tiles are spread about evenly over the rows: a close guess.
    const double share = static_cast<double>(target) / static_cast<double>(tiles);
    const auto guess = static_cast<std::int64_t>(static_cast<double>(top) + share * static_cast<double>(end - top));
    return static_cast<std::uint64_t>(
        first_true(static_cast<std::int64_t>(top), static_cast<std::int64_t>(end), guess,
                   [&](std::int64_t b) { return tiles_above(static_cast<std::uint64_t>(b)) >= target; }));
  }
};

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

  /// The rows of the blocks of `column` that belong to this part, appended
  /// to `rows` as runs, north to south: the blocks of one stretch are
  /// neighbours in a block column.
  template <class TilesAbove>
  void own_rows(const BlockColumn<TilesAbove>& column, std::vector<RowRun>& rows) const;

 private:
  PartChoice choice_;
  std::uint64_t total_;
  std::uint64_t rounds_;
  std::uint64_t stretches_;  // count × rounds
};

template <class TilesAbove>
void PartRule::own_rows(const BlockColumn<TilesAbove>& column, std::vector<RowRun>& rows) const {
  if (column.tiles == 0) return;
  const std::uint64_t first_stretch = stretch_of(column.offset);
  const std::uint64_t last_stretch = stretch_of(column.offset + column.tiles - 1);
  for (std::uint64_t stretch = own_from(first_stretch); stretch <= last_stretch;) {
    const std::uint64_t from = column.block_from(start_of(stretch));
    const std::uint64_t to = column.block_from(start_of(stretch + 1));
    if (from < to) rows.push_back(RowRun{static_cast<std::uint32_t>(from * 8), static_cast<std::uint32_t>(to * 8 - 1)});
    if (last_stretch - stretch < choice_.count) break;
    stretch += choice_.count;
  }
}

/// The columns of one zoom level of a region that hold tiles of one part,
/// in ascending order, each with its runs of rows narrowed to the part (a
/// `ColumnSource`). It reads the region's columns a block column (eight
/// columns) at a time, so that it knows each block's first tile before it
/// hands out the block's first column; it never visits tiles one by one.
/// The rule must outlive it.
class PartColumns {
 public:
  /// `region`: the region's columns of the zoom level; `base`: the tiles of
  /// the region at lower zoom levels; `box`: the region's tile range when it
  /// is the box, whose columns' offsets are known without reading them.
  PartColumns(Columns region, const PartRule& rule, std::uint64_t base,
              std::optional<tiles::TileRange> box = std::nullopt);

  const Column* next();
  /// In a box, jumps to the block column of `x` without reading the columns
  /// before it.
  const Column* skip_to(std::uint32_t x);

 private:
  bool read_group();
  std::uint64_t tiles_above(std::uint64_t block_row) const;
  void narrow_group();

  Columns region_;
  const PartRule* rule_;
  std::uint64_t base_;
  std::optional<tiles::TileRange> box_;
  std::uint64_t offset_;              // the tiles of the region before the current group
  const Column* pending_ = nullptr;   // the region's column after the group
  bool started_ = false;
  // Kept from group to group, so that their runs keep their room.
  std::vector<Column> group_;         // the region's columns of one block column: the first grouped_
  std::size_t grouped_ = 0;
  std::vector<Column> narrowed_;      // those with tiles of the part, narrowed to it: the first kept_
  std::size_t kept_ = 0;
  std::size_t at_ = 0;                // the next of them to hand out
  std::vector<RowRun> selected_;      // the rows of the group's blocks of the part
};

/// The block-order offsets of a box's tiles, by arithmetic: for a region
/// without a coverage, which is the same box at every zoom level.
class BoxBlocks {
 public:
  explicit BoxBlocks(const SeedConfig& seed);

  /// The first offset at or after `offset` where a block starts, or the
  /// total when none does.
  std::uint64_t block_start_from(std::uint64_t offset) const;
  /// The tiles of the part, with two look-ups per stretch of the part.
  std::uint64_t count(const PartRule& rule) const;

 private:
  std::vector<tiles::TileRange> ranges_;  // by zoom from min_zoom
  std::vector<std::uint64_t> bases_;      // the tiles below each zoom, and the total last
};

}  // namespace wexmap::seeder
