/*
 * Keeps the reason a run stops early and ends the tiles' pauses when that reason calls for it.
 * `request` ranks a new reason against the one held, under the lock.
 */
#include "seeder/stop.hpp"

#include <cerrno>

namespace wexmap::seeder {

bool cannot_store_any_tile(const Error& error) {
  const int e = error.system_errno();
  return e == ENOSPC || e == EDQUOT || e == EROFS;
}

namespace {

// A failure outranks an interrupt, which outranks the time budget: the
// higher one is what the user (or the scheduler) must act on.
int rank(const StopReason& reason) {
  if (std::holds_alternative<TimeLimit>(reason)) return 0;
  if (std::holds_alternative<Interrupted>(reason)) return 1;
  // Every other reason is a failure, so a newly added one lands here unless it is listed above.
  return 2;
}

}  // namespace

const char* stop_name(const StopReason& reason) {
  struct Name {
    const char* operator()(const Interrupted&) const { return "interrupt"; }
    const char* operator()(const CannotStore&) const { return "cannot store"; }
    const char* operator()(const Blocked&) const { return "blocked"; }
    const char* operator()(const CannotRead&) const { return "cannot read"; }
    const char* operator()(const TimeLimit&) const { return "time limit"; }
    const char* operator()(const TooManyFailed&) const { return "failures"; }
  };
  return std::visit(Name{}, reason);
}

void Stop::request(StopReason reason) {
  // Taken before `reason` may be moved from below.
  const bool ends_pauses = rank(reason) < 2;
  {
    std::lock_guard lock(mutex_);
    // Strictly higher only: of two failures, the first stays.
    if (!reason_ || rank(reason) > rank(*reason_)) reason_ = std::move(reason);
    // Set after the reason, so a thread that sees the flag also finds a reason.
    requested_.store(true, std::memory_order_release);
  }
  if (ends_pauses) pauses_.end_all();
}

std::optional<StopReason> Stop::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

}  // namespace wexmap::seeder
