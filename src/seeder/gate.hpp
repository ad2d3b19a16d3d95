#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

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
struct GateAnswer {
  GateClock::time_point sent;  // when its request went out
  std::uint32_t attempt = 0;   // of the fetch: 0 for a tile's first request
  long status = 0;
  std::optional<std::chrono::seconds> retry_after{};
};

/// The gate's rule, apart from threads and the clock: a state machine fed
/// with the times of bookings and answers, so tests drive it with a clock of
/// their own.
///
/// A refused request is asked again by its fetch 2 s later and again 4 s
/// after that, whatever the gate does; requests refused together come back
/// together. Under a limit of a few requests a second that is where tiles
/// fail: a group of refused requests asked again at once needs as many of
/// the limiter's tokens at that moment. So the rule avoids refusals in
/// groups, and it keeps tokens for the requests that will be asked again.
///
/// A run starts as TCP does: one new tile, then one more for each answer
/// without 429 and half a one to grow on, until `parallelism` answers without
/// 429 have come and the gate is open: a limiter's burst allowance is found
/// without a wave of requests far beyond it. (When no answer comes for a
/// second, as from an upstream that cannot be reached, it opens all the
/// same.)
///
/// A 429 closes it. Closed, it gives new tiles tickets and lets them start
/// in ticket order 1/rate apart; waiting tickets follow the current rate, so
/// a cut slows down the tiles already waiting as well.
/// - Closing while the run starts (the limiter let fewer requests through at
///   once than there are workers), or after it when that gives less than 20
///   tiles/s, the rate starts at 3/4 of the answers without 429 since the
///   gate opened, counted over at least a second: a limiter lets about a
///   second's worth through at once, and that is all the refusal tells. From there
///   it rises by steps, doubling every second's worth of those answers (all
///   of them when they came at once; at least four), up to 3/4 of the rate at which
///   tiles started, measured over at least a tenth of a second. The first
///   429 to a tile started in that rise halves the rate: the last doubling
///   may have gone twice too far before the limiter's allowance ran out. (A
///   limiter that let only one request through starts the rate at the upper
///   end, without steps.)
/// - Closing after that at a higher rate, it starts at the upper end, as
///   above: a limit of hundreds a second is met within a few round trips.
/// - A 429 cuts the rate to 3/4 (to 9/10 below 20 tiles/s, where a rise
///   back takes 50 tiles: see below), but only for a request sent after the last
///   cut: the refusals of requests sent at the old rate are one signal, not
///   one per request. When the rate did not rise since the first of those
///   cuts, the answers without 429 in between show the limiter's own rate (it
///   refused a request at both ends): the cut goes down to 0.9 of that, at
///   most to a quarter.
/// - Every 429 whose fetch will ask again takes the turn of the next new
///   tile, and no new tile starts in the time before that request is asked
///   again that its group of refused requests needs at the rate, nor in the
///   turn after it.
/// - Answers without 429 raise the rate linearly, back to where it was cut
///   from within 2.5 s or within 50 tiles at that rate, whichever takes
///   longer; but below 9/10 of the rate last refused (or of the limiter's
///   rate as measured), within 2.5 s or 8 tiles: a deep cut does not leave
///   the rate far below a limit that is known. This holds as long
///   as new tiles use at least half of it and the refused requests waiting to
///   be asked again are no more than a quarter second's worth of it: it never
///   climbs far above what the workers reach, it does not spend the tokens
///   refused requests need, and at a few requests a second it probes upwards
///   seldom enough that few requests are refused.
/// - After 20 s without 429 (or two cycles of cut and rise, when longer)
///   while new tiles needed the rate, the limit rose: the rate is sought by
///   steps again, doubling every four answers, up to four times itself.
/// - It never goes below 1 tile/s.
/// - A waiting tile looks again once an interval at the rate (no more often
///   than every 50 ms): a rise moves its turn sooner, and a tile asleep past it
///   would start in a burst with the next ones.
/// - When for 10 s no 429 came and new tiles did not need the rate, the gate
///   opens again.
///
/// A 429 or 503 with Retry-After holds every new tile until that time (at
/// most 10 minutes later); a closed gate's rate goes on from there. Other
/// answers say nothing to the gate: a 503 without Retry-After, like other
/// errors, is no limit.
class RateRule {
 public:
  using TimePoint = GateClock::time_point;
  using Ticket = std::uint64_t;

  /// `second` is how long a second of the fetch's back-off and of the
  /// upstream's Retry-After lasts: tests shorten it.
  RateRule(TimePoint now, std::uint64_t parallelism, GateClock::duration second = std::chrono::seconds(1));

  GateState state(TimePoint now) const;

  /// Whether, at `now`, new tiles may start without asking: the gate is open,
  /// the run's start is over and nothing is held.
  bool open_to_all(TimePoint now) const;

