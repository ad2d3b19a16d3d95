#pragma once

#include <cstdint>

namespace wexmap::seeder {

/// Part `index` of `count` parts of a run (0 <= index < count), as --part
/// names it; `PartRule` says which tiles it holds.
struct PartChoice {
  std::uint64_t index = 0;
  std::uint64_t count = 1;
};

}  // namespace wexmap::seeder
