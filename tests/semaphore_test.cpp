#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "runtime.hpp"
#include "seeder/ledger.hpp"
#include "semaphore.hpp"

namespace wexmap {
namespace {

TEST(Semaphore, PermitsComeBackWhenReleasedOrDestroyed) {
  auto semaphore = Semaphore::create(2);
  auto first = semaphore->try_acquire();
  auto second = semaphore->try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(semaphore->try_acquire());

  first->release();
  EXPECT_EQ(1u, semaphore->available());
  first->release();  // a released permit does nothing further
  EXPECT_EQ(1u, semaphore->available());

  { Semaphore::Permit moved = std::move(*second); }
  EXPECT_EQ(2u, semaphore->available());
}

TEST(Semaphore, HoldsTheLargestConfigurableCount) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max();
  auto semaphore = Semaphore::create(kLargest);
  auto permit = semaphore->try_acquire();
  ASSERT_TRUE(permit);
  EXPECT_EQ(kLargest - 1, semaphore->available());
  permit->release();
  EXPECT_EQ(kLargest, semaphore->available());
}

asio::awaitable<std::vector<int>> acquire_in_turn(std::shared_ptr<Semaphore> semaphore, PoolExecutor workers) {
  // The only permit is out; three waiters queue up and must be served in order.
  auto held = semaphore->try_acquire();
  std::vector<int> order;
  std::mutex mutex;
  std::atomic<int> done{0};
  auto waiter = [&](int id) -> asio::awaitable<void> {
    Semaphore::Permit permit = co_await semaphore->acquire();
    {
      std::lock_guard lock(mutex);
      order.push_back(id);
    }
    ++done;
  };
  for (int id = 0; id < 3; ++id) {
    asio::co_spawn(co_await asio::this_coro::executor, waiter(id), asio::detached);
  }
  co_await sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(order.empty());
  held->release();
  while (done < 3) co_await sleep_for(std::chrono::milliseconds(1));
  (void)workers;
  co_return order;
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  Runtime runtime(2, 1);
  auto order = runtime.block_on(acquire_in_turn(Semaphore::create(1), runtime.workers()));
  EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
}

asio::awaitable<std::vector<seeder::TaskLedger::Result>> collect(seeder::TaskLedger& ledger) {
  std::vector<seeder::TaskLedger::Result> results;
  for (std::uint64_t i = 0; i < ledger.size(); ++i) results.push_back(co_await ledger.wait(i));
  co_return results;
}

TEST(TaskLedger, ResultsComeBackInStartOrderWhateverOrderTasksEnd) {
  using seeder::TaskOutcome;
  Runtime runtime(2, 1);
  seeder::TaskLedger ledger;
  std::vector<seeder::TaskLedger::Slot*> slots;
  // More than one chunk of slots.
  constexpr int kTasks = 70000;
  for (int i = 0; i < kTasks; ++i) slots.push_back(&ledger.add());

  std::thread finisher([&] {
    // Finish from another thread, last first, while the waits are under way.
    for (int i = kTasks - 1; i >= 0; --i) {
      if (i == 5) {
        ledger.record(*slots[i], i + 1, std::make_exception_ptr(std::runtime_error("boom")), false);
      } else if (i == 6) {
        ledger.record(*slots[i], i + 1, std::make_exception_ptr(42), false);
      } else {
        ledger.record(*slots[i], i + 1, nullptr, i % 2 == 0);
      }
    }
  });
  auto results = runtime.block_on(collect(ledger));
  finisher.join();

  ASSERT_EQ(static_cast<std::size_t>(kTasks), results.size());
  EXPECT_EQ(TaskOutcome::succeeded, results[0].outcome);
  EXPECT_EQ(TaskOutcome::failed, results[1].outcome);
  EXPECT_EQ(TaskOutcome::panicked, results[5].outcome);
  EXPECT_EQ("task 6 panicked with message \"boom\"", results[5].message);
  EXPECT_EQ(TaskOutcome::panicked, results[6].outcome);
  EXPECT_EQ("task 7 panicked", results[6].message);
  EXPECT_EQ(TaskOutcome::failed, results[kTasks - 1].outcome);
}

}  // namespace
}  // namespace wexmap