  /// A new tile asks at `now` to start: nothing when it may start at once,
  /// else its ticket, to be shown to `due` until it may.
  std::optional<Ticket> book(TimePoint now);

  /// When to look again whether `ticket` may start, asked at `now`; nothing
  /// when it starts now (it then counts as started). The time may move later
  /// (a cut, a hold) or the ticket may come sooner (an answer while the run
  /// starts): look again then.
  std::optional<TimePoint> due(Ticket ticket, TimePoint now);

  /// An answer arrived at `now` (of a tile's first request or of a retry).
  /// `started` counts every tile started so far, open or closed.
  void answered(TimePoint now, const GateAnswer& answer, std::uint64_t started);

  /// The state to log at `now`: the current one, when it differs from the one
  /// reported last and that was at least a second ago. A hold counting down
  /// is one state.
  std::optional<GateState> report(TimePoint now);

 private:
  struct RetryGroup {
    TimePoint at;  // when the first of them is asked again
    std::uint64_t count;
  };

  void limited(TimePoint now, const GateAnswer& answer, std::uint64_t started);
  void hold(TimePoint now, std::chrono::seconds retry_after);
  void close(TimePoint now, std::uint64_t started);
  void cut(TimePoint now, double factor);
  void rise(TimePoint now, const GateAnswer& answer);
  void reopen(TimePoint now, std::uint64_t started);
  void take_turn(TimePoint now);
  void expect_retry(TimePoint at);
  std::optional<TimePoint> kept_for_retries(TimePoint now);
  void set_rate(TimePoint now, double rate);
  void roll_window(TimePoint now);
  GateClock::duration interval() const;
  TimePoint slot(Ticket ticket) const;
  bool starting(TimePoint now) const;

  const std::uint64_t parallelism_;
  const GateClock::duration second_;

  Ticket next_ticket_ = 0;
  std::uint64_t clear_ = 0;  // answers without 429, all told
  std::uint64_t retries_due_ = 0;  // refused requests their fetch will ask again
  std::deque<RetryGroup> retry_groups_;  // by time

  // While the run starts: tickets below allowed_ may start.
  bool starting_ = true;
  Ticket allowed_ = 1;
  double growth_ = 0;  // the part of a ticket grown so far
  std::uint64_t let_through_ = 0;  // tickets that started meanwhile
  TimePoint last_answer_;

  bool open_ = true;
  TimePoint opened_at_;
  std::uint64_t started_at_open_ = 0;
  std::uint64_t clear_at_open_ = 0;

  double rate_ = 0;        // tiles per second while closed
  double slope_ = 0;       // its linear rise, tiles per second per second
  bool stepping_ = false;  // rising by steps after closing...
  double ceiling_ = 0;     // ...up to here,
  double refused_rate_ = 0;  // the rate at the last cut, or the limiter's as measured
  double step_ = 1;        // by this factor per answer
  bool stepped_ = false;   // a step raised it
  // Ticket n may start at anchor_time_ + (n - anchor_ + turns_) / rate_;
  // tickets before the anchor may start at once. The first turns_ slots
  // belong to refused requests that will be asked again.
  Ticket anchor_ = 0;
  std::uint64_t turns_ = 0;
  TimePoint anchor_time_;
  TimePoint quiet_until_;  // a 429 for a request sent before it answers an old rate
  // The first cut since the rate last rose, and the answers without 429
  // until then; measuring_ while the rate did not rise since.
  TimePoint cut_at_;
  std::uint64_t clear_at_cut_ = 0;
  bool measuring_ = false;
  TimePoint last_limited_;  // the last 429
  TimePoint last_rise_;     // the last answer that raised the rate, or could have
  TimePoint window_start_;  // bookings are counted per window of a second
  std::uint64_t window_bookings_ = 0;
  bool needed_ = true;  // the last window used at least half the rate
  TimePoint last_needed_;
  TimePoint sought_at_;  // the last search for a limit that rose

  TimePoint held_until_;  // no tile starts before it
  Ticket held_from_ = 0;  // the first ticket booked during a hold while open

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

  /// `timing` says how long a second of the fetch's back-off lasts, and so of
  /// the upstream's Retry-After.
  explicit Gate(std::uint64_t parallelism, upstream::RetryTiming timing = {});

  /// Books the start of a new tile's first request: nothing when it may start
  /// at once, else a ticket to `wait` with.
  std::optional<Ticket> book();

  /// Waits, as one of `pauses`, until `ticket` may start: true then, false
  /// when the pauses were ended first. The gate must outlive the wait.
  asio::awaitable<bool> wait(Ticket ticket, Pauses& pauses);

  void answered(GateClock::time_point sent, std::uint32_t attempt, long status,
                std::optional<std::chrono::seconds> retry_after) override;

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
