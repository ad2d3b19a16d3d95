#include "console.hpp"

namespace wexmap {

void Console::print(std::string_view text) {
  if (status_line_) {
    status_line_->print(out_, text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

logging::LineWriter Console::log_writer() {
  return [console = shared_from_this()](std::string_view line) { console->print(line); };
}

}  // namespace wexmap
