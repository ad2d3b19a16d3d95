#include "seeder/stop.hpp"

#include <cerrno>

namespace wexmap::seeder {

bool cannot_store_any_tile(const Error& error) {
  const int e = error.system_errno();
  return e == ENOSPC || e == EDQUOT || e == EROFS;
}

void Stop::request(StopReason reason) {
  const bool ends_pauses = std::holds_alternative<Interrupted>(reason);
  {
    std::lock_guard lock(mutex_);
    // A failure outranks an interrupt: it is what the user must act on.
    if (!reason_ || (std::holds_alternative<Interrupted>(*reason_) && !ends_pauses)) reason_ = std::move(reason);
    requested_.store(true, std::memory_order_release);
  }
  if (ends_pauses) pauses_.end_all();
}

std::optional<StopReason> Stop::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

}  // namespace wexmap::seeder
