#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "coverage.hpp"

namespace wexmap {

/// One section of an Osmosis .poly file: a ring that adds to the area, or,
/// when its name starts with "!", one that is taken away from it.
struct PolySection {
  std::string name;
  bool hole = false;
  Coverage::Ring ring;  // closed: the last point repeats the first
};

struct PolyFile {
  std::vector<PolySection> sections;
  std::size_t points = 0;  // coordinate lines in the file
};

/// Parses the text of an Osmosis .poly file: a first line with the file's
/// name, then sections (a name line, one "longitude latitude" line per point,
/// "END"), then a final "END". Blank lines are skipped. Throws `Error` with
/// "line N: <what is wrong>".
PolyFile parse_poly(std::string_view text);

}  // namespace wexmap
