#pragma once

#include <httplib.h>

#include <filesystem>
#include <map>
#include <string>

#include "map_view.hpp"

namespace wexmap::demo {

/// Where Debian's libjs-leaflet puts Leaflet.
inline const std::filesystem::path kDebianLeaflet = "/usr/share/javascript/leaflet";

/// A file the server sends as it is, with its media type.
struct StaticFile {
  std::string content;
  std::string type;
};

/// Leaflet's script, style sheet and images from `directory`, keyed by their
/// name below /leaflet/. Throws `Error` when the script or the style sheet
/// cannot be read.
std::map<std::string, StaticFile> load_leaflet(const std::filesystem::path& directory);

/// Installs the map page's routes on `server`:
///   /                  the page, /map.js and /map.css its script and style
///   /map.json          the view (`map_json`)
///   /coverage.geojson  the coverage outline; 404 when there is none
///   /leaflet/NAME      the files of `leaflet`, nothing else
///   /tiles/Z/X/Y.png   the tile file of the view's cache directory; 404 when
///                      the cache does not have it (or Z/X/Y is no tile)
/// and answers requests whose Host is not a loopback name with 403, so a web
/// page elsewhere cannot read the cache through the browser. `view` and
/// `leaflet` must outlive the server.
void add_map_routes(httplib::Server& server, const MapView& view, const std::map<std::string, StaticFile>& leaflet);

}  // namespace wexmap::demo
