#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "seeder/stop.hpp"
#include "upstream.hpp"

namespace wexmap::seeder {

/// Tells an upstream that has blocked this client from one that refuses a
/// few tiles: counts the tiles whose fetch ended with 401, 403 or 418 since
/// the last tile the upstream served. Fetches end on many workers; "in a row"
/// is the order in which they end. A tile the upstream served (a tile, 304 or
/// 404), whether or not it could then be stored, starts the count afresh. Any
/// other failure (a server error, a transport failure, rate limiting, a page
/// that is no tile) says nothing about a block: it neither counts nor starts
/// the count afresh. Any thread.
class RefusalStreak {
 public:
  /// Refused tiles in a row that stop a run.
  static constexpr std::uint32_t kLimit = 20;

  /// Whether `status` is one an upstream refuses a blocked client with.
  static bool is_refusal(long status) { return status == 401 || status == 403 || status == 418; }

  /// A tile's fetch failed with `error`. Returns the reason to stop the run
  /// when this was the `kLimit`th refused tile in a row.
  std::optional<Blocked> failed(const upstream::FetchError& error);

  /// The upstream served a tile's fetch.
  void served();

 private:
  std::mutex mutex_;  // guards the fields below
  std::uint32_t count_ = 0;
  bool seen_401_ = false, seen_403_ = false, seen_418_ = false;
};

}  // namespace wexmap::seeder
