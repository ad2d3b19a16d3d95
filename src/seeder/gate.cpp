#include "seeder/gate.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "logging.hpp"

namespace wexmap::seeder {
namespace {

using Seconds = std::chrono::duration<double>;

// A fetch asks at most this many times, 2 and then 4 seconds after a 429.
constexpr std::uint32_t kAttempts = 3;
constexpr int kBackoffSeconds[] = {2, 4};
// While the run starts, each answer without 429 lets one more tile start for
// the request that ended, and this much of one more to grow on.
constexpr double kStartGrowth = 0.5;
// A cut keeps 3/4 of the rate, gentler than TCP's half: a sawtooth between
// 3/4 and all of the limit stays close to it on average, and a limiter's
// burst allowance takes the short overshoot before each cut.
constexpr double kCut = 0.75;
// Where a rise back takes kRecoveryTiles rather than kRecovery (below 20
// tiles a second) a cut keeps 9/10: each cycle of cut and rise costs one
// refused request whatever its depth, and the rate stays closer to the limit.
constexpr double kGentleCut = 0.9;
// The end of the rise by steps after closing: the last doubling may have
// gone twice too far.
constexpr double kStepsEndCut = 0.5;
// The deepest cut that the answers between two refusals can ask for...
constexpr double kDeepestCut = 0.25;
// ...and of the limiter's rate they show, this much is taken: room for the
// requests asked again.
constexpr double kMeasuredShare = 0.9;
// Between two refusals, this long at least, or the count says little.
constexpr Seconds kShortestMeasure{0.5};
// The rise by steps doubles the rate every this many answers at least.
constexpr double kFewestStepAnswers = 4;
// The rate is back at 4/3 of itself this long after a cut, whatever its
// size: the same rule suits a limit of 100 and of 2,000 tiles a second...
constexpr Seconds kRecovery{2.5};
// ...but never within fewer tiles than this: at a few tiles a second each
// probe beyond the limit costs a refused request, and probing every few
// seconds would refuse one request in ten.
constexpr double kRecoveryTiles = 50;
// Below kGentleCut of the rate last refused, the rate rises back to it
// within this many tiles at least: the limit is known to lie about there.
constexpr double kReturnTiles = 8;
// No 429 for this long, or two cycles of cut and rise at the rate, while
// tiles needed the rate: the limit rose.
constexpr Seconds kRoseAfter{20};
// ...and the rate is sought by steps up to this many times itself.
constexpr double kRoseSteps = 4;
// No rise while the refused requests waiting to be asked again are more than
// this much time's worth of the rate.
constexpr Seconds kRetriesWorthRising{0.25};
constexpr double kFloor = 1.0;  // tiles per second
// Without 429s and without tiles needing the rate for this long, the
// upstream no longer limits us.
constexpr GateClock::duration kQuiet = std::chrono::seconds(10);
// A lull between answers counts as no more than this much time of rising.
constexpr GateClock::duration kLongestRise = std::chrono::seconds(1);
constexpr GateClock::duration kWindow = std::chrono::seconds(1);
constexpr GateClock::duration kReportEvery = std::chrono::seconds(1);
// The start rate measured at closing counts at least this much time...
constexpr Seconds kShortestStartSpan{0.1};
// ...and the rate of the answers without 429, at least this much: a limiter
// lets about a second's worth of requests through at once.
constexpr Seconds kShortestClearSpan{1.0};
// Refused requests asked again this close together are one group: they were
// refused together.
constexpr GateClock::duration kGroupSpan = std::chrono::milliseconds(100);
// While the run starts: no answer for this long, and the gate opens anyway.
constexpr GateClock::duration kLongestSilence = std::chrono::seconds(1);
// While the run starts, a waiting tile looks again this often, and less
// often as the upstream stays silent.
constexpr GateClock::duration kShortestLook = std::chrono::milliseconds(1);
// A waiting tile looks again this often at least, or once an interval at
// the rate.
constexpr GateClock::duration kLongestNap = std::chrono::milliseconds(50);
// Retry-After is obeyed up to this many seconds.
constexpr std::chrono::seconds kLongestHold = std::chrono::minutes(10);

double seconds(GateClock::duration d) { return std::chrono::duration_cast<Seconds>(d).count(); }

// Whether a rise back from a cut at `rate` is bound by kRecoveryTiles.
bool slow(double rate) { return rate * kRecovery.count() < kRecoveryTiles; }

// The cut of a 429 at `rate`.
double ordinary_cut(double rate) { return slow(rate) ? kGentleCut : kCut; }

// Back at 1/cut of `rate` within the recovery time.
double linear_slope(double rate) {
  return rate * (1 / ordinary_cut(rate) - 1) / std::max(kRecovery.count(), kRecoveryTiles / rate);
}

// Back at 4/3 of `rate` within kRecovery or kReturnTiles.
double return_slope(double rate) {
  return rate * (1 / kCut - 1) / std::max(kRecovery.count(), kReturnTiles / rate);
}

}  // namespace

std::string status_field(const GateState& state) {
  if (state.waiting.count() > 0) return fmt::format("waiting for the upstream: {} s", state.waiting.count());
  if (state.open) return {};
  return fmt::format("rate limited: {:.1f} new tiles/s", state.rate);
}

RateRule::RateRule(TimePoint now, std::uint64_t parallelism, GateClock::duration second)
    : parallelism_(parallelism),
      second_(second),
      starting_(parallelism > 1),
      last_answer_(now),
      opened_at_(now),
      anchor_time_(now),
      quiet_until_(now),
      cut_at_(now),
      last_limited_(now),
      last_rise_(now),
      window_start_(now),
      last_needed_(now),
      sought_at_(now),
      held_until_(now) {}

GateState RateRule::state(TimePoint now) const {
  GateState s = open_ ? GateState{} : GateState{false, rate_, {}};
  if (now < held_until_) s.waiting = std::chrono::ceil<std::chrono::seconds>(held_until_ - now);
  return s;
}

bool RateRule::open_to_all(TimePoint now) const { return open_ && !starting_ && now >= held_until_; }

bool RateRule::starting(TimePoint now) const { return starting_ && now - last_answer_ < kLongestSilence; }

std::optional<RateRule::Ticket> RateRule::book(TimePoint now) {
  if (starting_ && !starting(now)) starting_ = false;
  const bool held = now < held_until_;
  if (open_ && !starting_ && !held) return std::nullopt;
  const Ticket ticket = next_ticket_++;
  if (open_) {
    if (held || (starting_ && ticket >= allowed_)) return ticket;
    ++let_through_;
    return std::nullopt;
  }
  roll_window(now);
  ++window_bookings_;
  if (held || slot(ticket) > now) return ticket;
  // Nothing waits: the schedule starts again from here, with no credit for
  // the idle time.
  anchor_ = ticket;
  anchor_time_ = now;
  turns_ = 0;
  if (const auto until = kept_for_retries(now)) {
    anchor_time_ = *until;
    return ticket;
  }
  return std::nullopt;
}

std::optional<RateRule::TimePoint> RateRule::due(Ticket ticket, TimePoint now) {
  if (now < held_until_) return held_until_;
  if (open_) {
    if (!starting(now) || ticket < allowed_) {
      ++let_through_;
      return std::nullopt;
    }
    // Answers let tickets go; the silence of the upstream is no reason to
    // look a thousand times a second.
    return now + std::max(kShortestLook, (now - last_answer_) / 8);
  }
  if (ticket < anchor_) return std::nullopt;
  const TimePoint at = slot(ticket);
  // A rise moves the ticket sooner: a tile asleep past its new slot would
  // start together with the next ones, a burst the limiter refuses.
  if (at > now) return std::min(at, now + std::max(interval(), kLongestNap));
  if (const auto until = kept_for_retries(now)) {
    // This ticket and those after it wait for the refused requests.
    anchor_ = ticket;
    turns_ = 0;
    anchor_time_ = *until;
    return until;
  }
  return std::nullopt;
}

void RateRule::answered(TimePoint now, const GateAnswer& answer, std::uint64_t started) {
  if (answer.attempt > 0 && retries_due_ > 0) --retries_due_;
  const bool limited_here = answer.status == 429;
  if (limited_here) limited(now, answer, started);
  if ((limited_here || answer.status == 503) && answer.retry_after) hold(now, *answer.retry_after);
  if (limited_here) return;
  ++clear_;
  if (starting_) {
    growth_ += 1 + kStartGrowth;
    const auto whole = static_cast<Ticket>(growth_);
    allowed_ += whole;
    growth_ -= static_cast<double>(whole);
    last_answer_ = now;
    if (clear_ - clear_at_open_ >= parallelism_) starting_ = false;
    return;
  }
  if (open_) return;
  roll_window(now);
  rise(now, answer);
  if (now - last_limited_ >= kQuiet && now - last_needed_ >= kQuiet && now >= held_until_) reopen(now, started);
}

std::optional<GateState> RateRule::report(TimePoint now) {
  GateState current = state(now);
  if (current.waiting.count() > 0) current.waiting = std::chrono::seconds(1);
  if (current == reported_ || (reported_at_ && now - *reported_at_ < kReportEvery)) return std::nullopt;
  reported_ = current;
  reported_at_ = now;
  return state(now);
}

void RateRule::limited(TimePoint now, const GateAnswer& answer, std::uint64_t started) {
  last_limited_ = now;
  bool signal = false;
  if (open_) {
    close(now, started);
    signal = true;
  } else if (answer.sent >= quiet_until_) {
    double factor = ordinary_cut(rate_);
    refused_rate_ = rate_;
    const double span = seconds(now - cut_at_);
    if (measuring_ && span >= kShortestMeasure.count()) {
      // Counted up: a short span must not make the limiter look slower than
      // it is.
      const double measured = static_cast<double>(clear_ - clear_at_cut_ + 1) / span;
      factor = std::clamp(measured * kMeasuredShare / rate_, kDeepestCut, factor);
      refused_rate_ = std::min(refused_rate_, measured);
    }
    // A retry was not sent at the rate: it ends no rise by steps.
    if (stepping_ && answer.attempt == 0) {
      if (stepped_) {
        factor = std::min(factor, kStepsEndCut);
        // The limit lies between half the rate and the rate.
        refused_rate_ = rate_ * kCut;
      }
      stepping_ = false;
    }
    cut(now, factor);
    signal = true;
  }
  if (answer.attempt + 1 < kAttempts) {
    ++retries_due_;
    take_turn(now);
    expect_retry(now + second_ * kBackoffSeconds[answer.attempt]);
  }
  if (signal) {
    if (!measuring_) {
      cut_at_ = now;
      clear_at_cut_ = clear_;
      measuring_ = true;
    }
    // Requests sent before the first slot at the new rate answer the old one.
    set_rate(now, rate_);
    quiet_until_ = anchor_time_ + static_cast<GateClock::duration::rep>(turns_) * interval();
  }
  last_rise_ = now;  // time with 429s is no time to rise
}

void RateRule::hold(TimePoint now, std::chrono::seconds retry_after) {
  const auto wait = second_ * std::min(retry_after, kLongestHold).count();
  if (now + wait <= held_until_) return;
  if (now >= held_until_) held_from_ = next_ticket_;
  held_until_ = now + wait;
  if (open_) return;
  // The tickets not yet due start from the end of the hold, at the rate.
  set_rate(now, rate_);
  anchor_time_ = std::max(anchor_time_, held_until_);
}

void RateRule::close(TimePoint now, std::uint64_t started) {
  const double open_for = seconds(now - opened_at_);
  const double start_rate = static_cast<double>(starting_ ? let_through_ : started - started_at_open_) /
                            std::max(open_for, kShortestStartSpan.count());
  const std::uint64_t clear = clear_ - clear_at_open_;
  // The tickets still waiting (while the run started, or for a hold) go onto
  // the schedule; those let through while starting are taken to be the first.
  if (starting_) {
    anchor_ = let_through_;
  } else if (now < held_until_) {
    anchor_ = held_from_;
  } else {
    anchor_ = next_ticket_;
  }
  anchor_time_ = std::max(now, held_until_);
  turns_ = 0;
  ceiling_ = std::max(start_rate * kCut, kFloor);
  rate_ = ceiling_;
  stepping_ = false;
  stepped_ = false;
  const double clear_rate = static_cast<double>(clear) / std::max(open_for, kShortestClearSpan.count());
  // After the run's start, only a limit of a few requests a second is to be
  // met from below: there each cut from too high costs a refused request,
  // while a higher limit is found in a few round trips.
  if (clear >= 2 && (starting_ || slow(clear_rate * kCut))) {
    rate_ = std::clamp(clear_rate * kCut, kFloor, ceiling_);
    stepping_ = rate_ < ceiling_;
    // Every second's worth of those answers: all of them when they came at
    // once, fewer after a long time open.
    step_ = std::exp2(1 / std::max(kFewestStepAnswers, clear_rate));
  }
  open_ = false;
  starting_ = false;
  slope_ = linear_slope(rate_);
  window_start_ = now;
  window_bookings_ = 0;
  needed_ = true;
  last_needed_ = now;
}

void RateRule::cut(TimePoint now, double factor) {
  set_rate(now, std::max(rate_ * factor, kFloor));
  slope_ = linear_slope(rate_);
}

void RateRule::rise(TimePoint now, const GateAnswer& answer) {
  if (stepping_ && needed_ && answer.attempt == 0 && answer.sent >= quiet_until_) {
    double rate = rate_ * step_;
    stepped_ = true;
    if (rate >= ceiling_) {
      rate = ceiling_;
      stepping_ = false;
    }
    set_rate(now, rate);
    slope_ = linear_slope(rate_);
    measuring_ = false;
    last_rise_ = now;
  }
  // No 429 for long while tiles needed the rate: the limit rose. Look for
  // it by steps again, up to a few times the rate.
  if (!stepping_ && needed_ && now - last_needed_ < kWindow * 2 &&
      seconds(now - std::max(last_limited_, sought_at_)) >= std::max(kRoseAfter.count(), 2 * kRecoveryTiles / rate_)) {
    sought_at_ = now;
    stepping_ = true;
    stepped_ = false;
    ceiling_ = rate_ * kRoseSteps;
    step_ = std::exp2(1 / kFewestStepAnswers);
    measuring_ = false;
  }
  // The tokens the refused requests need are not to be spent on a probe.
  if (static_cast<double>(retries_due_) > rate_ * kRetriesWorthRising.count()) last_rise_ = now;
  if (!stepping_ && needed_ && now > last_rise_) {
    const double slope = rate_ < kGentleCut * refused_rate_ ? std::max(slope_, return_slope(rate_)) : slope_;
    set_rate(now, rate_ + slope * seconds(std::min(now - last_rise_, kLongestRise)));
    measuring_ = false;
  }
  last_rise_ = std::max(last_rise_, now);
}

void RateRule::reopen(TimePoint now, std::uint64_t started) {
  open_ = true;
  rate_ = 0;
  stepping_ = false;
  opened_at_ = now;
  started_at_open_ = started;
  clear_at_open_ = clear_;
}

// A refused request will be asked again: it takes the turn of the next new
// tile.
void RateRule::take_turn(TimePoint now) {
  set_rate(now, rate_);
  ++turns_;
}

void RateRule::expect_retry(TimePoint at) {
  auto it = std::lower_bound(retry_groups_.begin(), retry_groups_.end(), at,
                             [](const RetryGroup& g, TimePoint t) { return g.at < t; });
  if (it != retry_groups_.end() && it->at - at < kGroupSpan) {
    ++it->count;
    it->at = at;
  } else if (it != retry_groups_.begin() && at - std::prev(it)->at < kGroupSpan) {
    ++std::prev(it)->count;
  } else {
    retry_groups_.insert(it, RetryGroup{at, 1});
  }
}

// Until when no new tile may start at `now`: a group of refused requests is
// about to be asked again, and the limiter is to have a token for each.
std::optional<RateRule::TimePoint> RateRule::kept_for_retries(TimePoint now) {
  while (!retry_groups_.empty() && retry_groups_.front().at + kGroupSpan <= now) retry_groups_.pop_front();
  const auto next = std::find_if(retry_groups_.begin(), retry_groups_.end(),
                                 [now](const RetryGroup& g) { return g.at > now; });
  if (next == retry_groups_.end()) return std::nullopt;
  const auto needed = std::chrono::duration_cast<GateClock::duration>(Seconds(static_cast<double>(next->count) / rate_));
  if (now < next->at - needed) return std::nullopt;
  // The first new tile takes the turn after them.
  return next->at + interval();
}

// Moves the tickets that are not yet due onto the new rate, spaced from the
// last slot that is; the refused requests' turns come first.
void RateRule::set_rate(TimePoint now, double rate) {
  std::uint64_t due = 0;
  if (now >= anchor_time_) due = static_cast<std::uint64_t>((now - anchor_time_) / interval()) + 1;
  due = std::min(due, turns_ + (next_ticket_ - anchor_));
  const TimePoint last_due = anchor_time_ + (static_cast<GateClock::duration::rep>(due) - 1) * interval();
  const std::uint64_t turns = std::min(due, turns_);
  turns_ -= turns;
  anchor_ += due - turns;
  rate_ = rate;
  anchor_time_ = std::max(now, last_due + interval());
}

// Counts bookings per window; at each window's end, whether new tiles used at
// least half the rate.
void RateRule::roll_window(TimePoint now) {
  if (now - window_start_ < kWindow) return;
  const double used = static_cast<double>(window_bookings_) / seconds(now - window_start_);
  needed_ = 2 * used >= rate_;
  if (needed_) last_needed_ = now;
  // Answers count for the limiter only while tiles asked for the rate.
  if (!needed_) measuring_ = false;
  window_start_ = now;
  window_bookings_ = 0;
}

GateClock::duration RateRule::interval() const {
  const auto d = std::chrono::duration_cast<GateClock::duration>(Seconds(1.0 / rate_));
  return std::max(d, GateClock::duration(1));
}

RateRule::TimePoint RateRule::slot(Ticket ticket) const {
  return anchor_time_ + static_cast<GateClock::duration::rep>(ticket - anchor_ + turns_) * interval();
}

Gate::Gate(std::uint64_t parallelism, upstream::RetryTiming timing)
    : rule_(GateClock::now(), parallelism, std::chrono::duration_cast<GateClock::duration>(timing.second)) {
  open_.store(rule_.open_to_all(GateClock::now()), std::memory_order_relaxed);
}

std::optional<Gate::Ticket> Gate::book() {
  started_.fetch_add(1, std::memory_order_relaxed);
  if (open_.load(std::memory_order_acquire)) return std::nullopt;
  const auto now = GateClock::now();
  std::lock_guard lock(mutex_);
  const auto ticket = rule_.book(now);
  open_.store(rule_.open_to_all(now), std::memory_order_release);
  return ticket;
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
    // A cut or a hold while asleep moves the ticket later, an answer while
    // the run starts lets it go sooner: look again on waking.
    co_await pauses.pause_until(*at);
  }
}

