#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime.hpp"

namespace wexmap::seeder {

/// How a tile task ended: the tile needs no more work in this run (stored), it
/// needs none because its file is still current upstream (304) or because the
/// upstream has no such tile (404), both counted as downloaded too, its fetch
/// or store failed, or the run stopped it before its first request or while it
/// waited to ask again (left for the next run).
enum class TileEnd { done, unchanged, failed, not_started, absent };

/// The counts of one seed run: what the walk skipped and queued, and how the
/// started tile tasks ended. Counters, not a record per task, so a run of any
/// size needs the same memory. Readable from any thread at any time.
class Tally {
 public:
  /// The walk skipped a tile, or adopted the file at its path. Seed run only.
  void skipped() { skipped_.fetch_add(1, std::memory_order_relaxed); }

  /// The row of an adopted file could not be written: the tile counts as
  /// failed, and as queued (work the run took on that did not end well)
  /// instead of skipped, so that downloaded + failed = queued and
  /// queued + skipped = the tiles visited still hold. Any thread.
  void adoption_failed();

  /// The walk starts a task; returns its number, counted from 1. Seed run only.
  std::uint64_t task_started();

  /// How the task numbered `number` ended, as the runtime reports it: its
  /// result, or the exception it ended with (a failed tile), kept as
  /// "task {number} panicked with message \"{what}\"". Any thread.
  void task_ended(std::uint64_t number, std::exception_ptr failure, TileEnd end);

  /// A task received `bytes` of tile data. Any thread.
  void received(std::uint64_t bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }

  /// Waits until every started task has ended. One waiter at a time.
  asio::awaitable<void> all_ended();

  /// The descriptions of the tasks that ended abnormally, by task number.
  std::vector<std::string> panics() const;

  /// Tasks started, and adopted files whose row failed.
  std::uint64_t queued() const {
    return queued_.load(std::memory_order_relaxed) + failed_adoptions_.load(std::memory_order_relaxed);
  }
  std::uint64_t skipped_count() const { return skipped_.load(std::memory_order_relaxed); }
  /// Tasks that ended well, those with an unchanged or absent tile included.
  std::uint64_t downloaded() const { return downloaded_.load(std::memory_order_relaxed); }
  /// Tasks whose tile was still current upstream (304).
  std::uint64_t unchanged() const { return unchanged_.load(std::memory_order_relaxed); }
  /// Tasks whose tile the upstream does not have (404).
  std::uint64_t absent() const { return absent_.load(std::memory_order_relaxed); }
  /// Tasks that yielded false or ended abnormally, and adoptions that failed.
  std::uint64_t failed() const { return failed_.load(std::memory_order_relaxed); }
  /// Tasks that the run stopped before their tile's first request, or while
  /// they waited to ask again.
  std::uint64_t not_started() const { return not_started_.load(std::memory_order_relaxed); }
  std::uint64_t bytes_received() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  void wait(Completion<> waiter);

  std::atomic<std::uint64_t> queued_{0};  // tasks started
  std::atomic<std::uint64_t> failed_adoptions_{0};
  std::atomic<std::uint64_t> skipped_{0};
  std::atomic<std::uint64_t> downloaded_{0};
  std::atomic<std::uint64_t> unchanged_{0};
  std::atomic<std::uint64_t> absent_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> not_started_{0};
  std::atomic<std::uint64_t> bytes_{0};

  mutable std::mutex mutex_;  // guards the fields below
  std::uint64_t running_ = 0;
  std::vector<std::pair<std::uint64_t, std::string>> panics_;
  Completion<> waiter_;
};

}  // namespace wexmap::seeder
