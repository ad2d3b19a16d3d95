#include "seeder/refusals.hpp"

namespace wexmap::seeder {

std::optional<Blocked> RefusalStreak::failed(const upstream::FetchError& error) {
  if (!is_refusal(error.status)) return std::nullopt;
  std::lock_guard lock(mutex_);
  seen_401_ = seen_401_ || error.status == 401;
  seen_403_ = seen_403_ || error.status == 403;
  seen_418_ = seen_418_ || error.status == 418;
  // Exactly at the limit: the tiles still in flight may go on refusing, and
  // the run is asked to stop once.
  if (++count_ != kLimit) return std::nullopt;
  Blocked blocked{kLimit, {}, Error(error.message)};
  if (seen_401_) blocked.statuses.push_back(401);
  if (seen_403_) blocked.statuses.push_back(403);
  if (seen_418_) blocked.statuses.push_back(418);
  return blocked;
}

void RefusalStreak::served() {
  std::lock_guard lock(mutex_);
  count_ = 0;
  seen_401_ = seen_403_ = seen_418_ = false;
}

}  // namespace wexmap::seeder
