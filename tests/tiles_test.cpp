#include "seeder/tiles.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace wexmap::tiles {
namespace {

constexpr std::uint32_t kMax32 = 4294967295u;
constexpr std::uint64_t k2To32 = std::uint64_t{1} << 32;

struct Deg2NumCase {
  const char* name;
  double lat, lon;
  std::uint8_t zoom;
  std::uint32_t x, y;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const Deg2NumCase kDeg2NumCases[] = {
    {"origin at zoom 0", 0, 0, 0, 0, 0},
    {"origin at zoom 1", 0, 0, 1, 1, 1},
    {"north-east quadrant", 45, 90, 3, 6, 2},
    {"south-west quadrant", -45, -90, 3, 2, 5},
    {"west edge is column 0", 0, -180, 3, 0, 4},
    {"west of the grid saturates at 0", 0, -200, 3, 0, 4},
    {"east edge is one past the last column", 0, 180, 2, 4, 2},
    {"north of the grid saturates at row 0", 86, 0, 3, 4, 0},
    {"south of the grid is past the last row", -86, 0, 3, 4, 8},
    // 2^32 does not fit: the column saturates, the row (2^31) does not.
    {"east edge at zoom 32 saturates", 0, 180, 32, kMax32, 2147483648u},
    {"zoom 255 saturates both", 0, 0, 255, kMax32, kMax32},
    {"NaN gives 0", kNaN, kNaN, 4, 0, 0},
    {"infinite longitude saturates", 0, kInf, 4, kMax32, 8},
};

TEST(Tiles, Deg2Num) {
  for (const auto& c : kDeg2NumCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::make_pair(c.x, c.y), deg2num(c.lat, c.lon, c.zoom));
  }
}

struct CountCase {
  const char* name;
  double min_lat, max_lat, min_lon, max_lon;
  std::uint8_t min_zoom, max_zoom;
  std::uint64_t expected;
};

const CountCase kCountCases[] = {
    {"min_zoom above max_zoom", -10, 10, -10, 10, 5, 4, 0},
    {"small region, zooms 0 to 2 (1 + 4 + 4)", -10, 10, -10, 10, 0, 2, 9},
    {"both pairs of bounds swapped", 10, -10, 10, -10, 0, 2, 9},
    // Longitude 180 is column 2^z, one past the grid, so it adds a column.
    {"east edge 180 (2 + 4)", -10, 10, 170, 180, 0, 1, 6},
    {"east edge 179.9 (1 + 2)", -10, 10, 170, 179.9, 0, 1, 3},
    {"zero-size region is one tile per zoom", 51.5, 51.5, -0.12, -0.12, 0, 20, 21},
    {"zero-size region up to zoom 255", 51.5, 51.5, -0.12, -0.12, 0, 255, 256},
    {"only zoom 255", -10, 10, -10, 10, 255, 255, 1},
    // 2^z + 1 columns by one row below zoom 32, then 2^32 columns:
    // (2^32 - 1 + 32) + 224 * 2^32.
    {"equator strip, zooms 0 to 255", 0, 0, -180, 180, 0, 255, 225 * k2To32 + 31},
    // 2^32 columns times 2^32 rows is 2^64, which wraps to 0.
    {"product of 2^32 by 2^32 wraps", -89, 89, -180, 180, 32, 32, 0},
};

SeedConfig seed_of(const CountCase& c) {
  SeedConfig seed;
  seed.min_lat = c.min_lat;
  seed.max_lat = c.max_lat;
  seed.min_lon = c.min_lon;
  seed.max_lon = c.max_lon;
  seed.min_zoom = c.min_zoom;
  seed.max_zoom = c.max_zoom;
  return seed;
}

TEST(Tiles, CountTiles) {
  for (const auto& c : kCountCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, count_tiles(seed_of(c)));
  }
}

TEST(Tiles, TileRangeOrdersTheCorners) {
  SeedConfig seed;
  seed.min_lat = 10;  // swapped on purpose
  seed.max_lat = -10;
  seed.min_lon = 10;
  seed.max_lon = -10;
  const TileRange range = tile_range(seed, 3);
  EXPECT_EQ(3u, range.x_min);
  EXPECT_EQ(4u, range.x_max);
  EXPECT_EQ(3u, range.y_min);
  EXPECT_EQ(4u, range.y_max);
}

TEST(Tiles, CountSumWrapsModulo2To64) {
  // At zooms 30 and 31 the columns span the whole saturated range (2^32) and
  // the rows reach far south: each zoom adds 2^32 * rows, and the two together
  // pass 2^64.
  SeedConfig seed;
  seed.min_lat = -89.8;
  seed.max_lat = 89.8;
  seed.min_lon = -180;
  seed.max_lon = 1260;  // four turns east: column 2^32 already at zoom 30
  seed.min_zoom = 30;
  seed.max_zoom = 31;

  std::uint64_t per_zoom[2] = {};
  for (std::uint8_t z : {30, 31}) {
    const TileRange r = tile_range(seed, z);
    ASSERT_EQ(0u, r.x_min);
    ASSERT_EQ(kMax32, r.x_max);
    ASSERT_EQ(0u, r.y_min);
    ASSERT_LT(r.y_max, kMax32);
    per_zoom[z - 30] = (std::uint64_t{r.y_max} + 1) << 32;  // exact: rows < 2^32
  }
  const std::uint64_t wrapped = per_zoom[0] + per_zoom[1];
  ASSERT_LT(wrapped, per_zoom[0]) << "the case must overflow to test wrapping";
  EXPECT_EQ(wrapped, count_tiles(seed));
}

}  // namespace
}  // namespace wexmap::tiles
