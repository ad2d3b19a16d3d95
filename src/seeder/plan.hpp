#pragma once

#include <cstdint>
#include <string>

#include "cache.hpp"
#include "config.hpp"
#include "console.hpp"
#include "layer_list.hpp"
#include "seeder/selection.hpp"

namespace wexmap::seeder {

/// Prints the plan's lines: layer, upstream, region, the coverage (only when
/// one is set), zoom range, the part and the expiry list (each only when the
/// run has one), the count of the tiles the run visits (`total`) and their
/// estimated size; and one more for a run that refreshes.
void print_plan(Console& console, const std::string& layer, const LayerState& state, const SeedConfig& seed,
                Selection& tiles, std::uint64_t total, bool refresh = false);

}  // namespace wexmap::seeder
