#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"

namespace wexmap::seeder {

/// A SIGINT or SIGTERM asked the run to stop.
struct Interrupted {
  int signal = 0;
};

/// A store failed in a way every later store would too (full, over quota,
/// read-only): `cause` is its error.
struct CannotStore {
  Error cause;
};

/// The upstream refused so many tiles in a row (401, 403, 418) that it has
/// probably blocked this client.
struct Blocked {
  /// How many tiles it refused in a row.
  std::uint32_t tiles = 0;
  /// The statuses it refused them with, ascending.
  std::vector<long> statuses;
  /// The error of the last refused tile.
  Error last;
};

/// The walk could not read the layer's rows (the database failed, or a row
/// does not hold what the schema says): `cause` is the error.
struct CannotRead {
  Error cause;
};

/// The run's time budget (`--duration`) ran out: a planned stop. `text` is
/// the budget as the user gave it ("6h").
struct TimeLimit {
  std::string text;
};

/// More tiles failed than the run allows (`--max-failed`).
struct TooManyFailed {
  std::uint64_t limit = 0;
};

/// Why a run stopped queueing tiles before its walk was done.
using StopReason = std::variant<Interrupted, CannotStore, Blocked, CannotRead, TimeLimit, TooManyFailed>;

/// How the report names a reason: "interrupt", "time limit", "failures",
/// "blocked", "cannot store", "cannot read".
const char* stop_name(const StopReason& reason);

/// Whether a failed store (of a file or a row) means every later store would
/// fail the same way: a full file system, an exceeded quota, a read-only one.
bool cannot_store_any_tile(const Error& error);

/// The one way a run stops early. Whoever finds a reason to stop asks here;
/// the walk stops queueing at its next tile, the started tiles end, and the
/// run reports the first reason after its summary. An interrupt also ends the
/// tiles' pauses and their waits for a turn at the gate at once. Any thread.
class Stop {
 public:
  /// Stops the run. The first reason is the one reported, except that a
  /// failure replaces an interrupt or a time limit, and an interrupt replaces
  /// a time limit; a later interrupt or time limit still ends the pauses.
  void request(StopReason reason);

  /// Whether the run has been asked to stop. Cheap: the walk asks per tile.
  bool requested() const { return requested_.load(std::memory_order_acquire); }

  /// The first reason given, if any.
  std::optional<StopReason> reason() const;

  /// The tiles' pauses and turns at the gate.
  Pauses& pauses() { return pauses_; }

 private:
  std::atomic<bool> requested_{false};
  mutable std::mutex mutex_;  // guards reason_
  std::optional<StopReason> reason_;
  Pauses pauses_;
};

}  // namespace wexmap::seeder
