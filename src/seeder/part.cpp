#include "seeder/part.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace wexmap::seeder {
namespace {

// Products of an offset and a stretch count need up to 128 bits.
__extension__ using Wide = unsigned __int128;

// A stretch is at least this long once a part has this many tiles.
constexpr std::uint64_t kStretchTiles = 512;
// At most this many stretches per part: a dry run of a box takes two
// look-ups per stretch.
constexpr std::uint64_t kMaxRounds = std::uint64_t{1} << 20;

constexpr std::uint64_t kBlock = 8;

}  // namespace

PartRule::PartRule(PartChoice choice, std::uint64_t total) : choice_(choice), total_(total) {
  rounds_ = std::clamp<std::uint64_t>(total / choice.count / kStretchTiles, 1, kMaxRounds);
  // Below the clamp's top, count × rounds <= total / 512.
  stretches_ = choice.count * rounds_;
}

std::uint64_t PartRule::stretch_of(std::uint64_t offset) const {
  if (total_ == 0) return 0;
  return static_cast<std::uint64_t>(Wide{offset} * stretches_ / total_);
}

std::uint64_t PartRule::start_of(std::uint64_t stretch) const {
  if (stretch >= stretches_) return total_;
  // The first offset o with o × stretches >= stretch × total.
  return static_cast<std::uint64_t>((Wide{stretch} * total_ + stretches_ - 1) / stretches_);
}

std::uint64_t PartRule::own_from(std::uint64_t stretch) const {
  const std::uint64_t rest = stretch % choice_.count;
  const Wide own = Wide{stretch} - rest + choice_.index + (rest > choice_.index ? choice_.count : 0);
  return static_cast<std::uint64_t>(std::min<Wide>(own, stretches_));
}

PartColumns::PartColumns(TileSet::Columns region, const PartRule& rule, std::uint64_t base)
    : region_(std::move(region)), rule_(&rule), offset_(base) {}

bool PartColumns::next() {
  if (started_ && ++at_ < narrowed_.size()) return true;
  started_ = true;
  while (read_group()) {
    narrow_group();
    if (!narrowed_.empty()) {
      at_ = 0;
      return true;
    }
  }
  return false;
}

// Reads the region's columns of the next block column into the group.
bool PartColumns::read_group() {
  if (!region_on_column_) {
    if (region_done_ || !region_.next()) {
      region_done_ = true;
      return false;
    }
    region_on_column_ = true;
  }
  group_.clear();
  const std::uint32_t block_column = region_.x() / kBlock;
  do {
    group_.push_back(Column{region_.x(), region_.runs()});
    if (!region_.next()) {
      region_done_ = true;
      region_on_column_ = false;
      break;
    }
  } while (region_.x() / kBlock == block_column);
  return true;
}

// The group's tiles north of block row `block_row`.
std::uint64_t PartColumns::tiles_above(std::uint64_t block_row) const {
  const std::uint64_t edge = block_row * kBlock;
  std::uint64_t tiles = 0;
  for (const Column& column : group_) {
    for (const RowRun& run : column.runs) {
      if (run.first >= edge) break;
      tiles += std::min<std::uint64_t>(std::uint64_t{run.last} + 1, edge) - run.first;
    }
  }
  return tiles;
}

