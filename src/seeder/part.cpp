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

PartColumns::PartColumns(Columns region, const PartRule& rule, std::uint64_t base,
                         std::optional<tiles::TileRange> box)
    : region_(std::move(region)), rule_(&rule), base_(base), box_(box), offset_(base) {}

const Column* PartColumns::skip_to(std::uint32_t x) {
  for (; at_ < kept_; ++at_) {
    if (narrowed_[at_].x >= x) return &narrowed_[at_++];
  }
  if (box_) {
    // A box's block column starts at a known offset: its columns west of it
    // are all as tall as the box.
    const std::uint64_t west = std::max<std::uint64_t>(std::uint64_t{x} / kBlock * kBlock, box_->x_min);
    if (!started_ || (pending_ != nullptr && pending_->x < west)) {
      started_ = true;
      offset_ = base_ + (west - box_->x_min) * (std::uint64_t{box_->y_max} - box_->y_min + 1);
      pending_ = west > box_->x_max ? nullptr : region_.skip_to(static_cast<std::uint32_t>(west));
    }
  }
  for (const Column* column = next(); column != nullptr; column = next()) {
    if (column->x >= x) return column;
  }
  return nullptr;
}

const Column* PartColumns::next() {
  if (at_ < kept_) return &narrowed_[at_++];
  while (read_group()) {
    narrow_group();
    if (kept_ > 0) {
      at_ = 1;
      return &narrowed_[0];
    }
  }
  return nullptr;
}

// Reads the region's columns of the next block column into the group.
bool PartColumns::read_group() {
  if (!started_) {
    started_ = true;
    pending_ = region_.next();
  }
  if (pending_ == nullptr) return false;
  grouped_ = 0;
  const std::uint32_t block_column = pending_->x / kBlock;
  do {
    if (!pending_->runs.empty()) {
      if (grouped_ == group_.size()) group_.emplace_back();
      group_[grouped_].x = pending_->x;
      group_[grouped_].runs = pending_->runs;
      ++grouped_;
    }
    pending_ = region_.next();
  } while (pending_ != nullptr && pending_->x / kBlock == block_column);
  return true;
}

// The group's tiles north of block row `block_row`.
std::uint64_t PartColumns::tiles_above(std::uint64_t block_row) const {
  const std::uint64_t edge = block_row * kBlock;
  std::uint64_t tiles = 0;
  for (std::size_t i = 0; i < grouped_; ++i) {
    for (const RowRun& run : group_[i].runs) {
      if (run.first >= edge) break;
      tiles += std::min<std::uint64_t>(std::uint64_t{run.last} + 1, edge) - run.first;
    }
  }
  return tiles;
}

// Keeps of the group the rows of the blocks of the part.
void PartColumns::narrow_group() {
  kept_ = 0;
  at_ = 0;
  if (grouped_ == 0) return;
  std::uint64_t tiles = 0;
  std::uint64_t first_row = UINT64_MAX;
  std::uint64_t last_row = 0;
  for (std::size_t i = 0; i < grouped_; ++i) {
    const std::vector<RowRun>& runs = group_[i].runs;
    for (const RowRun& run : runs) tiles += std::uint64_t{run.last} - run.first + 1;
    first_row = std::min<std::uint64_t>(first_row, runs.front().first);
    last_row = std::max<std::uint64_t>(last_row, runs.back().last);
  }
  const auto above = [this](std::uint64_t block_row) { return tiles_above(block_row); };
  const BlockColumn<decltype(above)> column{offset_, tiles, first_row / kBlock, last_row / kBlock + 1, above};
  selected_.clear();
  rule_->own_rows(column, selected_);
  offset_ += tiles;
  if (selected_.empty()) return;

  for (std::size_t i = 0; i < grouped_; ++i) {
    if (kept_ == narrowed_.size()) narrowed_.emplace_back();
    Column& kept = narrowed_[kept_];
    kept.runs.clear();
    intersect_runs(group_[i].runs, selected_, kept.runs);
    if (kept.runs.empty()) continue;
    kept.x = group_[i].x;
    ++kept_;
  }
}

BoxBlocks::BoxBlocks(const SeedConfig& seed) {
  std::uint64_t base = 0;
  for (unsigned z = seed.min_zoom; z <= seed.max_zoom; ++z) {
    const tiles::TileRange range = tiles::tile_range(seed, static_cast<std::uint8_t>(z));
    ranges_.push_back(range);
    bases_.push_back(base);
    base += (std::uint64_t{range.x_max} - range.x_min + 1) * (std::uint64_t{range.y_max} - range.y_min + 1);
  }
  bases_.push_back(base);
}

std::uint64_t BoxBlocks::block_start_from(std::uint64_t offset) const {
  if (offset >= bases_.back()) return bases_.back();
  // Every zoom level of a box has tiles, so the bases rise strictly.
  const auto above = std::upper_bound(bases_.begin(), bases_.end(), offset);
  const std::size_t i = static_cast<std::size_t>(above - bases_.begin()) - 1;
  const tiles::TileRange& r = ranges_[i];
  const std::uint64_t rows = std::uint64_t{r.y_max} - r.y_min + 1;
  // The block column of the column the offset falls in.
  const std::uint64_t x = r.x_min + (offset - bases_[i]) / rows;
  const std::uint64_t west = std::max<std::uint64_t>(x / kBlock * kBlock, r.x_min);
  const std::uint64_t width = std::min<std::uint64_t>(x / kBlock * kBlock + kBlock - 1, r.x_max) - west + 1;
  const auto tiles_above = [&](std::uint64_t block_row) {
    const std::uint64_t edge = std::clamp<std::uint64_t>(block_row * kBlock, r.y_min, std::uint64_t{r.y_max} + 1);
    return width * (edge - r.y_min);
  };
  const BlockColumn<decltype(tiles_above)> column{bases_[i] + (west - r.x_min) * rows, width * rows, r.y_min / kBlock,
                                                  r.y_max / kBlock + 1, tiles_above};
  return column.offset + tiles_above(column.block_from(offset));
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
