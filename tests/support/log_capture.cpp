#include "support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <mutex>

#include "logging.hpp"

namespace wexmap::testing {

// Keeps the lines whatever formatter the logging set-up puts on its sinks.
class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = spdlog::level::to_string_view(msg.level);
    lines_.push_back(std::string(level.data(), level.size()) + " " +
                     std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                     std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

LogCapture::LogCapture(std::string_view filter) : sink_(std::make_shared<Sink>()) {
  logging::install(logging::Filter::parse(filter).value(), sink_);
}

LogCapture::~LogCapture() { logging::install(logging::Filter::fallback(), logging::stdout_sink(false)); }

std::string LogCapture::text() const {
  std::string text;
  for (const std::string& line : sink_->lines()) text += line + "\n";
  return text;
}

std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }

void LogCapture::clear() { sink_->clear(); }

}  // namespace wexmap::testing
