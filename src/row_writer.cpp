#include "row_writer.hpp"

#include <system_error>

#include "error.hpp"

namespace wexmap::db {
namespace {

// Rows `write_later` lets wait before it holds its caller up: far more than
// one commit needs, and little memory.
constexpr std::size_t kMaxQueued = 4096;

}  // namespace

RowWriter::RowWriter(Connection connection) : connection_(std::move(connection)) {}

RowWriter::~RowWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void RowWriter::write_later(const TileMeta& meta) {
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() < kMaxQueued; });
  }
  enqueue(Row{meta, {}});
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
    for (Row& row : group) row.done.complete(failure);
    group.clear();
  }
}

std::exception_ptr RowWriter::commit(const std::vector<Row>& rows) {
  bool begun = false;
  try {
    connection_.execute(Statement::begin_write);
    begun = true;
    for (const Row& row : rows) upsert_tile(connection_, row.meta);
    connection_.execute(Statement::commit);
    return nullptr;
  } catch (const Error&) {
    // Nothing of the group stays: its rows are missing or keep their values.
    const std::exception_ptr failure = std::current_exception();
    if (begun) {
      try {
        connection_.execute(Statement::rollback);
      } catch (const Error&) {
        // SQLite has already rolled the transaction back on its own.
      }
    }
    return failure;
  }
}

}  // namespace wexmap::db
