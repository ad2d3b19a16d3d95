#include "error.hpp"

#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace wexmap {
namespace {

// Appends `text`, putting `indent` before every line after the first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (std::size_t start = 0;;) {
    const std::size_t newline = text.find('\n', start);
    out.append(text.substr(start, newline == std::string_view::npos ? newline : newline + 1 - start));
    if (newline == std::string_view::npos) break;
    start = newline + 1;
    out.append(indent);
  }
}

}  // namespace

Error::Error(std::string message, std::vector<std::string> causes, int system_errno)
    : message_(std::move(message)), causes_(std::move(causes)), system_errno_(system_errno) {}

std::string os_error_text(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errno_value);
}

Error os_error(int errno_value) { return Error(os_error_text(errno_value), {}, errno_value); }

std::string error_report(const Error& error) {
  std::string out = error.message();
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += "\n    ";
    append_indented(out, causes.front(), "    ");
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += fmt::format("\n{:>5}: ", i);
    append_indented(out, causes[i], "       ");
  }
  return out;
}

}  // namespace wexmap
