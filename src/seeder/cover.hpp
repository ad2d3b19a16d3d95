#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "config.hpp"
#include "coverage.hpp"
#include "geos.hpp"
#include "seeder/columns.hpp"
#include "seeder/tiles.hpp"

namespace wexmap::seeder {

/// Which tiles of the seed's box share a point with a coverage's area: a tile
/// is taken when its square, the closed rectangle from its column's west to
/// east edge and its row's north to south edge in degrees (`column_west`,
/// `row_north`), has a point in common with the area, holes excluded.
///
/// It works column by column: the edges of the area that cross a column give
/// the rows they meet, and between those the rows are all inside or all
/// outside, which one ray along the column's west edge tells. A column that no
/// edge meets is inside or outside as a whole, and so is every column below it
/// at the higher zoom levels: such subtrees are counted by arithmetic or left
/// out. The tests are exact: GEOS's robust orientation decides whenever the
/// rounding of a plain product could. One thread at a time.
class Cover {
 public:
  /// Throws `Error` when GEOS cannot make a context.
  Cover(const Coverage& coverage, const SeedConfig& seed);

  /// The tiles over the seed's zoom range, summed in wrapping 64-bit arithmetic.
  std::uint64_t count();

  /// The tiles of each zoom level, indexed by zoom from 0 to max_zoom (0
  /// below min_zoom), each in wrapping 64-bit arithmetic.
  std::vector<std::uint64_t> zoom_counts();

 private:
  enum class Kind { outside, inside, mixed };

  /// The descent over the columns, from zoom 0 down to `deepest`: each
  /// column of the box that the area reaches, in ascending order at every
  /// zoom level and depth first, the columns below a mixed one right after
  /// it. What lies below a column that is inside as a whole is left to the
  /// caller, by arithmetic. Counting and walking both go down this way.
  class Descent {
   public:
    struct Found {
      unsigned depth;
      std::uint64_t x;
      Kind kind;  // inside or mixed
    };
    /// Runs are made for the mixed columns from zoom `runs_from` on.
    Descent(Cover& cover, unsigned runs_from, unsigned deepest);
    /// Moves to the next column; false after the last. `runs`: the mixed
    /// column's runs, from `runs_from` on.
    bool next(Found& found, std::vector<RowRun>& runs);

   private:
    struct Frame {
      unsigned depth;
      std::uint64_t next, last;
    };
    Cover* cover_;
    unsigned runs_from_;
    unsigned deepest_;
    std::vector<Frame> stack_;
    std::vector<std::vector<std::uint32_t>> lists_;  // the edges of the column at each depth
  };

 public:
  /// The columns of one zoom level that hold tiles, in ascending order (a
  /// `ColumnSource`).
  class Columns {
   public:
    const Column* next();

   private:
    friend class Cover;
    Columns(Cover& cover, std::uint8_t z);

    Cover* cover_;
    unsigned z_;
    Descent descent_;
    // The columns of zoom z below a column that is inside as a whole.
    std::uint64_t inside_next_ = 1;
    std::uint64_t inside_last_ = 0;
    Column column_;
  };

  /// Reads the cover's own state, so one `Columns` at a time.
  Columns columns(std::uint8_t z) { return Columns(*this, z); }

 private:
  struct Edge {
    double ax, ay, bx, by;
    double min_x, max_x, min_y, max_y;
    double a_row, b_row;  // the rows of the ends at zoom 0, which doubles each zoom level
  };
  Kind evaluate(unsigned z, std::uint64_t x, const std::vector<std::uint32_t>& parent,
                std::vector<std::uint32_t>& own, std::vector<RowRun>* runs);
  bool rows_meeting(const Edge& e, unsigned z, double west, double east, const tiles::TileRange& range,
                    std::uint64_t& first, std::uint64_t& last);
  bool meets(const Edge& e, double x0, double x1, double y0, double y1);
  double row_north(std::uint64_t y, std::uint8_t zoom);
  int orientation(double ax, double ay, double bx, double by, double cx, double cy);
  bool north_of(const Edge& e, double x, double lat);
  void build_runs(unsigned z, double west, const tiles::TileRange& range, const std::vector<std::uint32_t>& own,
                  std::vector<RowRun>& boundary, std::vector<RowRun>& runs);
  void count_inside(unsigned z, std::uint64_t x, std::vector<std::uint64_t>& counts) const;
  const std::vector<std::uint32_t>& parent_list(unsigned z, const std::vector<std::vector<std::uint32_t>>& lists) const;

  geos::Context geos_;
  SeedConfig seed_;
  std::vector<tiles::TileRange> ranges_;  // the box's tiles at every zoom up to max_zoom
  std::vector<Edge> edges_;
  std::vector<std::uint32_t> all_;  // every edge, the list above zoom 0
  // The latitudes of row edges asked for lately: neighbouring columns ask
  // for the same rows, and each costs an atan and a sinh.
  struct RowNorth {
    std::uint64_t y = UINT64_MAX;
    std::uint8_t zoom = 0;
    double lat = 0;
  };
  static constexpr std::size_t kRowNorths = 4096;  // a power of two
  std::vector<RowNorth> row_norths_ = std::vector<RowNorth>(kRowNorths);
  std::vector<RowRun> boundary_;    // scratch
  std::vector<std::pair<double, std::uint32_t>> crossings_;  // scratch
};

}  // namespace wexmap::seeder
