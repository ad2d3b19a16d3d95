/*
 * Answers for a seed region's tiles from a coverage's `Cover` if one is set, and otherwise by
 * arithmetic on the bounding box.
 */
#include "seeder/tile_set.hpp"

#include "seeder/tiles.hpp"

namespace wexmap::seeder {

TileSet::TileSet(const SeedConfig& seed) : seed_(seed) {
  if (seed.coverage_area) cover_ = std::make_unique<Cover>(*seed.coverage_area, seed);
}

std::uint64_t TileSet::count() { return cover_ ? cover_->count() : tiles::count_tiles(seed_); }

std::vector<std::uint64_t> TileSet::zoom_counts() {
  if (cover_) return cover_->zoom_counts();
  // Indexed by zoom from 0, so levels below `min_zoom` stay 0: zooms 2 to 3 give four entries, the
  // first two 0.
  std::vector<std::uint64_t> counts(seed_.max_zoom + 1u, 0);
  for (unsigned z = seed_.min_zoom; z <= seed_.max_zoom; ++z) {
    const tiles::TileRange range = tiles::tile_range(seed_, static_cast<std::uint8_t>(z));
    counts[z] = (std::uint64_t{range.x_max} - range.x_min + 1) * (std::uint64_t{range.y_max} - range.y_min + 1);
  }
  return counts;
}

TileSet::Columns TileSet::columns(std::uint8_t z) {
  if (cover_) return Columns(cover_->columns(z));
  return Columns(BoxColumns(tiles::tile_range(seed_, z)));
}

}  // namespace wexmap::seeder
