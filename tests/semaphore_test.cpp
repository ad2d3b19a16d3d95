/*
 * Checks a counting semaphore's permits and the order in which it serves waiters. Two tests take
 * permits without waiting and read available() after they are given back. The last runs a
 * coroutine that holds the sole permit while three others queue, releases it, and returns the
 * order in which they were served.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "runtime.hpp"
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
  // Moving hands the unit over, so the end of the block above returns it while the emptied
  // `second` still exists.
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
  // Captures by reference, so the outer frame must stay alive until done reaches 3; `id` is a
  // parameter, copied into each coroutine.
  auto waiter = [&](int id) -> asio::awaitable<void> {
    Semaphore::Permit permit = co_await semaphore->acquire();
    {
      std::lock_guard lock(mutex);
      order.push_back(id);
    }
    // Counted after the push, so whoever sees 3 can read `order` without the mutex.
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
  Runtime runtime(2);
  auto order = runtime.block_on(acquire_in_turn(Semaphore::create(1), runtime.workers()));
  EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
}

}  // namespace
}  // namespace wexmap
