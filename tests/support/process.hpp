#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace wexmap::testing {

/// Where a child's standard output and error go.
enum class Streams {
  files,              // a file each
  terminal,           // both to one pseudo-terminal
  error_on_terminal,  // standard error to a pseudo-terminal, standard output to a file
  output_on_terminal, // standard output to a pseudo-terminal, standard error to a file
};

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
  Streams streams = Streams::files;
  /// The pseudo-terminal's width. Its output is taken as the program wrote
  /// it: line feeds are not turned into CR LF.
  unsigned short terminal_columns = 200;
  /// Start the child in a process group of its own, so that signals reach
  /// every process it starts (a browser's helpers), and whatever of the
  /// group is left when the child has been reaped is killed.
  bool own_process_group = false;
};

/// A child process running alongside the test: standard output and error go
/// to files (or a pseudo-terminal) that can be read while it runs, and it can
/// be signalled at any moment. It starts with the default action for every
/// signal, whatever the test runner ignores. A child still running when the
/// object goes is killed and reaped.
class Process {
 public:
  /// Starts `program` (looked up in PATH unless it holds a "/") with `args`.
  /// Throws std::system_error when it cannot be started.
  Process(const std::string& program, const std::vector<std::string>& args, ProcessOptions options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  /// Sends `signal` (to its whole group with `own_process_group`) unless the
  /// child has been reaped already.
  void kill(int signal);
  /// True while the child has not ended (reaps it when it has).
  bool running();
  /// Waits for the end and returns the status (128 + signal for a signal)
  /// with everything written to standard output and error (what went to the
  /// pseudo-terminal in `RunResult::terminal`).
  RunResult wait();

  /// Standard output so far.
  std::string output() const;
  /// What the pseudo-terminal received so far.
  std::string terminal() const;
  /// Gives the pseudo-terminal a new width.
  void resize_terminal(unsigned short columns);

  /// Writes to the child's standard input; false once the child stopped
  /// reading (the pipe is broken).
  bool write_input(std::string_view text);
  /// Closes the child's standard input (end of file for the child).
  void close_input();

 private:
  void end_group();

  TempDir capture_;
  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<int> status_;
  int input_ = -1;
  int terminal_ = -1;  // the pseudo-terminal's master side
  mutable std::mutex terminal_mutex_;
  std::string terminal_text_;
  std::thread terminal_reader_;
};

/// Starts the built `wexfill` with `args`.
std::unique_ptr<Process> start_wexfill(const std::vector<std::string>& args, ProcessOptions options = {});

/// A pseudo-terminal `columns` wide, as {master, slave}, both closed on exec.
/// Its output is taken as written: line feeds are not turned into CR LF.
/// Throws std::system_error when none can be opened.
std::pair<int, int> open_terminal(unsigned short columns);

/// Waits until `done` holds, checking every 5 ms for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

/// The full path of `program` in PATH, or nothing.
std::optional<std::filesystem::path> find_program(const std::string& program);

}  // namespace wexmap::testing
