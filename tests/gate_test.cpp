#include "seeder/gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <vector>

#include "upstream.hpp"

namespace wexmap::seeder {
namespace {

using namespace std::chrono_literals;
using TimePoint = RateRule::TimePoint;

constexpr TimePoint kStart = TimePoint{} + 1h;

// Drives a rule with a clock of its own: tiles start, answers come back.
class Drive {
 public:
  explicit Drive(std::uint64_t parallelism = 1) : rule(kStart, parallelism) {}

  RateRule rule;
  TimePoint now = kStart;
  std::uint64_t started = 0;
  std::vector<RateRule::Ticket> waiting;  // booked, not yet started

  void pass(std::chrono::nanoseconds d) { now += d; }

  // A new tile asks to start; returns its ticket when it has to wait.
  std::optional<RateRule::Ticket> start() {
    ++started;
    const auto ticket = rule.book(now);
    if (ticket) waiting.push_back(*ticket);
    return ticket;
  }
  void start(int tiles) {
    for (int i = 0; i < tiles; ++i) start();
  }
  // `ticket` looks whether it may start, and starts when it may.
  bool try_start(RateRule::Ticket ticket) {
    if (rule.due(ticket, now)) return false;
    rule.start(ticket, now);
    return true;
  }
  // The waiting tiles look whether they may start; returns how many do.
  std::size_t look() {
    const auto before = waiting.size();
    std::erase_if(waiting, [&](RateRule::Ticket t) { return try_start(t); });
    return before - waiting.size();
  }
  // An answer, and when its fetch asks again, as the fetch tells it.
  void answer(long status, std::chrono::nanoseconds sent_ago = 1ms, std::uint32_t attempt = 0,
              std::optional<std::chrono::seconds> retry_after = std::nullopt) {
    const auto backoff = upstream::backoff_seconds(attempt);
    std::optional<TimePoint> retry_at;
    if (status == 429 && backoff) retry_at = now + std::chrono::seconds(*backoff);
    rule.answered(now, GateAnswer{now - sent_ago, attempt, status, retry_after, retry_at}, started);
  }
  void ok(std::chrono::nanoseconds sent_ago = 1ms) { answer(200, sent_ago); }
  void refused(std::chrono::nanoseconds sent_ago = 1ms) { answer(429, sent_ago); }
  // The answer to a refused request asked again.
  void asked_again(long status = 200) { answer(status, 1ms, 1); }

  // 100 tiles start at once while the gate is open and get answers without
  // 429; 50 ms later a 429 closes it: 3/4 of 100 tiles over a tenth of a
  // second, 750 a second.
  void close_at_750() {
    for (int i = 0; i < 100; ++i) {
      start();
      ok();
    }
    pass(50ms);
    refused();
  }

  // 10 tiles start at once while the gate is open and get answers without
  // 429; 50 ms later a 429 closes it.
  void close_after_10_at_once() {
    for (int i = 0; i < 10; ++i) {
      start();
      ok();
    }
    pass(50ms);
    refused();
  }

  // 60 tiles start over 10 s while the gate is open, then a 429 closes it at
  // 3/4 of 6 a second.
  void close_at_4_5() {
    for (int i = 0; i < 60; ++i) {
      start();
      ok();
      pass(std::chrono::nanoseconds(10s) / 60);
    }
    refused();
  }

  // With 16 workers: while the run starts, `answers` answers without 429
  // come at once, then a 429.
  void close_while_starting(int answers) {
    start(16);
    for (int i = 0; i < answers; ++i) {
      ok();
      look();
    }
    refused();
  }

  // For a second, tiles ask to start at 500 a second, and `answers` come
  // back without 429 (to requests sent before the last cut); many refused
  // requests wait to be asked again, so the rate does not rise.
  void through_the_limit(int answers) {
    const TimePoint sent = now;
    for (int i = 0; i < 200; ++i) answer(429, now - sent + 1ms);
    for (int i = 0; i < 500; ++i) {
      pass(2ms);
      start();
      if (i % (500 / answers) == 0) ok(now - sent + 1ms);
    }
  }

  // For `how_long`: a tile starts and an answer without 429 comes back every
  // `every`.
  void busy(std::chrono::duration<double> how_long, std::chrono::nanoseconds every) {
    for (const TimePoint end = now + std::chrono::duration_cast<std::chrono::nanoseconds>(how_long); now < end;) {
      pass(every);
      start();
      ok();
    }
  }

