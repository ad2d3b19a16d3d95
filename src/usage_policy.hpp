#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wexmap::upstream {

/// Where the OpenStreetMap Foundation publishes the usage policy of its tile
/// servers.
inline constexpr std::string_view kOpenStreetMapTilePolicy = "https://operations.osmfoundation.org/policies/tiles/";

/// The host a URL (or URL template) names, as the HTTP client connects to it:
/// after "scheme://" and any user information, before any port, path, query
/// or fragment, with percent escapes decoded, in lower case and without a
/// final dot. Nothing when there is no "://".
std::optional<std::string> url_host(std::string_view url);

/// Whether the upstream of `url_template` forbids seeding from it: the tile
/// servers of OpenStreetMap (tile.openstreetmap.org and every host below it)
/// prohibit bulk downloading.
bool forbids_bulk_download(std::string_view url_template);

}  // namespace wexmap::upstream
