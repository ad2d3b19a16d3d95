#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>

namespace wexmap::seeder {

/// Hands the first SIGINT or SIGTERM to `on_signal` and then restores the
/// system's default action, so that a second one ends the process at once. A
/// signal ignored from the start (a shell's background job) stays ignored.
/// Lives on the seed run's executor; `on_signal` runs there and is never
/// called after the watch is gone.
class InterruptWatch {
 public:
  InterruptWatch(asio::any_io_executor executor, std::function<void(int)> on_signal);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  // Shared with the pending wait, which may complete after the watch is gone.
  struct State {
    State(asio::any_io_executor executor, std::function<void(int)> callback)
        : signals(std::move(executor)), on_signal(std::move(callback)) {}
    asio::signal_set signals;
    std::function<void(int)> on_signal;
  };
  std::shared_ptr<State> state_;
};

}  // namespace wexmap::seeder
