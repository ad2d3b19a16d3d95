#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace wexmap::seeder {

/// Calls `on_time_up` once `duration` has passed, unless the budget is gone
/// by then. Lives on the seed run's executor; `on_time_up` runs there and is
/// never called after the budget is gone.
class TimeBudget {
 public:
  TimeBudget(asio::any_io_executor executor, std::chrono::steady_clock::duration duration,
             std::function<void()> on_time_up);
  ~TimeBudget();
  TimeBudget(const TimeBudget&) = delete;
  TimeBudget& operator=(const TimeBudget&) = delete;

 private:
  // Shared with the pending wait, which completes after the budget is gone.
  struct State {
    State(asio::any_io_executor executor, std::function<void()> callback)
        : timer(std::move(executor)), on_time_up(std::move(callback)) {}
    asio::steady_timer timer;
    std::function<void()> on_time_up;
    bool gone = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace wexmap::seeder
