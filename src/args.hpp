#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "scheduler_part.hpp"
#include "seeder/part_choice.hpp"

namespace wexmap {

/// The parsed command line.
struct Args {
  std::filesystem::path config = "config.toml";
  std::string layer;
  std::optional<std::uint8_t> zoom_max;
  bool dry_run = false;
  /// Revalidate stale tiles whose files exist instead of adopting them.
  bool refresh = false;
  /// Print the tiles of the run as "z/x/y" lines instead of seeding them.
  bool list = false;
  /// Visit only this part of the region.
  std::optional<seeder::PartChoice> part;
  /// Fetch again the tiles of the region that this file names ("-":
  /// standard input).
  std::optional<std::string> expire;
  /// Write a JSON report of the run to this file at its end.
  std::optional<std::string> report;
  /// Write the tiles that failed to this file, one "z/x/y" line each.
  std::optional<std::string> failed;
  /// Stop the run once more tiles than this have failed.
  std::optional<std::uint64_t> max_failed;
  /// A run that ends with failed tiles exits with status 3.
  bool strict = false;
  /// Start no new tile once this much time has passed; `duration_text` as
  /// given ("6h").
  std::optional<std::chrono::seconds> duration;
  std::string duration_text;
};

/// The parser's own text when it did not produce `Args`: the help (status 0,
/// for standard output) or a usage error with the usage line (status 2, for
/// standard error).
struct ArgsMessage {
  int status;
  std::string text;
};

/// Parses argv without writing anything; the caller prints a message.
/// `--part auto` reads the scheduler's variables from the process's
/// environment, or through `env`.
std::variant<Args, ArgsMessage> parse_args(int argc, const char* const* argv);
std::variant<Args, ArgsMessage> parse_args(int argc, const char* const* argv, const EnvLookup& env);

}  // namespace wexmap
