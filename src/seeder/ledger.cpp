#include "ledger.hpp"

#include <fmt/format.h>

#include "runtime.hpp"

namespace wexmap::seeder {

struct TaskLedger::WaitInitiation {
  template <class Handler>
  void operator()(Handler handler, TaskLedger* ledger, Slot* slot) const {
    struct Waiter final : TaskLedger::Waiter {
      explicit Waiter(Handler handler) : pending(std::move(handler)) {}
      void wake() override { pending.complete(); }
      PendingHandler<Handler> pending;
    };

    std::unique_lock lock(ledger->mutex_);
    // The task may have ended between the caller's check and this lock.
    if (slot->load(std::memory_order_acquire) != TaskOutcome::pending) {
      lock.unlock();
      Waiter(std::move(handler)).wake();
      return;
    }
    ledger->awaited_ = slot;
    ledger->waiter_ = std::make_unique<Waiter>(std::move(handler));
  }
};

TaskLedger::TaskLedger() = default;
TaskLedger::~TaskLedger() = default;

TaskLedger::Slot& TaskLedger::add() {
  if (size_ % kChunkSize == 0) {
    chunks_.push_back(std::make_unique<Slot[]>(kChunkSize));
  }
  Slot& added = slot(size_++);
  added.store(TaskOutcome::pending, std::memory_order_relaxed);
  return added;
}

void TaskLedger::finish(Slot& finished, TaskOutcome outcome, std::string message) {
  std::unique_ptr<Waiter> to_wake;
  {
    std::lock_guard lock(mutex_);
    if (outcome == TaskOutcome::panicked) panic_messages_.emplace(&finished, std::move(message));
    finished.store(outcome, std::memory_order_release);
    if (awaited_ == &finished) {
      awaited_ = nullptr;
      to_wake = std::move(waiter_);
    }
  }
  if (to_wake) to_wake->wake();
}

void TaskLedger::record(Slot& slot, std::uint64_t number, std::exception_ptr failure, bool succeeded) {
  if (!failure) {
    finish(slot, succeeded ? TaskOutcome::succeeded : TaskOutcome::failed);
    return;
  }
  std::string description;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    description = fmt::format("task {} panicked with message \"{}\"", number, e.what());
  } catch (...) {
    description = fmt::format("task {} panicked", number);
  }
  finish(slot, TaskOutcome::panicked, std::move(description));
}

asio::awaitable<TaskLedger::Result> TaskLedger::wait(std::uint64_t index) {
  Slot& awaited = slot(index);
  TaskOutcome outcome = awaited.load(std::memory_order_acquire);
  if (outcome == TaskOutcome::pending) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(WaitInitiation{}, asio::use_awaitable,
                                                                         this, &awaited);
    outcome = awaited.load(std::memory_order_acquire);
  }
  Result result{outcome, {}};
  if (outcome == TaskOutcome::panicked) {
    std::lock_guard lock(mutex_);
    auto it = panic_messages_.find(&awaited);
    if (it != panic_messages_.end()) {
      result.message = std::move(it->second);
      panic_messages_.erase(it);
    }
  }
  co_return result;
}

}  // namespace wexmap::seeder
