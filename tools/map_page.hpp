#pragma once

#include <string_view>

namespace wexmap::demo {

/// The map page: the document, its script and its style sheet, the bytes of
/// page/index.html, page/map.js and page/map.css built into the binary
/// (tools/CMakeLists.txt generates their definitions). The script
/// reads /map.json, shows the tiles of /tiles/ with Leaflet (/leaflet/), the
/// box and, when there is one, /coverage.geojson, and reports its state on
/// the body element for people and tests:
///   data-state           "loading", "ready" (every tile in view settled and
///                        the outline drawn or known absent) or "error"
///   data-tiles-loaded    tiles shown from the cache so far
///   data-tiles-missing   tiles the cache does not have (drawn hatched grey)
///   data-tiles-failed    tiles that could not be fetched or shown (hatched red)
///   data-outline         "none", "drawn" or "error"
///   data-zoom            the zoom shown
/// The title repeats the counts.
extern const std::string_view kMapPageHtml;
extern const std::string_view kMapPageScript;
extern const std::string_view kMapPageStyle;

}  // namespace wexmap::demo
