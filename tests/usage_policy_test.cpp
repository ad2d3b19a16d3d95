#include "usage_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace wexmap::upstream {
namespace {

TEST(UrlHost, TheHostAsTheClientConnectsToIt) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  } const cases[] = {
      {"https://tile.openstreetmap.org/{z}/{x}/{y}.png", "tile.openstreetmap.org"},
      {"https://Tiles.Example.ORG:8443/{z}/{x}/{y}.png", "tiles.example.org"},
      {"http://user:secret@tiles.example.org/a", "tiles.example.org"},
      {"http://a@b@tiles.example.org/a", "tiles.example.org"},
      {"http://tiles.example.org?x=1", "tiles.example.org"},
      {"http://tiles.example.org#@other.example", "tiles.example.org"},
      {"http://other.example\\@tiles.example.org/a", "tiles.example.org"},
      {"http://tiles.example.org./a", "tiles.example.org"},
      {"http://%74iles.example.org/a", "tiles.example.org"},
      {"http://[::1]:8080/a", "[::1]"},
      {"http://127.0.0.1:8080/{z}/{x}/{y}.png", "127.0.0.1"},
      {"https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png", "{s}.tile.openstreetmap.org"},
      {"https:///a.png", ""},
      {"tile.openstreetmap.org/{z}/{x}/{y}.png", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.host, url_host(c.url));
  }
}

TEST(UsagePolicy, OpenStreetMapsTileServersForbidBulkDownloading) {
  struct Case {
    const char* url_template;
    bool forbidden;
  } const cases[] = {
      {"https://tile.openstreetmap.org/{z}/{x}/{y}.png", true},
      {"http://tile.openstreetmap.org/{z}/{x}/{y}.png", true},
      {"https://a.tile.openstreetmap.org/{z}/{x}/{y}.png", true},
      {"https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png", true},
      {"https://TILE.OpenStreetMap.org/{z}/{x}/{y}.png", true},
      {"https://tile.openstreetmap.org:443/{z}/{x}/{y}.png", true},
      {"https://me:pw@tile.openstreetmap.org/{z}/{x}/{y}.png", true},
      {"https://tile.openstreetmap.org./{z}/{x}/{y}.png", true},
      {"https://%74ile.openstreetmap.org/{z}/{x}/{y}.png", true},
      {"https://tile.openstreetmap.org.example.com/{z}/{x}/{y}.png", false},
      {"https://nottile.openstreetmap.org/{z}/{x}/{y}.png", false},
      {"https://openstreetmap.org/{z}/{x}/{y}.png", false},
      {"https://tiles.example.org/tile.openstreetmap.org/{z}/{x}/{y}.png", false},
      {"https://tile.openstreetmap.org@tiles.example.org/{z}/{x}/{y}.png", false},
      {"https://tiles.example.org/{z}/{x}/{y}.png?from=https://tile.openstreetmap.org", false},
      {"tile.openstreetmap.org/{z}/{x}/{y}.png", false},  // no scheme: never fetched at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url_template);
    EXPECT_EQ(c.forbidden, forbids_bulk_download(c.url_template));
  }
}

}  // namespace
}  // namespace wexmap::upstream
