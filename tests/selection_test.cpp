// What a run visits, whatever narrows it: the count of the plan is the
// tiles the walk visits, in walk order, for a box or a coverage, whole or a
// part, with or without an expiry list; and the columns' intersection.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "coverage.hpp"
#include "seeder/columns.hpp"
#include "seeder/selection.hpp"
#include "seeder/tiles.hpp"
#include "support/brute_cover.hpp"
#include "support/temp_dir.hpp"

namespace wexmap::seeder {
namespace {

using testing::TileAddress;
using testing::box;
using testing::visited_tiles;

TEST(Selection, CountsWhatItWalksForEveryKindOfRegion) {
  testing::TempDir dir;
  SeedConfig boxed = box(7, 45, 9, 47, 3, 11);
  SeedConfig covered = boxed;
  covered.coverage_area =
      std::make_shared<const Coverage>(read_coverage("POLYGON((8 45.2, 8.9 46, 8 46.8, 7.1 46, 8.1 46.1, 8 45.2))"));

  // A list of tiles of the box and around it over every zoom of the seed
  // and one beyond, some twice, in no order.
  std::mt19937 random(29);
  std::vector<TileAddress> lines;
  for (unsigned z = boxed.min_zoom; z <= boxed.max_zoom + 1u; ++z) {
    const tiles::TileRange range = tiles::tile_range(boxed, static_cast<std::uint8_t>(z));
    std::uniform_int_distribution<std::uint32_t> x(range.x_min > 2 ? range.x_min - 2 : 0, range.x_max + 2);
    std::uniform_int_distribution<std::uint32_t> y(range.y_min > 2 ? range.y_min - 2 : 0, range.y_max + 2);
    for (int i = 0; i < 400; ++i) lines.push_back({z, x(random), y(random)});
  }
  for (int i = 0; i < 300; ++i) lines.push_back(lines[static_cast<std::size_t>(i) * 7]);
  std::shuffle(lines.begin(), lines.end(), random);
  std::string list;
  for (const TileAddress& t : lines) list += fmt::format("{}/{}/{}\n", t[0], t[1], t[2]);
  testing::write_file(dir / "expired.txt", list);

  for (const SeedConfig& seed : {boxed, covered}) {
    for (const std::optional<PartChoice>& part : {std::optional<PartChoice>{}, std::optional{PartChoice{0, 3}},
                                                 std::optional{PartChoice{2, 3}}}) {
      for (const bool expire : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", seed.coverage_area ? "a coverage" : "a box",
                                 part ? fmt::format("part {}/{}", part->index, part->count) : "whole",
                                 expire ? "an expiry list" : "no list"));
        Selection unlisted(seed, part);
        const std::vector<TileAddress> all = visited_tiles(unlisted, seed);
        EXPECT_EQ(all.size(), unlisted.count());
        ASSERT_TRUE(std::is_sorted(all.begin(), all.end()));
        ASSERT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end());
        if (!expire) continue;

        Selection tiles(seed, part);
        tiles.read_expiry_list((dir / "expired.txt").string());
        const std::vector<TileAddress> walked = visited_tiles(tiles, seed);
        // The listed tiles the selection holds, found one by one.
        std::vector<TileAddress> expected;
        std::uint64_t in_region = 0;
        for (const TileAddress& t : lines) {
          if (std::binary_search(all.begin(), all.end(), t)) {
            expected.push_back(t);
            ++in_region;
          }
        }
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(expected, walked);
        EXPECT_EQ(walked.size(), tiles.count());
        EXPECT_EQ(lines.size(), tiles.expiry_list()->counts().listed);
        EXPECT_EQ(in_region, tiles.expiry_list()->counts().in_region);
        EXPECT_EQ(expected.size(), tiles.expiry_list()->counts().distinct);
      }
    }
  }
}

// A source of fixed columns, for the intersection.
class Fixed {
 public:
  explicit Fixed(std::vector<Column> columns) : columns_(std::move(columns)) {}
  const Column* next() { return at_ < columns_.size() ? &columns_[at_++] : nullptr; }

 private:
  std::vector<Column> columns_;
  std::size_t at_ = 0;
};

std::map<std::uint32_t, std::vector<std::uint32_t>> rows_of(Columns columns) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> rows;
  while (const Column* column = columns.next()) {
    for (const RowRun& run : column->runs) {
      for (std::uint64_t y = run.first; y <= run.last; ++y) rows[column->x].push_back(static_cast<std::uint32_t>(y));
    }
  }
  return rows;
}

// Columns of one side only, runs that touch, overlap, nest or miss, a
// column whose runs meet nothing, and a box that jumps to the other side's
// columns.
TEST(Selection, TheIntersectionKeepsTheRowsBothHold) {
  const std::vector<Column> a = {{1, {{0, 5}}}, {3, {{2, 4}, {8, 9}, {20, 30}}}, {4, {{0, 0}}}, {9, {{5, 7}}}};
  const std::vector<Column> b = {{0, {{0, 9}}}, {3, {{4, 8}, {10, 19}, {25, 25}, {28, 40}}}, {4, {{1, 3}}},
                                 {9, {{0, 5}, {7, 7}}}, {12, {{0, 1}}}};
  const auto expected = [&] {
    std::map<std::uint32_t, std::vector<std::uint32_t>> both;
    const auto left = rows_of(Columns(Fixed(a)));
    const auto right = rows_of(Columns(Fixed(b)));
    for (const auto& [x, rows] : left) {
      const auto other = right.find(x);
      if (other == right.end()) continue;
      std::vector<std::uint32_t> common;
      std::set_intersection(rows.begin(), rows.end(), other->second.begin(), other->second.end(),
                            std::back_inserter(common));
      if (!common.empty()) both[x] = common;
    }
    return both;
  }();
  ASSERT_EQ(2u, expected.size());
  EXPECT_EQ(expected, rows_of(Columns(Intersection(Columns(Fixed(a)), Columns(Fixed(b))))));
  EXPECT_EQ(expected, rows_of(Columns(Intersection(Columns(Fixed(b)), Columns(Fixed(a))))));

  // A box of 2^32 columns against two columns far apart.
  const std::vector<Column> far = {{5, {{3, 3}}}, {4000000000u, {{7, 9}}}};
  const auto kept = rows_of(Columns(Intersection(Columns(Fixed(far)), Columns(BoxColumns({0, UINT32_MAX, 0, 8})))));
  EXPECT_EQ((std::map<std::uint32_t, std::vector<std::uint32_t>>{{5, {3}}, {4000000000u, {7, 8}}}), kept);
}

}  // namespace
}  // namespace wexmap::seeder
