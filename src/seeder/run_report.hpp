#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace wexmap::seeder {

/// What `--report` writes at the end of a run: the run's counts, its times,
/// why it stopped and how the process ends. The seed run fills it as it
/// goes, the program adds the end and the exit status.
struct RunReport {
  std::string layer;
  std::string config;  // the path as given
  std::chrono::system_clock::time_point started{};
  std::chrono::system_clock::time_point finished{};
  double seconds = 0;
  bool dry_run = false;
  bool list = false;
  /// The run got as far as its plan: the counts below are its own.
  bool planned = false;
  /// Tiles planned; the six counts after it add up to it.
  std::uint64_t tiles = 0;
  std::uint64_t downloaded = 0;  // stored anew
  std::uint64_t unchanged = 0;   // 304
  std::uint64_t absent = 0;      // 404
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::uint64_t left = 0;  // for the next run
  std::uint64_t bytes = 0;
  std::uint64_t requests = 0;
  std::uint64_t refused = 0;  // 429
  /// `stop_name` of what stopped the run early; nothing when it was not.
  std::optional<std::string> stopped{};
  int exit_status = 0;
};

/// `report` as a JSON object, one field a line, in a fixed order.
std::string report_json(const RunReport& report);

/// `time` in RFC 3339, UTC, whole seconds: "2026-12-17T01:00:00Z".
std::string utc_time_text(std::chrono::system_clock::time_point time);

}  // namespace wexmap::seeder
