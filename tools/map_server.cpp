#include "map_server.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include "cache.hpp"
#include "error.hpp"
#include "map_page.hpp"
#include "tile_address.hpp"

namespace wexmap::demo {
namespace {

// Tiles are small; a file far larger than any tile is not sent whole.
constexpr std::uintmax_t kMaxTileBytes = 32 << 20;

// The page loads its script and styles from this server only, and draws tiles
// from blob URLs; nothing else may be fetched.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' blob: data:; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

// The media type of a tile, from its first bytes: tiles are stored as the
// upstream sent them, whatever their format.
const char* tile_type(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return "application/octet-stream";
}

// True for "127.0.0.1", "localhost" and "[::1]", with or without a port. A
// port forwarded by ssh may differ from ours, so the port is not compared.
bool loopback_host(std::string_view host) {
  if (host.starts_with("[::1]")) {
    host.remove_prefix(5);
  } else {
    const auto colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    if (name != "127.0.0.1" && name != "localhost") return false;
    host.remove_prefix(name.size());
  }
  if (host.empty()) return true;
  return host.size() > 1 && host[0] == ':' && host.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

void send_text(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_content(text, "text/plain; charset=utf-8");
}

// The tile's file is named by the parsed numbers alone: no text of the
// request becomes part of the path.
void send_tile(const LayerState& cache, std::string_view address, httplib::Response& response) {
  const std::optional<TileAddress> tile = parse_tile_path(address);
  if (!tile) return send_text(response, 404, "no such tile\n");
  std::string file;
  cache.format_tile_path(file, static_cast<std::uint8_t>(tile->z), tile->x, tile->y);
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  if (status.type() == std::filesystem::file_type::not_found) return send_text(response, 404, "not in the cache\n");
  if (error) return send_text(response, 500, fmt::format("cannot read the tile: {}\n", error.message()));
  if (status.type() != std::filesystem::file_type::regular) {
    return send_text(response, 500, "the tile's path is not a regular file\n");
  }
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) return send_text(response, 500, fmt::format("cannot read the tile: {}\n", error.message()));
  if (size > kMaxTileBytes) return send_text(response, 500, fmt::format("the tile has {} bytes, too many\n", size));
  std::optional<std::string> bytes = read_file(file);
  if (!bytes) return send_text(response, 500, fmt::format("cannot read the tile: {}\n", os_error_text(errno)));
  const char* type = tile_type(*bytes);
  response.set_content(std::move(*bytes), type);
}

}  // namespace

std::map<std::string, StaticFile> load_leaflet(const std::filesystem::path& directory) {
  struct Known {
    const char* name;
    const char* type;
    bool required;
  };
  // Only these names are served: the style sheet refers to the images.
  constexpr Known kFiles[] = {
      {"leaflet.js", "text/javascript; charset=utf-8", true},
      {"leaflet.css", "text/css; charset=utf-8", true},
      {"images/layers.png", "image/png", false},
      {"images/layers-2x.png", "image/png", false},
      {"images/marker-icon.png", "image/png", false},
      {"images/marker-icon-2x.png", "image/png", false},
      {"images/marker-shadow.png", "image/png", false},
  };
  std::map<std::string, StaticFile> files;
  for (const Known& known : kFiles) {
    std::optional<std::string> content = read_file(directory / known.name);
    if (content) {
      files.emplace(known.name, StaticFile{std::move(*content), known.type});
    } else if (known.required) {
      throw Error(fmt::format("Cannot read Leaflet's {}", quoted_path(directory / known.name)),
                  {os_error_text(errno), "Leaflet comes with Debian's libjs-leaflet package (scripts/setup.sh installs it)"});
    }
  }
  return files;
}

void add_map_routes(httplib::Server& server, const MapView& view, const std::map<std::string, StaticFile>& leaflet) {
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    if (!loopback_host(request.get_header_value("Host"))) {
      send_text(response, 403, "this server answers only requests for 127.0.0.1 or localhost\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Content-Security-Policy", kContentSecurityPolicy);
    response.set_content(std::string(kMapPageHtml), "text/html; charset=utf-8");
  });
  server.Get("/map.js", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(kMapPageScript), "text/javascript; charset=utf-8");
  });
  server.Get("/map.css", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(kMapPageStyle), "text/css; charset=utf-8");
  });
  server.Get("/map.json", [&view](const httplib::Request&, httplib::Response& response) {
    response.set_content(map_json(view), "application/json");
  });
  server.Get("/coverage.geojson", [&view](const httplib::Request&, httplib::Response& response) {
    if (!view.coverage) return send_text(response, 404, "no coverage outline\n");
    response.set_content(*view.coverage, "application/geo+json");
  });
  server.Get("/leaflet/.*", [&leaflet](const httplib::Request& request, httplib::Response& response) {
    const auto file = leaflet.find(request.path.substr(std::string_view("/leaflet/").size()));
    if (file == leaflet.end()) return send_text(response, 404, "no such file\n");
    response.set_content(file->second.content, file->second.type.c_str());
  });
  // The layer's cache as the seed run lays it out, for its tile paths.
  auto cache = std::make_shared<LayerState>();
  cache->cache_dir = view.directory;
  server.Get("/tiles/.*", [cache](const httplib::Request& request, httplib::Response& response) {
    send_tile(*cache, std::string_view(request.path).substr(std::string_view("/tiles").size()), response);
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (response.body.empty()) send_text(response, response.status, fmt::format("status {}\n", response.status));
  });
}

}  // namespace wexmap::demo
