#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "coverage.hpp"
#include "seeder/tile_set.hpp"
#include "seeder/tiles.hpp"
#include "support/brute_cover.hpp"

namespace wexmap::seeder {
namespace {

using testing::TileAddress;
using testing::box;
using testing::visited_tiles;

// A coverage from WKT, or dies trying.
std::shared_ptr<const Coverage> area(const std::string& wkt) {
  return std::make_shared<const Coverage>(read_coverage(wkt));
}

// Digits enough to give every double back exactly.
std::string exact(double value) { return fmt::format("{:.17g}", value); }

struct CoverCase {
  const char* name;
  std::string wkt;
  SeedConfig seed;
};

// Each row: the tiles the walk visits and the count of the dry run are the
// ones that GEOS's prepared intersects finds, tile by tile, over the box.
TEST(Cover, TakesExactlyTheTilesWhoseSquaresShareAPointWithTheArea) {
  using tiles::column_west;
  using tiles::row_north;
  const CoverCase cases[] = {
      {"concave: the notch between the arms is left out", "POLYGON((0 0, 10 0, 10 10, 5 3, 0 10, 0 0))",
       box(-1, -1, 11, 11, 0, 11)},
      {"a hole's tiles are left out, its edge's tiles are not",
       "POLYGON((0 0, 20 0, 20 20, 0 20, 0 0), (5 5, 15 5, 15 15, 5 15, 5 5))", box(-2, -2, 22, 22, 0, 10)},
      {"a MultiPolygon's islands, the smallest inside one tile",
       "MULTIPOLYGON(((0 0, 8 0, 8 8, 0 8, 0 0)), ((12 1, 13 1, 13 2, 12 2, 12 1)), "
       "((10.1 10.1, 10.2 10.1, 10.15 10.3, 10.1 10.1)))",
       box(-1, -1, 14, 11, 0, 11)},
      {"split at the antimeridian: both parts, and the column past 180 touches the east one",
       "MULTIPOLYGON(((170 -20, 180 -20, 180 -10, 170 -10, 170 -20)), "
       "((-180 -20, -170 -20, -170 -10, -180 -10, -180 -20)))",
       box(-180, -30, 180, 0, 0, 8)},
      {"north of the grid: rows clamp to 0, a part beyond 85.0511 alone takes none",
       "MULTIPOLYGON(((-30 80, 30 80, 30 89, -30 89, -30 80)), ((40 86, 50 86, 50 89, 40 89, 40 86)))",
       box(-40, 70, 60, 89, 0, 9)},
      {"south of the grid: the rows past it follow the same formula",
       "POLYGON((-10 -89.9, 10 -89.9, 10 -80, -10 -80, -10 -89.9))", box(-20, -89.5, 20, -70, 0, 6)},
      {"partly outside the box", "POLYGON((-50 -50, 50 -50, 50 50, -50 50, -50 -50))", box(0, 0, 20, 20, 0, 9)},
      {"inside one tile at every zoom up to 12", "POLYGON((7.001 46.001, 7.002 46.001, 7.0015 46.002, 7.001 46.001))",
       box(6, 45, 8, 47, 3, 12)},
      {"edges on tile edges: a closed square also takes its neighbours",
       fmt::format("POLYGON(({0} {2}, {1} {2}, {1} {3}, {0} {3}, {0} {2}))", exact(column_west(10, 5)),
                   exact(column_west(13, 5)), exact(row_north(12, 5)), exact(row_north(9, 5))),
       box(-180, -60, 180, 70, 3, 8)},
      {"an edge through tile corners", fmt::format("POLYGON((0 0, 90 {0}, 0 {0}, 0 0))", exact(row_north(1, 2))),
       box(-10, -10, 100, 80, 0, 8)},
      {"a box given in reverse order covers the same tiles", "POLYGON((0 0, 10 0, 10 10, 5 3, 0 10, 0 0))",
       box(11, 11, -1, -1, 0, 9)},
      {"a zoom range above zero", "POLYGON((0 0, 10 0, 10 10, 5 3, 0 10, 0 0))", box(-1, -1, 11, 11, 7, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedConfig seed = c.seed;
    seed.coverage_area = area(c.wkt);
    const std::vector<TileAddress> expected = testing::brute_force_tiles(*seed.coverage_area, seed);
    ASSERT_FALSE(expected.empty());
    TileSet tiles(seed);
    EXPECT_EQ(expected.size(), tiles.count());
    EXPECT_EQ(expected, visited_tiles(tiles, seed));
  }
}

TEST(Cover, ABoxInsideTheAreaIsCountedByArithmeticToHighZooms) {
  SeedConfig seed = box(8.3, 47.2, 8.7, 47.5, 0, 22);
  const std::uint64_t all = tiles::count_tiles(seed);
  seed.coverage_area = area("POLYGON((5 45, 11 45, 11 48, 5 48, 5 45))");
  TileSet tiles(seed);
  EXPECT_EQ(all, tiles.count());
  // A column of zoom 22 below one that lies inside as a whole is one run.
  TileSet::Columns columns = tiles.columns(22);
  ASSERT_TRUE(columns.next());
  const tiles::TileRange range = tiles::tile_range(seed, 22);
  EXPECT_EQ(range.x_min, columns.x());
  ASSERT_EQ(1u, columns.runs().size());
  EXPECT_EQ(range.y_min, columns.runs()[0].first);
  EXPECT_EQ(range.y_max, columns.runs()[0].last);
}

TEST(Cover, NothingInTheBoxOrAnEmptyZoomRangeCountsNothing) {
  // From zoom 2 on the box's tiles and the area's are apart.
  SeedConfig seed = box(100, 10, 110, 20, 2, 12);
  seed.coverage_area = area("POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))");
  TileSet tiles(seed);
  EXPECT_EQ(0u, tiles.count());
  EXPECT_FALSE(tiles.columns(12).next());

  // The grid's first row ends at 85.0511 north: an area further north shares
  // no point with any tile, although the box's rows clamp to row 0.
  seed = box(30, 80, 60, 89, 0, 10);
  seed.coverage_area = area("POLYGON((40 86, 50 86, 50 89, 40 89, 40 86))");
  EXPECT_EQ(0u, TileSet(seed).count());

  seed = box(-1, -1, 11, 11, 5, 3);
  seed.coverage_area = area("POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))");
  EXPECT_EQ(0u, TileSet(seed).count());
}

}  // namespace
}  // namespace wexmap::seeder
