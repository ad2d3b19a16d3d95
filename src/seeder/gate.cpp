#include "seeder/gate.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "logging.hpp"

namespace wexmap::seeder {
namespace {

using Seconds = std::chrono::duration<double>;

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

std::chrono::seconds Hold::left(TimePoint now) const {
  if (!holds(now)) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(until_ - now);
}

void Hold::extend(TimePoint now, TimePoint until, std::uint64_t next) {
  if (until <= until_) return;
  if (!holds(now)) first_ = next;
  until_ = until;
}

void Schedule::restart(Ticket first, TimePoint now, double rate) {
  next_ = first;
  last_ = now;
  rate_ = rate;
}

GateClock::duration Schedule::interval() const {
  const auto d = std::chrono::duration_cast<GateClock::duration>(Seconds(1.0 / rate_));
  return std::max(d, GateClock::duration(1));
}

std::vector<Schedule::Kept> Schedule::kept() const {
  const auto step = interval();
  std::vector<Kept> kept;
  kept.reserve(2 * retries_.size());
  // From the last one back: requests asked again at the same time need a
  // token each, filled up one interval apart before them.
  TimePoint free_until = TimePoint::max();
  for (auto at = retries_.rbegin(); at != retries_.rend(); ++at) {
    const TimePoint token = std::min(*at, free_until);
    kept.push_back(Kept{token - step, token});
    kept.push_back(Kept{*at, *at + step});
    free_until = token - step;
  }
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.from < b.from; });
  std::vector<Kept> merged;
  for (const Kept& k : kept) {
    if (!merged.empty() && k.from <= merged.back().to) {
      merged.back().to = std::max(merged.back().to, k.to);
    } else {
      merged.push_back(k);
    }
  }
  return merged;
}

Schedule::TimePoint Schedule::skip(const std::vector<Kept>& kept, TimePoint at) {
  for (const Kept& k : kept) {
    if (at >= k.from && at < k.to) at = k.to;
  }
  return at;
}

Schedule::TimePoint Schedule::slot(Ticket ticket, TimePoint now) const {
  if (ticket < next_) return now;
  const auto step = interval();
  const std::vector<Kept> kept = this->kept();
  TimePoint at = std::max(last_ + step, now);
  for (Ticket t = next_;; ++t) {
    at = skip(kept, at);
    if (t == ticket) return at;
    at += step;
  }
}

void Schedule::start(Ticket ticket, TimePoint now) {
  if (ticket < next_) return;
  next_ = ticket + 1;
  // A tile woken a little late by its timer keeps its place, or the latency
  // of every wake would slow the rate; one later than that starts the
  // schedule again from itself.
  const auto step = interval();
  const TimePoint in_time = skip(kept(), last_ + step);
  last_ = now - in_time < step / 2 ? in_time : now;
}

void Schedule::retry_at(TimePoint at) { retries_.insert(std::upper_bound(retries_.begin(), retries_.end(), at), at); }

void Schedule::forget(TimePoint now) {
  // No slot is looked for before `now`: what was kept before it no longer
  // counts, and the later requests keep their tokens where they were.
  const auto step = interval();
  const auto gone =
      std::find_if(retries_.begin(), retries_.end(), [&](TimePoint at) { return at + step > now; });
  retries_.erase(retries_.begin(), gone);
}

RateRule::RateRule(TimePoint now, std::uint64_t parallelism, GateClock::duration second)
    : parallelism_(parallelism),
      second_(second),
      phase_(parallelism > 1 ? Phase::starting : Phase::open),
      last_answer_(now),
      opened_at_(now),
      quiet_until_(now),
      last_limited_(now),
      last_rise_(now),
      sought_at_(now),
      demand_{now, 0, true, now} {}

GateState RateRule::state(TimePoint now) const {
  GateState s = closed() ? GateState{false, rate(), {}} : GateState{};
  s.waiting = hold_.left(now);
  return s;
}

bool RateRule::open_to_all(TimePoint now) const { return phase_ == Phase::open && !hold_.holds(now); }

bool RateRule::starting_at(TimePoint now) const {
  return phase_ == Phase::starting && now - last_answer_ < kLongestSilence;
}

std::optional<RateRule::Ticket> RateRule::book(TimePoint now) {
  if (phase_ == Phase::starting && !starting_at(now)) phase_ = Phase::open;
  const bool held = hold_.holds(now);
  if (phase_ == Phase::open && !held) return std::nullopt;
  const Ticket ticket = next_ticket_++;
  if (!closed()) {
    if (held || (phase_ == Phase::starting && ticket >= allowed_)) return ticket;
    start(ticket, now);
    return std::nullopt;
  }
  roll_window(now);
  ++demand_.bookings;
  schedule_.forget(now);
  if (held || ticket != schedule_.next() || schedule_.slot(ticket, now) > now) return ticket;
  // Nothing waits: the schedule starts again from here, with no credit for
  // the idle time.
  schedule_.restart(ticket + 1, now, rate());
  return std::nullopt;
}

