#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

  /// The columns of one zoom level that hold tiles, in ascending order, each
  /// with its runs of rows.
  class Columns {
   public:
    /// Moves to the next column; false after the last.
    bool next();
    std::uint32_t x() const { return cover_ ? cover_->x() : static_cast<std::uint32_t>(x_); }
    /// North to south, none empty.
    const std::vector<RowRun>& runs() const { return cover_ ? cover_->runs() : runs_; }

   private:
    friend class TileSet;
    Columns() = default;

    std::optional<Cover::Columns> cover_;
    // The box: every column of its range, each with one run.
    std::uint64_t x_ = 0;
    std::uint64_t last_ = 0;
    bool started_ = false;
    std::vector<RowRun> runs_;
  };

  /// One `Columns` at a time.
  Columns columns(std::uint8_t z);

 private:
  SeedConfig seed_;
  std::unique_ptr<Cover> cover_;
};

}  // namespace wexmap::seeder