  double rate() const { return rule.state(now).rate; }
  bool open() const { return rule.state(now).open; }
};

struct Scenario {
  const char* name;
  std::uint64_t parallelism;
  std::function<void(Drive&)> drive;
  bool open;
  double rate;  // expected within 1 %
};

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> kScenarios = {
      {"answers without 429 leave it open", 1,
       [](Drive& d) {
         d.start(1000);
         for (int i = 0; i < 1000; ++i) d.ok();
       },
       true, 0},
      {"a 429 closes it at 3/4 of the rate tiles started at, over a tenth of a second at least", 1,
       [](Drive& d) { d.close_at_750(); }, false, 750},
      {"...or over the time they took", 1,
       [](Drive& d) {
         for (int i = 0; i < 400; ++i) {
           d.pass(5ms);
           d.start();
           d.ok();
         }
         d.refused();  // 400 in 2 s
       },
       false, 150},
      {"below 20 a second, 3/4 of the answers without 429 so far, over a second at least", 1,
       [](Drive& d) { d.close_after_10_at_once(); }, false, 7.5},
      {"from there it doubles every as many answers as came before the 429", 1,
       [](Drive& d) {
         d.close_after_10_at_once();
         d.pass(200ms);  // past the refused request's turn
         d.busy(1s, 100ms);
       },
       false, 15},
      {"closing while the run starts: 3/4 of the answers without 429, over a second at least", 16,
       [](Drive& d) { d.close_while_starting(8); }, false, 6},
      {"from there it doubles every as many answers at the rate as came before the 429", 16,
       [](Drive& d) {
         d.close_while_starting(8);
         // Sent from the first slot at the new rate on, 1/6 s from now: the
         // eight answers from 200 ms on.
         d.busy(550ms, 50ms);
       },
       false, 12},
      {"up to 3/4 of the rate tiles started at: 13 let through at once, 97.5 a second", 16,
       [](Drive& d) {
         d.close_while_starting(8);
         d.busy(700ms, 50ms);
         d.busy(300ms, 2ms);  // 150 more answers, far more than the steps need
       },
       false, 97.5 + 97.5 / 3 / 2.5 * 0.3},
      {"a 429 to a tile started in that rise halves the rate", 16,
       [](Drive& d) {
         d.close_while_starting(8);
         d.busy(550ms, 50ms);
         d.refused();
       },
       false, 6},
      {"a retry's 429 cuts (to 9/10 below 20 a second) but ends no rise by steps", 16,
       [](Drive& d) {
         d.close_while_starting(8);
         d.busy(550ms, 50ms);
         d.answer(429, 1ms, 1);
         d.pass(200ms);
         d.busy(400ms, 50ms);  // eight more answers
       },
       false, 21.6},
      {"a limiter that lets only one request through starts it at the upper end", 16,
       [](Drive& d) { d.close_while_starting(1); }, false, 0.75 * 2 / 0.1},
      {"refusals of requests sent before the cut are one signal", 1,
       [](Drive& d) {
         const TimePoint sent = d.now;
         d.close_at_750();
         for (int i = 0; i < 30; ++i) {
           d.pass(100us);
           d.answer(429, d.now - sent);
         }
       },
       false, 750},
      {"a refusal of a request sent after the cut cuts to 3/4", 1,
       [](Drive& d) {
         d.close_at_750();
         d.pass(100ms);
         d.refused(10ms);
       },
       false, 562.5},
      {"when the rate did not rise, the answers between two refusals set it: 0.9 of their rate", 1,
       [](Drive& d) {
         d.close_at_750();
         d.through_the_limit(500);
         d.refused(10ms);  // 500 answers without 429 in a second, and this one
       },
       false, 0.9 * 501},
      {"...but no lower than a quarter", 1,
       [](Drive& d) {
         d.close_at_750();
         d.through_the_limit(50);
         d.refused(10ms);
       },
       false, 750 / 4.0},
      {"never below one tile a second", 1,
       [](Drive& d) {
         d.start(1);
         d.ok();
         d.pass(10s);
         d.refused();
         for (int i = 0; i < 20; ++i) {
           d.pass(2s);
           d.refused(1s);
         }
       },
       false, 1},
      {"answers without 429 raise it linearly, back to 4/3 within 2.5 s", 1,
       [](Drive& d) {
         d.close_at_750();
         d.busy(2500ms, 1ms);
       },
       false, 1000},
      {"...or within 50 tiles at the rate, whichever takes longer; there back to 10/9 only", 1,
       [](Drive& d) {
         d.close_at_4_5();
         d.busy(50 / 4.5 * 1s, 100ms);
       },
       false, 5},
      {"a cut below 20 a second keeps 9/10", 1,
       [](Drive& d) {
         d.close_at_4_5();
         d.busy(1s, 250ms);  // 4.5 rises by 4.5 / 9 / (50 / 4.5) a second
         d.refused(10ms);
       },
       false, 0.9 * (4.5 + 0.045)},
      {"no rise while the refused requests waiting are more than a quarter second's worth", 1,
       [](Drive& d) {
         d.close_at_4_5();
         d.refused(20s);  // sent at the old rate: no cut, but another request to ask again
         d.busy(50 / 4.5 * 1s, 100ms);
       },
       false, 4.5},
      {"...until they have been asked again", 1,
       [](Drive& d) {
         d.close_at_4_5();
         d.refused(20s);
         d.asked_again();
         d.asked_again();
         d.busy(50 / 4.5 * 1s, 100ms);
       },
       false, 5},
      {"a 429 to a fetch's last attempt is asked no more", 1,
       [](Drive& d) {
         d.close_at_4_5();
         d.answer(429, 20s, 2);
         d.busy(50 / 4.5 * 1s, 100ms);
       },
       false, 5},
      {"no rise while tiles use less than half of it", 1,
       [](Drive& d) {
         d.close_at_750();
         d.busy(5s, 5ms);  // 200 a second: the first window still rises, after that nothing
       },
       false, 750 + 100 * 0.995},
      {"stays closed while tiles need it, without 429s", 1,
       [](Drive& d) {
         d.close_at_750();
         d.busy(12s, 1ms);
       },
       false, 750 + 100 * 12},
      {"opens again after 10 s without 429 and without need", 1,
       [](Drive& d) {
         d.close_at_750();
         d.busy(12s, 100ms);
       },
       true, 0},
      {"a 503 without Retry-After is no limit", 1,
       [](Drive& d) {
         d.start(10);
         d.answer(503);
       },
       true, 0},
  };
  return kScenarios;
}

TEST(RateRule, Scenarios) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    Drive d(s.parallelism);
    s.drive(d);
    EXPECT_EQ(s.open, d.open());
    EXPECT_NEAR(s.rate, d.rate(), s.rate / 100);
  }
}

