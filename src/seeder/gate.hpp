#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime.hpp"
#include "upstream.hpp"

namespace wexmap::seeder {

using GateClock = std::chrono::steady_clock;

/// The gate at one moment: open (new tiles start as workers come free), or
/// closed with the rate at which new tiles may start; either way it may be
/// holding every new tile until a time the upstream asked for.
struct GateState {
  bool open = true;
  /// New tiles per second while closed; 0 while open.
  double rate = 0;
  /// How long new tiles still wait for the upstream, in whole seconds
  /// rounded up; 0 when they do not.
  std::chrono::seconds waiting{0};

  bool operator==(const GateState&) const = default;
};

/// The gate's field of the status line: "waiting for the upstream: 42 s"
/// while it holds new tiles, "rate limited: 12.5 new tiles/s" while it is
/// closed, or nothing.
std::string status_field(const GateState& state);

/// One answer of the upstream, as the gate hears it.
using GateAnswer = upstream::Answer;

/// A Retry-After: no new tile starts before `until`.
class Hold {
 public:
  using TimePoint = GateClock::time_point;

  bool holds(TimePoint now) const { return now < until_; }
  TimePoint until() const { return until_; }
  /// The first ticket booked since the hold began.
  std::uint64_t first() const { return first_; }
  /// How long it still holds, in whole seconds rounded up.
  std::chrono::seconds left(TimePoint now) const;
  /// Asked at `now` to hold until `until`, `next` being the next ticket: a
  /// later time extends the hold, an earlier one does not shorten it.
  void extend(TimePoint now, TimePoint until, std::uint64_t next);

 private:
  TimePoint until_{};
  std::uint64_t first_ = 0;
};

/// When the tickets of a closed gate start: in ticket order, one an interval
/// at the rate after the last one, none before it is asked (no credit for
/// idle time). A refused request that will
/// be asked again keeps its own token free: no ticket starts in the interval
/// after it, nor in the one before it (earlier, when later requests took
/// that one), where the limiter fills up the token it needs.
class Schedule {
 public:
  using TimePoint = GateClock::time_point;
  using Ticket = std::uint64_t;

  /// Tickets from `first` on wait their turn, the first one an interval after
  /// `now`; tickets before it may start at once.
  void restart(Ticket first, TimePoint now, double rate);

  /// When `ticket` may start, asked at `now`: `now` when it may start now.
  TimePoint slot(Ticket ticket, TimePoint now) const;

  /// `ticket` starts at `now`, its slot.
  void start(Ticket ticket, TimePoint now);

  /// A refused request will be asked again at `at`.
  void retry_at(TimePoint at);

  /// Forgets the refused requests that went out before `now` and keep nothing
  /// free any more.
  void forget(TimePoint now);

  void set_rate(double rate) { rate_ = rate; }
  double rate() const { return rate_; }
  GateClock::duration interval() const;
  /// The first ticket that has not started.
  Ticket next() const { return next_; }

 private:
  struct Kept {
    TimePoint from, to;
  };
  std::vector<Kept> kept() const;  // by time, disjoint
  static TimePoint skip(const std::vector<Kept>& kept, TimePoint at);  // past what is kept

  Ticket next_ = 0;
  TimePoint last_{};  // when the last ticket started
  double rate_ = 1;   // tickets per second
  std::vector<TimePoint> retries_;  // by time
};

/// The gate's rule, apart from threads and the clock: a state machine fed
/// with the times of bookings, starts and answers, so tests drive it with a
/// clock of their own.
///
/// A refused request is asked again by its fetch 2 s later and again 4 s after
/// that, whatever the gate does. Under a limit of a few requests a second that
/// is where tiles fail: requests refused together are asked again together, and
/// need as many of the limiter's tokens at that moment. So the rule avoids
/// refusals in groups (it starts slowly and closes on the first 429) and keeps
/// tokens free for the requests that will be asked again (`Schedule`).
///
/// Closed, the rate starts at what the answers so far show: 3/4 of the rate
/// tiles started at, or of the answers without 429 over at least a second
/// where that is low; from the latter it is sought by steps. Each 429 to a
/// request sent at the current rate cuts it; answers without 429 raise it back
/// while new tiles use at least half of it. A gate that saw no 429 for 10 s
/// while new tiles did not need the rate opens again. A 429 or 503 with
/// Retry-After holds every new tile until that time (at most 10 minutes
/// later); other answers say nothing to the gate.
class RateRule {
 public:
  using TimePoint = GateClock::time_point;
  using Ticket = std::uint64_t;

  enum class Phase {
    /// New tiles start as TCP's slow start sends: one, then one more for each
    /// answer without 429 and half a one to grow on, until `parallelism`
    /// answers without 429 have come (or no answer came for a second).
    starting,
    /// New tiles start as workers come free.
    open,
    /// Closed; the rate doubles by steps up to a ceiling.
    stepping,
    /// Closed; the rate rises linearly and 429s cut it.
    rising,
  };

  /// `second` is how long a second of the upstream's Retry-After lasts:
  /// tests shorten it.
  RateRule(TimePoint now, std::uint64_t parallelism, GateClock::duration second = std::chrono::seconds(1));

  Phase phase() const { return phase_; }
  GateState state(TimePoint now) const;

