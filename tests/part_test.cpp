// The parts of a run (--part K/N): disjoint, together the whole region in
// its order, whole 8×8 blocks, balanced, counted without a walk, and the
// same parts for the tiles of an expiry list.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "coverage.hpp"
#include "error.hpp"
#include "seeder/part.hpp"
#include "seeder/selection.hpp"
#include "seeder/tiles.hpp"
#include "support/brute_cover.hpp"
#include "support/temp_dir.hpp"

namespace wexmap::seeder {
namespace {

using testing::TileAddress;
using testing::box;
using testing::visited_tiles;

// The centre of tile (x, y) at zoom z.
double tile_lon(double x, unsigned z) { return (x + 0.5) / std::ldexp(1.0, z) * 360.0 - 180.0; }
double tile_lat(double y, unsigned z) {
  return std::atan(std::sinh(M_PI * (1.0 - 2.0 * (y + 0.5) / std::ldexp(1.0, z)))) * 180.0 / M_PI;
}

// The box of exactly these tiles of `max_zoom`, over the zoom range.
SeedConfig tiles_box(std::uint32_t x0, std::uint32_t y0, std::uint32_t columns, std::uint32_t rows, unsigned min_zoom,
                     unsigned max_zoom) {
  return box(tile_lon(x0, max_zoom), tile_lat(y0 + rows - 1, max_zoom), tile_lon(x0 + columns - 1, max_zoom),
             tile_lat(y0, max_zoom), min_zoom, max_zoom);
}

TileAddress block_of(const TileAddress& t) { return {t[0], t[1] >> 3, t[2] >> 3}; }

// What the parts of one region come to, checked on the way.
struct Split {
  std::vector<std::uint64_t> counts;  // of each part, as its dry run counts them
  double worst = 0;                   // the largest |count - total/N| / (total/N)
};

// Splits the region of `seed` into `n` parts and checks that every part's
// count is what its walk visits, that the parts' tiles are the region's,
// each once and each part's in the region's order, and that a block's tiles
// all go to one part.
using Places = std::map<TileAddress, std::size_t>;

// Each tile's place in the region's order.
Places places_of(const std::vector<TileAddress>& region) {
  Places place;
  for (std::size_t i = 0; i < region.size(); ++i) place.emplace_hint(place.end(), region[i], i);
  return place;
}

Split split(const SeedConfig& seed, std::uint64_t n, const std::vector<TileAddress>& region, const Places& place) {
  std::vector<int> seen(region.size(), 0);
  std::map<TileAddress, std::uint64_t> block_part;
  Split result;
  for (std::uint64_t k = 0; k < n; ++k) {
    SCOPED_TRACE(fmt::format("part {}/{}", k, n));
    Selection tiles(seed, PartChoice{k, n});
    const std::uint64_t count = tiles.count();
    EXPECT_EQ(region.size(), tiles.region_count());
    const std::vector<TileAddress> part = visited_tiles(tiles, seed);
    EXPECT_EQ(count, part.size()) << "the dry run's count is not the walk's";
    std::size_t last = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
      const auto found = place.find(part[i]);
      if (found == place.end()) {
        ADD_FAILURE() << fmt::format("{}/{}/{} is not in the region", part[i][0], part[i][1], part[i][2]);
        return result;
      }
      if (i > 0 && found->second <= last) {
        ADD_FAILURE() << "out of the region's order at " << i;
        return result;
      }
      last = found->second;
      ++seen[found->second];
      const auto [it, fresh] = block_part.emplace(block_of(part[i]), k);
      if (!fresh && it->second != k) {
        ADD_FAILURE() << fmt::format("block {}/{}/{} in parts {} and {}", it->first[0], it->first[1], it->first[2],
                                     it->second, k);
        return result;
      }
    }
    result.counts.push_back(count);
    const double share = static_cast<double>(region.size()) / static_cast<double>(n);
    result.worst = std::max(result.worst, std::fabs(static_cast<double>(count) - share) / share);
  }
  for (std::size_t i = 0; i < region.size(); ++i) {
    if (seen[i] != 1) {
      ADD_FAILURE() << fmt::format("{}/{}/{} is in {} parts", region[i][0], region[i][1], region[i][2], seen[i]);
      break;
    }
  }
  return result;
}

// The promise: a part is off its share total/N by less than 64 tiles or by
// at most an eighth of the share, whichever is more; so by at most 15 % once
// a share is 427 tiles or more.
void expect_balanced(const Split& s, std::uint64_t total, std::uint64_t n) {
  const double share = static_cast<double>(total) / static_cast<double>(n);
  for (std::size_t k = 0; k < s.counts.size(); ++k) {
    const double off = std::fabs(static_cast<double>(s.counts[k]) - share);
    EXPECT_TRUE(off < 64 || off <= share / 8) << fmt::format("part {}/{}: {} tiles for a share of {}", k, n,
                                                             s.counts[k], share);
    if (share >= 427) {
      EXPECT_LE(off, 0.15 * share) << fmt::format("part {}/{}", k, n);
    }
  }
}

// A star-shaped polygon around (lon, lat): simple, with corners at random
// distances, so that its edges cut the blocks at all angles.
std::string star(std::mt19937& random, double lon, double lat, double lon_radius, double lat_radius) {
  std::uniform_int_distribution<int> corners(5, 13);
  std::uniform_real_distribution<double> reach(0.3, 1.0);
  const int n = corners(random);
  std::string wkt = "POLYGON((";
  std::string first;
  for (int i = 0; i < n; ++i) {
    const double angle = 2 * M_PI * (i + 0.5 * reach(random)) / n;
    const double r = reach(random);
    const std::string point =
        fmt::format("{:.9f} {:.9f}", lon + r * lon_radius * std::cos(angle), lat + r * lat_radius * std::sin(angle));
    if (i == 0) first = point;
    wkt += point + ", ";
  }
  return wkt + first + "))";
}

TEST(Part, RandomRegionsSplitIntoDisjointCompleteBalancedPartsOfWholeBlocks) {
  std::mt19937 random(20261216);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int regions = 0;
  for (int attempt = 0; regions < 24 && attempt < 400; ++attempt) {
    const bool covered = attempt % 2 == 1;
    const unsigned max_zoom = 9 + static_cast<unsigned>(unit(random) * 8);
    const unsigned min_zoom = static_cast<unsigned>(unit(random) * max_zoom);
    // Regions of 20,000 to 80,000 tiles: a box of about that many at the
    // top zoom level, in any proportion, anywhere off the poles.
    const double tiles = 20000 + unit(random) * 50000;
    const double aspect = std::exp((unit(random) - 0.5) * 6);
    const double columns = std::max(1.0, std::sqrt(tiles * aspect));
    const double rows = std::max(1.0, tiles / columns);
    const double n = std::ldexp(1.0, max_zoom);
    if (columns >= n || rows >= n * 0.8) continue;
    const double x0 = unit(random) * (n - columns);
    const double y0 = n * 0.1 + unit(random) * (n * 0.8 - rows);
    SeedConfig seed = box(tile_lon(x0, max_zoom), tile_lat(y0 + rows, max_zoom), tile_lon(x0 + columns, max_zoom),
                          tile_lat(y0, max_zoom), min_zoom, max_zoom);
    std::string wkt;
    if (covered) {
      const double lon = (seed.min_lon + seed.max_lon) / 2;
      const double lat = (seed.min_lat + seed.max_lat) / 2;
      wkt = star(random, lon, lat, (seed.max_lon - seed.min_lon) / 2, (seed.max_lat - seed.min_lat) / 2);
      seed.coverage_area = std::make_shared<const Coverage>(read_coverage(wkt));
    }
    Selection whole(seed, std::nullopt);
    const std::vector<TileAddress> region = visited_tiles(whole, seed);
    if (region.size() < 20000) continue;
    ++regions;
    SCOPED_TRACE(fmt::format("zooms {}-{}, box {} {} {} {} {}", min_zoom, max_zoom, seed.min_lon, seed.min_lat,
                             seed.max_lon, seed.max_lat, wkt));
    const std::uint64_t most = std::min<std::uint64_t>(region.size() / 427, 48);
    const Places place = places_of(region);
    for (const std::uint64_t parts : {std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{7}, most}) {
      expect_balanced(split(seed, parts, region, place), region.size(), parts);
    }
  }
  EXPECT_EQ(24, regions);
}

// Shapes where a rule that deals blocks by their position in a row or along
// a diagonal goes wrong: block columns whose count of blocks is a multiple of
// N (a plain round of blocks would give one part every top edge), a single
// column, a single row, an outline with 45° edges, and the Berlin outline.
TEST(Part, AwkwardShapesStayBalanced) {
  struct Case {
    const char* name;
    SeedConfig seed;
    const char* wkt;
    std::uint64_t parts;
  };
  const std::string berlin =
      testing::read_file(std::filesystem::path(WEXFILL_TEST_DATA_DIR) / "berlin-coverage.geojson");
  const Case cases[] = {
      // 25 blocks of 8 rows per block column (its first and last cut short),
      // 5 parts; 30,000 tiles at zoom 14.
      {"block columns of a multiple of N blocks", tiles_box(8000, 5001, 150, 200, 14, 14), nullptr, 5},
      {"one column", tiles_box(30000, 20000, 1, 30000, 16, 16), nullptr, 10},
      {"one row", tiles_box(20000, 30000, 30000, 1, 16, 16), nullptr, 10},
      {"a thin strip over many zooms", tiles_box(3001, 40000, 3, 9000, 2, 16), nullptr, 12},
      {"a square turned by 45 degrees", box(7, 45, 9, 47, 6, 15),
       "POLYGON((8 45.2, 8.9 46, 8 46.8, 7.1 46, 8 45.2))", 10},
      {"the Berlin outline at zooms 5 to 17", box(13.0, 52.3, 13.8, 52.7, 5, 17), nullptr, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedConfig seed = c.seed;
    if (c.wkt != nullptr) seed.coverage_area = std::make_shared<const Coverage>(read_coverage(c.wkt));
    if (std::string(c.name).find("Berlin") != std::string::npos) {
      seed.coverage_area = std::make_shared<const Coverage>(read_coverage(berlin));
    }
    Selection whole(seed, std::nullopt);
    const std::vector<TileAddress> region = visited_tiles(whole, seed);
    ASSERT_GE(region.size(), 20000u);
    const Split s = split(seed, c.parts, region, places_of(region));
    expect_balanced(s, region.size(), c.parts);
    std::cout << fmt::format("  {}: {} tiles in {} parts, worst {:.1f} % off\n", c.name, region.size(), c.parts,
                             100 * s.worst);
  }
}

// Small regions: fewer tiles than parts, a region of one block, zoom 0, and
// a part with nothing; still disjoint and complete.
TEST(Part, SmallRegionsAndManyParts) {
  const SeedConfig seeds[] = {
      box(-10, -10, 10, 10, 0, 2),          // 9 tiles
      tiles_box(16, 16, 8, 8, 5, 5),         // one block
      box(-180, -85, 179.9, 85, 0, 0),       // zoom 0
      tiles_box(100, 200, 30, 40, 0, 9),     // zooms with single tiles below a box
  };
  for (const SeedConfig& seed : seeds) {
    Selection whole(seed, std::nullopt);
    const std::vector<TileAddress> region = visited_tiles(whole, seed);
    for (const std::uint64_t parts : {1, 2, 5, 64, 1000}) {
      SCOPED_TRACE(fmt::format("{} tiles, {} parts", region.size(), parts));
      const Split s = split(seed, parts, region, places_of(region));
      expect_balanced(s, region.size(), parts);
    }
  }
  // A part beyond every tile, of a count near the top of its type.
  const SeedConfig seed = box(-10, -10, 10, 10, 0, 2);
  Selection last(seed, PartChoice{UINT64_MAX - 1, UINT64_MAX});
  EXPECT_EQ(0u, last.count());
  EXPECT_TRUE(visited_tiles(last, seed).empty());
}

TEST(Part, ARegionTooLargeToCountIsNotSplit) {
  // Zoom 32 over the world: 2^64 tiles in one zoom level.
  EXPECT_THROW({ Selection whole(box(-180, -85, 180, 85, 0, 32), PartChoice{0, 2}); }, Error);
  EXPECT_NO_THROW({ Selection below(box(-180, -85, 179.99, 85, 0, 31), PartChoice{0, 2}); });
  // Without parts the wrapping count stays as it was.
  EXPECT_NO_THROW({ Selection unsplit(box(-180, -85, 180, 85, 0, 32), std::nullopt); });
}

// The stretches of a part: their starts, and the offsets that fall in them.
TEST(Part, RuleDealsStretchesInTurn) {
  const PartRule rule(PartChoice{1, 3}, 1536 * 3);  // three rounds of stretches of 512 tiles
  EXPECT_EQ(3u, rule.rounds());
  EXPECT_EQ(0u, rule.start_of(0));
  EXPECT_EQ(512u, rule.start_of(1));
  EXPECT_EQ(1536u * 3, rule.start_of(9));
  EXPECT_EQ(0u, rule.stretch_of(511));
  EXPECT_EQ(1u, rule.stretch_of(512));
  EXPECT_EQ(1u, rule.own_from(0));
  EXPECT_EQ(4u, rule.own_from(2));
  EXPECT_EQ(9u, rule.own_from(8)) << "past the last: the stretch count";
  EXPECT_TRUE(rule.owns(512));
  EXPECT_FALSE(rule.owns(1024));
  EXPECT_TRUE(rule.owns(4 * 512 + 100));
  // Stretches of unequal length start where their exact bounds round up.
  const PartRule uneven(PartChoice{0, 3}, 10);
  EXPECT_EQ(1u, uneven.rounds());
  EXPECT_EQ(4u, uneven.start_of(1));
  EXPECT_EQ(7u, uneven.start_of(2));
  EXPECT_EQ(1u, uneven.stretch_of(6));
  EXPECT_EQ(2u, uneven.stretch_of(7));
}

// An expiry list's tiles go to the same parts as the region's: every tile of
// the region listed (twice, out of order, with tiles around it) gives each
// part exactly its tiles back, for a box and for a coverage.
TEST(Part, AnExpiryListIsSplitAsTheRegionIs) {
  testing::TempDir dir;
  SeedConfig boxed = tiles_box(1000, 2000, 45, 70, 4, 12);
  SeedConfig covered = box(7, 45, 9, 47, 4, 11);
  covered.coverage_area =
      std::make_shared<const Coverage>(read_coverage("POLYGON((8 45.2, 8.9 46, 8 46.8, 7.1 46, 8.1 46.1, 8 45.2))"));
  for (const SeedConfig& seed : {boxed, covered}) {
    SCOPED_TRACE(seed.coverage_area ? "a coverage" : "a box");
    Selection whole(seed, std::nullopt);
    const std::vector<TileAddress> region = visited_tiles(whole, seed);
    std::string list;
    for (auto it = region.rbegin(); it != region.rend(); ++it) {
      const TileAddress& t = *it;
      list += fmt::format("{}/{}/{}\n{}/{}/{}\n{}/{}/{}\n", t[0], t[1], t[2], t[0], t[1], t[2], t[0], t[1] + 64,
                          t[2]);
    }
    testing::write_file(dir / "expired.txt", list);
    for (std::uint64_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      Selection part(seed, PartChoice{k, 4});
      const std::vector<TileAddress> expected = visited_tiles(part, seed);
      Selection listed(seed, PartChoice{k, 4});
      listed.read_expiry_list((dir / "expired.txt").string());
      EXPECT_EQ(expected, visited_tiles(listed, seed));
      EXPECT_EQ(expected.size(), listed.count());
      EXPECT_EQ(expected.size(), listed.expiry_list()->counts().distinct);
      EXPECT_EQ(2 * expected.size(), listed.expiry_list()->counts().in_region);
    }
  }
}

}  // namespace
}  // namespace wexmap::seeder