// Without a 429 for 20 s while tiles need the rate, the limit rose: the rule
// looks for it by steps again, doubling every four answers, up to four times
// the rate.
TEST(RateRule, ALimitThatRoseIsSoughtBySteps) {
  Drive d;
  d.close_at_4_5();
  d.busy(19s, 50ms);
  const double before = d.rate();
  EXPECT_LT(before, 6);
  d.busy(2s, 50ms);
  EXPECT_GT(d.rate(), 3.5 * before);
  EXPECT_LE(d.rate(), 4 * 6);
}

TEST(RateRule, OpenLetsEveryTileStartAtOnce) {
  Drive d;
  EXPECT_TRUE(d.rule.open_to_all(d.now));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(d.start());
}

// One tile first, then one more for each answer without 429 and half a one
// to grow on, until as many answers as workers have come.
TEST(RateRule, ARunStartsWithOneTileThenGrowsWithTheAnswers) {
  Drive d(8);
  EXPECT_FALSE(d.rule.open_to_all(d.now));
  EXPECT_EQ(RateRule::Phase::starting, d.rule.phase());
  d.start(8);
  EXPECT_EQ(7u, d.waiting.size()) << "one starts at once";
  // A waiting tile looks again soon.
  const auto look = d.rule.due(d.waiting[0], d.now);
  ASSERT_TRUE(look);
  EXPECT_LE(*look - d.now, 1ms);
  EXPECT_EQ(0u, d.look());
  const std::size_t let_go[] = {1, 2, 1, 2, 1, 0};  // 1.5 per answer, 7 in all
  for (const std::size_t n : let_go) {
    d.pass(1ms);
    d.ok();
    EXPECT_EQ(n, d.look());
  }
  EXPECT_FALSE(d.rule.open_to_all(d.now));
  d.ok();
  EXPECT_FALSE(d.rule.open_to_all(d.now));
  d.ok();  // the eighth answer
  EXPECT_TRUE(d.rule.open_to_all(d.now));
  EXPECT_EQ(RateRule::Phase::open, d.rule.phase());
  EXPECT_FALSE(d.start());
}

