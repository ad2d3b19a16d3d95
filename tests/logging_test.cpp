#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>

#include "logging.hpp"

namespace wexmap::logging {
namespace {

using spdlog::level::level_enum;

struct FilterCase {
  const char* name;
  const char* filter;  // nullptr: the variable is unset
  level_enum cache, seeder, other;
};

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
  cache().debug("hidden");
  install(Filter::fallback(), stdout_sink(false));

  const std::regex expected(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  INFO wexmap::cache: "
      "Layer 'osm': upstream=https://tile\\.example/\\{z\\}/\\{x\\}/\\{y\\}\\.png\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  WARN wexmap::seeder: careful\n");
  EXPECT_TRUE(std::regex_match(out.str(), expected)) << out.str();
}

TEST(LogLine, ColourOnTheLevelWordOnly) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_formatter(line_formatter(true));
  install(Filter::fallback(), sink);
  upstream().warn("slow");
  install(Filter::fallback(), stdout_sink(false));
  EXPECT_NE(std::string::npos, out.str().find("Z  \x1b[33mWARN\x1b[0m wexmap::upstream: slow\n")) << out.str();
}

}  // namespace
}  // namespace wexmap::logging
