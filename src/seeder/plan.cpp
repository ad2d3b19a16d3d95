#include "seeder/plan.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "redact.hpp"

namespace wexmap::seeder {
namespace {

// Degrees with one decimal, as people write coordinates ("46.0", "8.6").
std::string degrees(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.1f}", value);
}

}  // namespace

void print_plan(Console& console, const std::string& layer, const LayerState& state, const SeedConfig& seed,
                Selection& tiles, std::uint64_t total, bool refresh) {
  console.line("Layer   : {}", layer);
  console.line("Upstream: {}", redact_url(state.config.upstream_url));
  console.line("Region  : lat {}\u2013{}, lon {}\u2013{}", degrees(seed.min_lat), degrees(seed.max_lat),
               degrees(seed.min_lon), degrees(seed.max_lon));
  if (const auto& coverage = seed.coverage_area) {
    console.line("Coverage: {} ({} polygon{}, {} point{})", seed.coverage.value_or(""), coverage->polygons,
                 coverage->polygons == 1 ? "" : "s", coverage->points, coverage->points == 1 ? "" : "s");
  }
  console.line("Zoom    : {}\u2013{}", seed.min_zoom, seed.max_zoom);
  if (const auto& part = tiles.part()) {
    console.line("Part    : {}/{} of the region's {} tiles{}", part->index, part->count, tiles.region_count(),
                 part->origin.empty() ? "" : " (" + part->origin + ")");
  }
  if (const ExpireList* expired = tiles.expiry_list()) {
    const ExpireList::Counts& counts = expired->counts();
    console.line("Expire  : {} tiles listed {}, {} of them in {}, {} distinct", counts.listed, expired->source(),
                 counts.in_region, tiles.part() ? "this part of the region" : "the region", counts.distinct);
  }
  console.line("Tiles   : {}", total);
  console.line("Est. size: ~{} MB (at 20 KB/tile avg)", total * 20 / 1024);
  if (refresh) console.line("Refresh : stale tiles whose files exist are revalidated, not adopted");
}

}  // namespace wexmap::seeder
