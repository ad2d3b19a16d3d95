#include "seeder/listing.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wexmap::seeder {
namespace {

constexpr std::size_t kBuffer = std::size_t{1} << 20;
// The longest line: "255/4294967295/4294967295\n".
constexpr std::size_t kLongestLine = 26;

// Writes `value` in decimal at `out`; returns the end.
char* decimal(char* out, std::uint32_t value) {
  char digits[10];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

}  // namespace

TileListWriter::TileListWriter(int fd) : fd_(fd), buffer_(kBuffer) {}

bool TileListWriter::add(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  if (buffer_.size() - used_ < kLongestLine && !flush()) return false;
  char* out = buffer_.data() + used_;
  out = decimal(out, z);
  *out++ = '/';
  out = decimal(out, x);
  *out++ = '/';
  out = decimal(out, y);
  *out++ = '\n';
  used_ = static_cast<std::size_t>(out - buffer_.data());
  return true;
}

bool TileListWriter::flush() {
  if (error_ != 0) return false;
  const char* at = buffer_.data();
  while (used_ > 0) {
    const ssize_t n = ::write(fd_, at, used_);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      used_ = 0;
      return false;
    }
    at += n;
    used_ -= static_cast<std::size_t>(n);
  }
  return true;
}

ListOutcome list_tiles(Selection& tiles, const SeedConfig& seed, int fd) {
  TileListWriter writer(fd);
  ListOutcome outcome;
  for (unsigned z = seed.min_zoom; z <= seed.max_zoom; ++z) {
    const auto zoom = static_cast<std::uint8_t>(z);
    for (Selection::Columns columns = tiles.columns(zoom); columns.next();) {
      for (const RowRun& run : columns.runs()) {
        // 64-bit: a run may end at 4294967295.
        for (std::uint64_t y = run.first; y <= run.last; ++y) {
          if (!writer.add(zoom, columns.x(), static_cast<std::uint32_t>(y))) {
            outcome.error = writer.error();
            return outcome;
          }
          ++outcome.listed;
        }
      }
    }
  }
  if (!writer.flush()) outcome.error = writer.error();
  return outcome;
}

}  // namespace wexmap::seeder
