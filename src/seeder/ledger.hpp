#pragma once

#include <asio.hpp>

#include <atomic>
#include <exception>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wexmap::seeder {

/// How a tile seeding task ended.
enum class TaskOutcome : std::uint8_t { pending, succeeded, failed, panicked };

/// The outcomes of the started tasks in start order, one byte each, so a run
/// of any size keeps its memory small. The seed run adds a slot per task
/// before starting it; the task fills it in from any thread when it ends; the
/// seed run later waits for the slots one by one.
class TaskLedger {
 public:
  using Slot = std::atomic<TaskOutcome>;

  TaskLedger();
  ~TaskLedger();

  /// A new pending slot at the end. Seed run only.
  Slot& add();

  /// Records how the task in `slot` ended; `message` is kept for a panic.
  /// Any thread.
  void finish(Slot& slot, TaskOutcome outcome, std::string message = {});

  /// Records a task's end as the runtime reports it: its value, or the
  /// exception it ended with, kept as "task {number} panicked with message
  /// \"{what}\"" ("task {number} panicked" for an exception without message).
  void record(Slot& slot, std::uint64_t number, std::exception_ptr failure, bool succeeded);

  /// Number of slots added so far.
  std::uint64_t size() const { return size_; }

  struct Result {
    TaskOutcome outcome;
    std::string message;  // for a panic: its description
  };

  /// Waits for the task in slot `index` to end. Seed run only, one wait at a time.
  asio::awaitable<Result> wait(std::uint64_t index);

 private:
  static constexpr std::uint64_t kChunkSize = 1 << 16;
  struct WaitInitiation;

  Slot& slot(std::uint64_t index) { return chunks_[index / kChunkSize][index % kChunkSize]; }

  std::vector<std::unique_ptr<Slot[]>> chunks_;
  std::uint64_t size_ = 0;

  struct Waiter {
    virtual ~Waiter() = default;
    virtual void wake() = 0;
  };

  std::mutex mutex_;  // guards the fields below
  std::map<const Slot*, std::string> panic_messages_;
  const Slot* awaited_ = nullptr;
  std::unique_ptr<Waiter> waiter_;
};

}  // namespace wexmap::seeder
