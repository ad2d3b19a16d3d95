#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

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

}  // namespace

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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_input) {
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string dir = std::filesystem::absolute(options.cwd).string();
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  const int rc = program.find('/') == std::string::npos
                     ? posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data())
                     : posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (options.pipe_input) {
    ::close(pipe_ends[0]);
    input_ = pipe_ends[1];
  }
  if (rc != 0) {
    if (input_ >= 0) ::close(input_);
    throw std::system_error(rc, std::generic_category(), "posix_spawn " + program);
  }
}

Process::~Process() {
  close_input();
  if (!status_) {
    kill(SIGKILL);
    wait();
  }
}

void Process::kill(int signal) {
  if (!status_) ::kill(pid_, signal);
}

bool Process::running() {
  if (status_) return false;
  int wstatus = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid_, &wstatus, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done == pid_) status_ = decode(wstatus);
  return !status_;
}

RunResult Process::wait() {
  if (!status_) {
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    status_ = decode(wstatus);
  }
  close_input();
  return RunResult{*status_, read_file(capture_ / "out"), read_file(capture_ / "err")};
}

std::string Process::output() const { return read_file(capture_ / "out"); }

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
