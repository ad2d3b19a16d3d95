#include "seeder/gate.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "logging.hpp"

namespace wexmap::seeder {
namespace {

using Seconds = std::chrono::duration<double>;

// A cut keeps 3/4 of the rate, gentler than TCP's half: a sawtooth between
// 3/4 and all of the limit stays close to it on average, and a limiter's
// burst allowance takes the short overshoot before each cut.
constexpr double kCut = 0.75;
// The rate is back where it was cut this long after the cut, whatever its
// size: the same rule suits a limit of 2 and of 2,000 tiles a second.
constexpr Seconds kRecovery{2.5};
constexpr double kFloor = 1.0;  // tiles per second
// Without 429s and without tiles needing the rate for this long, the
// upstream no longer limits us.
constexpr GateClock::duration kQuiet = std::chrono::seconds(10);
// A lull between answers counts as no more than this much time of rising.
constexpr GateClock::duration kLongestRise = std::chrono::seconds(1);
constexpr GateClock::duration kWindow = std::chrono::seconds(1);
constexpr GateClock::duration kReportEvery = std::chrono::seconds(1);
// Guards the start rate measured at closing against a tiny time span.
constexpr Seconds kShortestSpan{0.001};

double seconds(GateClock::duration d) { return std::chrono::duration_cast<Seconds>(d).count(); }

}  // namespace

std::string status_field(const GateState& state) {
  if (state.open) return {};
  return fmt::format("rate limited: {:.1f} new tiles/s", state.rate);
}

RateRule::RateRule(TimePoint now)
    : opened_at_(now),
      anchor_time_(now),
      quiet_until_(now),
      last_limited_(now),
      last_rise_(now),
      window_start_(now),
      last_needed_(now) {}

GateState RateRule::state() const { return open_ ? GateState{} : GateState{false, rate_}; }

std::optional<RateRule::Ticket> RateRule::book(TimePoint now) {
  if (open_) return std::nullopt;
  roll_window(now);
  ++window_bookings_;
  const Ticket ticket = next_ticket_++;
  if (slot(ticket) > now) return ticket;
  // Nothing waits: the schedule starts again from here, with no credit for
  // the idle time.
  anchor_ = ticket;
  anchor_time_ = now;
  return std::nullopt;
}

std::optional<RateRule::TimePoint> RateRule::due(Ticket ticket, TimePoint now) const {
  if (open_ || ticket < anchor_) return std::nullopt;
  const TimePoint at = slot(ticket);
  if (at <= now) return std::nullopt;
  return at;
}

void RateRule::answered(TimePoint now, TimePoint sent, bool rate_limited, std::uint64_t started) {
  if (rate_limited) {
    last_limited_ = now;
    if (open_) {
      close(now, started);
    } else if (sent >= quiet_until_) {
      cut(now);
    }
    last_rise_ = now;  // time with 429s is no time to rise
    return;
  }
  if (open_) return;
  roll_window(now);
  if (needed_ && now > last_rise_) {
    set_rate(now, rate_ + slope_ * seconds(std::min(now - last_rise_, kLongestRise)));
  }
  last_rise_ = std::max(last_rise_, now);
  if (now - last_limited_ >= kQuiet && now - last_needed_ >= kQuiet) reopen(now, started);
}

std::optional<GateState> RateRule::report(TimePoint now) {
  const GateState current = state();
  if (current == reported_ || (reported_at_ && now - *reported_at_ < kReportEvery)) return std::nullopt;
  reported_ = current;
  reported_at_ = now;
  return current;
}

void RateRule::close(TimePoint now, std::uint64_t started) {
  const double span = std::max(seconds(now - opened_at_), kShortestSpan.count());
  const double measured = static_cast<double>(started - started_at_open_) / span;
  open_ = false;
  rate_ = std::max(measured, kFloor);
  anchor_ = next_ticket_;
  anchor_time_ = now;
  cut(now);
  window_start_ = now;
  window_bookings_ = 0;
  needed_ = true;
  last_needed_ = now;
}

void RateRule::cut(TimePoint now) {
  slope_ = rate_ * (1 - kCut) / kRecovery.count();
  set_rate(now, std::max(rate_ * kCut, kFloor));
  // Requests sent before the first slot at the new rate answer the old one.
  quiet_until_ = anchor_time_;
}

void RateRule::reopen(TimePoint now, std::uint64_t started) {
  open_ = true;
  rate_ = 0;
  opened_at_ = now;
  started_at_open_ = started;
}

// Moves the tickets that are not yet due onto the new rate, spaced from the
// last one that is.
void RateRule::set_rate(TimePoint now, double rate) {
  Ticket first_waiting = anchor_;
  if (now >= anchor_time_) first_waiting += static_cast<Ticket>((now - anchor_time_) / interval()) + 1;
  first_waiting = std::min(first_waiting, next_ticket_);
  const TimePoint last_due = slot(first_waiting) - interval();
  rate_ = rate;
  anchor_ = first_waiting;
  anchor_time_ = std::max(now, last_due + interval());
}

// Counts bookings per window; at each window's end, whether new tiles used at
// least half the rate.
void RateRule::roll_window(TimePoint now) {
  if (now - window_start_ < kWindow) return;
  const double used = static_cast<double>(window_bookings_) / seconds(now - window_start_);
  needed_ = 2 * used >= rate_;
  if (needed_) last_needed_ = now;
  window_start_ = now;
  window_bookings_ = 0;
}

GateClock::duration RateRule::interval() const {
  const auto d = std::chrono::duration_cast<GateClock::duration>(Seconds(1.0 / rate_));
  return std::max(d, GateClock::duration(1));
}

RateRule::TimePoint RateRule::slot(Ticket ticket) const {
  return anchor_time_ + static_cast<GateClock::duration::rep>(ticket - anchor_) * interval();
}

Gate::Gate() : rule_(GateClock::now()) {}

std::optional<Gate::Ticket> Gate::book() {
  started_.fetch_add(1, std::memory_order_relaxed);
  if (open_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mutex_);
  return rule_.book(GateClock::now());
}

asio::awaitable<bool> Gate::wait(Ticket ticket, Pauses& pauses) {
  for (;;) {
    std::optional<GateClock::time_point> at;
    {
      std::lock_guard lock(mutex_);
      at = rule_.due(ticket, GateClock::now());
    }
    if (!at) co_return true;
    if (pauses.ended()) co_return false;
    // A cut while asleep moves the ticket later: look again on waking.
    co_await pauses.pause_until(*at);
  }
}

void Gate::answered(GateClock::time_point sent, long status, std::optional<std::chrono::seconds> /*retry_after*/) {
  const bool rate_limited = status == 429;
  if (!rate_limited && open_.load(std::memory_order_acquire)) return;
  const auto now = GateClock::now();
  std::optional<GateState> changed;
  {
    std::lock_guard lock(mutex_);
    rule_.answered(now, sent, rate_limited, started_.load(std::memory_order_relaxed));
    open_.store(rule_.state().open, std::memory_order_release);
    changed = rule_.report(now);
  }
  if (!changed) return;
  if (changed->open) {
    logging::seeder().debug("Rate gate open: new tiles start as workers come free");
  } else {
    logging::seeder().debug("Rate gate closed: at most {:.1f} new tiles per second", changed->rate);
  }
}

GateState Gate::state() const {
  std::lock_guard lock(mutex_);
  return rule_.state();
}

}  // namespace wexmap::seeder
