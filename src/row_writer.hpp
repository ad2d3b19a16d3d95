#pragma once

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "db.hpp"
#include "runtime.hpp"

namespace wexmap::db {

/// Writes a layer's rows through its connection on a thread of its own, in
/// groups: whenever the thread is free, it commits every row waiting at that
/// moment in one transaction ("BEGIN IMMEDIATE", the upsert per row,
/// "COMMIT"). A lone row is committed at once; rows that arrive while a
/// commit runs go together into the next one. Before a group's commit,
/// `before_commit` runs (the cache makes the group's files durable there), so
/// a committed row never points at a file a power cut can still take away.
/// A wait for another process's write lock holds up only this thread, and a
/// group whose lock stays taken is tried again for `busy_patience` before its
/// rows fail (the tile server holds the lock through an eviction pass). The
/// thread starts with the first row, so a layer that is not written to costs
/// no thread. Thread-safe.
class RowWriter {
 public:
  /// How long a group keeps trying while another connection holds the lock.
  static constexpr std::chrono::seconds kBusyPatience{60};

  /// Takes the connection over. `before_commit` runs on the writer thread
  /// before each group that holds rows; an `Error` it throws fails the group.
  explicit RowWriter(Connection connection, std::function<void()> before_commit = {},
                     std::chrono::milliseconds busy_patience = kBusyPatience);
  /// Commits what is still queued, then stops the thread.
  ~RowWriter();
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  /// Writes the row and resumes the calling coroutine on its own executor once
  /// the row's group is committed. With `validators` the tile's validators
  /// are written in the same transaction, as belonging to this row
  /// (`put_validators`). Throws `Error` when that commit failed (SQLite's
  /// error; every row of the group failed with it) or the writer thread
  /// cannot be started.
  asio::awaitable<void> write(TileMeta meta, std::optional<Validators> validators = std::nullopt);

  /// True while fewer rows wait than `write_later` lets wait before it holds
  /// its caller up.
  bool has_room();

  /// Queues the row and returns; it is committed with the next group. The
  /// row is an adopted tile's, whose file stays: validators that belong to
  /// the row it replaces stay with it (`carry_validators`). When that commit
  /// fails, `failed` completes with SQLite's error; on success it is dropped
  /// without a call. Blocks the calling thread while many rows are
  /// queued. Throws `Error` when the writer thread cannot be started.
  void write_later(const TileMeta& meta, Completion<std::exception_ptr> failed = {});

  /// Resumes the calling coroutine on its own executor once every row queued
  /// before the call has been committed (or has failed, and its `failed`
  /// completion has been posted). Costs no thread when nothing was queued.
  asio::awaitable<void> flush();

 private:
  struct Row {
    TileMeta meta;
    Completion<std::exception_ptr> done;
    /// Written with the row; nothing leaves the tile's validators alone.
    std::optional<Validators> validators{};
    /// `write_later`: `done` only hears of a failure.
    bool later = false;
    /// Not a row: `flush`'s mark in the queue.
    bool mark = false;
  };

  void enqueue(Row row);
  void flush_queued(Completion<std::exception_ptr> done);
  void run();
  std::exception_ptr commit(const std::vector<Row>& rows);

  Connection connection_;  // the writer thread's alone once it runs
  const std::function<void()> before_commit_;
  const std::chrono::milliseconds busy_patience_;

  std::mutex mutex_;  // guards queue_ and stopping_
  std::condition_variable work_;
  std::condition_variable room_;
  std::vector<Row> queue_;
  bool stopping_ = false;

  std::thread thread_;
};

inline asio::awaitable<void> RowWriter::write(TileMeta meta, std::optional<Validators> validators) {
  const auto queue = [this, meta, validators](Completion<std::exception_ptr> done) {
    enqueue(Row{meta, std::move(done), validators});
  };
  co_await await_completion<std::exception_ptr>(queue);
}

inline asio::awaitable<void> RowWriter::flush() {
  const auto mark = [this](Completion<std::exception_ptr> done) { flush_queued(std::move(done)); };
  co_await await_completion<std::exception_ptr>(mark);
}

}  // namespace wexmap::db
