#include "chromium.hpp"
#include "json_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace wexmap::demo {
namespace {

using Clock = std::chrono::steady_clock;

// A descriptor well above 4, so that placing the pipe ends at 3 and 4 in the
// child never meets one of them already there.
int high_descriptor(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  const int error = errno;
  ::close(fd);
  if (moved < 0) throw std::system_error(error, std::generic_category(), "fcntl");
  return moved;
}

int decode_status(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

Chromium::Chromium(const std::filesystem::path& program, const std::filesystem::path& profile,
                   Clock::time_point deadline)
    : deadline_(deadline) {
  std::filesystem::create_directories(profile);
  int to_browser[2], from_browser[2];
  if (::pipe2(to_browser, O_CLOEXEC) != 0 || ::pipe2(from_browser, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  const int browser_reads = high_descriptor(to_browser[0]);
  commands_ = high_descriptor(to_browser[1]);
  answers_ = high_descriptor(from_browser[0]);
  const int browser_writes = high_descriptor(from_browser[1]);

  const std::vector<std::string> args{
      program.string(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-quic",
      "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--no-proxy-server", "--hide-scrollbars", "--mute-audio", "--remote-debugging-pipe",
      "--user-data-dir=" + (profile / "profile").string(), "about:blank"};
  // Whatever the browser keeps besides its profile stays beside it.
  std::vector<std::string> environment{"HOME=" + profile.string(), "XDG_CONFIG_HOME=" + (profile / "config").string(),
                                       "XDG_CACHE_HOME=" + (profile / "cache").string()};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (!text.starts_with("HOME=") && !text.starts_with("XDG_CONFIG_HOME=") && !text.starts_with("XDG_CACHE_HOME=")) {
      environment.emplace_back(text);
    }
  }
  std::vector<char*> argv, envp;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string log = (profile / "chromium.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, browser_reads, 3);
  posix_spawn_file_actions_adddup2(&actions, browser_writes, 4);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigfillset(&defaults);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(browser_reads);
  ::close(browser_writes);
  if (rc != 0) {
    pid_ = -1;
    ::close(commands_);
    ::close(answers_);
    throw std::system_error(rc, std::generic_category(), "cannot start " + program.string());
  }
}

Chromium::~Chromium() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (commands_ >= 0) ::close(commands_);
  if (answers_ >= 0) ::close(answers_);
}

std::string Chromium::read_message() {
  while (true) {
    const std::size_t end = pending_.find('\0');
    if (end != std::string::npos) {
      std::string message = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return message;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) throw std::runtime_error("no answer from Chromium in time");
    pollfd ready{answers_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (polled < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    if (polled <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(answers_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "reading from Chromium");
    if (n == 0) throw std::runtime_error("Chromium ended before it answered");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string Chromium::call(std::string_view method, std::string_view params, std::string_view session) {
  const long id = next_id_++;
  std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + json_quote(method) + ",\"params\":" +
                        std::string(params);
  if (!session.empty()) message += ",\"sessionId\":" + json_quote(session);
  message += "}";
  message += '\0';
  for (std::size_t written = 0; written < message.size();) {
    const ssize_t n = ::write(commands_, message.data() + written, message.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("Chromium no longer reads its commands: " + std::string(std::strerror(errno)));
    written += static_cast<std::size_t>(n);
  }
  // Answers start with their id; events (no id) and other answers are passed over.
  const std::string prefix = "{\"id\":" + std::to_string(id);
  while (true) {
    std::string answer = read_message();
    if (!answer.starts_with(prefix) || answer.size() == prefix.size() ||
        (answer[prefix.size()] != ',' && answer[prefix.size()] != '}')) {
      continue;
    }
    if (answer.find("\"error\":{", prefix.size()) == prefix.size() + 1) {
      throw std::runtime_error(std::string(method) + " failed: " +
                               json_string_field(answer, "message").value_or(answer));
    }
    return answer;
  }
}

int Chromium::close() {
  try {
    call("Browser.close");
  } catch (const std::runtime_error&) {
    // It may end before it answers.
  }
  const auto limit = Clock::now() + std::chrono::seconds(10);
  int wstatus = 0;
  while (true) {
    const pid_t done = ::waitpid(pid_, &wstatus, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() > limit) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  return decode_status(wstatus);
}

std::optional<std::string> json_string_field(std::string_view json, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":\"";
  const std::size_t at = json.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string value;
  for (std::size_t i = at + key.size(); i < json.size(); ++i) {
    const char c = json[i];
    if (c == '"') return value;
    if (c != '\\') {
      value += c;
      continue;
    }
    if (++i >= json.size()) break;
    switch (json[i]) {
      case 'n': value += '\n'; break;
      case 't': value += '\t'; break;
      case 'r': value += '\r'; break;
      case 'b': value += '\b'; break;
      case 'f': value += '\f'; break;
      case 'u': {
        std::uint32_t code = 0;
        if (i + 4 >= json.size() ||
            std::from_chars(json.data() + i + 1, json.data() + i + 5, code, 16).ptr != json.data() + i + 5) {
          return std::nullopt;
        }
        append_utf8(value, code);  // a lone surrogate half comes out as is
        i += 4;
        break;
      }
      default: value += json[i]; break;  // \" \\ \/
    }
  }
  return std::nullopt;
}

}  // namespace wexmap::demo
