#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace wexmap::testing {

/// How to start a `Process`.
struct ProcessOptions {
  std::filesystem::path cwd = ".";
  /// Set in the child (an empty value sets the variable to "").
  std::map<std::string, std::string> env{};
  /// Removed from the child's environment.
  std::vector<std::string> unset{"WEXMAP_LOG", "NO_COLOR"};
  /// Give the child a pipe as standard input (`write_input`); otherwise
  /// /dev/null.
  bool pipe_input = false;
};

/// A child process running alongside the test: standard output and error go
/// to files that can be read while it runs, and it can be signalled at any
/// moment. A child still running when the object goes is killed and reaped.
class Process {
 public:
  /// Starts `program` (looked up in PATH unless it holds a "/") with `args`.
  /// Throws std::system_error when it cannot be started.
  Process(const std::string& program, const std::vector<std::string>& args, ProcessOptions options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  /// Sends `signal` unless the child has been reaped already.
  void kill(int signal);
  /// True while the child has not ended (reaps it when it has).
  bool running();
  /// Waits for the end and returns the status (128 + signal for a signal)
  /// with everything written to standard output and error.
  RunResult wait();

  /// Standard output so far.
  std::string output() const;

  /// Writes to the child's standard input; false once the child stopped
  /// reading (the pipe is broken).
  bool write_input(std::string_view text);
  /// Closes the child's standard input (end of file for the child).
  void close_input();

 private:
  TempDir capture_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int input_ = -1;
};

/// Starts the built `wexfill` with `args`.
std::unique_ptr<Process> start_wexfill(const std::vector<std::string>& args, ProcessOptions options = {});

/// The full path of `program` in PATH, or nothing.
std::optional<std::filesystem::path> find_program(const std::string& program);

}  // namespace wexmap::testing
