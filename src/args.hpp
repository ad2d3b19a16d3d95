#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wexmap {

/// The parsed command line.
struct Args {
  std::filesystem::path config = "config.toml";
  std::string layer;
  std::optional<std::uint8_t> zoom_max;
  bool dry_run = false;
  /// Revalidate stale tiles whose files exist instead of adopting them.
  bool refresh = false;
};

/// The parser's own text when it did not produce `Args`: the help (status 0,
/// for standard output) or a usage error with the usage line (status 2, for
/// standard error).
struct ArgsMessage {
  int status;
  std::string text;
};

/// Parses argv without writing anything; the caller prints a message.
std::variant<Args, ArgsMessage> parse_args(int argc, const char* const* argv);

}  // namespace wexmap
