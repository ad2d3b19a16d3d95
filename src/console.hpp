#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "logging.hpp"
#include "status_line.hpp"

namespace wexmap {

/// Where a run's lines go: the plan, progress and summary lines and the log
/// lines, each written whole and flushed at once, so a person watching sees
/// it live and lines never interleave. While a status line stands on the same
/// terminal they go through it, which keeps them above it. Any thread.
class Console : public std::enable_shared_from_this<Console> {
 public:
  /// Lines go to `out`; `status_line` is the run's live status line, if any.
  explicit Console(std::FILE* out, std::shared_ptr<StatusLine> status_line = nullptr)
      : out_(out), status_line_(std::move(status_line)) {}

  /// Writes `text` (whole lines) and flushes it.
  void print(std::string_view text);

  /// One line from a format, with its line end.
  template <class... Args>
  void line(fmt::format_string<Args...> format, Args&&... args) {
    std::string text = fmt::format(format, std::forward<Args>(args)...);
    text.push_back('\n');
    print(text);
  }

  /// Sends every later line to `out` instead, without a status line: for a
  /// run whose standard output carries data of its own. Call it before
  /// anything else prints through the console.
  void redirect(std::FILE* out) {
    out_ = out;
    status_line_.reset();
  }

  /// Log lines written through this console; the writer keeps it alive. The
  /// console must be held by a `shared_ptr`.
  logging::LineWriter log_writer();

  std::FILE* stream() const { return out_; }
  const std::shared_ptr<StatusLine>& status_line() const { return status_line_; }

 private:
  std::FILE* out_;
  std::shared_ptr<StatusLine> status_line_;
};

}  // namespace wexmap
