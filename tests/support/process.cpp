#include "support/process.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <tuple>

extern char** environ;

namespace wexmap::testing {
namespace {

int decode(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = options.env.count(name) > 0;
    for (const auto& u : options.unset) drop = drop || u == name;
    if (!drop) environment.push_back(entry);
  }
  for (const auto& [name, value] : options.env) environment.push_back(name + "=" + value);
  return environment;
}

// A test that writes to a child which has already ended must see a failed
// write, not die of SIGPIPE.
void ignore_broken_pipes() {
  static const bool once = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
}

// A stream that went to the terminal has no file.
std::string read_capture(const std::filesystem::path& path) {
  return std::filesystem::exists(path) ? read_file(path) : std::string();
}

}  // namespace

std::pair<int, int> open_terminal(unsigned short columns) {
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = 40;
  size.ws_col = columns;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    throw std::system_error(errno, std::generic_category(), "openpty");
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  termios mode{};
  ::tcgetattr(slave, &mode);
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(slave, TCSANOW, &mode);
  return {master, slave};
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Process::Process(const std::string& program, const std::vector<std::string>& args, ProcessOptions options) {
  const std::string out_path = (capture_ / "out").string();
  const std::string err_path = (capture_ / "err").string();

  std::vector<std::string> environment = child_environment(options);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_ends[2] = {-1, -1};
  if (options.pipe_input) {
    ignore_broken_pipes();
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  }

  // The child gets the slave side through dup2.
  int terminal_slave = -1;
  if (options.streams != Streams::files) std::tie(terminal_, terminal_slave) = open_terminal(options.terminal_columns);

  // The test runner may run with SIGINT ignored (a background job), which
  // the child would inherit.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigfillset(&defaults);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);
  own_group_ = options.own_process_group;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_input) {
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.streams == Streams::terminal || options.streams == Streams::output_on_terminal) {
    posix_spawn_file_actions_adddup2(&actions, terminal_slave, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (options.streams == Streams::terminal || options.streams == Streams::error_on_terminal) {
    posix_spawn_file_actions_adddup2(&actions, terminal_slave, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  const std::string dir = std::filesystem::absolute(options.cwd).string();
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  const int rc = program.find('/') == std::string::npos
                     ? posix_spawnp(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data())
                     : posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (terminal_slave >= 0) ::close(terminal_slave);
  if (terminal_ >= 0 && rc == 0) {
    // Reads until the child and everything it started have let go of the
    // terminal; a pseudo-terminal nobody reads would stall the child.
    terminal_reader_ = std::thread([this] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(terminal_, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n <= 0) continue;
        std::lock_guard lock(terminal_mutex_);
        terminal_text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  if (options.pipe_input) {
    ::close(pipe_ends[0]);
    input_ = pipe_ends[1];
  }
  if (rc != 0) {
    if (input_ >= 0) ::close(input_);
    if (terminal_ >= 0) ::close(terminal_);
    throw std::system_error(rc, std::generic_category(), "posix_spawn " + program);
  }
}

Process::~Process() {
  close_input();
  if (!status_) {
    kill(SIGKILL);
    wait();
  }
  if (terminal_reader_.joinable()) terminal_reader_.join();
  if (terminal_ >= 0) ::close(terminal_);
}

void Process::kill(int signal) {
  if (!status_) ::kill(own_group_ ? -pid_ : pid_, signal);
}

bool Process::running() {
  if (status_) return false;
  int wstatus = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid_, &wstatus, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done == pid_) {
    status_ = decode(wstatus);
    end_group();
  }
  return !status_;
}

RunResult Process::wait() {
  if (!status_) {
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    status_ = decode(wstatus);
    end_group();
  }
  close_input();
  if (terminal_reader_.joinable()) terminal_reader_.join();
  return RunResult{*status_, read_capture(capture_ / "out"), read_capture(capture_ / "err"), terminal()};
}

// No new process gets the group's id while a member lives; once none does,
// the signal finds nobody.
void Process::end_group() {
  if (own_group_) ::kill(-pid_, SIGKILL);
}

std::string Process::output() const { return read_capture(capture_ / "out"); }

std::string Process::terminal() const {
  std::lock_guard lock(terminal_mutex_);
  return terminal_text_;
}

void Process::resize_terminal(unsigned short columns) {
  winsize size{};
  size.ws_row = 40;
  size.ws_col = columns;
  ::ioctl(terminal_, TIOCSWINSZ, &size);
}

bool Process::write_input(std::string_view text) {
  while (!text.empty()) {
    if (input_ < 0) return false;
    const ssize_t n = ::write(input_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Process::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::unique_ptr<Process> start_wexfill(const std::vector<std::string>& args, ProcessOptions options) {
  return std::make_unique<Process>(WEXFILL_BINARY, args, std::move(options));
}

std::optional<std::filesystem::path> find_program(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace wexmap::testing
