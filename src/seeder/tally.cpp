#include "seeder/tally.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "runtime.hpp"

namespace wexmap::seeder {

template <class Handler>
struct Tally::WaiterFor final : Tally::Waiter {
  explicit WaiterFor(Handler handler) : pending(std::move(handler)) {}
  void wake() override { pending.complete(); }
  PendingHandler<Handler> pending;
};

struct Tally::WaitInitiation {
  template <class Handler>
  void operator()(Handler handler, Tally* tally) const {
    std::unique_lock lock(tally->mutex_);
    if (tally->running_ == 0) {
      lock.unlock();
      WaiterFor<Handler>(std::move(handler)).wake();
      return;
    }
    tally->waiter_ = std::make_unique<WaiterFor<Handler>>(std::move(handler));
  }
};

std::uint64_t Tally::task_started() {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  return queued_.fetch_add(1, std::memory_order_relaxed) + 1;
}

void Tally::task_ended(std::uint64_t number, std::exception_ptr failure, TileEnd end) {
  std::string panic;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      panic = fmt::format("task {} panicked with message \"{}\"", number, e.what());
    } catch (...) {
      panic = fmt::format("task {} panicked", number);
    }
  }
  if (failure) end = TileEnd::failed;
  (end == TileEnd::done ? downloaded_ : end == TileEnd::failed ? failed_ : not_started_)
      .fetch_add(1, std::memory_order_relaxed);

  std::unique_ptr<Waiter> to_wake;
  {
    std::lock_guard lock(mutex_);
    if (failure) panics_.emplace_back(number, std::move(panic));
    if (--running_ == 0) to_wake = std::move(waiter_);
  }
  if (to_wake) to_wake->wake();
}

asio::awaitable<void> Tally::all_ended() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(WaitInitiation{}, asio::use_awaitable, this);
}

std::vector<std::string> Tally::panics() const {
  std::vector<std::pair<std::uint64_t, std::string>> sorted;
  {
    std::lock_guard lock(mutex_);
    sorted = panics_;
  }
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> descriptions;
  for (auto& [number, description] : sorted) descriptions.push_back(std::move(description));
  return descriptions;
}

}  // namespace wexmap::seeder