  /// Whether, at `now`, new tiles may start without asking: the gate is open
  /// and nothing is held.
  bool open_to_all(TimePoint now) const;

  /// A new tile asks at `now` to start: nothing when it starts at once, else
  /// its ticket, to be shown to `due` until it may.
  std::optional<Ticket> book(TimePoint now);

  /// When to look again whether `ticket` may start, asked at `now`; nothing
  /// when it may start now, which it then tells `start`. The time may move
  /// later (a cut, a hold, a retry) or sooner (a rise, an answer while the run
  /// starts): look again then.
  std::optional<TimePoint> due(Ticket ticket, TimePoint now) const;

  /// `ticket` starts at `now`, as `due` allowed.
  void start(Ticket ticket, TimePoint now);

  /// An answer arrived at `now` (of a tile's first request or of a retry).
  /// `started` counts every tile started so far, open or closed.
  void answered(TimePoint now, const GateAnswer& answer, std::uint64_t started);

  /// The state to log at `now`: the current one, when it differs from the one
  /// reported last and that was at least a second ago. A hold counting down
  /// is one state.
  std::optional<GateState> report(TimePoint now);

 private:
  // Answers without 429 since the first cut since the rate last rose: they
  // show the limiter's own rate when the next 429 comes.
  struct Measure {
    TimePoint since;
    std::uint64_t clear;
  };
  // Bookings per window of a second: whether new tiles use the rate.
  struct Demand {
    TimePoint window_start;
    std::uint64_t bookings = 0;
    bool needed = true;  // the last window used at least half the rate
    TimePoint last_needed;
  };

  bool closed() const { return phase_ == Phase::stepping || phase_ == Phase::rising; }
  bool starting_at(TimePoint now) const;
  double rate() const { return schedule_.rate(); }
  void limited(TimePoint now, const GateAnswer& answer, std::uint64_t started);
  void close(TimePoint now, std::uint64_t started);
  void cut(double factor);
  void rise(TimePoint now, const GateAnswer& answer);
  void reopen(TimePoint now, std::uint64_t started);
  void roll_window(TimePoint now);

  const std::uint64_t parallelism_;
  const GateClock::duration second_;
  Phase phase_;

  Ticket next_ticket_ = 0;
  Ticket let_to_ = 0;  // past the last ticket started while not closed
  std::uint64_t clear_ = 0;        // answers without 429, all told
  std::uint64_t retries_due_ = 0;  // refused requests their fetch will ask again
  Hold hold_;

  // Starting: tickets below allowed_ may start.
  Ticket allowed_ = 1;
  double growth_ = 0;  // the part of a ticket grown so far
  std::uint64_t let_through_ = 0;  // tickets that started meanwhile
  TimePoint last_answer_;

  // Open since opened_at_.
  TimePoint opened_at_;
  std::uint64_t started_at_open_ = 0;
  std::uint64_t clear_at_open_ = 0;

  // Closed.
  Schedule schedule_;
  double slope_ = 0;         // the linear rise, tiles per second per second
  double ceiling_ = 0;       // of the steps
  double step_ = 1;          // by this factor per answer
  bool stepped_ = false;     // a step raised the rate
  double refused_rate_ = 0;  // the rate at the last cut, or the limiter's as measured
  TimePoint quiet_until_;    // a 429 to a request sent before it answers an old rate
  std::optional<Measure> measure_;
  TimePoint last_limited_;  // the last 429
  TimePoint last_rise_;     // the last answer that raised the rate, or could have
  TimePoint sought_at_;     // the last search for a limit that rose
  Demand demand_;

  std::optional<TimePoint> reported_at_;
  GateState reported_{};
};

/// The gate in front of every tile's first request: while the upstream limits
/// us it lets new tiles start only at the rate its rule allows, and it listens
/// to every answer of every attempt. Retries never wait for it; their fetch
/// tells it when they go out. Thread-safe;
/// while open, booking a start costs two atomic operations and no lock.
/// Changes of its state go to DEBUG events of `wexmap::seeder`, at most one a
/// second.
class Gate final : public upstream::AnswerObserver {
 public:
  using Ticket = RateRule::Ticket;

  /// `timing` says how long a second of the upstream's Retry-After lasts, as
  /// one of the fetch's back-off does.
  explicit Gate(std::uint64_t parallelism, upstream::RetryTiming timing = {});

  /// Books the start of a new tile's first request: nothing when it may start
  /// at once, else a ticket to `wait` with.
  std::optional<Ticket> book();

  /// Waits, as one of `pauses`, until `ticket` may start: true then, false
  /// when the pauses were ended first. The gate must outlive the wait.
  asio::awaitable<bool> wait(Ticket ticket, Pauses& pauses);

  void answered(const upstream::Answer& answer) override;

  /// For a status line; any thread.
  GateState state() const;

  /// The answers heard so far (every attempt), and those that were 429.
  std::uint64_t answers() const { return answers_.load(std::memory_order_relaxed); }
  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> answers_{0};
  std::atomic<std::uint64_t> refused_{0};
  // Cleared while the rule must be asked: the run is starting, the gate is
  // closed or it holds new tiles.
  std::atomic<bool> open_{false};
  std::atomic<std::uint64_t> started_{0};
  mutable std::mutex mutex_;  // guards rule_
  RateRule rule_;
};

}  // namespace wexmap::seeder
