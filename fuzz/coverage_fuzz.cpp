// Feeds arbitrary bytes to the coverage reader as the content of a coverage
// file, and what it reads to the tile set of a small box. Any outcome is fine
// except a crash, a hang, a leak, an exception of another kind, an area that
// is empty or out of range, or a tile count that the walk's columns do not
// add up to.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "config.hpp"
#include "coverage.hpp"
#include "error.hpp"
#include "seeder/tile_set.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void check_area(const wexmap::Coverage& coverage) {
  if (coverage.area.empty() || coverage.polygons == 0) fail("an empty area was accepted");
  for (const auto& polygon : coverage.area) {
    if (polygon.shell.size() < 4) fail("a shell of fewer than four points");
    for (const auto& p : polygon.shell) {
      if (!(p.lon >= -180 && p.lon <= 180 && p.lat >= -90 && p.lat <= 90)) fail("a point out of range");
    }
  }
}

// The tiles of zooms 0 to 6 over the world: the count equals the tiles the
// columns give, and the columns come in ascending order.
void check_tiles(const wexmap::Coverage& coverage) {
  wexmap::SeedConfig seed{0, 6, -85.0511, 85.0511, -180, 180, 1, 0};
  seed.coverage = "fuzz";
  seed.coverage_area = std::make_shared<const wexmap::Coverage>(coverage);
  wexmap::seeder::TileSet tiles(seed);
  const std::uint64_t count = tiles.count();
  std::uint64_t visited = 0;
  for (unsigned z = 0; z <= 6; ++z) {
    std::int64_t previous = -1;
    for (auto columns = tiles.columns(static_cast<std::uint8_t>(z)); columns.next();) {
      if (static_cast<std::int64_t>(columns.x()) <= previous) fail("columns out of order");
      previous = columns.x();
      std::int64_t last = -1;
      for (const auto& run : columns.runs()) {
        if (run.first > run.last || static_cast<std::int64_t>(run.first) <= last) fail("runs out of order");
        last = run.last;
        visited += std::uint64_t{run.last} - run.first + 1;
      }
    }
  }
  if (visited != count) fail("the count and the columns disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const wexmap::Coverage coverage = wexmap::read_coverage(text);
    check_area(coverage);
    check_tiles(coverage);
    // What the map page reads must read back.
    const wexmap::Coverage again = wexmap::read_coverage(wexmap::coverage_geojson(coverage));
    if (again.area.empty()) fail("the GeoJSON of an area reads back empty");
  } catch (const wexmap::Error& e) {
    if (e.message().empty() || !e.causes().empty()) fail("an error without a message, or with causes");
  }
  return 0;
}
