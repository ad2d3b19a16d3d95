#include "runtime.hpp"

#include <pthread.h>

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

void name_thread(std::thread& thread, const char* name) { ::pthread_setname_np(thread.native_handle(), name); }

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

struct Pauses::Initiation {
  // `expiry` is a duration or a time point, as the timer takes either.
  template <class Handler, class Expiry>
  void operator()(Handler handler, Pauses* pauses, Expiry expiry) const {
    auto executor = asio::get_associated_executor(handler);
    std::unique_lock lock(pauses->mutex_);
    if (pauses->ended_) {
      // Posted after the unlock: the handler may end the run, and with it
      // these pauses, before this thread would be done unlocking.
      lock.unlock();
      asio::post(executor, std::move(handler));
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(executor, expiry);
    const auto listed = pauses->timers_.insert(pauses->timers_.end(), timer);
    // The timer completes on the caller's executor; it goes with this
    // handler, after it has left the list.
    timer->async_wait([pauses, listed, timer, handler = std::move(handler)](const std::error_code&) mutable {
      {
        std::lock_guard unlist(pauses->mutex_);
        pauses->timers_.erase(listed);
      }
      std::move(handler)();
    });
  }
};

asio::awaitable<void> Pauses::pause(std::chrono::milliseconds duration) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(Initiation{}, asio::use_awaitable, this,
                                                                        timer_duration(duration));
}

asio::awaitable<void> Pauses::pause_until(asio::steady_timer::time_point when) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(Initiation{}, asio::use_awaitable, this, when);
}

bool Pauses::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void Pauses::end_all() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  for (const auto& timer : timers_) timer->cancel();
}

}  // namespace wexmap
