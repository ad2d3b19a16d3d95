#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wexmap::testing {

/// Captures the log events of the program's loggers while it lives, as
/// "<level> <target>: <message>" lines (levels as spdlog names them: "debug",
/// "info", "warning", "error"), under `filter` (WEXMAP_LOG's syntax; by
/// default the program's own default). Logging goes back to standard output
/// when it ends.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "wexmap=info");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Everything so far, one line per event, each ending in a line feed.
  std::string text() const;
  std::vector<std::string> lines() const;
  void clear();

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace wexmap::testing
