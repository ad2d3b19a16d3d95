#pragma once

#include <algorithm>
#include <cstdint>

namespace wexmap::seeder {

/// The first y in [lo, hi] for which `holds` is true, or hi + 1; `holds` is
/// false up to some y and true from there on. Gallops from `guess`, so a good
/// guess costs two calls.
template <class Holds>
std::int64_t first_true(std::int64_t lo, std::int64_t hi, std::int64_t guess, Holds&& holds) {
  guess = std::clamp(guess, lo, hi);
  std::int64_t known_false = 0;  // lo - 1 stands for "before the range"
  std::int64_t known_true = 0;   // hi + 1 stands for "after the range"
  std::int64_t step = 1;
  if (holds(guess)) {
    known_true = guess;
    for (;;) {
      if (known_true - lo < step) {
        known_false = lo - 1;
        break;
      }
      const std::int64_t y = known_true - step;
      if (!holds(y)) {
        known_false = y;
        break;
      }
      known_true = y;
      step *= 2;
    }
  } else {
    known_false = guess;
    for (;;) {
      if (hi - known_false < step) {
        known_true = hi + 1;
        break;
      }
      const std::int64_t y = known_false + step;
      if (holds(y)) {
        known_true = y;
        break;
      }
      known_false = y;
      step *= 2;
    }
  }
  while (known_true - known_false > 1) {
    const std::int64_t mid = known_false + (known_true - known_false) / 2;
    (holds(mid) ? known_true : known_false) = mid;
  }
  return known_true;
}

}  // namespace wexmap::seeder