// An upstream that answers nothing (it cannot be reached) does not hold the
// run: after a second of silence the gate opens, and waiting tiles look less
// often meanwhile.
TEST(RateRule, ARunThatHearsNothingForASecondOpens) {
  Drive d(8);
  EXPECT_FALSE(d.start());
  const auto ticket = d.start();
  ASSERT_TRUE(ticket);
  d.pass(800ms);
  const auto look = d.rule.due(*ticket, d.now);
  ASSERT_TRUE(look);
  EXPECT_EQ(100ms, *look - d.now);
  d.pass(200ms);
  EXPECT_FALSE(d.rule.due(*ticket, d.now));
  EXPECT_FALSE(d.start());
  EXPECT_TRUE(d.rule.open_to_all(d.now));
}

std::chrono::nanoseconds interval_at(double rate) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / rate));
}

TEST(RateRule, TicketsStartOneIntervalApartWithNoCreditForIdleTime) {
  Drive d;
  d.close_at_750();
  d.pass(10s);  // idle; the refused request was asked again meanwhile
  // The first tile goes at once; the next ones wait their turn, 1/750 s apart.
  const TimePoint first = d.now;
  EXPECT_FALSE(d.start());
  std::vector<RateRule::Ticket> tickets;
  for (int i = 0; i < 3; ++i) tickets.push_back(*d.start());
  const auto interval = interval_at(750);
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR((*d.rule.due(tickets[i], d.now) - d.now).count(), (interval * (i + 1)).count(), 2);
  }
  // A ticket starts at its slot, never early; one that looks late moves the
  // next ones later, never into a burst.
  d.now = first + interval - 1ns;
  EXPECT_FALSE(d.try_start(tickets[0]));
  d.now = first + interval * 2;
  EXPECT_TRUE(d.try_start(tickets[0]));
  EXPECT_FALSE(d.try_start(tickets[1]));
  d.now += interval;
  EXPECT_FALSE(d.try_start(tickets[2])) << "not before the one booked before it";
  EXPECT_TRUE(d.try_start(tickets[1]));
  EXPECT_FALSE(d.try_start(tickets[2]));
}

// A cut slows down the tickets already waiting: they follow the last start at
// the new rate. Refusals of requests sent before the first slot at the new
// rate answer the old one and cut no further.
TEST(RateRule, ACutSlowsDownTheWaitingTicketsAndRefusalsOfTheOldRateCutNoFurther) {
  Drive d;
  d.close_at_750();
  d.pass(10s);
  const TimePoint first = d.now;
  EXPECT_FALSE(d.start());
  std::vector<RateRule::Ticket> tickets;
  for (int i = 0; i < 3; ++i) tickets.push_back(*d.start());
  const auto old_interval = interval_at(750);
  d.now = first + old_interval;
  ASSERT_TRUE(d.try_start(tickets[0]));

  d.pass(old_interval / 2);
  d.refused(old_interval / 4);
  ASSERT_NEAR(562.5, d.rate(), 0.01);
  const auto new_interval = interval_at(562.5);
  EXPECT_EQ(first + old_interval + new_interval, d.rule.due(tickets[1], d.now));
  EXPECT_EQ(first + old_interval + 2 * new_interval, d.rule.due(tickets[2], d.now));

  d.pass(old_interval / 8);
  d.refused(old_interval);  // sent at the old rate
  EXPECT_NEAR(562.5, d.rate(), 0.01);
  d.now = first + old_interval + new_interval;
  d.refused(0us);  // sent at the first slot of the new rate
  EXPECT_NEAR(562.5 * 0.75, d.rate(), 0.01);
}

// Waiting tickets wake in no fixed order; each time several look at once, here
// the last one looks first.
std::vector<std::pair<RateRule::Ticket, TimePoint>> start_all(Drive& d, std::vector<RateRule::Ticket> tickets) {
  std::map<TimePoint, std::vector<RateRule::Ticket>> looks{{d.now, std::move(tickets)}};
  std::vector<std::pair<RateRule::Ticket, TimePoint>> started;
  while (!looks.empty()) {
    auto [at, who] = *looks.begin();
    looks.erase(looks.begin());
    d.now = at;
    std::sort(who.rbegin(), who.rend());
    for (const RateRule::Ticket t : who) {
      if (const auto next = d.rule.due(t, at)) {
        looks[*next].push_back(t);
      } else {
        d.rule.start(t, at);
        started.emplace_back(t, at);
      }
    }
  }
  return started;
}

