#include "seeder/tally.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "runtime.hpp"

namespace wexmap::seeder {
namespace {

asio::awaitable<void> wait_for_all(Tally& tally) { co_await tally.all_ended(); }

TEST(Tally, CountsOutcomesFromAnyThreadAndWaitsForTheLastTask) {
  Runtime runtime(2);
  Tally tally;
  constexpr std::uint64_t kTasks = 20000;
  for (std::uint64_t i = 0; i < kTasks; ++i) tally.task_started();
  tally.skipped();

  std::thread finisher([&] {
    // Last first, while the wait is under way; two end abnormally.
    for (std::uint64_t number = kTasks; number >= 1; --number) {
      if (number == 7) {
        tally.task_ended(number, std::make_exception_ptr(std::runtime_error("boom")), TileEnd::done);
      } else if (number == 3) {
        tally.task_ended(number, std::make_exception_ptr(42), TileEnd::not_started);
      } else if (number % 2 == 0) {
        tally.task_ended(number, nullptr, TileEnd::done);
      } else {
        tally.task_ended(number, nullptr, number % 5 == 0 ? TileEnd::not_started : TileEnd::failed);
      }
    }
  });
  runtime.block_on(wait_for_all(tally));
  finisher.join();

  EXPECT_EQ(kTasks, tally.queued());
  EXPECT_EQ(1u, tally.skipped_count());
  EXPECT_EQ(kTasks / 2, tally.downloaded());
  // Odd numbers: those ending in 5 were not started, the others failed,
  // and so did both panics, whatever their result would have been.
  EXPECT_EQ(kTasks / 10, tally.not_started());
  EXPECT_EQ(kTasks / 2 - kTasks / 10, tally.failed());
  EXPECT_EQ((std::vector<std::string>{"task 3 panicked", "task 7 panicked with message \"boom\""}), tally.panics());
}

// A tile still current upstream (304) and one the upstream does not have
// (404) count as downloaded, and each apart.
TEST(Tally, UnchangedAndAbsentTilesAreDownloadedTiles) {
  Tally tally;
  for (std::uint64_t number = 1; number <= 6; ++number) tally.task_started();
  tally.task_ended(1, nullptr, TileEnd::unchanged);
  tally.task_ended(2, nullptr, TileEnd::done);
  tally.task_ended(3, nullptr, TileEnd::unchanged);
  tally.task_ended(4, std::make_exception_ptr(std::runtime_error("boom")), TileEnd::unchanged);
  tally.task_ended(5, nullptr, TileEnd::absent);
  tally.task_ended(6, std::make_exception_ptr(std::runtime_error("boom")), TileEnd::absent);
  EXPECT_EQ(4u, tally.downloaded());
  EXPECT_EQ(2u, tally.unchanged());
  EXPECT_EQ(1u, tally.absent());
  EXPECT_EQ(2u, tally.failed());
}

TEST(Tally, WaitingWithoutTasksEndsAtOnce) {
  Runtime runtime(1);
  Tally tally;
  runtime.block_on(wait_for_all(tally));
  EXPECT_EQ(0u, tally.queued());
}

}  // namespace
}  // namespace wexmap::seeder
