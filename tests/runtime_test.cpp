/*
 * Checks delays at the edge of what the steady timer can hold, and pauses that are ended early. A
 * delay too long for the timer becomes its longest duration, so a sleep given one stays asleep.
 * Coroutines share one Pauses object and count in an atomic each wait they get past; run_for
 * bounds each run, so a stuck wait fails instead of hanging.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "runtime.hpp"

namespace wexmap {
namespace {

using namespace std::chrono_literals;
using Duration = asio::steady_timer::duration;

TEST(TimerDuration, SaturatesWhereTheClockEnds) {
  constexpr auto kLongestMs = std::numeric_limits<std::int64_t>::max();
  // The cast drops the part below a millisecond, so this value itself would still fit; the table
  // expects saturation from exactly here on.
  constexpr auto kLastWholeMs = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max());
  struct Case {
    const char* name;
    std::chrono::milliseconds in;
    Duration out;
  } const cases[] = {
      {"zero", 0ms, Duration::zero()},
      {"a pause", 1500ms, 1500ms},
      {"a millisecond short of where the clock ends", kLastWholeMs - 1ms, kLastWholeMs - 1ms},
      {"where the clock ends", kLastWholeMs, Duration::max()},
      // 9.3e12 ms is just past what nanoseconds in 64 bits hold.
      {"just too long for the clock", 9'300'000'000'000ms, Duration::max()},
      {"the largest delay_ms", std::chrono::milliseconds(kLongestMs), Duration::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.out, timer_duration(c.in));
  }
}

TEST(SleepFor, ADelayTooLongForTheClockWaitsInsteadOfReturningAtOnce) {
  for (const auto delay : {9'300'000'000'000ms, std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max())}) {
    SCOPED_TRACE(delay.count());
    asio::io_context io;
    bool woke = false;
    // The handler also runs when the sleep ends by an exception, so a failed sleep counts as
    // woken.
    asio::co_spawn(io, sleep_for(delay), [&](std::exception_ptr) { woke = true; });
    io.run_for(200ms);
    EXPECT_FALSE(woke);
  }
}

asio::awaitable<void> pause_an_hour(Pauses& pauses, std::atomic<int>& ended) {
  co_await pauses.pause(std::chrono::hours(1));
  ++ended;
}

TEST(Pauses, EndAllEndsThePausesUnderWayAndLaterOnes) {
  asio::io_context io;
  Pauses pauses;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, pause_an_hour(pauses, ended), asio::detached);
  // Two threads run the pauses while this one ends them; the threads stop
  // when nothing is left to wait for.
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run_for(30s); });
  std::this_thread::sleep_for(50ms);
  pauses.end_all();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(3, ended.load()) << "a pause under way waited its hour";

  // The context stopped when it ran out of work; without a restart the next run_for would return
  // at once and the count would stay 3.
  io.restart();
  asio::co_spawn(io, pause_an_hour(pauses, ended), asio::detached);
  io.run_for(30s);
  EXPECT_EQ(4, ended.load()) << "a later pause waited its hour";
}

}  // namespace
}  // namespace wexmap
