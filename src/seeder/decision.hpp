#pragma once

#include <cstdint>
#include <optional>

#include "cache.hpp"
#include "db.hpp"

namespace wexmap::seeder {

/// What the walk does with one tile.
enum class TileAction {
  skip,        // the cache holds it: a fresh row
  adopt,       // a file is at its path without a fresh row: the row is written anew
  revalidate,  // the same, in a run that refreshes, or a tile that expired: a tile task asks the upstream
               // whether it changed
  download,    // neither: a tile task fetches it
};

struct TileDecision {
  TileAction action;
  std::uint64_t file_size = 0;               // of the file to adopt
  std::optional<std::int64_t> fetched_at{};  // of the stale row of a tile to revalidate
};

/// The rule for one tile, from its row (null when it has none) and, only when
/// the row does not settle it, what is at its path: a row younger than
/// `ttl_secs` at `now` skips the tile without looking at the disk; otherwise
/// anything at the path is adopted, or revalidated when the run `refresh`es;
/// only a tile with neither is downloaded. An empty file is no tile (a power
/// cut can leave one behind a rename): it is downloaded. A tile that `expired` (an expiry
/// list names it) is fetched again whatever its row says: revalidated when
/// something is at its path, else downloaded. `file_size()` gives the size
/// of what is at the path, or nothing.
template <class FileSize>
TileDecision decide_tile(const db::RowStamp* row, std::int64_t ttl_secs, std::int64_t now, bool refresh,
                         bool expired, FileSize&& file_size) {
  if (!expired && row != nullptr && LayerState::is_fresh(row->fetched_at, ttl_secs, now)) return {TileAction::skip};
  const std::optional<std::uint64_t> size = file_size();
  if (!size || *size == 0) return {TileAction::download};
  if (refresh || expired) {
    return {TileAction::revalidate, *size, row != nullptr ? std::optional(row->fetched_at) : std::nullopt};
  }
  return {TileAction::adopt, *size};
}

}  // namespace wexmap::seeder
