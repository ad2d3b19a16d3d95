/*
 * Counts how a run's tile tasks start and end, and lets one coroutine wait for the last of them.
 * The totals are atomics, while the running count, the failure texts and the waiter share a mutex.
 * `task_started` and `task_ended` must pair up, or `all_ended` would wake too early or not at all.
 */
#include "seeder/tally.hpp"

#include <algorithm>

#include <fmt/format.h>


namespace wexmap::seeder {

std::uint64_t Tally::task_started() {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  return queued_.fetch_add(1, std::memory_order_relaxed) + 1;
}

void Tally::adoption_failed() {
  failed_.fetch_add(1, std::memory_order_relaxed);
  failed_adoptions_.fetch_add(1, std::memory_order_relaxed);
  // Takes back the earlier `skipped()` call for this tile; without one the unsigned count would
  // wrap.
  skipped_.fetch_sub(1, std::memory_order_relaxed);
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
  // An exception overrides whatever `end` says.
  if (failure) end = TileEnd::failed;
  if (end == TileEnd::unchanged) unchanged_.fetch_add(1, std::memory_order_relaxed);
  if (end == TileEnd::absent) absent_.fetch_add(1, std::memory_order_relaxed);
  (end == TileEnd::done || end == TileEnd::unchanged || end == TileEnd::absent ? downloaded_
   : end == TileEnd::failed                          ? failed_
                                                     : not_started_)
      .fetch_add(1, std::memory_order_relaxed);

  Completion<> to_wake;
  {
    std::lock_guard lock(mutex_);
    if (failure) panics_.emplace_back(number, std::move(panic));
    // The totals above are already updated, so the woken waiter sees this task counted.
    if (--running_ == 0) to_wake = std::move(waiter_);
  }
  // Completed outside the lock, so that what it resumes can take `mutex_`.
  to_wake.complete();
}

asio::awaitable<void> Tally::all_ended() {
  const auto wait = [this](Completion<> waiter) { this->wait(std::move(waiter)); };
  co_await await_completion<>(wait);
}

void Tally::wait(Completion<> waiter) {
  std::unique_lock lock(mutex_);
  // With nothing running, no later `task_ended` would wake the waiter. Checking and storing under
  // one lock misses no ending task.
  if (running_ == 0) {
    lock.unlock();
    waiter.complete();
    return;
  }
  waiter_ = std::move(waiter);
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
