#pragma once

#include <cstdint>
#include <cstdio>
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
};

/// What the parser decided when it did not produce `Args`: help was printed
/// (status 0) or a usage error was reported (status 2).
struct ArgsExit {
  int status;
};

/// The parser's own text when it did not produce `Args`: the help (status 0,
/// for standard output) or a usage error with the usage line (status 2, for
/// standard error).
struct ArgsMessage {
  int status;
  std::string text;
};

/// Parses argv without writing anything.
std::variant<Args, ArgsMessage> read_args(int argc, const char* const* argv);

/// Writes the message to `out` (help) or `err` (usage error) and returns its status.
ArgsExit write_args_message(const ArgsMessage& message, std::FILE* out = stdout, std::FILE* err = stderr);

/// Parses argv. Help goes to `out`, usage errors with the usage line to `err`.
std::variant<Args, ArgsExit> parse_args(int argc, const char* const* argv, std::FILE* out = stdout,
                                         std::FILE* err = stderr);

/// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace wexmap
