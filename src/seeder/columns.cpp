/*
 * Walks the tiles of one zoom level as columns of inclusive row runs. Each source fills one column
 * of its own and returns a pointer to it, so a later call overwrites what an earlier one gave.
 * Intersection leapfrogs two such sources, and tiles_in drains one.
 */
#include "seeder/columns.hpp"

#include <algorithm>

namespace wexmap::seeder {

void intersect_runs(const std::vector<RowRun>& a, const std::vector<RowRun>& b, std::vector<RowRun>& out) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const std::uint32_t first = std::max(a[i].first, b[j].first);
    const std::uint32_t last = std::min(a[i].last, b[j].last);
    if (first <= last) out.push_back(RowRun{first, last});
    // The run that ends first meets nothing further on.
    if (a[i].last < b[j].last) {
      ++i;
    } else {
      // On equal ends only b moves on; a's run then overlaps nothing and is passed next round.
      ++j;
    }
  }
}

BoxColumns::BoxColumns(const tiles::TileRange& range) : next_(range.x_min), last_(range.x_max) {
  column_.runs.assign(1, RowRun{range.y_min, range.y_max});
}

const Column* BoxColumns::skip_to(std::uint32_t x) {
  // Never moves back, so next() can pass 0 to mean the current position.
  next_ = std::max<std::uint64_t>(next_, x);
  if (next_ > last_) return nullptr;
  column_.x = static_cast<std::uint32_t>(next_++);
  return &column_;
}

const Column* KeyColumns::next() {
  const std::vector<std::uint64_t>& keys = *keys_;
  if (at_ == keys.size()) return nullptr;
  column_.x = static_cast<std::uint32_t>(keys[at_] >> 32);
  column_.runs.clear();
  for (; at_ < keys.size() && keys[at_] >> 32 == column_.x; ++at_) {
    const auto y = static_cast<std::uint32_t>(keys[at_]);
    // Rows 4, 5, 5, 7 become runs 4-5 and 7-7. The sum is 64-bit because row 4294967295 plus one
    // would wrap to 0.
    if (!column_.runs.empty() && std::uint64_t{column_.runs.back().last} + 1 >= y) {
      column_.runs.back().last = y;  // a neighbour, or a repeat
    } else {
      column_.runs.push_back(RowRun{y, y});
    }
  }
  return &column_;
}

const Column* KeyColumns::skip_to(std::uint32_t x) {
  const std::vector<std::uint64_t>& keys = *keys_;
  // x << 32 is column x's lowest possible key, that of row 0.
  at_ = static_cast<std::size_t>(
      std::lower_bound(keys.begin() + static_cast<std::ptrdiff_t>(at_), keys.end(), std::uint64_t{x} << 32) -
      keys.begin());
  return next();
}

const Column* Intersection::next() {
  for (const Column* a = a_.next(); a != nullptr;) {
    // b_started_ tells a b not yet asked from one that has run out, as both leave b_at_ null.
    if (!b_started_ || (b_at_ != nullptr && b_at_->x < a->x)) {
      b_started_ = true;
      b_at_ = b_.skip_to(a->x);
    }
    if (b_at_ == nullptr) return nullptr;
    if (b_at_->x > a->x) {
      a = a_.skip_to(b_at_->x);
      continue;
    }
    column_.runs.clear();
    intersect_runs(a->runs, b_at_->runs, column_.runs);
    // A shared column without common rows is passed over, so callers never get empty runs.
    if (!column_.runs.empty()) {
      column_.x = a->x;
      return &column_;
    }
    a = a_.next();
  }
  return nullptr;
}

std::uint64_t tiles_in(Columns columns) {
  std::uint64_t tiles = 0;
  while (const Column* column = columns.next()) {
    for (const RowRun& run : column->runs) tiles += std::uint64_t{run.last} - run.first + 1;
  }
  return tiles;
}

}  // namespace wexmap::seeder
