#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "runtime.hpp"

namespace wexmap {
namespace {

using namespace std::chrono_literals;
using Duration = asio::steady_timer::duration;

TEST(TimerDuration, SaturatesWhereTheClockEnds) {
  constexpr auto kLongestMs = std::numeric_limits<std::int64_t>::max();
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
    asio::co_spawn(io, sleep_for(delay), [&](std::exception_ptr) { woke = true; });
    io.run_for(200ms);
    EXPECT_FALSE(woke);
  }
}

}  // namespace
}  // namespace wexmap