std::optional<RateRule::TimePoint> RateRule::due(Ticket ticket, TimePoint now) const {
  if (hold_.holds(now)) return hold_.until();
  if (phase_ == Phase::open) return std::nullopt;
  if (phase_ == Phase::starting) {
    if (!starting_at(now) || ticket < allowed_) return std::nullopt;
    // Answers let tickets go; the silence of the upstream is no reason to
    // look a thousand times a second.
    return now + std::max(kShortestLook, (now - last_answer_) / 8);
  }
  const TimePoint at = schedule_.slot(ticket, now);
  if (at <= now) return std::nullopt;
  // A rise moves the ticket sooner: a tile asleep past its new slot would
  // start late, and the ones after it with it.
  return std::min(at, now + std::max(schedule_.interval(), kLongestNap));
}

void RateRule::start(Ticket ticket, TimePoint now) {
  if (closed()) {
    schedule_.start(ticket, now);
    return;
  }
  ++let_through_;
  let_to_ = std::max(let_to_, ticket + 1);
}

void RateRule::answered(TimePoint now, const GateAnswer& answer, std::uint64_t started) {
  if (answer.attempt > 0 && retries_due_ > 0) --retries_due_;
  if (answer.retry_at) {
    ++retries_due_;
    schedule_.retry_at(*answer.retry_at);
  }
  const bool limited_here = answer.status == 429;
  if (limited_here) limited(now, answer, started);
  if ((limited_here || answer.status == 503) && answer.retry_after) {
    hold_.extend(now, now + second_ * std::min(*answer.retry_after, kLongestHold).count(), next_ticket_);
  }
  if (limited_here) return;
  ++clear_;
  if (phase_ == Phase::starting) {
    growth_ += 1 + kStartGrowth;
    const auto whole = static_cast<Ticket>(growth_);
    allowed_ += whole;
    growth_ -= static_cast<double>(whole);
    last_answer_ = now;
    if (clear_ - clear_at_open_ >= parallelism_) phase_ = Phase::open;
    return;
  }
  if (phase_ == Phase::open) return;
  roll_window(now);
  rise(now, answer);
  if (now - last_limited_ >= kQuiet && now - demand_.last_needed >= kQuiet && !hold_.holds(now)) {
    reopen(now, started);
  }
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
  if (!closed()) {
    close(now, started);
    signal = true;
  } else if (answer.sent >= quiet_until_) {
    double factor = ordinary_cut(rate());
    refused_rate_ = rate();
    if (measure_ && seconds(now - measure_->since) >= kShortestMeasure.count()) {
      // Counted up: a short span must not make the limiter look slower than
      // it is.
      const double measured = static_cast<double>(clear_ - measure_->clear + 1) / seconds(now - measure_->since);
      factor = std::clamp(measured * kMeasuredShare / rate(), kDeepestCut, factor);
      refused_rate_ = std::min(refused_rate_, measured);
    }
    // A retry was not sent at the rate: it ends no rise by steps.
    if (phase_ == Phase::stepping && answer.attempt == 0) {
      if (stepped_) {
        factor = std::min(factor, kStepsEndCut);
        // The limit lies between half the rate and the rate.
        refused_rate_ = rate() * kCut;
      }
      phase_ = Phase::rising;
    }
    cut(factor);
    signal = true;
  }
  if (signal) {
    if (!measure_) measure_ = Measure{now, clear_};
    // Requests sent before the first slot at the new rate answer the old one.
    quiet_until_ = schedule_.slot(schedule_.next(), now);
  }
  last_rise_ = now;  // time with 429s is no time to rise
}

