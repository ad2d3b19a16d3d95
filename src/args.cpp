#include "args.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "error.hpp"
#include "scheduler_part.hpp"
#include "text.hpp"

namespace wexmap {
namespace {

// True when the token after `token` is consumed as an option value, so it must
// not be taken for an option of its own (`-l --dry-run=x` names a layer).
bool value_follows(std::string_view token) {
  if (token == "--config" || token == "--layer" || token == "--zoom-max" || token == "--part" ||
      token == "--expire" || token == "--report" || token == "--failed" || token == "--max-failed" ||
      token == "--duration") {
    return true;
  }
  if (token.size() < 2 || token[0] != '-' || token[1] == '-') return false;
  // A cluster of short options: flags first, then at most one valued option
  // whose value is either the rest of the token or the next one.
  for (std::size_t i = 1; i < token.size(); ++i) {
    if (token[i] == 'c' || token[i] == 'l') return i + 1 == token.size();
    if (token[i] != 'h') return false;
  }
  return false;
}

// CLI11 lets `--dry-run=` and `--dry-run=true` through even with flag
// overrides disabled, so any explicit value is rejected before parsing.
void reject_flag_values(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view token = argv[i];
    if (token == "--") return;
    for (const std::string_view flag : {"--dry-run", "--refresh", "--list", "--strict"}) {
      if (token.starts_with(flag) && token.size() > flag.size() && token[flag.size()] == '=') {
        throw CLI::ArgumentMismatch(std::string(flag) + " does not take a value");
      }
    }
    if (value_follows(token)) ++i;
  }
}

// "90s", "45m", "6h", "2d": a positive whole number and its unit, at most
// 100 years (a timer's range is some 292).
std::optional<std::chrono::seconds> duration_of(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::uint64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return std::nullopt;
  }
  constexpr std::uint64_t kMost = 100ULL * 366 * 86400;
  const std::optional<std::uint64_t> count = decimal_number(text.substr(0, text.size() - 1));
  if (!count || *count == 0 || *count > kMost / unit) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(*count * unit));
}

// "K/N" with decimal numbers, 0 <= K < N.
std::optional<seeder::PartChoice> part_of(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto index = decimal_number(text.substr(0, slash));
  const auto count = decimal_number(text.substr(slash + 1));
  if (!index || !count || *index >= *count) return std::nullopt;
  return seeder::PartChoice{*index, *count};
}

// "auto" or "auto/N" with N >= 1: the part from a scheduler's environment,
// the count given or not. Nothing for anything else.
std::optional<std::optional<std::uint64_t>> auto_part_of(std::string_view text) {
  if (text == "auto") return std::optional<std::uint64_t>{};
  if (!text.starts_with("auto/")) return std::nullopt;
  const auto count = decimal_number(text.substr(5));
  if (!count || *count == 0) return std::nullopt;
  return count;
}

}  // namespace

std::variant<Args, ArgsMessage> parse_args(int argc, const char* const* argv) {
  return parse_args(argc, argv, [](const char* name) -> const char* { return std::getenv(name); });
}

