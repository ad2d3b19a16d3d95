#include "seeder/time_budget.hpp"

#include <system_error>
#include <utility>

namespace wexmap::seeder {

TimeBudget::TimeBudget(asio::any_io_executor executor, std::chrono::steady_clock::duration duration,
                       std::function<void()> on_time_up)
    : state_(std::make_shared<State>(std::move(executor), std::move(on_time_up))) {
  state_->timer.expires_after(duration);
  state_->timer.async_wait([state = state_](std::error_code error) {
    if (!error && !state->gone) state->on_time_up();
  });
}

TimeBudget::~TimeBudget() {
  state_->gone = true;
  state_->timer.cancel();
}

}  // namespace wexmap::seeder
