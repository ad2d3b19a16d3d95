#pragma once

#include <cstdint>
#include <string>

namespace wexmap::seeder {

/// Part `index` of `count` parts of a run (0 <= index < count), as --part
/// names it; `PartRule` says which tiles it holds.
struct PartChoice {
  std::uint64_t index = 0;
  std::uint64_t count = 1;
  /// Where index and count came from when a scheduler's environment gave
  /// them (--part auto), for the plan; empty when the command line did.
  std::string origin{};
};

}  // namespace wexmap::seeder
