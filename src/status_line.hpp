#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wexmap {

/// A live status line at the bottom of a terminal, and the one way to print
/// lines to standard output while it stands there: a line printed to the same
/// terminal goes above it. Plain ANSI sequences; the text is ASCII, so one
/// byte is one column. All members may be called from any thread.
class StatusLine {
 public:
  /// The status line of this process, on standard error: only when standard
  /// error is a terminal and TERM is not "dumb"; nothing otherwise.
  static std::shared_ptr<StatusLine> for_standard_error();

  /// Draws on `fd`, a terminal. `shares_output`: standard output is the same
  /// terminal.
  StatusLine(int fd, bool shares_output) : fd_(fd), shares_output_(shares_output) {}

  bool shares_output() const { return shares_output_; }

  /// Writes `text` (whole lines) to `out` and flushes it. While a drawing
  /// stands on the same terminal, it is cleared before and drawn again after,
  /// one write each, so nothing interleaves with the line.
  void print(std::FILE* out, std::string_view text);

  /// Draws `fields` over the last drawing, as `fit_fields` fits them to the
  /// terminal's width at this moment. Nothing after `end`.
  void draw(const std::vector<std::string>& fields);

  /// Leaves the last drawing standing and moves below it; later lines print
  /// as if there had been no status line.
  void end();

 private:
  std::mutex mutex_;  // one writer at a time, for the whole clear-print-draw
  const int fd_;
  const bool shares_output_;
  bool ended_ = false;
  std::string drawing_;  // as last written; empty before the first drawing
};

/// `fields` joined by " | ", as many whole fields from the first on as fit in
/// `width` columns; when not even the first fits, it is cut to the width.
std::string fit_fields(const std::vector<std::string>& fields, std::size_t width);

}  // namespace wexmap
