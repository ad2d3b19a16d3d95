#pragma once

#include <asio.hpp>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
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
/// write lock holds up only this thread. Thread-safe.
class RowWriter {
 public:
  /// Takes the connection over and starts the thread. Throws `Error` when the
  /// thread cannot be started.
  explicit RowWriter(Connection connection);
  /// Commits what is still queued, then stops the thread.
  ~RowWriter();
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  /// Writes the row and resumes the calling coroutine on its own executor once
  /// the row's group is committed. Throws `Error` when that commit failed
  /// (SQLite's error; every row of the group failed with it).
  asio::awaitable<void> write(TileMeta meta);

  /// Queues the row and returns; it is committed with the next group, and a
  /// failure is dropped. Blocks the calling thread while many rows are queued.
  void write_later(const TileMeta& meta);

 private:
  struct Done {
    virtual ~Done() = default;
    virtual void complete(std::exception_ptr failure) = 0;
  };
  template <class Handler>
  struct DoneFor;
  struct WriteInitiation;

  struct Row {
    TileMeta meta;
    std::unique_ptr<Done> done;  // null for `write_later`
  };

  void enqueue(Row row);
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

template <class Handler>
struct RowWriter::DoneFor final : RowWriter::Done {
  explicit DoneFor(Handler handler) : pending(std::move(handler)) {}
  void complete(std::exception_ptr failure) override { pending.complete(std::move(failure)); }
  PendingHandler<Handler> pending;
};

struct RowWriter::WriteInitiation {
  template <class Handler>
  void operator()(Handler handler, RowWriter* writer, TileMeta meta) const {
    writer->enqueue(Row{meta, std::make_unique<DoneFor<Handler>>(std::move(handler))});
  }
};

inline asio::awaitable<void> RowWriter::write(TileMeta meta) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      WriteInitiation{}, asio::use_awaitable, this, meta);
}

}  // namespace wexmap::db
