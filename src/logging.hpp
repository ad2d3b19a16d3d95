#pragma once

#include <cstdio>

#include <spdlog/spdlog.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexmap::logging {

/// A log filter read from WEXMAP_LOG: comma-separated directives, each
/// `level`, `target` or `target=level`. A target covers itself and every
/// target below it ("wexmap" covers "wexmap::cache"); the most specific
/// directive wins. With no directive at all only errors pass.
class Filter {
 public:
  /// Nothing when any directive does not parse.
  static std::optional<Filter> parse(std::string_view text);
  /// The filter used when WEXMAP_LOG is unset or unusable: "wexmap=info".
  static Filter fallback();
  /// The filter from the environment variable's raw value (null when unset).
  static Filter from_env(const char* value);

  /// The least severe level that passes for `target` (off: nothing passes).
  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    spdlog::level::level_enum level;
  };
  std::vector<Directive> directives_;
};

/// True when log lines written to `stream` should carry colour: it is a
/// terminal and NO_COLOR is unset or empty.
bool want_colour(std::FILE* stream);

/// The line layout: UTC time with microseconds, the level in five columns
/// (coloured when asked), the target and the message.
std::unique_ptr<spdlog::formatter> line_formatter(bool colour);

/// The standard-output sink: one line per event written with a single write,
/// so log lines never interleave with console lines inside a line.
spdlog::sink_ptr stdout_sink(bool colour);

/// Writes one formatted log line (ending in a line feed). Called from any
/// thread, one line at a time.
using LineWriter = std::function<void(std::string_view)>;

/// A sink that formats each event as `line_formatter` does and hands the line
/// to `write`.
spdlog::sink_ptr writer_sink(bool colour, LineWriter write);

/// Installs the three loggers (`wexmap::cache`, `wexmap::seeder`,
/// `wexmap::upstream`) on `sink` with levels from `filter`.
void install(const Filter& filter, spdlog::sink_ptr sink);

/// Installs logging from WEXMAP_LOG and NO_COLOR onto standard output, or
/// through `write` when given; `stream` is where the lines end up, which
/// decides their colour.
void init_from_env(LineWriter write = {}, std::FILE* stream = stdout);

spdlog::logger& cache();
spdlog::logger& seeder();
spdlog::logger& upstream();

}  // namespace wexmap::logging
