#include "status_line.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace wexmap {
namespace {

constexpr std::string_view kClear = "\r\x1b[K";

// A failed write to the terminal is dropped: the status line is a courtesy.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The last column stays free: a line that fills the width leaves some
// terminals about to wrap, and the next clear would erase its last character.
std::size_t usable_width(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 79;
  return size.ws_col - 1u;
}

bool same_terminal(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) &&
         sa.st_rdev == sb.st_rdev;
}

}  // namespace

std::shared_ptr<StatusLine> StatusLine::for_standard_error() {
  const char* term = std::getenv("TERM");
  if (::isatty(STDERR_FILENO) != 1 || (term != nullptr && std::string_view(term) == "dumb")) return nullptr;
  return std::make_shared<StatusLine>(STDERR_FILENO, same_terminal(STDOUT_FILENO, STDERR_FILENO));
}

void StatusLine::print(std::FILE* out, std::string_view text) {
  std::lock_guard lock(mutex_);
  const bool above = shares_output_ && !ended_ && !drawing_.empty();
  if (above) write_all(fd_, kClear);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  if (above) write_all(fd_, drawing_);
}

void StatusLine::draw(const std::vector<std::string>& fields) {
  std::string drawing(kClear.substr(0, 1));
  drawing += fit_fields(fields, usable_width(fd_));
  drawing += kClear.substr(1);
  std::lock_guard lock(mutex_);
  if (ended_ || drawing == drawing_) return;
  drawing_ = std::move(drawing);
  write_all(fd_, drawing_);
}

void StatusLine::end() {
  std::lock_guard lock(mutex_);
  if (!ended_ && !drawing_.empty()) write_all(fd_, "\n");
  ended_ = true;
}

std::string fit_fields(const std::vector<std::string>& fields, std::size_t width) {
  constexpr std::string_view kSeparator = " | ";
  std::string line;
  for (const std::string& field : fields) {
    if (field.empty()) continue;
    const std::size_t needed = (line.empty() ? 0 : kSeparator.size()) + field.size();
    if (line.size() + needed > width) {
      if (line.empty()) line = field.substr(0, width);
      break;
    }
    if (!line.empty()) line += kSeparator;
    line += field;
  }
  return line;
}

}  // namespace wexmap