// The schedule is the same whoever asks first: tickets start in their order,
// one an interval apart, and none in the time kept free for a refused request
// that will be asked again (the interval before it, where the limiter fills
// up its token, and the one after it).
TEST(RateRule, TicketsStartInTheirOrderWhoeverLooksFirstAndNotInTheTimeKeptForARetry) {
  Drive d;
  for (int i = 0; i < 6; ++i) {
    d.start();
    d.ok();
  }
  d.refused();  // closes it at 4.5 a second; asked again 2 s from now
  const TimePoint retry = d.now + 2s;
  const auto interval = interval_at(d.rate());
  ASSERT_NEAR(4.5, d.rate(), 1e-6);
  std::vector<RateRule::Ticket> tickets;
  for (int i = 0; i < 6; ++i) tickets.push_back(*d.start());
  // Nobody looked until the time before the retry.
  d.pass(1900ms);
  const auto started = start_all(d, tickets);
  ASSERT_EQ(tickets.size(), started.size());
  for (std::size_t i = 0; i < started.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tickets[i], started[i].first);
    EXPECT_FALSE(started[i].second >= retry - interval && started[i].second < retry + interval)
        << "started " << std::chrono::duration<double>(started[i].second - retry).count() << " s from the retry";
    if (i > 0) {
      EXPECT_GE(started[i].second - started[i - 1].second, interval);
    }
  }
}

// Refused requests asked again together need a token each: no new tile starts
// for as long as they need at the rate before them, nor in the turn after
// them.
TEST(RateRule, NoNewTileStartsJustBeforeRefusedRequestsAreAskedAgain) {
  Drive d;
  d.close_at_4_5();  // one refused request, asked again 2 s from now
  const TimePoint asked_again = d.now + 2s;
  for (int i = 0; i < 4; ++i) d.refused(20s);  // four more refused with it
  const auto interval = interval_at(4.5);
  ASSERT_NEAR(4.5, d.rate(), 1e-6);
  d.pass(300ms);
  std::vector<RateRule::Ticket> tickets;
  EXPECT_FALSE(d.start());
  for (int i = 0; i < 3; ++i) tickets.push_back(*d.start());
  const TimePoint first = d.now;
  const auto started = start_all(d, tickets);
  ASSERT_EQ(3u, started.size());
  EXPECT_NEAR((started[0].second - first - interval).count(), 0, 10);
  EXPECT_NEAR((started[1].second - first - 2 * interval).count(), 0, 10);
  // Its slot, 3 intervals after the first, lies in the 5 before the five.
  EXPECT_NEAR((started[2].second - asked_again - interval).count(), 0, 10);
}

TEST(RateRule, ReportsAChangeAtOnceThenAtMostOnceASecond) {
  Drive d;
  EXPECT_FALSE(d.rule.report(d.now));  // open from the start: nothing to say
  d.close_at_750();
  auto reported = d.rule.report(d.now);
  ASSERT_TRUE(reported);
  EXPECT_FALSE(reported->open);
  EXPECT_NEAR(750, reported->rate, 0.01);
  d.pass(100ms);
  d.refused(10ms);
  EXPECT_FALSE(d.rule.report(d.now));
  d.pass(900ms);
  reported = d.rule.report(d.now);
  ASSERT_TRUE(reported);
  EXPECT_NEAR(562.5, reported->rate, 0.01);
  d.pass(5s);
  EXPECT_FALSE(d.rule.report(d.now));  // unchanged
  d.busy(12s, 100ms);
  EXPECT_EQ(GateState{}, d.rule.report(d.now));
}

// --- Retry-After ---------------------------------------------------------------

struct HoldCase {
  const char* name;
  long status;
  std::optional<std::chrono::seconds> retry_after;
  bool closed_before;  // the gate was already closed at 750 a second
  std::chrono::seconds held;  // 0: no hold
};

constexpr HoldCase kHoldCases[] = {
    {"429 with Retry-After, open", 429, 42s, false, 42s},
    {"429 with Retry-After, closed", 429, 42s, true, 42s},
    {"503 with Retry-After, open", 503, 20s, false, 20s},
    {"503 with Retry-After, closed", 503, 20s, true, 20s},
    {"an hour is held for ten minutes", 429, 3600s, false, 600s},
    {"503 without it holds nothing", 503, std::nullopt, false, 0s},
    {"other statuses are not read", 500, 42s, false, 0s},
};

