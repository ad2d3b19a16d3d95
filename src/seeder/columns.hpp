#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "seeder/tiles.hpp"

namespace wexmap::seeder {

/// A run of rows of one column, both ends included, north to south.
struct RowRun {
  std::uint32_t first;
  std::uint32_t last;
};

/// One column of a zoom level with the runs of its rows to walk: north to
/// south, none empty, none overlapping.
struct Column {
  std::uint32_t x = 0;
  std::vector<RowRun> runs;
};

/// The columns of one zoom level to walk, in ascending order: a box, the
/// tiles of a coverage, a part of a region, the tiles of an expiry list, or
/// what two of them have in common. `next()` moves to the next column and
/// gives it, or nothing after the last; the column stays valid until the
/// next call. A source that can jump ahead also has `skip_to(x)`: the next
/// column at or after `x`, the columns west of it left out.
template <class S>
concept ColumnSource = std::movable<S> && requires(S& source) {
  { source.next() } -> std::same_as<const Column*>;
};

/// The rows both `a` and `b` hold, appended to `out` (north to south).
void intersect_runs(const std::vector<RowRun>& a, const std::vector<RowRun>& b, std::vector<RowRun>& out);

/// Any column source, for the walk, the listing and the counts. One virtual
/// call per column, none per tile.
class Columns {
 public:
  // Columns itself is left out first: asking whether it is a source would
  // ask whether it can be moved, which asks this constructor again.
  template <class S>
    requires(!std::same_as<S, Columns> && ColumnSource<S>)
  explicit Columns(S source) : source_(std::make_unique<Model<S>>(std::move(source))) {}

  const Column* next() { return column_ = source_->next(); }
  const Column* skip_to(std::uint32_t x) { return column_ = source_->skip_to(x); }
  /// The column `next` moved to.
  std::uint32_t x() const { return column_->x; }
  const std::vector<RowRun>& runs() const { return column_->runs; }

 private:
  struct Source {
    virtual ~Source() = default;
    virtual const Column* next() = 0;
    virtual const Column* skip_to(std::uint32_t x) = 0;
  };
  template <class S>
  struct Model final : Source {
    explicit Model(S s) : source(std::move(s)) {}
    const Column* next() override { return source.next(); }
    const Column* skip_to(std::uint32_t x) override {
      if constexpr (requires { source.skip_to(x); }) {
        return source.skip_to(x);
      } else {
        const Column* column = source.next();
        while (column != nullptr && column->x < x) column = source.next();
        return column;
      }
    }
    S source;
  };

  std::unique_ptr<Source> source_;
  const Column* column_ = nullptr;
};

/// What gives the columns of each zoom level (a region, or a part of one).
class ColumnsByZoom {
 public:
  virtual Columns columns(std::uint8_t z) = 0;

 protected:
  ~ColumnsByZoom() = default;
};

/// The columns of a box's tile range, each with one run.
class BoxColumns {
 public:
  explicit BoxColumns(const tiles::TileRange& range);
  const Column* next() { return skip_to(0); }
  const Column* skip_to(std::uint32_t x);

 private:
  // 64-bit: a range may end at 4294967295.
  std::uint64_t next_;
  std::uint64_t last_;
  Column column_;
};

/// The tiles of sorted keys ((x << 32) | y, ascending, repeats allowed),
/// column by column, neighbouring rows joined into runs. The keys must
/// outlive it and stay unchanged from the current column on.
class KeyColumns {
 public:
  explicit KeyColumns(const std::vector<std::uint64_t>& keys) : keys_(&keys) {}
  const Column* next();
  const Column* skip_to(std::uint32_t x);

 private:
  const std::vector<std::uint64_t>* keys_;
  std::size_t at_ = 0;
  Column column_;
};

/// The columns two sources have in common, each with the rows both hold.
/// Goes along both at once, jumping over the columns of one that the other
/// lacks.
class Intersection {
 public:
  Intersection(Columns a, Columns b) : a_(std::move(a)), b_(std::move(b)) {}
  const Column* next();

 private:
  Columns a_;
  Columns b_;
  const Column* b_at_ = nullptr;  // b's column, from the first call on
  bool b_started_ = false;
  Column column_;
};

/// The tiles of `columns`, summed in wrapping 64-bit arithmetic.
std::uint64_t tiles_in(Columns columns);

}  // namespace wexmap::seeder
