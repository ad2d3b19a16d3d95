#include "whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "config.hpp"
#include "error.hpp"

namespace wexmap {

WholeFile::WholeFile(std::string path, std::string what) : path_(std::move(path)), what_(std::move(what)) {
  if (path_.empty()) fail(ENOENT);
  struct stat st {};
  // rename() would replace an empty directory; it is no file to write.
  if (::stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fail(EISDIR);
  const std::filesystem::path target(path_);
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // Not mkstemp: its mode 0600 would hide the file from a monitoring user;
  // this one gets the umask's mode, as any new file.
  std::random_device random;
  for (int tries = 0; fd_ < 0; ++tries) {
    temporary_ = (dir / fmt::format(".{}.{:08x}.tmp", target.filename().string(), random())).string();
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && (errno != EEXIST || tries == 100)) fail(errno);
  }
}

WholeFile::~WholeFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temporary_.c_str());
}

WholeFile::WholeFile(WholeFile&& other) noexcept
    : path_(std::move(other.path_)),
      what_(std::move(other.what_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)) {}

void WholeFile::fail(int errno_value) const {
  throw Error(fmt::format("Cannot write the {} {}", what_, quoted_path(path_)), {os_error_text(errno_value)},
              errno_value);
}

void WholeFile::write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WholeFile::commit(int write_error) {
  if (write_error != 0) fail(write_error);
  if (::fsync(fd_) != 0) fail(errno);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(temporary_.c_str());
    fail(e);
  }
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int e = errno;
    ::unlink(temporary_.c_str());
    fail(e);
  }
}

}  // namespace wexmap
