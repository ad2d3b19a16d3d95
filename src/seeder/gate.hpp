#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "runtime.hpp"
#include "upstream.hpp"

namespace wexmap::seeder {

using GateClock = std::chrono::steady_clock;

/// The gate at one moment: open (new tiles start as workers come free), or
/// closed with the rate at which new tiles may start.
struct GateState {
  bool open = true;
  /// New tiles per second while closed; 0 while open.
  double rate = 0;

  bool operator==(const GateState&) const = default;
};

/// The gate's field of the status line: "rate limited: 12.5 new tiles/s",
/// or nothing while it is open.
std::string status_field(const GateState& state);

/// The gate's rule, apart from threads and the clock: a state machine fed
/// with the times of bookings and answers, so tests drive it with a clock of
/// their own.
///
/// It is open until a 429 arrives. Closed, it gives new tiles tickets and
/// lets them start in ticket order 1/rate apart. Waiting tickets follow the
/// current rate, so a cut slows down the tiles already waiting as well. The
/// rate adapts like TCP's congestion control:
/// - a 429 cuts it to 3/4, but only for a request sent after the last cut:
///   the refusals of requests sent at the old rate are one signal, not one
///   per request;
/// - answers without 429 raise it linearly, back to where it was cut within
///   2.5 s, as long as new tiles use at least half of it: it never climbs far
///   above what the workers reach;
/// - it never goes below 1 tile/s;
/// - when for 10 s no 429 came and new tiles did not need the rate, the gate
///   opens again.
/// Closing, it starts from 3/4 of the rate at which tiles started while it
/// was open.
class RateRule {
 public:
  using TimePoint = GateClock::time_point;
  using Ticket = std::uint64_t;

  explicit RateRule(TimePoint now);

  GateState state() const;

  /// A new tile asks at `now` to start: nothing when it may start at once,
  /// else its ticket, to be shown to `due` until it may.
  std::optional<Ticket> book(TimePoint now);

  /// When `ticket` may start, asked at `now`: nothing when it may now.
  std::optional<TimePoint> due(Ticket ticket, TimePoint now) const;

  /// An answer arrived at `now` to a request sent at `sent` (a tile's first
  /// request or a retry); `rate_limited` for a 429. `started` counts every
  /// tile started so far, open or closed.
  void answered(TimePoint now, TimePoint sent, bool rate_limited, std::uint64_t started);

  /// The state to log at `now`: the current one, when it differs from the one
  /// reported last and that was at least a second ago.
  std::optional<GateState> report(TimePoint now);

 private:
  void close(TimePoint now, std::uint64_t started);
  void cut(TimePoint now);
  void reopen(TimePoint now, std::uint64_t started);
  void set_rate(TimePoint now, double rate);
  void roll_window(TimePoint now);
  GateClock::duration interval() const;
  TimePoint slot(Ticket ticket) const;

  bool open_ = true;
  double rate_ = 0;   // tiles per second while closed
  double slope_ = 0;  // its rise, tiles per second per second
  TimePoint opened_at_;
  std::uint64_t started_at_open_ = 0;
  // Ticket n may start at anchor_time_ + (n - anchor_) / rate_; tickets
  // before the anchor may start at once.
  Ticket next_ticket_ = 0;
  Ticket anchor_ = 0;
  TimePoint anchor_time_;
  TimePoint quiet_until_;  // a 429 for a request sent before it answers an old rate
  TimePoint last_limited_;  // the last 429
  TimePoint last_rise_;     // the last answer that raised the rate, or could have
  TimePoint window_start_;  // bookings are counted per window of a second
  std::uint64_t window_bookings_ = 0;
  bool needed_ = true;  // the last window used at least half the rate
  TimePoint last_needed_;
  std::optional<TimePoint> reported_at_;
  GateState reported_{};
};

/// The gate in front of every tile's first request: while the upstream limits
/// us it lets new tiles start only at the rate its rule allows, and it listens
/// to every answer of every attempt. Retries never wait for it. Thread-safe;
/// while open, booking a start costs two atomic operations and no lock.
/// Changes of its state go to DEBUG events of `wexmap::seeder`, at most one a
/// second.
class Gate final : public upstream::AnswerObserver {
 public:
  using Ticket = RateRule::Ticket;

  Gate();

  /// Books the start of a new tile's first request: nothing when it may start
  /// at once, else a ticket to `wait` with.
  std::optional<Ticket> book();

  /// Waits, as one of `pauses`, until `ticket` may start: true then, false
  /// when the pauses were ended first. The gate must outlive the wait.
  asio::awaitable<bool> wait(Ticket ticket, Pauses& pauses);

  void answered(GateClock::time_point sent, long status, std::optional<std::chrono::seconds> retry_after) override;

  /// For a status line; any thread.
  GateState state() const;

 private:
  std::atomic<bool> open_{true};
  std::atomic<std::uint64_t> started_{0};
  mutable std::mutex mutex_;  // guards rule_
  RateRule rule_;
};

}  // namespace wexmap::seeder
