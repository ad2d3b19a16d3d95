#pragma once

#include <cstdint>
#include <mutex>

#include "seeder/listing.hpp"

namespace wexmap::seeder {

/// The failed tiles of a run, written to a file descriptor as they fail, one
/// "z/x/y" line each (the lines `--list` writes and `--expire` reads), so
/// memory stays the same however many fail. Any thread.
class FailedTiles {
 public:
  explicit FailedTiles(int fd) : writer_(fd) {}

  void add(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    std::lock_guard lock(mutex_);
    writer_.add(z, x, y);
  }

  /// Writes what is buffered; returns the errno value of the first write
  /// that failed, 0 when every line was written.
  int finish() {
    std::lock_guard lock(mutex_);
    writer_.flush();
    return writer_.error();
  }

 private:
  std::mutex mutex_;  // guards writer_
  TileListWriter writer_;
};

}  // namespace wexmap::seeder
