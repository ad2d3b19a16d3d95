#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wexmap::demo {

/// Headless Chromium driven over its DevTools pipe (--remote-debugging-pipe:
/// commands go to its descriptor 3, answers come from its descriptor 4, each
/// a JSON text ended by a NUL byte). One browser with a fresh profile in
/// `profile`; every wait ends at the deadline given at the start. The
/// browser is killed, if it still runs, when the object goes.
class Chromium {
 public:
  /// Starts `program` (normally /usr/bin/chromium). Throws std::runtime_error
  /// when it cannot be started.
  Chromium(const std::filesystem::path& program, const std::filesystem::path& profile,
           std::chrono::steady_clock::time_point deadline);
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  /// Sends `method` with `params` (a JSON object) to the browser, or to the
  /// page attached as `session` when that is not empty, and returns the
  /// answer's "result" object as JSON text. Throws std::runtime_error with
  /// the browser's message when the command fails, and when no answer comes
  /// before the deadline or the browser has gone.
  std::string call(std::string_view method, std::string_view params = "{}", std::string_view session = "");

  /// Asks the browser to close and waits for it until the deadline; kills it
  /// after that. Returns its exit status (128 + signal when killed).
  int close();

 private:
  std::string read_message();

  pid_t pid_ = -1;
  int commands_ = -1;  // our end of its descriptor 3
  int answers_ = -1;   // our end of its descriptor 4
  std::chrono::steady_clock::time_point deadline_;
  long next_id_ = 1;
  std::string pending_;
};

/// The value of the string field `name` in the JSON text `json` (the first
/// one found at any depth), unescaped, or nothing.
std::optional<std::string> json_string_field(std::string_view json, std::string_view name);

}  // namespace wexmap::demo
