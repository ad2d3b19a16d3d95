#include "row_writer.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "error.hpp"

namespace wexmap::db {
namespace {

// Rows `write_later` lets wait before it holds its caller up: far more than
// one commit needs, and little memory.
constexpr std::size_t kMaxQueued = 4096;

constexpr std::chrono::milliseconds kBusyPause{50};

// A failure of its own for each waiter, so that this thread holds no share of
// what a waiter reads on its own thread (the exception's reference count is
// not visible to ThreadSanitizer, which would take the last release here for
// a race).
std::exception_ptr own_copy(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return std::make_exception_ptr(e);
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

RowWriter::RowWriter(Connection connection, std::function<void()> before_commit,
                     std::chrono::milliseconds busy_patience)
    : connection_(std::move(connection)), before_commit_(std::move(before_commit)), busy_patience_(busy_patience) {}

RowWriter::~RowWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool RowWriter::has_room() {
  std::lock_guard lock(mutex_);
  return queue_.size() < kMaxQueued;
}

void RowWriter::write_later(const TileMeta& meta, Completion<std::exception_ptr> failed) {
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() < kMaxQueued; });
  }
  enqueue(Row{meta, std::move(failed), std::nullopt, true, false});
}

void RowWriter::flush_queued(Completion<std::exception_ptr> done) {
  {
    std::lock_guard lock(mutex_);
    // Without a thread nothing was ever queued, and none is started for this.
    if (thread_.joinable()) {
      Row mark;
      mark.done = std::move(done);
      mark.mark = true;
      queue_.push_back(std::move(mark));
      work_.notify_one();
      return;
    }
  }
  done.complete(nullptr);
}

void RowWriter::enqueue(Row row) {
  // Woken under the lock: otherwise the writer could commit the row and its
  // task end the run, destroying this writer, before the notify is done.
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
      name_thread(thread_, "wexfill-rows");
    } catch (const std::system_error& e) {
      throw Error(e.what());
    }
  }
  queue_.push_back(std::move(row));
  work_.notify_one();
}

void RowWriter::run() {
  std::vector<Row> group;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything is committed
      group.swap(queue_);
    }
    room_.notify_all();
    const std::exception_ptr failure = commit(group);
    for (Row& row : group) {
      if (row.mark) continue;
      // A row written later hears only of a failure; otherwise its handler
      // goes here, before any flush's mark completes.
      if (!row.later || failure) {
        row.done.complete(failure ? own_copy(failure) : nullptr);
      } else {
        row.done = {};
      }
    }
    // Last, so that whoever waits for a flush resumes after the failures of
    // the rows before it, and holds on to what their handlers held.
    for (Row& row : group) {
      if (row.mark) row.done.complete(nullptr);
    }
    group.clear();
  }
}

std::exception_ptr RowWriter::commit(const std::vector<Row>& rows) {
  if (std::all_of(rows.begin(), rows.end(), [](const Row& row) { return row.mark; })) return nullptr;
  try {
    if (before_commit_) before_commit_();
  } catch (const Error&) {
    return std::current_exception();
  }
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    bool begun = false;
    try {
      connection_.execute(Statement::begin_write);
      begun = true;
      for (const Row& row : rows) {
        if (row.mark) continue;
        if (row.later) carry_validators(connection_, row.meta.z, row.meta.x, row.meta.y, row.meta.fetched_at);
        upsert_tile(connection_, row.meta);
        if (row.validators) {
          put_validators(connection_, row.meta.z, row.meta.x, row.meta.y, row.meta.fetched_at, *row.validators);
        }
      }
      connection_.execute(Statement::commit);
      return nullptr;
    } catch (const Error&) {
      // Nothing of the group stays: its rows are missing or keep their values.
      const std::exception_ptr failure = std::current_exception();
      const bool busy = (sqlite3_extended_errcode(connection_.handle()) & 0xff) == SQLITE_BUSY;
      if (begun) {
        try {
          connection_.execute(Statement::rollback);
        } catch (const Error&) {
          // SQLite has already rolled the transaction back on its own.
        }
      }
      if (!busy || std::chrono::steady_clock::now() - started >= busy_patience_) return failure;
      // A try normally waits out the busy timeout first; this keeps a lock
      // that SQLite reports at once from turning the loop into a spin.
      std::this_thread::sleep_for(kBusyPause);
    }
  }
}

}  // namespace wexmap::db
