#include "logging.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>

#include "text.hpp"

namespace wexmap::logging {
namespace {

using spdlog::level::level_enum;

constexpr std::string_view kCacheTarget = "wexmap::cache";
constexpr std::string_view kSeederTarget = "wexmap::seeder";
constexpr std::string_view kUpstreamTarget = "wexmap::upstream";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

std::optional<level_enum> parse_level(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, level_enum>, 6> kLevels{{
      {"trace", level_enum::trace},
      {"debug", level_enum::debug},
      {"info", level_enum::info},
      {"warn", level_enum::warn},
      {"error", level_enum::err},
      {"off", level_enum::off},
  }};
  for (const auto& [name, level] : kLevels) {
    if (std::equal(name.begin(), name.end(), word.begin(), word.end(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      return level;
    }
  }
  return std::nullopt;
}

bool is_target(std::string_view word) {
  return !word.empty() && word.find_first_of("=[]{}\" \t") == std::string_view::npos;
}

// "wexmap" covers "wexmap" and "wexmap::cache", but not "wexmapper".
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

// "2026-12-15T19:36:04.540489Z  INFO wexmap::cache: message\n": UTC time with
// microseconds, the level word upper case and padded to five columns (the word
// alone coloured when asked), the target and the message.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    static constexpr std::array<std::string_view, 7> kNames{"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "ERROR", "OFF"};
    static constexpr std::array<std::string_view, 7> kColours{"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                                              "\x1b[31m", "\x1b[31m", ""};
    const auto index = static_cast<std::size_t>(msg.level);
    const std::string_view name = kNames[index];
    // fmt 9 would print a time_point in local time; the broken-down UTC time is
    // formatted instead, the microseconds (never negative) after it.
    const auto time = floor<microseconds>(msg.time);
    const auto second = floor<seconds>(time);
    fmt::format_to(std::back_inserter(dest), "{:%Y-%m-%dT%H:%M:%S}.{:06}Z {:{}}{}{}{} {}: {}\n",
                   fmt::gmtime(system_clock::to_time_t(second)), (time - second).count(), "", 5 - name.size(),
                   colour_ ? kColours[index] : "", name, colour_ ? "\x1b[0m" : "", msg.logger_name, msg.payload);
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

 private:
  bool colour_;
};

class WriterSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WriterSink(LineWriter write) : write_(std::move(write)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    write_(std::string_view(line.data(), line.size()));
  }
  void flush_() override {}

 private:
  LineWriter write_;
};

struct Loggers {
  std::shared_ptr<spdlog::logger> cache, seeder, upstream;

  Loggers() {
    auto sink = stdout_sink(false);
    cache = std::make_shared<spdlog::logger>(std::string(kCacheTarget), sink);
    seeder = std::make_shared<spdlog::logger>(std::string(kSeederTarget), sink);
    upstream = std::make_shared<spdlog::logger>(std::string(kUpstreamTarget), sink);
    apply(Filter::fallback(), sink);
  }

  void apply(const Filter& filter, const spdlog::sink_ptr& sink) {
    for (auto* logger : {cache.get(), seeder.get(), upstream.get()}) {
      logger->sinks().assign(1, sink);
      logger->set_level(filter.level_for(logger->name()));
    }
  }
};

Loggers& loggers() {
  static Loggers instance;
  return instance;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view directive = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (directive.empty()) continue;

    const auto equals = directive.find('=');
    if (equals == std::string_view::npos) {
      if (auto level = parse_level(directive)) {
        filter.directives_.push_back({"", *level});
      } else if (is_target(directive)) {
        filter.directives_.push_back({std::string(directive), level_enum::trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = trim(directive.substr(0, equals));
    const auto level = parse_level(trim(directive.substr(equals + 1)));
    if (!is_target(target) || !level) return std::nullopt;
    filter.directives_.push_back({std::string(target), *level});
  }
  return filter;
}

Filter Filter::fallback() { return *parse("wexmap=info"); }

Filter Filter::from_env(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return fallback();
  return parse(value).value_or(fallback());
}

level_enum Filter::level_for(std::string_view target) const {
  // With no directive at all, errors still get through.
  if (directives_.empty()) return level_enum::err;
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    const bool matches = d.target.empty() || covers(d.target, target);
    if (matches && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  return best ? best->level : level_enum::off;
}

bool want_colour(std::FILE* stream) {
  const char* no_colour = std::getenv("NO_COLOR");
  return isatty(fileno(stream)) == 1 && (no_colour == nullptr || *no_colour == '\0');
}

std::unique_ptr<spdlog::formatter> line_formatter(bool colour) { return std::make_unique<LineFormatter>(colour); }

spdlog::sink_ptr stdout_sink(bool colour) {
  // The plain stdout sink writes each line with one fwrite, under the same
  // stdio lock as the console lines, so lines never interleave.
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_formatter(line_formatter(colour));
  return sink;
}

spdlog::sink_ptr writer_sink(bool colour, LineWriter write) {
  auto sink = std::make_shared<WriterSink>(std::move(write));
  sink->set_formatter(line_formatter(colour));
  return sink;
}

void install(const Filter& filter, spdlog::sink_ptr sink) { loggers().apply(filter, sink); }

void init_from_env(LineWriter write, std::FILE* stream) {
  const bool colour = want_colour(stream);
  install(Filter::from_env(std::getenv("WEXMAP_LOG")),
          write ? writer_sink(colour, std::move(write)) : stdout_sink(colour));
}

spdlog::logger& cache() { return *loggers().cache; }
spdlog::logger& seeder() { return *loggers().seeder; }
spdlog::logger& upstream() { return *loggers().upstream; }

}  // namespace wexmap::logging