void Gate::answered(GateClock::time_point sent, std::uint32_t attempt, long status,
                    std::optional<std::chrono::seconds> retry_after) {
  answers_.fetch_add(1, std::memory_order_relaxed);
  if (status == 429) refused_.fetch_add(1, std::memory_order_relaxed);
  // While open, only a 429 or a 503 asking us to wait changes anything.
  if (status != 429 && !(status == 503 && retry_after) && open_.load(std::memory_order_acquire)) return;
  const auto now = GateClock::now();
  std::optional<GateState> changed;
  {
    std::lock_guard lock(mutex_);
    rule_.answered(now, GateAnswer{sent, attempt, status, retry_after}, started_.load(std::memory_order_relaxed));
    open_.store(rule_.open_to_all(now), std::memory_order_release);
    changed = rule_.report(now);
  }
  if (!changed) return;
  if (changed->waiting.count() > 0) {
    logging::seeder().debug("Rate gate holding new tiles for {} s, as the upstream asked", changed->waiting.count());
  } else if (changed->open) {
    logging::seeder().debug("Rate gate open: new tiles start as workers come free");
  } else {
    logging::seeder().debug("Rate gate closed: at most {:.1f} new tiles per second", changed->rate);
  }
}

GateState Gate::state() const {
  const auto now = GateClock::now();
  std::lock_guard lock(mutex_);
  return rule_.state(now);
}

}  // namespace wexmap::seeder
