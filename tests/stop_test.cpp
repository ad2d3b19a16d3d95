#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>

#include "seeder/interrupt_watch.hpp"
#include "seeder/stop.hpp"

namespace wexmap::seeder {
namespace {

using namespace std::chrono_literals;

TEST(Stop, AFailureOutranksAnInterruptWhichOutranksTheTimeLimit) {
  struct Case {
    const char* name;
    std::vector<StopReason> requests;
    const char* reported;
  };
  const Error full("No space left on device (os error 28)");
  const Blocked blocked{20, {403}, Error("Upstream 403 Forbidden for http://tiles.example.org/1/0/0.png")};
  const Case cases[] = {
      {"an interrupt alone", {Interrupted{SIGINT}}, "interrupt"},
      {"a second interrupt does not replace the first", {Interrupted{SIGINT}, Interrupted{SIGTERM}}, "interrupt"},
      {"a failure after an interrupt replaces it", {Interrupted{SIGINT}, CannotStore{full}}, "cannot store"},
      {"an interrupt after a failure does not", {CannotStore{full}, Interrupted{SIGINT}}, "cannot store"},
      {"a block after an interrupt replaces it", {Interrupted{SIGINT}, blocked}, "blocked"},
      {"an interrupt after a block does not", {blocked, Interrupted{SIGINT}}, "blocked"},
      {"the first failure holds", {TooManyFailed{3}, blocked}, "failures"},
      {"the time limit alone", {TimeLimit{"6h"}}, "time limit"},
      {"an interrupt after the time limit replaces it", {TimeLimit{"6h"}, Interrupted{SIGINT}}, "interrupt"},
      {"the time limit after an interrupt does not", {Interrupted{SIGINT}, TimeLimit{"6h"}}, "interrupt"},
      {"a failure after the time limit replaces it", {TimeLimit{"6h"}, TooManyFailed{0}}, "failures"},
      {"the time limit after a failure does not", {CannotRead{full}, TimeLimit{"6h"}}, "cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stop stop;
    EXPECT_FALSE(stop.requested());
    EXPECT_FALSE(stop.reason());
    for (const StopReason& reason : c.requests) stop.request(reason);
    EXPECT_TRUE(stop.requested());
    const std::optional<StopReason> reason = stop.reason();
    ASSERT_TRUE(reason);
    EXPECT_STREQ(c.reported, stop_name(*reason));
    if (const auto* interrupted = std::get_if<Interrupted>(&*reason)) {
      EXPECT_EQ(SIGINT, interrupted->signal);
    }
  }
}

TEST(Stop, AnInterruptOrTheTimeLimitEndsThePausesAndAFailureDoesNot) {
  Stop failed;
  failed.request(CannotStore{Error("Read-only file system (os error 30)")});
  failed.request(Blocked{20, {403}, Error("Upstream 403 Forbidden for http://tiles.example.org/1/0/0.png")});
  EXPECT_FALSE(failed.pauses().ended());
  EXPECT_TRUE(std::holds_alternative<CannotStore>(*failed.reason())) << "the first failure is reported";
  failed.request(Interrupted{SIGTERM});
  EXPECT_TRUE(failed.pauses().ended());

  Stop too_many;
  too_many.request(TooManyFailed{10});
  EXPECT_FALSE(too_many.pauses().ended());
  Stop out_of_time;
  out_of_time.request(TimeLimit{"45m"});
  EXPECT_TRUE(out_of_time.pauses().ended()) << "no tile waits past the time budget";
}

// Runs `io` until `done` or about two seconds have passed.
void run_until(asio::io_context& io, const std::optional<int>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 2s;
  while (!done && std::chrono::steady_clock::now() < give_up) io.run_for(10ms);
}

int current_action_is_default(int signal) {
  struct sigaction action {};
  ::sigaction(signal, nullptr, &action);
  return action.sa_handler == SIG_DFL;
}

TEST(InterruptWatch, HandsOverTheFirstSignalAndRestoresTheDefaultAction) {
  asio::io_context io;
  std::optional<int> received;
  {
    InterruptWatch watch(io.get_executor(), [&](int signal) { received = signal; });
    EXPECT_FALSE(current_action_is_default(SIGTERM));
    ::raise(SIGTERM);
    run_until(io, received);
    ASSERT_EQ(SIGTERM, received);
    // A second signal would now end the process.
    EXPECT_TRUE(current_action_is_default(SIGTERM));
    EXPECT_TRUE(current_action_is_default(SIGINT));
  }
}

TEST(InterruptWatch, ASignalIgnoredAtStartStaysIgnored) {
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, ::sigaction(SIGINT, &ignore, &previous));
  asio::io_context io;
  std::optional<int> received;
  {
    InterruptWatch watch(io.get_executor(), [&](int signal) { received = signal; });
    ::raise(SIGINT);
    io.run_for(200ms);
    EXPECT_FALSE(received);
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(SIG_IGN, now.sa_handler);
  }
  ::sigaction(SIGINT, &previous, nullptr);
}

TEST(InterruptWatch, GoneItCallsNothingAndLeavesTheDefaultAction) {
  asio::io_context io;
  bool called = false;
  { InterruptWatch watch(io.get_executor(), [&](int) { called = true; }); }
  io.run_for(50ms);
  EXPECT_FALSE(called);
  EXPECT_TRUE(current_action_is_default(SIGINT));
  EXPECT_TRUE(current_action_is_default(SIGTERM));
}

}  // namespace
}  // namespace wexmap::seeder
