#include "seeder/progress.hpp"

#include <gtest/gtest.h>

namespace wexmap::seeder {
namespace {

using namespace std::chrono_literals;

TEST(StatusFields, ShowWhatIsDoneHowFastAndWhatIsLeft) {
  struct Case {
    const char* name;
    StatusFigures figures;
    std::vector<std::string> fields;
  } const cases[] = {
      {"at the start",
       {9, 0, 0, 0, 0, 0s, std::nullopt, true, std::nullopt},
       {"0/9 (0.0%)", "0 downloaded, 0 skipped, 0 failed", "? tiles/s", "0:00 elapsed, ? left", "0 B received"}},
      {"under way",
       {9000, 340, 2000, 5, 41'000'000, 49s, 48.24, true, 138s},
       {"2345/9000 (26.0%)", "2000 downloaded, 340 skipped, 5 failed", "48.2 tiles/s", "0:49 elapsed, 2:18 left",
        "39.1 MB received"}},
      // Floored: 2999 of 3000 is not yet 100%.
      {"nearly done",
       {3000, 0, 2999, 0, 1536, 61s, 1.0, true, 1s},
       {"2999/3000 (99.9%)", "2999 downloaded, 0 skipped, 0 failed", "1.0 tiles/s", "1:01 elapsed, 0:01 left",
        "1.5 KB received"}},
      {"days, and no estimate after an interrupt",
       {5'000'000, 1, 2, 3, 5ull << 40, 187321s, 0.0, false, std::nullopt},
       {"6/5000000 (0.0%)", "2 downloaded, 1 skipped, 3 failed", "0.0 tiles/s", "52:02:01 elapsed",
        "5.0 TB received"}},
      {"nothing to do", {0, 0, 0, 0, 0, 0s, std::nullopt, true, 0s},
       {"0/0 (100.0%)", "0 downloaded, 0 skipped, 0 failed", "? tiles/s", "0:00 elapsed, 0:00 left", "0 B received"}},
      {"tiles the upstream does not have",
       {9, 0, 9, 0, 0, 1s, 9.0, true, 0s, 4},
       {"9/9 (100.0%)", "9 downloaded, 0 skipped, 0 failed, 4 absent (404)", "9.0 tiles/s", "0:01 elapsed, 0:00 left",
        "0 B received"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fields, status_fields(c.figures));
  }
}

TEST(RateWindow, CountsOnlyTheLastTenSeconds) {
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  RateWindow window;
  window.add(start, 0, 0);
  window.add(start + 500ms, 5, 5);
  EXPECT_FALSE(window.finished_rate()) << "half a second tells nothing yet";
  // Ten seconds at 10 downloads a second, then ten at 30 (and 60 tiles done).
  std::uint64_t finished = 0, done = 0;
  for (int second = 1; second <= 20; ++second) {
    finished += second <= 10 ? 10 : 30;
    done += second <= 10 ? 10 : 60;
    window.add(start + std::chrono::seconds(second), finished, done);
    if (second == 10) {
      EXPECT_DOUBLE_EQ(10.0, window.finished_rate().value());
    }
  }
  EXPECT_DOUBLE_EQ(30.0, window.finished_rate().value());
  EXPECT_DOUBLE_EQ(60.0, window.done_rate().value());
}

}  // namespace
}  // namespace wexmap::seeder
