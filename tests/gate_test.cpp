#include "seeder/gate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace wexmap::seeder {
namespace {

using namespace std::chrono_literals;
using TimePoint = RateRule::TimePoint;

constexpr TimePoint kStart = TimePoint{} + 1h;

// Drives a rule with a clock of its own: tiles start, answers come back.
class Drive {
 public:
  RateRule rule{kStart};
  TimePoint now = kStart;
  std::uint64_t started = 0;

  void pass(std::chrono::nanoseconds d) { now += d; }

  // A new tile asks to start; returns its ticket when it has to wait.
  std::optional<RateRule::Ticket> start() {
    ++started;
    return rule.book(now);
  }
  void start(int tiles) {
    for (int i = 0; i < tiles; ++i) start();
  }
  void ok(std::chrono::nanoseconds sent_ago = 1ms) { rule.answered(now, now - sent_ago, false, started); }
  void refused(std::chrono::nanoseconds sent_ago = 1ms) { refused_sent_at(now - sent_ago); }
  void refused_sent_at(TimePoint sent) { rule.answered(now, sent, true, started); }

  // 100 tiles start in 50 ms while the gate is open (2000 a second), then a
  // 429 closes it.
  void close_at_1500() {
    start(100);
    pass(50ms);
    refused();
  }

  // For `how_long`: a tile starts and an answer without 429 comes back every
  // `every`.
  void busy(std::chrono::nanoseconds how_long, std::chrono::nanoseconds every) {
    for (const TimePoint end = now + how_long; now < end;) {
      pass(every);
      start();
      ok();
    }
  }

  double rate() const { return rule.state().rate; }
};

struct Scenario {
  const char* name;
  std::function<void(Drive&)> drive;
  bool open;
  double rate;  // expected within 1 %
};

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> kScenarios = {
      {"answers without 429 leave it open",
       [](Drive& d) {
         d.start(1000);
         for (int i = 0; i < 1000; ++i) d.ok();
       },
       true, 0},
      {"the first 429 closes it at 3/4 of the rate tiles started at", [](Drive& d) { d.close_at_1500(); }, false,
       1500},
      {"refusals of requests sent before the cut are one signal",
       [](Drive& d) {
         const TimePoint sent = d.now;
         d.close_at_1500();
         for (int i = 0; i < 30; ++i) {
           d.pass(100us);
           d.refused_sent_at(sent);
         }
       },
       false, 1500},
      {"a refusal of a request sent after the cut cuts again",
       [](Drive& d) {
         d.close_at_1500();
         d.pass(10ms);
         d.refused(5ms);
       },
       false, 1125},
      {"each round trip of refusals cuts once",
       [](Drive& d) {
         d.close_at_1500();
         for (int i = 0; i < 3; ++i) {
           d.pass(10ms);
           d.refused(5ms);
           d.refused(4ms);
         }
       },
       false, 1500 * 0.75 * 0.75 * 0.75},
      {"never below one tile a second",
       [](Drive& d) {
         d.start(1);
         d.pass(250ms);
         d.refused();  // 4 a second, closed at 3
         for (int i = 0; i < 20; ++i) {
           d.pass(2s);
           d.refused(1s);
         }
       },
       false, 1},
      {"answers without 429 raise it back to the cut rate in 2.5 s",
       [](Drive& d) {
         d.close_at_1500();  // cut from 2000
         d.busy(2500ms, 1ms);
       },
       false, 2000},
      {"a 429 that answers the old rate does not cut, and the time before it does not rise",
       [](Drive& d) {
         d.close_at_1500();
         d.busy(1000ms, 1ms);
         d.pass(500ms);
         d.refused(2s);  // a retry that went out before the cut
         d.pass(1ms);
         d.ok();
       },
       false, 1700},
      {"no rise while tiles use less than half of it",
       [](Drive& d) {
         d.close_at_1500();
         // 500 tiles a second: the first window of a second still rises
         // by 200, after that nothing.
         d.busy(5s, 2ms);
       },
       false, 1700},
      {"a lull without answers counts as one second of rising",
       [](Drive& d) {
         d.close_at_1500();
         for (int i = 0; i < 5000; ++i) {
           d.pass(1ms);
           d.start();
         }
         d.ok();
       },
       false, 1700},
      {"opens again after 10 s without 429 and without need",
       [](Drive& d) {
         d.close_at_1500();
         d.busy(12s, 2ms);
       },
       true, 0},
      {"stays closed while tiles need it, without 429s",
       [](Drive& d) {
         d.close_at_1500();
         d.busy(12s, 100us);
       },
       false, 1500 + 12 * 200},
      {"after opening again the next 429 closes it at 3/4 of the new start rate",
       [](Drive& d) {
         d.close_at_1500();
         d.busy(10s, 2ms);  // opens at its last answer
         d.start(40);
         d.pass(100ms);
         d.refused();  // 40 tiles in 100 ms
       },
       false, 300},
  };
  return kScenarios;
}