// No new tile starts before the time the upstream asked for; the status line
// counts it down. Afterwards a closed gate goes on at its rate, an open one
// lets every tile go.
TEST(RateRule, RetryAfterHoldsEveryNewTileUntilThen) {
  for (const HoldCase& c : kHoldCases) {
    SCOPED_TRACE(c.name);
    Drive d;
    if (c.closed_before) {
      d.close_at_750();
      d.pass(10s);
    }
    const double rate_before = d.rate();
    const TimePoint asked = d.now;
    d.answer(c.status, 1ms, 0, c.retry_after);
    if (c.held == 0s) {
      EXPECT_EQ(0s, d.rule.state(d.now).waiting);
      EXPECT_EQ(!c.closed_before && c.status != 429, d.rule.open_to_all(d.now));
      continue;
    }
    EXPECT_FALSE(d.rule.open_to_all(d.now));
    EXPECT_EQ(c.held, d.rule.state(d.now).waiting);
    d.pass(1500ms);
    EXPECT_EQ(c.held - 1s, d.rule.state(d.now).waiting) << "rounded up";
    std::vector<RateRule::Ticket> tickets;
    for (int i = 0; i < 4; ++i) {
      const auto ticket = d.start();
      ASSERT_TRUE(ticket) << "a tile started during the hold";
      tickets.push_back(*ticket);
    }
    d.now = asked + c.held - 1ms;
    for (const auto t : tickets) EXPECT_EQ(asked + c.held, d.rule.due(t, d.now));
    d.now = asked + c.held;
    EXPECT_EQ(0s, d.rule.state(d.now).waiting);
    EXPECT_FALSE(d.rule.due(tickets[0], d.now));
    if (c.status == 429 || c.closed_before) {
      // Closed: the others follow at the rate.
      EXPECT_FALSE(d.open());
      EXPECT_TRUE(d.rule.due(tickets[1], d.now));
      EXPECT_TRUE(d.rule.due(tickets[3], d.now));
      if (c.status == 503) {
        EXPECT_EQ(rate_before, d.rate()) << "a 503 is no 429";
      }
    } else {
      for (const auto t : tickets) EXPECT_FALSE(d.rule.due(t, d.now));
      EXPECT_FALSE(d.start());
      EXPECT_TRUE(d.rule.open_to_all(d.now));
    }
  }
}

TEST(RateRule, ALaterRetryAfterExtendsTheHoldAnEarlierOneDoesNotShortenIt) {
  Drive d;
  d.answer(503, 1ms, 0, 30s);
  d.pass(10s);
  d.answer(503, 1ms, 0, 5s);
  EXPECT_EQ(20s, d.rule.state(d.now).waiting);
  d.answer(503, 1ms, 0, 60s);
  EXPECT_EQ(60s, d.rule.state(d.now).waiting);
}

TEST(RateRule, ASecondOfRetryAfterLastsAsLongAsTheRuleIsTold) {
  RateRule rule(kStart, 1, 5ms);
  rule.answered(kStart, GateAnswer{kStart, 0, 503, 3600s}, 0);
  EXPECT_EQ(3s, rule.state(kStart).waiting);  // ten minutes of 5 ms seconds
  EXPECT_TRUE(rule.open_to_all(kStart + 3s));
}

TEST(Gate, StatusFieldShowsTheWaitThenTheRate) {
  EXPECT_EQ("", status_field(GateState{}));
  EXPECT_EQ("rate limited: 12.3 new tiles/s", status_field(GateState{false, 12.34}));
  EXPECT_EQ("rate limited: 1.0 new tiles/s", status_field(GateState{false, 1}));
  EXPECT_EQ("waiting for the upstream: 42 s", status_field(GateState{true, 0, 42s}));
  EXPECT_EQ("waiting for the upstream: 600 s", status_field(GateState{false, 3.5, 600s}));
}

// --- Against a limiter ----------------------------------------------------------

// A limiter as nginx's limit_req with `nodelay` keeps one: up to `burst`
// requests beyond the rate pass at once, what goes beyond is refused, and a
// refused request leaves no trace.
class Limiter {
 public:
  Limiter(double rate, double burst) : rate_(rate), burst_(burst) {}