// The first block row in [low, high] with at least `target` of the group's
// tiles north of it; `high` holds at least as many.
std::uint64_t PartColumns::first_block_from(std::uint64_t target, std::uint64_t low, std::uint64_t high) const {
  while (low < high) {
    const std::uint64_t mid = low + (high - low) / 2;
    if (tiles_above(mid) >= target) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

// Keeps of the group the rows of the blocks whose first tile falls in a
// stretch of the part: the blocks of one stretch are neighbours in the
// block column, found by their first tiles' offsets.
void PartColumns::narrow_group() {
  narrowed_.clear();
  std::uint64_t tiles = 0;
  std::uint64_t first_row = UINT64_MAX;
  std::uint64_t last_row = 0;
  for (const Column& column : group_) {
    for (const RowRun& run : column.runs) tiles += std::uint64_t{run.last} - run.first + 1;
    first_row = std::min<std::uint64_t>(first_row, column.runs.front().first);
    last_row = std::max<std::uint64_t>(last_row, column.runs.back().last);
  }
  const std::uint64_t top = first_row / kBlock;
  const std::uint64_t end = last_row / kBlock + 1;  // tiles_above(end) == tiles
  const std::uint64_t first_stretch = rule_->stretch_of(offset_);
  const std::uint64_t last_stretch = rule_->stretch_of(offset_ + tiles - 1);

  selected_.clear();
  for (std::uint64_t stretch = rule_->own_from(first_stretch); stretch <= last_stretch;) {
    const std::uint64_t from =
        stretch == first_stretch ? top : first_block_from(rule_->start_of(stretch) - offset_, top, end);
    const std::uint64_t next_start = rule_->start_of(stretch + 1);
    const std::uint64_t to = next_start - offset_ >= tiles ? end : first_block_from(next_start - offset_, top, end);
    if (from < to) {
      selected_.push_back(
          RowRun{static_cast<std::uint32_t>(from * kBlock), static_cast<std::uint32_t>(to * kBlock - 1)});
    }
    if (last_stretch - stretch < rule_->choice().count) break;
    stretch += rule_->choice().count;
  }
  offset_ += tiles;
  if (selected_.empty()) return;

  for (const Column& column : group_) {
    Column kept{column.x, {}};
    std::size_t s = 0;
    for (const RowRun& run : column.runs) {
      while (s < selected_.size() && selected_[s].last < run.first) ++s;
      for (std::size_t t = s; t < selected_.size() && selected_[t].first <= run.last; ++t) {
        kept.runs.push_back(RowRun{std::max(run.first, selected_[t].first), std::min(run.last, selected_[t].last)});
      }
    }
    if (!kept.runs.empty()) narrowed_.push_back(std::move(kept));
  }
}

BoxBlocks::BoxBlocks(const SeedConfig& seed) : min_zoom_(seed.min_zoom) {
  std::uint64_t base = 0;
  for (unsigned z = seed.min_zoom; z <= seed.max_zoom; ++z) {
    const tiles::TileRange range = tiles::tile_range(seed, static_cast<std::uint8_t>(z));
    ranges_.push_back(range);
    bases_.push_back(base);
    base += (std::uint64_t{range.x_max} - range.x_min + 1) * (std::uint64_t{range.y_max} - range.y_min + 1);
  }
  bases_.push_back(base);
}

std::uint64_t BoxBlocks::start_of(std::uint8_t z, std::uint32_t bx, std::uint32_t by) const {
  const std::size_t i = z - min_zoom_;
  const tiles::TileRange& r = ranges_[i];
  const std::uint64_t rows = std::uint64_t{r.y_max} - r.y_min + 1;
  const std::uint64_t west = std::max<std::uint64_t>(bx * kBlock, r.x_min);
  const std::uint64_t east = std::min<std::uint64_t>(bx * kBlock + kBlock - 1, r.x_max);
  const std::uint64_t north = std::max<std::uint64_t>(by * kBlock, r.y_min);
  return bases_[i] + (west - r.x_min) * rows + (east - west + 1) * (north - r.y_min);
}

std::uint64_t BoxBlocks::block_start_from(std::uint64_t offset) const {
  if (offset >= bases_.back()) return bases_.back();
  // Every zoom level of a box has tiles, so the bases rise strictly.
  const auto above = std::upper_bound(bases_.begin(), bases_.end(), offset);
  const std::size_t i = static_cast<std::size_t>(above - bases_.begin()) - 1;
  const tiles::TileRange& r = ranges_[i];
  const std::uint64_t rows = std::uint64_t{r.y_max} - r.y_min + 1;
  const std::uint64_t within = offset - bases_[i];
  // The block column of the column the offset falls in.
  const std::uint64_t x = r.x_min + within / rows;
  const std::uint64_t west = std::max<std::uint64_t>(x / kBlock * kBlock, r.x_min);
  const std::uint64_t width = std::min<std::uint64_t>(x / kBlock * kBlock + kBlock - 1, r.x_max) - west + 1;
  const std::uint64_t group = bases_[i] + (west - r.x_min) * rows;
  const std::uint64_t into = offset - group;
  if (into == 0) return offset;
  // The blocks below the first start where a multiple of 8 rows begins.
  const std::uint64_t row = r.y_min + (into + width - 1) / width;
  const std::uint64_t block_row = (row + kBlock - 1) / kBlock * kBlock;
  if (block_row > r.y_max) return group + width * rows;
  return group + width * (block_row - r.y_min);
}

std::uint64_t BoxBlocks::count(const PartRule& rule) const {
  std::uint64_t tiles = 0;
  for (std::uint64_t round = 0; round < rule.rounds(); ++round) {
    const std::uint64_t stretch = round * rule.choice().count + rule.choice().index;
    tiles += block_start_from(rule.start_of(stretch + 1)) - block_start_from(rule.start_of(stretch));
  }
  return tiles;
}

}  // namespace wexmap::seeder