TEST(RateRule, Scenarios) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    Drive d;
    s.drive(d);
    EXPECT_EQ(s.open, d.rule.state().open);
    EXPECT_NEAR(s.rate, d.rate(), s.rate / 100);
  }
}

TEST(RateRule, OpenLetsEveryTileStartAtOnce) {
  Drive d;
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(d.start());
}

TEST(RateRule, TicketsStartOneIntervalApartWithNoCreditForIdleTime) {
  Drive d;
  d.close_at_1500();
  d.pass(1s);  // idle
  // The first tile goes at once; the next ones wait their turn, 1/1500 s apart.
  EXPECT_FALSE(d.start());
  std::vector<RateRule::Ticket> tickets;
  for (int i = 0; i < 3; ++i) tickets.push_back(*d.start());
  const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / 1500));
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR((*d.rule.due(tickets[i], d.now) - d.now).count(), (interval * (i + 1)).count(), 2);
  }
  // Due tickets start; tickets never start early.
  d.pass(interval * 2);
  EXPECT_FALSE(d.rule.due(tickets[0], d.now));
  EXPECT_FALSE(d.rule.due(tickets[1], d.now));
  EXPECT_TRUE(d.rule.due(tickets[2], d.now));
}

// A cut moves the tickets that are not yet due onto the new rate, spaced from
// the last one that is; refusals of requests sent before the first slot at
// the new rate answer the old one and cut no further.
TEST(RateRule, ACutMovesTheWaitingTicketsAndOnlyRequestsAtTheNewRateCount) {
  Drive d;
  d.close_at_1500();
  d.pass(1s);
  const TimePoint first = d.now;
  EXPECT_FALSE(d.start());
  std::vector<RateRule::Ticket> tickets;
  for (int i = 0; i < 3; ++i) tickets.push_back(*d.start());
  const auto old_interval = *d.rule.due(tickets[0], d.now) - first;

  d.now = first + old_interval * 3 / 2;
  d.refused(100us);
  ASSERT_NEAR(1125, d.rate(), 0.01);
  const auto new_interval =
      std::chrono::duration_cast<GateClock::duration>(std::chrono::duration<double>(1.0 / d.rate()));
  EXPECT_FALSE(d.rule.due(tickets[0], d.now));  // was due before the cut
  EXPECT_EQ(first + old_interval + new_interval, d.rule.due(tickets[1], d.now));
  EXPECT_EQ(first + old_interval + 2 * new_interval, d.rule.due(tickets[2], d.now));

  d.pass(100us);
  d.refused(10us);  // sent at the old rate
  EXPECT_NEAR(1125, d.rate(), 0.01);
  d.now = first + old_interval + new_interval;
  d.refused(0us);  // sent at the first slot of the new rate
  EXPECT_NEAR(1125 * 0.75, d.rate(), 0.01);
}

TEST(RateRule, ReportsAChangeAtOnceThenAtMostOnceASecond) {
  Drive d;
  EXPECT_FALSE(d.rule.report(d.now));  // open from the start: nothing to say
  d.close_at_1500();
  auto reported = d.rule.report(d.now);
  ASSERT_TRUE(reported);
  EXPECT_FALSE(reported->open);
  EXPECT_NEAR(1500, reported->rate, 0.01);
  d.pass(10ms);
  d.refused(5ms);
  EXPECT_FALSE(d.rule.report(d.now));
  d.pass(990ms);
  reported = d.rule.report(d.now);
  ASSERT_TRUE(reported);
  EXPECT_NEAR(1125, reported->rate, 0.01);
  d.pass(5s);
  EXPECT_FALSE(d.rule.report(d.now));  // unchanged
  d.busy(12s, 2ms);
  EXPECT_EQ(GateState{}, d.rule.report(d.now));
}

TEST(Gate, StatusFieldShowsTheRateOnlyWhileClosed) {
  EXPECT_EQ("", status_field(GateState{}));
  EXPECT_EQ("rate limited: 12.3 new tiles/s", status_field(GateState{false, 12.34}));
  EXPECT_EQ("rate limited: 1.0 new tiles/s", status_field(GateState{false, 1}));
}

asio::awaitable<void> wait_turn(Gate& gate, Gate::Ticket ticket, Pauses& pauses, std::optional<bool>& turn) {
  turn = co_await gate.wait(ticket, pauses);
}

// A stopping run ends the pauses: a tile waiting its turn then ends without
// its request.
TEST(Gate, AWaitForATurnEndsWithTheTasksPauses) {
  Gate gate;
  gate.answered(GateClock::now(), 429, std::nullopt);  // closes it, at the floor rate: no tile started yet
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

}  // namespace
}  // namespace wexmap::seeder
