#include "seeder/interrupt_watch.hpp"

#include <signal.h>

#include <system_error>
#include <utility>

namespace wexmap::seeder {
namespace {

// Asio 1.22 installs its handler without SA_RESTART, so a write blocked on a
// full pipe (a console line) would fail with EINTR and lose its text.
void restart_interrupted_calls(int signal) {
  struct sigaction action {};
  if (::sigaction(signal, nullptr, &action) != 0) return;
  action.sa_flags |= SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

InterruptWatch::InterruptWatch(asio::any_io_executor executor, std::function<void(int)> on_signal)
    : state_(std::make_shared<State>(std::move(executor), std::move(on_signal))) {
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    std::error_code error;
    state_->signals.add(signal, error);
    if (!error) restart_interrupted_calls(signal);
  }
  state_->signals.async_wait([state = state_](const std::error_code& error, int signal) {
    if (error || !state->on_signal) return;
    std::error_code ignored;
    state->signals.clear(ignored);  // back to the default action
    std::exchange(state->on_signal, nullptr)(signal);
  });
}

InterruptWatch::~InterruptWatch() {
  state_->on_signal = nullptr;
  std::error_code ignored;
  state_->signals.clear(ignored);
  state_->signals.cancel(ignored);
}

}  // namespace wexmap::seeder
