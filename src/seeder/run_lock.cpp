#include "seeder/run_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "config.hpp"
#include "error.hpp"

namespace wexmap::seeder {
namespace {

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// The value of "key=value" in the lock file's lines, or "".
std::string field(std::string_view text, std::string_view key) {
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
    start = end + 1;
  }
  return "";
}

std::string read_all(int fd) {
  std::string text;
  char buffer[512];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 4096) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

// "process 4711, started 2026-12-17T01:00:00Z", with " on host H" when the
// run holding the lock is on another host (a cache on NFS).
std::string holder(int fd) {
  // The holder writes its line right after it took the lock; a run that
  // comes just then may find the file still empty.
  std::string text;
  for (int tries = 0; tries < 20; ++tries) {
    text = read_all(fd);
    if (!field(text, "pid").empty()) break;
    ::usleep(10000);
  }
  const std::string pid = field(text, "pid");
  if (pid.empty()) return "a process that has not said which";
  std::string who = "process " + pid;
  if (const std::string host = field(text, "host"); !host.empty() && host != host_name()) who += " on host " + host;
  if (const std::string started = field(text, "started"); !started.empty()) who += ", started " + started;
  return who;
}

int lock_whole_file(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  // An open-file-description lock belongs to this descriptor alone; a kernel
  // without them (before 3.15) gets a process-wide lock, the same here since
  // the run holds one descriptor.
  if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return 0;
  if (errno != EINVAL) return errno;
  return ::fcntl(fd, F_SETLK, &whole) == 0 ? 0 : errno;
}

}  // namespace

RunLock RunLock::take(const std::filesystem::path& dir, const std::string& layer, const std::string& started) {
  const std::filesystem::path path = dir / kFileName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    throw Error(fmt::format("Cannot open the lock file {} of layer '{}'", quoted_path(path), layer), {os_error_text(e)},
                e);
  }
  RunLock lock(fd);
  const int e = lock_whole_file(fd);
  if (e == EAGAIN || e == EACCES) {
    throw Error(fmt::format("Layer '{}' is being seeded by another run ({}); only one run at a time may seed a "
                            "layer. Wait for it to end, or stop it, and run again (lock file {})",
                            layer, holder(fd), quoted_path(path)));
  }
  if (e != 0) {
    throw Error(fmt::format("Cannot lock the lock file {} of layer '{}'", quoted_path(path), layer),
                {os_error_text(e)}, e);
  }
  const std::string text = fmt::format("pid={}\nhost={}\nstarted={}\n", ::getpid(), host_name(), started);
  // What it says is only for the message of another run: a failure to write
  // it does not keep this run from seeding.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
  }
  return lock;
}

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

RunLock::RunLock(RunLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

}  // namespace wexmap::seeder
