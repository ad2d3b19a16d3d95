#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace wexmap {

/// The names of `layers`, a map keyed by layer name (a configuration's layers
/// or a run's layer states), sorted and joined with ", ": the list that the
/// message about an unknown layer shows.
template <class LayerMap>
std::string available_layers(const LayerMap& layers) {
  std::vector<std::string_view> names;
  names.reserve(layers.size());
  for (const auto& entry : layers) names.push_back(entry.first);
  // Sorted, so that the same configuration always gives the same message.
  std::sort(names.begin(), names.end());
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += names[i];
  }
  return text;
}

}  // namespace wexmap
