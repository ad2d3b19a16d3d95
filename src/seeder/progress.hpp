#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "seeder/tally.hpp"
#include "status_line.hpp"

namespace wexmap::seeder {

/// What one drawing of the status line shows.
struct StatusFigures {
  std::uint64_t total = 0;
  std::uint64_t skipped = 0, downloaded = 0, failed = 0;
  std::uint64_t bytes = 0;
  std::chrono::seconds elapsed{0};
  /// Downloads finished per second lately; nothing while too little time has passed.
  std::optional<double> rate;
  /// Whether the time left is shown at all.
  bool estimate = true;
  /// The estimated time left; nothing while it cannot be told.
  std::optional<std::chrono::seconds> left;
  /// Of the downloaded, those the upstream does not have (404).
  std::uint64_t absent = 0;
};

/// The fields of the status line, most important first:
/// "2345/9000 (26.0%)", "2000 downloaded, 340 skipped, 5 failed" (with
/// ", 12 absent (404)" once the upstream lacked a tile),
/// "48.2 tiles/s", "0:49 elapsed, 2:18 left", "39.1 MB received".
std::vector<std::string> status_fields(const StatusFigures& figures);

/// Rates over the last ten seconds or so, from the counts sampled as the run
/// goes.
class RateWindow {
 public:
  static constexpr std::chrono::seconds kSpan{10};

  /// The counts at `now`: downloads finished, and tiles done (skipped too).
  void add(std::chrono::steady_clock::time_point now, std::uint64_t finished, std::uint64_t done);

  /// Per second over the window; nothing until the samples span a second.
  std::optional<double> finished_rate() const;
  std::optional<double> done_rate() const;

 private:
  struct Sample {
    std::chrono::steady_clock::time_point time;
    std::uint64_t finished, done;
  };
  std::optional<double> rate(std::uint64_t Sample::*count) const;

  std::deque<Sample> samples_;  // oldest first; the first at or before the window's start
};

/// Keeps a run's status line up to date from its tally: a drawing at
/// `start`, then at most ten a second on the given executor, and one with the
/// final counts at `finish`, which leaves it standing. Without a status line
/// it does nothing. Call it on that executor only.
class Progress {
 public:
  Progress(asio::any_io_executor executor, std::shared_ptr<StatusLine> line, std::shared_ptr<const Tally> tally,
           std::uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  /// One more field, asked for at each drawing and shown after the others
  /// when not empty.
  void add_field(std::function<std::string()> field);

  void start();
  /// The run stops early: the estimate of the time left no longer holds.
  void stop_estimating();
  void finish();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the pending timer wait
};

}  // namespace wexmap::seeder
