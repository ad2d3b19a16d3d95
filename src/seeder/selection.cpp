#include "seeder/selection.hpp"

#include <algorithm>
#include <utility>

#include "error.hpp"

namespace wexmap::seeder {
namespace {

__extension__ using Wide = unsigned __int128;

// Keeps the keys ((x << 32) | y, ascending) of the tiles that `columns` hold.
template <class Columns>
void keep_listed(Columns columns, std::vector<std::uint64_t>& keys) {
  std::size_t at = 0;
  std::size_t kept = 0;
  while (at < keys.size() && columns.next()) {
    const std::uint64_t x = columns.x();
    while (at < keys.size() && keys[at] >> 32 < x) ++at;
    std::size_t run = 0;
    const std::vector<RowRun>& runs = columns.runs();
    for (; at < keys.size() && keys[at] >> 32 == x; ++at) {
      const auto y = static_cast<std::uint32_t>(keys[at]);
      while (run < runs.size() && runs[run].last < y) ++run;
      if (run < runs.size() && runs[run].first <= y) keys[kept++] = keys[at];
    }
  }
  keys.resize(kept);
}

}  // namespace

Selection::Selection(const SeedConfig& seed, std::optional<PartChoice> part)
    : seed_(seed), region_(seed), part_(part) {
  if (!part_) return;
  // Parts are cut by each tile's place among the region's tiles, which a
  // count that wrapped around would misplace.
  Wide box = 0;
  for (unsigned z = seed.min_zoom; z <= seed.max_zoom; ++z) {
    const tiles::TileRange range = tiles::tile_range(seed, static_cast<std::uint8_t>(z));
    box += Wide{std::uint64_t{range.x_max} - range.x_min + 1} * (std::uint64_t{range.y_max} - range.y_min + 1);
  }
  if (box > UINT64_MAX) {
    throw Error("--part: the region's box has 2^64 tiles or more, too many to split into parts; lower max_zoom");
  }
}

void Selection::read_expiry_list(const std::string& path) {
  expire_.emplace(ExpireList::read(path, seed_, [this](std::uint8_t z, std::vector<std::uint64_t>& keys) {
    narrow(z, keys);
  }));
  count_.reset();
}

std::uint64_t Selection::region_count() {
  if (!region_count_) region_count_ = region_.count();
  return *region_count_;
}

const PartRule& Selection::rule() {
  if (!rule_) {
    rule_.emplace(*part_, region_count());
    const std::vector<std::uint64_t> counts = region_.zoom_counts();
    bases_.assign(counts.size(), 0);
    for (std::size_t z = 1; z < counts.size(); ++z) bases_[z] = bases_[z - 1] + counts[z - 1];
    if (!region_.covered()) box_.emplace(seed_);
  }
  return *rule_;
}

std::uint64_t Selection::base_of(std::uint8_t z) {
  rule();
  return bases_[z];
}

std::uint64_t Selection::count() {
  if (count_) return *count_;
  if (expire_) {
    count_ = expire_->counts().distinct;
  } else if (!part_) {
    count_ = region_count();
  } else if (rule(); box_) {
    count_ = box_->count(*rule_);
  } else {
    std::uint64_t tiles = 0;
    for (unsigned z = seed_.min_zoom; z <= seed_.max_zoom; ++z) {
      const auto zoom = static_cast<std::uint8_t>(z);
      for (PartColumns columns(region_.columns(zoom), *rule_, bases_[z]); columns.next();) {
        for (const RowRun& run : columns.runs()) tiles += std::uint64_t{run.last} - run.first + 1;
      }
    }
    count_ = tiles;
  }
  return *count_;
}

Selection::Columns Selection::columns(std::uint8_t z) {
  if (expire_) return Columns(expire_->columns(z));
  if (part_) return Columns(PartColumns(region_.columns(z), rule(), base_of(z)));
  return Columns(region_.columns(z));
}

// Keeps the listed tiles of the region, or of the part: by arithmetic for a
// box, else along the columns of the zoom level.
void Selection::narrow(std::uint8_t z, std::vector<std::uint64_t>& keys) {
  if (!region_.covered()) {
    if (!part_) return;  // the list keeps only tiles of the box
    const PartRule& part = rule();
    std::erase_if(keys, [&](std::uint64_t key) {
      const auto x = static_cast<std::uint32_t>(key >> 32);
      const auto y = static_cast<std::uint32_t>(key);
      return !part.owns(box_->start_of(z, x >> 3, y >> 3));
    });
    return;
  }
  if (part_) {
    keep_listed(PartColumns(region_.columns(z), rule(), base_of(z)), keys);
  } else {
    keep_listed(region_.columns(z), keys);
  }
}

bool Selection::Columns::next() {
  return std::visit([](auto& columns) { return columns.next(); }, columns_);
}

std::uint32_t Selection::Columns::x() const {
  return std::visit([](const auto& columns) { return columns.x(); }, columns_);
}

const std::vector<RowRun>& Selection::Columns::runs() const {
  return std::visit([](const auto& columns) -> const std::vector<RowRun>& { return columns.runs(); }, columns_);
}

}  // namespace wexmap::seeder
