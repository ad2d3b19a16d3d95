#include "seeder/tile_set.hpp"

#include "seeder/tiles.hpp"

namespace wexmap::seeder {

TileSet::TileSet(const SeedConfig& seed) : seed_(seed) {
  if (seed.coverage_area) cover_ = std::make_unique<Cover>(*seed.coverage_area, seed);
}

std::uint64_t TileSet::count() { return cover_ ? cover_->count() : tiles::count_tiles(seed_); }

TileSet::Columns TileSet::columns(std::uint8_t z) {
  Columns columns;
  if (cover_) {
    columns.cover_.emplace(cover_->columns(z));
    return columns;
  }
  const tiles::TileRange range = tiles::tile_range(seed_, z);
  columns.x_ = range.x_min;
  columns.last_ = range.x_max;
  columns.runs_.assign(1, RowRun{range.y_min, range.y_max});
  return columns;
}

bool TileSet::Columns::next() {
  if (cover_) return cover_->next();
  // 64-bit: a range may end at 4294967295.
  if (started_) ++x_;
  started_ = true;
  return x_ <= last_;
}

}  // namespace wexmap::seeder
