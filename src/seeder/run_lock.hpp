#pragma once

#include <filesystem>
#include <string>

namespace wexmap::seeder {

/// The lock that lets one run at a time seed a layer's cache: an exclusive
/// lock on the file `wexfill.lock` beside `meta.db`, held from before the
/// run's first request until it ends. The lock belongs to the open file, so
/// the kernel lets go of it however the process ends (SIGKILL included), and
/// it is an fcntl lock, which NFS passes on to the server. The file itself
/// stays: it holds the process id, host and start time of the run that last
/// took it, for the message of a run that finds it taken. Move-only.
class RunLock {
 public:
  /// Takes the lock of the layer `layer` whose directory is `dir`, or throws
  /// `Error` naming the run that holds it (or why it cannot be taken).
  /// `started` is this run's start, RFC 3339.
  static RunLock take(const std::filesystem::path& dir, const std::string& layer, const std::string& started);

  ~RunLock();
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&&) = delete;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  /// The lock file's name in the layer's directory.
  static constexpr const char* kFileName = "wexfill.lock";

 private:
  explicit RunLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace wexmap::seeder
