#include "runtime.hpp"

#include <algorithm>
#include <thread>

namespace wexmap {
namespace {

std::size_t default_workers() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

Runtime::Runtime(std::size_t workers) : workers_(workers ? workers : default_workers()) {}

Runtime::~Runtime() { workers_.join(); }

void Runtime::run_main(std::optional<asio::executor_work_guard<asio::io_context::executor_type>>& guard) {
  main_.restart();
  main_.run();
  guard.reset();
}

asio::steady_timer::duration timer_duration(std::chrono::milliseconds duration) {
  using Duration = asio::steady_timer::duration;
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max());
  if (duration >= kLongest) return Duration::max();
  if (duration.count() <= 0) return Duration::zero();
  return std::chrono::duration_cast<Duration>(duration);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  // The timer adds the duration to the current time with saturation.
  asio::steady_timer timer(co_await asio::this_coro::executor, timer_duration(duration));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(asio::steady_timer::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace wexmap