std::variant<Args, ArgsMessage> parse_args(int argc, const char* const* argv, const EnvLookup& env) {
  CLI::App app{"Pre-seed tile cache for a geographic region", "wexfill"};
  std::string config = "config.toml";
  std::string layer;
  std::optional<int> zoom_max;
  bool dry_run = false;
  bool refresh = false;
  bool list = false;
  std::string part;
  std::optional<std::string> expire;
  std::optional<std::string> report;
  std::optional<std::string> failed;
  std::string max_failed;
  bool strict = false;
  std::string duration;
  std::optional<seeder::PartChoice> auto_part;

  const CLI::Validator utf8{[](std::string& value) { return is_valid_utf8(value) ? "" : "value is not valid UTF-8"; },
                            "UTF-8"};
  // CLI11 reads integers with base detection: "+5", "0x10" and " 5" would pass
  // and "010" would be octal, so only plain digits get through, without
  // their leading zeros.
  const CLI::Validator decimal{[](std::string& value) -> std::string {
                                 if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
                                   return "expected a decimal integer";
                                 }
                                 value.erase(0, std::min(value.find_first_not_of('0'), value.size() - 1));
                                 return "";
                               },
                               ""};

  app.add_option("-c,--config", config)->type_name("CONFIG")->capture_default_str();
  app.add_option("-l,--layer", layer, "Layer to seed (e.g. osm, satellite)")
      ->type_name("LAYER")
      ->required()
      ->check(utf8);
  app.add_option("--zoom-max", zoom_max, "Override maximum zoom level from config")
      ->type_name("ZOOM_MAX")
      ->transform(decimal)
      ->check(CLI::Range(0, 255));
  app.add_flag("--dry-run", dry_run, "Count tiles without downloading anything")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
  app.add_flag("--refresh", refresh, "Revalidate stale tiles whose files exist instead of adopting them")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
  app.add_flag("--list", list, "Print the tiles of the run as z/x/y lines instead of seeding them")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
  app.add_option("--part", part,
                 "Seed only part K of N (0 <= K < N) of the region, in whole 8x8 blocks; auto or auto/N: K and N "
                 "from a Slurm, AWS Batch or Kubernetes array job")
      ->type_name("K/N")
      ->check(CLI::Validator{[](std::string& value) -> std::string {
                               return part_of(value) || auto_part_of(value) ? "" : "expected K/N with 0 <= K < N";
                             },
                             ""});
  app.add_option("--expire", expire,
                 "Fetch again the tiles of the region listed in FILE, z/x/y lines (- for standard input)")
      ->type_name("FILE");
  app.add_option("--report", report, "At the end, write a JSON report of the run to FILE")->type_name("FILE");
  app.add_option("--failed", failed, "At the end, write the tiles that failed to FILE, z/x/y lines")
      ->type_name("FILE");
  app.add_option("--max-failed", max_failed, "Stop the run, with status 1, once more than N tiles have failed")
      ->type_name("N")
      ->check(CLI::Validator{[](std::string& value) -> std::string {
                               return decimal_number(value) ? "" : "expected a decimal integer";
                             },
                             ""});
  app.add_flag("--strict", strict, "Exit with status 3 when the run ends with failed tiles")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
  app.add_option("--duration", duration, "Start no new tile once D has passed (90s, 45m, 6h, 2d)")
      ->type_name("D")
      ->check(CLI::Validator{[](std::string& value) -> std::string {
                               return duration_of(value) ? "" : "expected a duration such as 90s, 45m, 6h or 2d";
                             },
                             ""});

  try {
    reject_flag_values(argc, argv);
    app.parse(argc, argv);
    // Checked here rather than declared, which would change the help's lines.
    if (list && dry_run) throw CLI::ExcludesError("--list", "--dry-run");
    if (const auto count = auto_part_of(part)) {
      try {
        auto_part = part_from_scheduler(*count, env);
      } catch (const Error& e) {
        throw CLI::ValidationError("--part " + part, e.message());
      }
    }
  } catch (const CLI::CallForHelp&) {
    return ArgsMessage{0, app.help()};
  } catch (const CLI::ParseError& e) {
    return ArgsMessage{2, "wexfill: " + std::string(e.what()) + "\n" + CLI::Formatter{}.make_usage(&app, "wexfill")};
  }

  Args args;
  args.config = config;
  args.layer = std::move(layer);
  if (zoom_max) args.zoom_max = static_cast<std::uint8_t>(*zoom_max);
  args.dry_run = dry_run;
  args.refresh = refresh;
  args.list = list;
  if (auto_part) {
    args.part = std::move(auto_part);
  } else if (!part.empty()) {
    args.part = part_of(part);
  }
  args.expire = std::move(expire);
  args.report = std::move(report);
  args.failed = std::move(failed);
  if (!max_failed.empty()) args.max_failed = decimal_number(max_failed);
  args.strict = strict;
  if (!duration.empty()) {
    args.duration = duration_of(duration);
    args.duration_text = duration;
  }
  return args;
}

}  // namespace wexmap
