#pragma once

#include <asio.hpp>

#include <condition_variable>
#include <cstddef>
#include <exception>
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
/// commit runs go together into the next one. A wait for another process's
/// write lock holds up only this thread. The thread starts with the first row,
/// so a layer that is not written to costs no thread. Thread-safe.
class RowWriter {
 public:
  /// Takes the connection over.
  explicit RowWriter(Connection connection);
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