  bool pass(TimePoint now) {
    // Before its first request the limiter keeps nothing: that one passes.
    const double drained = passed_any_ ? rate_ * std::chrono::duration<double>(now - last_).count() : 0;
    const double excess = passed_any_ ? std::max(0.0, excess_ - drained) + 1 : 0;
    if (excess > burst_) return false;
    excess_ = excess;
    last_ = now;
    passed_any_ = true;
    return true;
  }

  void change(double rate, double burst) {
    rate_ = rate;
    burst_ = burst;
    excess_ = std::min(excess_, burst);
  }

 private:
  double rate_, burst_;
  double excess_ = 0;
  TimePoint last_{};
  bool passed_any_ = false;
};

// Tiles seeded by `parallelism` workers through the rule against a limiter,
// each fetched as the program fetches (`upstream::backoff_seconds`), its
// retries told to the rule. Answers take 1 to 3 ms.
struct Seeding {
  std::uint64_t parallelism;
  int tiles;
  double rate, burst;
  // The limiter changes at this time to this rate and burst.
  std::optional<std::tuple<std::chrono::seconds, double, double>> change{};

  struct Outcome {
    int failed = 0, requests = 0, refused = 0;
    double seconds = 0;
  };

  Outcome run() const {
    enum Kind { look, send, answer };
    struct Event {
      TimePoint at;
      Kind kind;
      int tile;
      std::uint32_t attempt;
      TimePoint sent;
      bool passed;
      std::uint64_t order;
      bool operator>(const Event& o) const { return at != o.at ? at > o.at : order > o.order; }
    };
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
    std::uint64_t order = 0;
    RateRule rule(kStart, parallelism);
    Limiter limiter(rate, burst);
    std::vector<RateRule::Ticket> tickets(static_cast<std::size_t>(tiles));
    std::uint32_t jitter = 1;
    int next = 0;
    std::uint64_t started = 0;
    Outcome out;
    TimePoint end = kStart;
    const auto start_tile = [&](TimePoint now) {
      if (next == tiles) return;
      const int tile = next++;
      ++started;
      const auto ticket = rule.book(now);
      if (ticket) tickets[static_cast<std::size_t>(tile)] = *ticket;
      events.push({now, ticket ? look : send, tile, 0, now, false, order++});
    };
    for (std::uint64_t i = 0; i < parallelism; ++i) start_tile(kStart);
    bool changed = false;
    while (!events.empty()) {
      const Event e = events.top();
      events.pop();
      const TimePoint now = e.at;
      if (change && !changed && now - kStart >= std::get<0>(*change)) {
        limiter.change(std::get<1>(*change), std::get<2>(*change));
        changed = true;
      }
      if (e.kind == look) {
        const auto ticket = tickets[static_cast<std::size_t>(e.tile)];
        const auto due = rule.due(ticket, now);
        if (!due) rule.start(ticket, now);
        events.push({due ? *due : now, due ? look : send, e.tile, 0, now, false, order++});
      } else if (e.kind == send) {
        ++out.requests;
        jitter = jitter * 1103515245 + 12345;
        const auto latency = 1ms + std::chrono::microseconds(jitter / 65536 % 2000);
        const bool passed = limiter.pass(now + latency / 2);
        out.refused += passed ? 0 : 1;
        events.push({now + latency, answer, e.tile, e.attempt, now, passed, order++});
      } else {
        const auto backoff = upstream::backoff_seconds(e.attempt);
        std::optional<TimePoint> retry_at;
        if (!e.passed && backoff) retry_at = now + std::chrono::seconds(*backoff);
        rule.answered(now, GateAnswer{e.sent, e.attempt, passed_status(e.passed), std::nullopt, retry_at}, started);
        if (retry_at) {
          events.push({*retry_at, send, e.tile, e.attempt + 1, now, false, order++});
          continue;
        }
        out.failed += e.passed ? 0 : 1;
        end = now;
        start_tile(now);
      }
    }
    out.seconds = std::chrono::duration<double>(end - kStart).count();
    return out;
  }

  static long passed_status(bool passed) { return passed ? 200 : 429; }
};

struct LimitCase {
  const char* name;
  Seeding seeding;
  double least_share;  // tiles/s of the limit (the last one), at least
  double most_refused;  // share of the requests, at most
};

