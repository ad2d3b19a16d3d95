#include "seeder/refusals.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wexmap::seeder {
namespace {

// One tile's fetch as the streak hears of it: served (a tile, 304 or 404), or
// failed with a status (0: no answer at all).
struct End {
  bool served;
  long status;
};
constexpr End kServed{true, 0};
constexpr End failed(long status) { return End{false, status}; }

std::vector<End> times(std::size_t n, End end) { return std::vector<End>(n, end); }

std::vector<End> operator+(std::vector<End> a, const std::vector<End>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RefusalStreak, TwentyRefusedTilesWithNoneServedStopTheRun) {
  struct Case {
    const char* name;
    std::vector<End> ends;
    // At which end (counted from 1) the run is asked to stop; 0 for never.
    std::size_t stop_at;
    std::vector<long> statuses;
  };
  const Case cases[] = {
      {"twenty 403s", times(25, failed(403)), 20, {403}},
      {"nineteen are not enough", times(19, failed(403)), 0, {}},
      {"a served tile starts the count afresh", times(19, failed(403)) + times(1, kServed) + times(19, failed(401)),
       0, {}},
      {"and counts again after it", times(19, failed(403)) + times(1, kServed) + times(20, failed(418)), 40, {418}},
      {"every refusing status counts, listed once each",
       times(7, failed(418)) + times(7, failed(401)) + times(6, failed(403)), 20, {401, 403, 418}},
      // Server errors, transport failures, rate limiting and pages that are
      // no tile say nothing about a block.
      {"other failures neither count nor break the streak",
       times(10, failed(403)) + times(5, failed(500)) + times(3, failed(0)) + times(2, failed(429)) +
           times(2, failed(200)) + times(10, failed(403)),
       32, {403}},
      {"other failures alone never stop it", times(100, failed(500)) + times(100, failed(502)), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusalStreak streak;
    std::size_t stopped_at = 0;
    std::optional<Blocked> blocked;
    for (std::size_t i = 0; i < c.ends.size(); ++i) {
      const End& end = c.ends[i];
      if (end.served) {
        streak.served();
        continue;
      }
      const upstream::FetchError error{"error " + std::to_string(i + 1), end.status};
      if (std::optional<Blocked> reason = streak.failed(error)) {
        EXPECT_EQ(0u, stopped_at) << "asked to stop twice";
        stopped_at = i + 1;
        blocked = std::move(reason);
      }
    }
    EXPECT_EQ(c.stop_at, stopped_at);
    if (blocked) {
      EXPECT_EQ(20u, blocked->tiles);
      EXPECT_EQ(c.statuses, blocked->statuses);
      EXPECT_EQ("error " + std::to_string(c.stop_at), blocked->last.message());
    }
  }
}

}  // namespace
}  // namespace wexmap::seeder