void RateRule::close(TimePoint now, std::uint64_t started) {
  const bool was_starting = phase_ == Phase::starting;
  const double open_for = seconds(now - opened_at_);
  const double start_rate = static_cast<double>(was_starting ? let_through_ : started - started_at_open_) /
                            std::max(open_for, kShortestStartSpan.count());
  const std::uint64_t clear = clear_ - clear_at_open_;
  // The tickets still waiting (while the run started, or for a hold) go onto
  // the schedule; none that started.
  Ticket first = next_ticket_;
  if (was_starting) {
    first = std::min(allowed_, next_ticket_);
  } else if (hold_.holds(now)) {
    first = hold_.first();
  }
  ceiling_ = std::max(start_rate * kCut, kFloor);
  double rate = ceiling_;
  phase_ = Phase::rising;
  stepped_ = false;
  const double clear_rate = static_cast<double>(clear) / std::max(open_for, kShortestClearSpan.count());
  // After the run's start, only a limit of a few requests a second is to be
  // met from below: there each cut from too high costs a refused request,
  // while a higher limit is found in a few round trips.
  if (clear >= 2 && (was_starting || slow(clear_rate * kCut))) {
    rate = std::clamp(clear_rate * kCut, kFloor, ceiling_);
    if (rate < ceiling_) phase_ = Phase::stepping;
    // Every second's worth of those answers: all of them when they came at
    // once, fewer after a long time open.
    step_ = std::exp2(1 / std::max(kFewestStepAnswers, clear_rate));
  }
  schedule_.restart(std::max(first, let_to_), now, rate);
  slope_ = linear_slope(rate);
  demand_ = Demand{now, 0, true, now};
}

void RateRule::cut(double factor) {
  schedule_.set_rate(std::max(rate() * factor, kFloor));
  slope_ = linear_slope(rate());
}

void RateRule::rise(TimePoint now, const GateAnswer& answer) {
  if (phase_ == Phase::stepping && demand_.needed && answer.attempt == 0 && answer.sent >= quiet_until_) {
    double stepped = rate() * step_;
    stepped_ = true;
    if (stepped >= ceiling_) {
      stepped = ceiling_;
      phase_ = Phase::rising;
    }
    schedule_.set_rate(stepped);
    slope_ = linear_slope(rate());
    measure_.reset();
    last_rise_ = now;
  }
  // No 429 for long while tiles needed the rate: the limit rose. Look for
  // it by steps again, up to a few times the rate.
  if (phase_ == Phase::rising && demand_.needed && now - demand_.last_needed < kWindow * 2 &&
      seconds(now - std::max(last_limited_, sought_at_)) >= std::max(kRoseAfter.count(), 2 * kRecoveryTiles / rate())) {
    sought_at_ = now;
    phase_ = Phase::stepping;
    stepped_ = false;
    ceiling_ = rate() * kRoseSteps;
    step_ = std::exp2(1 / kFewestStepAnswers);
    measure_.reset();
  }
  // The tokens the refused requests need are not to be spent on a probe.
  if (static_cast<double>(retries_due_) > rate() * kRetriesWorthRising.count()) last_rise_ = now;
  if (phase_ == Phase::rising && demand_.needed && now > last_rise_) {
    const double slope = rate() < kGentleCut * refused_rate_ ? std::max(slope_, return_slope(rate())) : slope_;
    schedule_.set_rate(rate() + slope * seconds(std::min(now - last_rise_, kLongestRise)));
    measure_.reset();
  }
  last_rise_ = std::max(last_rise_, now);
}

void RateRule::reopen(TimePoint now, std::uint64_t started) {
  phase_ = Phase::open;
  opened_at_ = now;
  started_at_open_ = started;
  clear_at_open_ = clear_;
}

// At each window's end, whether new tiles used at least half the rate.
void RateRule::roll_window(TimePoint now) {
  if (now - demand_.window_start < kWindow) return;
  const double used = static_cast<double>(demand_.bookings) / seconds(now - demand_.window_start);
  demand_.needed = 2 * used >= rate();
  if (demand_.needed) demand_.last_needed = now;
  // Answers count for the limiter only while tiles asked for the rate.
  if (!demand_.needed) measure_.reset();
  demand_.window_start = now;
  demand_.bookings = 0;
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
      const auto now = GateClock::now();
      at = rule_.due(ticket, now);
      if (!at) rule_.start(ticket, now);
    }
    if (!at) co_return true;
    if (pauses.ended()) co_return false;
    // A cut or a hold while asleep moves the ticket later, an answer while
    // the run starts lets it go sooner: look again on waking.
    co_await pauses.pause_until(*at);
  }
}

void Gate::answered(const upstream::Answer& answer) {
  answers_.fetch_add(1, std::memory_order_relaxed);
  if (answer.status == 429) refused_.fetch_add(1, std::memory_order_relaxed);
  // While open, only a 429 or a 503 asking us to wait changes anything.
  if (answer.status != 429 && !(answer.status == 503 && answer.retry_after) &&
      open_.load(std::memory_order_acquire)) {
    return;
  }
  const auto now = GateClock::now();
  std::optional<GateState> changed;
  {
    std::lock_guard lock(mutex_);
    rule_.answered(now, answer, started_.load(std::memory_order_relaxed));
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
