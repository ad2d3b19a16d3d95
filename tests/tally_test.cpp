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
        tally.task_ended(number, std::make_exception_ptr(std::runtime_error("boom")), false);
      } else if (number == 3) {
        tally.task_ended(number, std::make_exception_ptr(42), false);
      } else {
        tally.task_ended(number, nullptr, number % 2 == 0);
      }
    }
  });
  runtime.block_on(wait_for_all(tally));
  finisher.join();

  EXPECT_EQ(kTasks, tally.queued());
  EXPECT_EQ(1u, tally.skipped_count());
  EXPECT_EQ(kTasks / 2, tally.downloaded());
  EXPECT_EQ(kTasks / 2, tally.failed());  // the odd numbers, both panics among them
  EXPECT_EQ((std::vector<std::string>{"task 3 panicked", "task 7 panicked with message \"boom\""}), tally.panics());
}

TEST(Tally, WaitingWithoutTasksEndsAtOnce) {
  Runtime runtime(1);
  Tally tally;
  runtime.block_on(wait_for_all(tally));
  EXPECT_EQ(0u, tally.queued());
}

}  // namespace
}  // namespace wexmap::seeder