// Whatever the limit, no tile fails, few requests are refused and the limit
// is used. A few requests a second are far below what the first burst of
// tiles asks for.
TEST(RateRule, AgainstALimiterNoTileFails) {
  const LimitCase cases[] = {
      {"2 a second, burst 2, 16 workers", {16, 300, 2, 2}, 0.9, 0.05},
      {"2 a second, burst 2, 4 workers", {4, 300, 2, 2}, 0.9, 0.05},
      {"5 a second, burst 5, 16 workers", {16, 400, 5, 5}, 0.9, 0.05},
      {"5 a second, burst 5, 4 workers", {4, 400, 5, 5}, 0.9, 0.05},
      {"10 a second, burst 10, 16 workers", {16, 400, 10, 10}, 0.9, 0.05},
      {"10 a second, burst 10, 4 workers", {4, 400, 10, 10}, 0.9, 0.05},
      {"100 a second, burst 50, 32 workers", {32, 5000, 100, 50}, 0.95, 0.015},
      {"500 a second, burst 50, 8 workers", {8, 20000, 500, 50}, 0.9, 0.015},
      {"a limit that drops from 100 to 5 a second after 10 s", {16, 1500, 100, 50, {{10s, 5, 5}}}, 0, 0.05},
      {"a limit that rises from 5 to 100 a second after 30 s", {16, 2000, 5, 5, {{30s, 100, 50}}}, 0, 0.01},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Seeding::Outcome out = c.seeding.run();
    EXPECT_EQ(0, out.failed);
    EXPECT_LE(out.refused, c.most_refused * out.requests) << out.refused << " of " << out.requests;
    const double limit = c.seeding.change ? std::get<1>(*c.seeding.change) : c.seeding.rate;
    EXPECT_GE(c.seeding.tiles / out.seconds, c.least_share * limit) << out.seconds << " s";
  }
}

// After a limit drops or rises, the rate follows it.
TEST(RateRule, TheRateFollowsALimitThatChanges) {
  // (Covered through the limiter above: a drop finds the new limit without
  // failing tiles; a rise is used.)
  const Seeding drop{16, 1500, 100, 50, {{10s, 5, 5}}};
  const Seeding::Outcome dropped = drop.run();
  // 1000 tiles or so in 10 s at 100 a second, the rest at about 5 a second.
  EXPECT_GT(dropped.seconds, 10 + 400 / 5.0);
  EXPECT_LT(dropped.seconds, 10 + 600 / 5.0 / 0.9);
  const Seeding rise{16, 2000, 5, 5, {{30s, 100, 50}}};
  const Seeding::Outcome risen = rise.run();
  // 150 tiles in 30 s at 5 a second; the rest, once 20 s without 429 showed
  // the rise, found by steps.
  EXPECT_LT(risen.seconds, 30 + 20 + 1850 / 100.0 / 0.5);
}

asio::awaitable<void> wait_turn(Gate& gate, Gate::Ticket ticket, Pauses& pauses, std::optional<bool>& turn) {
  turn = co_await gate.wait(ticket, pauses);
}

// A stopping run ends the pauses: a tile waiting its turn then ends without
// its request.
TEST(Gate, AWaitForATurnEndsWithTheTasksPauses) {
  Gate gate(1);
  gate.answered(upstream::Answer{GateClock::now(), 0, 429});  // closes it, at the floor rate: no tile started yet
  ASSERT_FALSE(gate.state().open);
  std::optional<Gate::Ticket> ticket = gate.book();
  if (!ticket) ticket = gate.book();  // the first may start at once
  ASSERT_TRUE(ticket);

  asio::io_context io;
  Pauses pauses;
  std::optional<bool> turn;
  asio::co_spawn(io, wait_turn(gate, *ticket, pauses, turn), asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(turn) << "the turn came early";
  pauses.end_all();
  io.run();
  ASSERT_TRUE(turn);
  EXPECT_FALSE(*turn);
}

// While the upstream's Retry-After holds new tiles, the gate answers with a
// ticket and the status line says how long; the pauses still end the wait.
TEST(Gate, AHoldIsSeenAndEndsWithThePauses) {
  Gate gate(1);
  EXPECT_FALSE(gate.book());
  gate.answered(upstream::Answer{GateClock::now(), 0, 503, 30s});
  EXPECT_EQ(30s, gate.state().waiting);
  const auto ticket = gate.book();
  ASSERT_TRUE(ticket);
  asio::io_context io;
  Pauses pauses;
  std::optional<bool> turn;
  asio::co_spawn(io, wait_turn(gate, *ticket, pauses, turn), asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(turn);
  pauses.end_all();
  io.run();
  ASSERT_TRUE(turn);
  EXPECT_FALSE(*turn);
}

}  // namespace
}  // namespace wexmap::seeder
