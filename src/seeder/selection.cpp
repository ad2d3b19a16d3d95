/*
 * Decides which tiles a seed run visits and counts them. `columns` and `count` turn to the expiry
 * list first, then to the part, then to the whole region. The list needs no further check against
 * the part, because `read_expiry_list` filters it through `unlisted` while reading. What a part
 * needs is built by `rule` on first use, and counts are kept once computed.
 */
#include "seeder/selection.hpp"

#include <algorithm>
#include <utility>

#include "error.hpp"

namespace wexmap::seeder {
namespace {

__extension__ using Wide = unsigned __int128;

}  // namespace

Selection::Selection(const SeedConfig& seed, std::optional<PartChoice> part)
    : seed_(seed), region_(seed), part_(part) {
  if (!part_) return;
  // Parts are cut by each tile's place among the region's tiles, which a
  // count that wrapped around would misplace.
  Wide box = 0;
  for (unsigned z = seed.min_zoom; z <= seed.max_zoom; ++z) {
    const tiles::TileRange range = tiles::tile_range(seed, static_cast<std::uint8_t>(z));
    // Both ends belong to the range, hence the + 1: columns 3 to 5 are 3 columns.
    box += Wide{std::uint64_t{range.x_max} - range.x_min + 1} * (std::uint64_t{range.y_max} - range.y_min + 1);
  }
  if (box > UINT64_MAX) {
    throw Error("--part: the region's box has 2^64 tiles or more, too many to split into parts; lower max_zoom");
  }
}

void Selection::read_expiry_list(const std::string& path) {
  // The list keeps what the region, or the part, holds: asked while it is read.
  struct Unlisted final : ColumnsByZoom {
    explicit Unlisted(Selection& owner) : selection(owner) {}
    Columns columns(std::uint8_t z) override { return selection.unlisted(z); }
    Selection& selection;
  } unlisted(*this);
  expire_.emplace(ExpireList::read(path, seed_, unlisted));
  // A count taken before the list was read no longer holds.
  count_.reset();
}

std::uint64_t Selection::region_count() {
  if (!region_count_) region_count_ = region_.count();
  return *region_count_;
}

const PartRule& Selection::rule() {
  if (!rule_) {
    // Needs `part_` to be set; the callers check it first.
    rule_.emplace(*part_, region_count());
    const std::vector<std::uint64_t> counts = region_.zoom_counts();
    bases_.assign(counts.size(), 0);
    // Level counts 1, 4, 16 give bases 0, 1, 5: the place of each level's first tile in the
    // region.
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
    // `rule()` in the condition above has just filled `rule_` and, without a coverage, `box_`.
    count_ = box_->count(*rule_);
  } else {
    std::uint64_t tiles = 0;
    for (unsigned z = seed_.min_zoom; z <= seed_.max_zoom; ++z) tiles += tiles_in(unlisted(static_cast<std::uint8_t>(z)));
    count_ = tiles;
  }
  return *count_;
}

Selection::Columns Selection::columns(std::uint8_t z) {
  if (expire_) return Columns(expire_->columns(z));
  return unlisted(z);
}

Selection::Columns Selection::unlisted(std::uint8_t z) {
  if (part_) {
    const PartRule& part = rule();
    std::optional<tiles::TileRange> box;
    if (!region_.covered()) box = tiles::tile_range(seed_, z);
    return Columns(PartColumns(region_.columns(z), part, base_of(z), box));
  }
  return region_.columns(z);
}

}  // namespace wexmap::seeder
