#pragma once

#include <cstdint>
#include <vector>

#include "config.hpp"
#include "seeder/selection.hpp"

namespace wexmap::seeder {

/// Writes tile addresses as "z/x/y" lines to a file descriptor, through a
/// buffer of 1 MiB: one write per buffer, not per line.
class TileListWriter {
 public:
  explicit TileListWriter(int fd);

  /// Adds a line; false once a write has failed, after which nothing more
  /// is written.
  bool add(std::uint8_t z, std::uint32_t x, std::uint32_t y);
  /// Writes what the buffer holds; false when that fails.
  bool flush();
  /// The errno value of the write that failed, 0 while none did.
  int error() const { return error_; }

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  int error_ = 0;
};

/// How a listing ended: the tiles written, and the errno value of the write
/// that failed (0 when none did: every tile was written).
struct ListOutcome {
  std::uint64_t listed = 0;
  int error = 0;
};

/// Writes every tile of `tiles` over the seed's zoom range to `fd`, in walk
/// order, one "z/x/y" line each; stops at the first write that fails.
ListOutcome list_tiles(Selection& tiles, const SeedConfig& seed, int fd);

}  // namespace wexmap::seeder
