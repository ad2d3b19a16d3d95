/*
 * Checks how a filter string turns into a level per log target, and how a record turns into one
 * line of text. Filter cases go from Filter::from_env to level_for without logging anything. The
 * line tests either install a sink over a string stream and log through the shared loggers, or
 * hand a record with a fixed time to the formatter. What install sets outlives a test, so the
 * tests that capture output put the stdout sink back before their stream is destroyed.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <regex>
#include <sstream>

#include "logging.hpp"

namespace wexmap::logging {
namespace {

using spdlog::level::level_enum;

struct FilterCase {
  const char* name;
  const char* filter;  // nullptr: the variable is unset
  // The expected levels for wexmap::cache, wexmap::seeder and hyper::client. The last lies outside
  // wexmap, so it shows the global level, or off when there is none.
  level_enum cache, seeder, other;
};

// With "wexmap=warn,wexmap::cache=trace" both directives match the cache and the longer one wins,
// giving trace; the seeder gets warn, and hyper::client matches neither and is off. One bad
// directive discards the whole string: "wexmap=info,=warn" leaves hyper::client off, not at warn.
// An empty string is not the same as an unset variable.
constexpr FilterCase kFilterCases[] = {
    {"unset falls back to wexmap=info", nullptr, level_enum::info, level_enum::info, level_enum::off},
    {"empty lets only errors through", "", level_enum::err, level_enum::err, level_enum::err},
    {"a bare level covers every target", "warn", level_enum::warn, level_enum::warn, level_enum::warn},
    {"upper-case level", "DEBUG", level_enum::debug, level_enum::debug, level_enum::debug},
    {"a target covers the targets below it", "wexmap=debug", level_enum::debug, level_enum::debug,
     level_enum::off},
    {"the most specific directive wins", "wexmap=warn,wexmap::cache=trace", level_enum::trace, level_enum::warn,
     level_enum::off},
    {"order does not matter for specificity", "wexmap::cache=trace,wexmap=warn", level_enum::trace,
     level_enum::warn, level_enum::off},
    {"target without level enables everything", "wexmap::seeder", level_enum::off, level_enum::trace,
     level_enum::off},
    {"a prefix that is not a whole segment does not match", "wex=info", level_enum::off, level_enum::off,
     level_enum::off},
    {"global level plus a target", "error,wexmap::cache=info", level_enum::info, level_enum::err, level_enum::err},
    {"off silences", "wexmap=off", level_enum::off, level_enum::off, level_enum::off},
    {"empty directives are skipped", "warn,,", level_enum::warn, level_enum::warn, level_enum::warn},
    {"an unknown level falls back", "wexmap=verbose", level_enum::info, level_enum::info, level_enum::off},
    {"a broken directive falls back", "wexmap=info,=warn", level_enum::info, level_enum::info, level_enum::off},
    {"not UTF-8 falls back", "\xff", level_enum::info, level_enum::info, level_enum::off},
};

TEST(LogFilter, LevelsPerTarget) {
  for (const auto& c : kFilterCases) {
    SCOPED_TRACE(c.name);
    const Filter filter = Filter::from_env(c.filter);
    EXPECT_EQ(c.cache, filter.level_for("wexmap::cache"));
    EXPECT_EQ(c.seeder, filter.level_for("wexmap::seeder"));
    EXPECT_EQ(c.other, filter.level_for("hyper::client"));
  }
}

TEST(LogLine, TimestampLevelTargetMessage) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_formatter(line_formatter(false));
  install(Filter::fallback(), sink);
  cache().info("Layer '{}': upstream={}", "osm", "https://tile.example/{z}/{x}/{y}.png");
  seeder().warn("careful");
  // Below the fallback's info level. The regular expression has to match the whole output, so this
  // line would break the match if it were written.
  cache().debug("hidden");
  // Takes the sink over the local stream out of use before that stream goes out of scope.
  install(Filter::fallback(), stdout_sink(false));

  const std::regex expected(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  INFO wexmap::cache: "
      "Layer 'osm': upstream=https://tile\\.example/\\{z\\}/\\{x\\}/\\{y\\}\\.png\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  WARN wexmap::seeder: careful\n");
  EXPECT_TRUE(std::regex_match(out.str(), expected)) << out.str();
}

// The time is split into whole seconds, formatted as a UTC calendar time, and
// microseconds; fixed times check the calendar edges and the split before the
// epoch, in a time zone other than UTC.
TEST(LogLine, UtcTimestampFromTheClock) {
  struct Case {
    std::int64_t micros;  // since the epoch
    const char* line;
  };
  // The digit separator splits seconds from microseconds. At -1 the split must round down, to
  // second -1 and 999999 microseconds; rounding towards zero would leave a negative fraction. The
  // rows ending in "- 1" sit one microsecond before 1 March: 2000 has a 29 February, 2100 does
  // not.
  constexpr Case kCases[] = {
      {0, "1970-01-01T00:00:00.000000Z  INFO wexmap::cache: m\n"},
      {-1, "1969-12-31T23:59:59.999999Z  INFO wexmap::cache: m\n"},
      {946684799'000001, "1999-12-31T23:59:59.000001Z  INFO wexmap::cache: m\n"},
      {951868800'000000 - 1, "2000-02-29T23:59:59.999999Z  INFO wexmap::cache: m\n"},
      {1709251199'123456, "2024-02-29T23:59:59.123456Z  INFO wexmap::cache: m\n"},
      {4107542400'000000 - 1, "2100-02-28T23:59:59.999999Z  INFO wexmap::cache: m\n"},
  };
  const char* const saved = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer from getenv; afterwards that pointer
  // is tested for null and not read.
  const std::string saved_tz = saved ? saved : "";
  ::setenv("TZ", "EST+5", 1);  // a POSIX rule: no time zone file needed
  ::tzset();
  // Five hours west of UTC, a formatter that used local time would print the epoch as 19:00 on 31
  // December 1969.
  const auto formatter = line_formatter(false);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    const spdlog::log_clock::time_point time{std::chrono::microseconds(c.micros)};
    const spdlog::details::log_msg msg(time, {}, "wexmap::cache", level_enum::info, "m");
    spdlog::memory_buf_t line;
    formatter->format(msg, line);
    EXPECT_EQ(c.line, std::string(line.data(), line.size()));
  }
  // An unset variable is restored as unset, since an empty TZ is a different setting.
  if (saved) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(LogLine, ColourOnTheLevelWordOnly) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_formatter(line_formatter(true));
  install(Filter::fallback(), sink);
  upstream().warn("slow");
  install(Filter::fallback(), stdout_sink(false));
  // Code 33 is yellow and 0 resets it. Both sit directly around the word, so the spaces and the
  // target stay uncoloured.
  EXPECT_NE(std::string::npos, out.str().find("Z  \x1b[33mWARN\x1b[0m wexmap::upstream: slow\n")) << out.str();
}

}  // namespace
}  // namespace wexmap::logging
