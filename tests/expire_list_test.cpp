// Expiry lists: the lines read, the tiles kept (those of the region, each
// once, in walk order), and lists long enough to be sorted out in batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "coverage.hpp"
#include "error.hpp"
#include "seeder/expire_list.hpp"
#include "seeder/selection.hpp"
#include "support/brute_cover.hpp"
#include "support/temp_dir.hpp"
#include "text.hpp"

namespace wexmap::seeder {
namespace {

using testing::TileAddress;
using testing::box;
using testing::visited_tiles;

TEST(ExpireList, Lines) {
  using Kind = TileLine::Kind;
  struct Case {
    const char* line;
    Kind kind;
    std::uint64_t z = 0, x = 0, y = 0;
  } const cases[] = {
      {"14/8580/5738", Kind::tile, 14, 8580, 5738},
      {"0/0/0", Kind::tile, 0, 0, 0},
      {"007/010/001", Kind::tile, 7, 10, 1},  // decimal, not octal
      {" \t3/4/2 \t", Kind::tile, 3, 4, 2},
      {"3/4/2\r", Kind::tile, 3, 4, 2},
      // Past every zoom, column and row: read, then found outside the region.
      {"3/99999999999999999999999/2", Kind::tile, 3, UINT64_MAX, 2},
      {"256/0/0", Kind::tile, 256, 0, 0},
      {"", Kind::nothing},
      {" \t\r", Kind::nothing},
      {"# expired by the update of 2026-12-16", Kind::nothing},
      {"  #3/4/2", Kind::nothing},
      {"3/4/2 # a comment after a tile", Kind::malformed},
      {"3/4", Kind::malformed},
      {"3/4/", Kind::malformed},
      {"/3/4/2", Kind::malformed},
      {"3/4/2/", Kind::malformed},
      {"3//2", Kind::malformed},
      {"3/+4/2", Kind::malformed},
      {"3/4.0/2", Kind::malformed},
      {"3 4 2", Kind::malformed},
      {"3/4/2.png", Kind::malformed},
      {"3/4\r/2", Kind::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const TileLine parsed = parse_tile_line(c.line);
    EXPECT_EQ(c.kind, parsed.kind);
    if (c.kind == Kind::tile) {
      EXPECT_EQ(c.z, parsed.z);
      EXPECT_EQ(c.x, parsed.x);
      EXPECT_EQ(c.y, parsed.y);
    }
  }
  // A NUL inside a line is part of it.
  EXPECT_EQ(Kind::malformed, parse_tile_line(std::string_view("3/4/2\0", 6)).kind);
}

// A list longer than a batch: the repeats of the first batch's tiles in the
// second are merged, and the tiles come out in walk order.
TEST(ExpireList, ALongListIsSortedOutInBatches) {
  testing::TempDir dir;
  const SeedConfig seed = box(-180, -85, 179.99, 85, 11, 11);
  constexpr std::uint32_t kDistinct = 700000;
  std::string list;
  list.reserve(kDistinct * 2 * 16);
  // Twice over, the second time backwards, so that a tile and its repeat
  // fall in different batches.
  for (std::uint32_t i = 0; i < kDistinct; ++i) list += fmt::format("11/{}/{}\n", 2047 - i % 2000, 100 + i / 2000);
  for (std::uint32_t i = kDistinct; i-- > 0;) list += fmt::format("11/{}/{}\n", 2047 - i % 2000, 100 + i / 2000);
  testing::write_file(dir / "expired.txt", list);
  Selection tiles(seed, std::nullopt);
  tiles.read_expiry_list((dir / "expired.txt").string());
  const ExpireList::Counts& counts = tiles.expiry_list()->counts();
  EXPECT_EQ(2u * kDistinct, counts.listed);
  EXPECT_EQ(2u * kDistinct, counts.in_region);
  EXPECT_EQ(kDistinct, counts.distinct);
  EXPECT_EQ(kDistinct, tiles.count());
  const std::vector<TileAddress> out = visited_tiles(tiles, seed);
  ASSERT_EQ(kDistinct, out.size());
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  EXPECT_TRUE(std::adjacent_find(out.begin(), out.end()) == out.end());
  EXPECT_EQ((TileAddress{11, 48, 100}), out.front());
  EXPECT_EQ((TileAddress{11, 2047, 449}), out.back());
}

// Under a coverage only the listed tiles that meet it are kept: every tile
// of the box listed gives the coverage's tiles back, as the walk has them.
TEST(ExpireList, ACoverageKeepsItsTilesOnly) {
  testing::TempDir dir;
  SeedConfig seed = box(7, 45, 9, 47, 5, 11);
  seed.coverage_area =
      std::make_shared<const Coverage>(read_coverage("POLYGON((8 45.2, 8.9 46, 8 46.8, 7.1 46, 8.1 46.1, 8 45.2))"));
  Selection region(seed, std::nullopt);
  const std::vector<TileAddress> expected = visited_tiles(region, seed);
  std::string list;
  std::uint64_t lines = 0;
  for (unsigned z = seed.min_zoom; z <= seed.max_zoom; ++z) {
    const tiles::TileRange range = tiles::tile_range(seed, static_cast<std::uint8_t>(z));
    for (std::uint32_t y = range.y_max + 1; y-- > range.y_min;) {
      for (std::uint32_t x = range.x_min; x <= range.x_max; ++x, ++lines) list += fmt::format("{}/{}/{}\n", z, x, y);
    }
  }
  testing::write_file(dir / "expired.txt", list);
  Selection listed(seed, std::nullopt);
  listed.read_expiry_list((dir / "expired.txt").string());
  EXPECT_EQ(expected, visited_tiles(listed, seed));
  EXPECT_EQ(lines, listed.expiry_list()->counts().listed);
  EXPECT_EQ(expected.size(), listed.expiry_list()->counts().in_region);
  EXPECT_EQ(expected.size(), listed.count());
  EXPECT_LT(expected.size(), lines);
}

TEST(ExpireList, ALineLongerThanTheBufferIsAnError) {
  testing::TempDir dir;
  testing::write_file(dir / "expired.txt", "1/0/0\n" + std::string(std::size_t{1} << 20, '1') + "\n");
  Selection tiles(box(-10, -10, 10, 10, 0, 2), std::nullopt);
  try {
    tiles.read_expiry_list((dir / "expired.txt").string());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(fmt::format("--expire {}: line 2: expected z/x/y with decimal numbers, found \"{}\" (the first 60 "
                          "bytes of a line longer than 1048576 bytes)",
                          debug_quoted((dir / "expired.txt").string()), std::string(60, '1')),
              e.message());
  }
}

}  // namespace
}  // namespace wexmap::seeder
