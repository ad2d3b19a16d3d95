// The map page and the demo tiles, through the real binaries: a cache seeded
// by wexfill from wexfill-demo-upstream, shown by wexfill-map, looked at over
// HTTP and, in the Browser tests, in headless Chromium.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "config.hpp"
#include "support/browser.hpp"
#include "support/png.hpp"
#include "support/process.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"

namespace wexmap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Rgb;

// The demo's region around Berlin, zooms 8 to 11 (32 tiles). At zoom 10 it
// takes columns 549 to 551 and rows 335 and 336.
const SeedConfig kBerlin{8, 11, 52.34, 52.68, 13.09, 13.76, 4, 0};
// Serves both as the layer's name in the configuration and as its directory's name below the cache
// root.
const std::string kLayer = "berlin";

// Colours of the demo tiles and of the page.
constexpr Rgb kTileBorder{48, 48, 56};
// Compared exactly, since the tiles are decoded from PNG, which is lossless.
constexpr Rgb kLabelPlate{250, 250, 250};
constexpr Rgb kBoxColour{0x1a, 0x56, 0xdb};
constexpr Rgb kOutlineColour{0xd4, 0x00, 0x7f};

fs::path coverage_file() { return fs::path(WEXFILL_TEST_DATA_DIR) / "berlin-coverage.geojson"; }

// The three channel differences are added up, so a pixel may be off by 10 in each channel, or by
// 30 in a single one. White against kMissingHatch gives 40 + 37 + 35 = 112 and does not count.
bool near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) <= 30;
}

// Packs the channels into one number so that colours can go into a std::set: kBoxColour becomes
// 0x1a56db.
std::uint32_t key(Rgb c) { return std::uint32_t{c.r} << 16 | std::uint32_t{c.g} << 8 | c.b; }

// A directory with a configuration and the cache the real wexfill seeded
// from the real demo upstream (stopped again once the seed is done).
class SeededCache {
 public:
  // The order matters: the upstream's port is known only after it has started, the configuration
  // needs that port, and the seed needs both. A failure throws, which fails the test that wanted
  // the cache.
  SeededCache() {
    // Port 0 lets the system choose a free port; the real one is read from the program's output.
    testing::Process upstream(WEXFILL_DEMO_UPSTREAM_BINARY, {"--port", "0"});
    std::string address;
    // The newline at the end of the pattern makes sure the whole line has arrived. Without it a
    // partly read port, 80 out of 8080, could match.
    const std::regex listening("Demo upstream listening on (http://127\\.0\\.0\\.1:[0-9]+)\n");
    testing::eventually(
        [&] {
          std::smatch match;
          const std::string out = upstream.output();
          if (std::regex_search(out, match, listening)) address = match[1];
          // Also ends the wait when the process has exited, so a failed start is reported at once
          // and not after 20 seconds.
          return !address.empty() || !upstream.running();
        },
        20s);
    if (address.empty()) throw std::runtime_error("the demo upstream did not start:\n" + upstream.output());
    const testing::TestConfig config{(dir_ / "cache").string(), {{kLayer, address + "/{z}/{x}/{y}.png"}}, kBerlin};
    testing::write_file(config_file(), config.text());
    // The no_proxy setting keeps a proxy configured on the machine from catching requests to the
    // loopback address.
    const auto run =
        testing::run_wexfill({"-c", config_file().string(), "-l", kLayer}, dir_.path(), {{"no_proxy", "127.0.0.1"}});
    // Stopped before the result is judged, so that the throw below does not leave it running.
    upstream.kill(SIGTERM);
    upstream.wait();
    // Zooms 8, 9, 10 and 11 take 2, 4, 6 and 20 tiles, 32 in all. The exit status alone would not
    // show that a tile had been skipped, so the summary is compared too.
    if (run.status != 0 || run.out.find("Seed complete: 32 downloaded, 0 skipped, 0 failed") == std::string::npos) {
      throw std::runtime_error("seeding the test cache failed:\n" + run.out + run.err);
    }
  }

  const fs::path& path() const { return dir_.path(); }
  fs::path config_file() const { return dir_ / "config.toml"; }
  fs::path layer_dir() const { return dir_ / "cache" / kLayer; }
  // Follows the cache's layout of zoom, column, row: tile(10, 550, 335) is
  // cache/berlin/10/550/335.png.
  fs::path tile(int z, int x, int y) const {
    return layer_dir() / std::to_string(z) / std::to_string(x) / (std::to_string(y) + ".png");
  }

 private:
  // A directory of its own for each object, so a test may delete or overwrite tiles without
  // touching another test's cache.
  testing::TempDir dir_;
};

// wexfill-map running with `args`, once it has printed its address.
class MapServer {
 public:
  // Returns once the server has announced its address, so a test can send requests straight away;
  // otherwise it throws with the program's output.
  MapServer(const std::vector<std::string>& args, const fs::path& cwd) {
    testing::ProcessOptions options;
    options.cwd = cwd;
    process_ = std::make_unique<testing::Process>(WEXFILL_MAP_BINARY, args, options);
    // The captured group is the port. As with the upstream, the newline guards against a number
    // read halfway.
    const std::regex ready("Map page at http://127\\.0\\.0\\.1:([0-9]+)/ \\(Ctrl-C to stop\\)\n");
    testing::eventually(
        [&] {
          std::smatch match;
          const std::string out = process_->output();
          if (std::regex_search(out, match, ready)) port_ = std::stoi(match[1]);
          return port_ != 0 || !process_->running();
        },
        20s);
    if (port_ == 0) {
      const auto result = process_->wait();
      throw std::runtime_error("wexfill-map did not start:\n" + result.out + result.err);
    }
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  testing::Process& process() { return *process_; }

  // Opens a new client for each call, so the requests of a test do not depend on one another. The
  // result is empty when no response came, and must be checked before it is dereferenced if that
  // is to be told apart from a wrong answer.
  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5s);
    client.set_read_timeout(10s);
    return client.Get(path, headers);
  }

 private:
  // Created in the constructor's body, after the options have been filled in, hence the pointer.
  std::unique_ptr<testing::Process> process_;
  // Zero means that no address has been read yet, which is how the constructor recognises a failed
  // start.
  int port_ = 0;
};

// ---------------------------------------------------------------------------
// The demo upstream's tiles

TEST(MapTiles, ShowTheirAddressInsideABorder) {
  const SeededCache cache;
  // The tile lies in the middle of the three columns the region takes at zoom 10.
  const auto image = testing::decode_png(testing::read_file(cache.tile(10, 550, 335)));
  ASSERT_EQ(256u, image.width);
  ASSERT_EQ(256u, image.height);

  // Walks all four sides at once: for each i, two pixels deep at top, bottom, left and right.
  // Corner pixels are counted more than once, which does no harm as the sum must be zero.
  std::size_t off_border = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    for (const std::size_t edge : {0, 1, 254, 255}) {
      off_border += image.at(i, edge) != kTileBorder;
      off_border += image.at(edge, i) != kTileBorder;
    }
  }
  EXPECT_EQ(0u, off_border) << "pixels of the 2-px border in another colour";
  // The first pixel inside the border on both axes: with another colour there, the border is 2
  // pixels wide and no more.
  EXPECT_NE(kTileBorder, image.at(2, 2));

  // The label: dark text on a light plate in the middle of the tile.
  const auto label = [](const testing::Image& tile) {
    // The bounds start inverted. On a tile without a plate left stays 256 and right 0, so the
    // loops below collect nothing and the assertion on left and right stops the test.
    std::size_t left = 256, right = 0, top = 256, bottom = 0;
    for (std::size_t y = 0; y < 256; ++y) {
      for (std::size_t x = 0; x < 256; ++x) {
        if (tile.at(x, y) != kLabelPlate) continue;
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
    // One flag per pixel of the plate, row by row, true where the text is; text and border share a
    // colour. Two labels can then be compared as whole patterns.
    std::vector<bool> text;
    for (std::size_t y = top; y <= bottom && y < 256; ++y) {
      for (std::size_t x = left; x <= right; ++x) text.push_back(tile.at(x, y) == kTileBorder);
    }
    return std::make_tuple(left, right, top, bottom, text);
  };
  const auto [left, right, top, bottom, text] = label(image);
  ASSERT_LT(left, right) << "no label plate";
  // Pixels run from 0 to 255, so the edges of a centred plate add up to 255, as 40 and 215 do. One
  // unit of slack allows for a plate of odd width.
  EXPECT_NEAR(255.0, static_cast<double>(left + right), 1.0) << "the label is not centred across";
  EXPECT_NEAR(255.0, static_cast<double>(top + bottom), 1.0) << "the label is not centred down";
  EXPECT_GT(right - left, 150u) << "\"10/550/335\" should be drawn three times the font's size";
  EXPECT_LT(bottom - top, 40u);
  EXPECT_GT(std::count(text.begin(), text.end(), true), 300) << "too few text pixels on the plate";

  // Another address, another text.
  const auto below = label(testing::decode_png(testing::read_file(cache.tile(10, 550, 336))));
  // The next row down, so the two addresses differ in their last digit alone; comparing the pixels
  // shows that the text follows the address.
  EXPECT_NE(text, std::get<4>(below));
}

// ---------------------------------------------------------------------------
// The map server

TEST(MapServer, AnswersWithTheFilesOfTheCacheOnly) {
  const SeededCache cache;
  MapServer server({"-c", cache.config_file().string(), "-l", kLayer, "--coverage", coverage_file().string()},
                   cache.path());

  struct Case {
    const char* name;
    const char* path;
    int status;
    const char* type;  // the start of the Content-Type
  };
  // Zoom 10 has 1024 columns, numbered 0 to 1023, so column 1024 is the first one outside. Tile
  // 11/0/0 is inside the grid but far from the seeded region, so it is valid and absent. The
  // remaining tile paths check that numbers are taken as plain digits and that no path leads out
  // of the layer's directory.
  const Case cases[] = {
      {"the page", "/", 200, "text/html"},
      {"its script", "/map.js", 200, "text/javascript"},
      {"its style sheet", "/map.css", 200, "text/css"},
      {"Leaflet", "/leaflet/leaflet.js", 200, "text/javascript"},
      {"Leaflet's style sheet", "/leaflet/leaflet.css", 200, "text/css"},
      {"the view", "/map.json", 200, "application/json"},
      {"the coverage", "/coverage.geojson", 200, "application/geo+json"},
      {"a cached tile", "/tiles/10/550/335.png", 200, "image/png"},
      {"a query does not matter", "/tiles/10/550/335.png?v=2", 200, "image/png"},
      {"a tile the cache lacks", "/tiles/11/0/0.png", 404, "text/plain"},
      {"a column outside the grid", "/tiles/10/1024/0.png", 404, "text/plain"},
      {"a zoom beyond the grid", "/tiles/31/0/0.png", 404, "text/plain"},
      {"a sign", "/tiles/10/+550/335.png", 404, "text/plain"},
      {"a negative number", "/tiles/-10/550/335.png", 404, "text/plain"},
      {"another extension", "/tiles/10/550/335.pngx", 404, "text/plain"},
      {"the database by name", "/tiles/meta.db", 404, "text/plain"},
      {"a parent directory", "/tiles/../meta.db", 404, "text/plain"},
      {"a parent directory after a tile", "/tiles/10/550/335.png/../../../meta.db", 404, "text/plain"},
      {"an encoded parent directory", "/tiles/%2e%2e/%2e%2e/config.toml", 404, "text/plain"},
      {"an absolute path", "/tiles//etc/passwd", 404, "text/plain"},
      {"a NUL byte", "/tiles/10/550/335%00.png", 404, "text/plain"},
      {"another file beside Leaflet", "/leaflet/leaflet.js.map", 404, "text/plain"},
      {"out of Leaflet's directory", "/leaflet/../../../../etc/passwd", 404, "text/plain"},
      {"the cache's database", "/meta.db", 404, "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.path);
    const auto result = server.get(c.path);
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(c.status, result->status);
    // The start is enough, so that a charset after the type does not matter.
    EXPECT_TRUE(result->get_header_value("Content-Type").starts_with(c.type)) << result->get_header_value("Content-Type");
    // SQLite files begin with these words, so this catches a database sent under any status or
    // content type.
    EXPECT_EQ(std::string::npos, result->body.find("SQLite format")) << "the database was sent";
  }
  // The tile goes out byte for byte as it lies in the cache, without being encoded anew.
  EXPECT_EQ(testing::read_file(cache.tile(10, 550, 335)), server.get("/tiles/10/550/335.png")->body);
  // The page's files, byte for byte as built into the binary.
  for (const auto& [path, file] : {std::pair{"/", "index.html"}, {"/map.js", "map.js"}, {"/map.css", "map.css"}}) {
    EXPECT_EQ(testing::read_file(fs::path(WEXFILL_PAGE_DIR) / file), server.get(path)->body) << path;
  }
  // The area as the seed run reads it, written out by GEOS.
  EXPECT_TRUE(server.get("/coverage.geojson")->body.starts_with("{\"type\":\"MultiPolygon\",\"coordinates\":[[[["))
      << server.get("/coverage.geojson")->body;
  EXPECT_NE(std::string::npos, server.get("/")->get_header_value("Content-Security-Policy").find("default-src 'self'"));

  // A page of another site may reach the port through a name of its own
  // (DNS rebinding); only loopback names are answered.
  EXPECT_EQ(403, server.get("/map.json", {{"Host", "tiles.example.org"}})->status);
  // A name that merely begins with the loopback address must be refused, so comparing a prefix of
  // the Host header would not be enough.
  EXPECT_EQ(403, server.get("/map.json", {{"Host", "127.0.0.1.example.org:80"}})->status);
  // A loopback name followed by a port is accepted.
  EXPECT_EQ(200, server.get("/map.json", {{"Host", "localhost:8765"}})->status);

  // Ctrl-C ends it cleanly.
  server.process().kill(SIGINT);
  // Ends the test if the server ignores the signal, so that the wait below is reached only with a
  // process that has exited.
  ASSERT_TRUE(testing::eventually([&] { return !server.process().running(); }, 10s)) << "still running after SIGINT";
  const auto result = server.process().wait();
  EXPECT_EQ(0, result.status);
  // The first line and the farewell follow each other directly, so the requests in between wrote
  // nothing to standard output.
  EXPECT_TRUE(result.out.ends_with("(Ctrl-C to stop)\nStopped.\n")) << result.out;
  EXPECT_EQ("", result.err);
}

TEST(MapServer, TakesTheBoxAndZoomsFromTheConfigurationOrTheCache) {
  const SeededCache cache;
  {
    MapServer server({"-c", cache.config_file().string(), "-l", kLayer}, cache.path());
    const auto view = server.get("/map.json")->body;
    // The numbers appear as the configuration gives them, not widened to tile edges as in the last
    // block, where the box comes from the cache.
    EXPECT_NE(std::string::npos, view.find("\"box\":{\"south\":52.34,\"west\":13.09,\"north\":52.68,\"east\":13.76}"))
        << view;
    EXPECT_NE(std::string::npos, view.find("\"min_zoom\":8,\"max_zoom\":11,\"coverage\":false")) << view;
    // The same path that answers 200 with a coverage answers 404 without one, in line with the
    // false in the view.
    EXPECT_EQ(404, server.get("/coverage.geojson")->status);
    const std::string out = server.process().output();
    EXPECT_NE(std::string::npos,
              out.find("Box     : lat 52.34–52.68, lon 13.09–13.76 ([seed] of " + cache.config_file().string() + ")\n"
                       "Zoom    : 8–11\n"))
        << out;
  }
  {
    // The configuration's coverage is drawn without --coverage, whatever its
    // format.
    testing::write_file(cache.path() / "outline.wkt", "POLYGON((13.2 52.4, 13.6 52.4, 13.4 52.6, 13.2 52.4))");
    // The key is appended to the text, so in TOML it falls into the last table of the
    // configuration.
    testing::write_file(cache.path() / "with-coverage.toml",
                        testing::read_file(cache.config_file()) + "coverage = \"outline.wkt\"\n");
    MapServer server({"-c", (cache.path() / "with-coverage.toml").string(), "-l", kLayer}, cache.path());
    EXPECT_NE(std::string::npos,
              server.get("/map.json")->body.find("\"coverage\":true,\"coverage_source\":\"outline.wkt\""));
    // The single polygon given as WKT comes out as a MultiPolygon with one member, hence the extra
    // bracket. The page thus gets one geometry type whatever the input was.
    EXPECT_EQ("{\"type\":\"MultiPolygon\",\"coordinates\":[[[[13.2,52.4],[13.6,52.4],[13.4,52.6],[13.2,52.4]]]]}",
              server.get("/coverage.geojson")->body);
  }
  {
    MapServer server({"-c", cache.config_file().string(), "-l", kLayer, "--zoom-max", "9"}, cache.path());
    // The option replaces the upper end alone; the lower one still comes from the configuration.
    EXPECT_NE(std::string::npos, server.get("/map.json")->body.find("\"min_zoom\":8,\"max_zoom\":9,")) << "--zoom-max";
  }
  {
    // From the cache alone: the zooms with rows, and the box of the tiles of
    // the highest, columns 1098 to 1102 of zoom 11.
    MapServer server({cache.layer_dir().string()}, cache.path());
    const auto view = server.get("/map.json")->body;
    EXPECT_NE(std::string::npos, view.find("\"layer\":\"berlin\"")) << view;
    // Zoom 11 has 2048 columns of 360 / 2048 = 0.17578125 degrees. The west edge of column 1098 is
    // 1098 * 0.17578125 - 180 = 13.0078125, and the east edge of column 1102 is the west edge of
    // 1103, at 13.88671875. Both lie outside the seeded 13.09 to 13.76, because whole tiles are
    // counted.
    EXPECT_NE(std::string::npos, view.find("\"west\":13.0078125,")) << view;
    EXPECT_NE(std::string::npos, view.find("\"east\":13.88671875}")) << view;
    EXPECT_NE(std::string::npos, view.find("\"min_zoom\":8,\"max_zoom\":11,")) << view;
    EXPECT_NE(std::string::npos, view.find("\"box_source\":\"the tiles of zoom 11 in meta.db\"")) << view;
    std::smatch match;
    // Latitudes of tile edges have no short decimal form in the Mercator projection, so they are
    // read as numbers and checked against a range.
    ASSERT_TRUE(std::regex_search(view, match, std::regex("\"south\":([-0-9.e]+),.*\"north\":([-0-9.e]+),")));
    const double south = std::stod(match[1]), north = std::stod(match[2]);
    // A row of zoom 11 is about 0.107 degrees high at this latitude. The edge must lie outside the
    // seeded box, but by no more than 0.15.
    EXPECT_TRUE(south < 52.34 && south > 52.34 - 0.15) << south;
    EXPECT_TRUE(north > 52.68 && north < 52.68 + 0.15) << north;
  }
}

TEST(MapServer, ReportsWhatKeepsItFromStarting) {
  const SeededCache cache;
  const testing::TempDir scratch;
  const std::string config = cache.config_file().string();
  const std::string layer_dir = cache.layer_dir().string();
  // A cache that wexfill prepared without storing a tile: a dry run creates
  // the layer's directory and its meta.db.
  const testing::TestConfig empty{(scratch / "cache").string(), {{kLayer, "http://127.0.0.1:9/{z}/{x}/{y}.png"}},
                                  kBerlin};
  testing::write_file(scratch / "empty.toml", empty.text());
  // Asserted, because the row for a cache without tiles needs the meta.db this run leaves behind;
  // without it that row would meet another error.
  ASSERT_EQ(0, testing::run_wexfill({"-c", (scratch / "empty.toml").string(), "-l", kLayer, "--dry-run"}).status);
  // Breaks off inside a coordinate pair, so the file can be read but not parsed.
  testing::write_file(scratch / "area.wkt", "POLYGON((13.1 52.4, 13.7 52.4, 13.4");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string error;  // a part of standard error
  };
  // Wrong combinations of arguments exit with 2, while problems found in the files or values they
  // name exit with 1 and a message that starts with "Error: ". The zoom row sets only the upper
  // end: 5 meets the configuration's lower end of 8. The row without meta.db uses the scratch
  // directory itself, whose cache lies further down.
  const Case cases[] = {
      {"nothing to show", {}, 2, "Give a layer's cache directory, or --config and --layer\n"},
      {"a layer without a configuration", {"-l", kLayer}, 2, "--layer requires --config"},
      {"a directory and a configuration", {layer_dir, "-c", config, "-l", kLayer}, 2, "excludes"},
      {"a configuration that is not there", {"-c", (scratch / "none.toml").string(), "-l", kLayer}, 1,
       "Error: Failed to read config \"" + (scratch / "none.toml").string() + "\": "},
      {"an unknown layer", {"-c", config, "-l", "nope"}, 1, "Error: Unknown layer 'nope'. Available: berlin\n"},
      {"a zoom range upside down", {"-c", config, "-l", kLayer, "--zoom-max", "5"}, 1,
       "Error: The lowest zoom 8 is above the highest 5: no zoom to show\n"},
      {"a directory without meta.db", {scratch.path().string()}, 1,
       "Error: \"" + scratch.path().string() + "\" is not a layer's cache directory: it has no meta.db\n"},
      {"a cache without tiles", {(scratch / "cache" / kLayer).string()}, 1, "has no tile rows: nothing to show\n"},
      {"a coverage file cut short", {layer_dir, "--coverage", (scratch / "area.wkt").string()}, 1,
       "Error: Invalid coverage file \"" + (scratch / "area.wkt").string() + "\": "},
      {"a coverage file that is not there", {layer_dir, "--coverage", (scratch / "none.geojson").string()}, 1,
       "Error: Failed to read coverage file \"" + (scratch / "none.geojson").string() + "\""},
      {"no Leaflet", {layer_dir, "--leaflet", scratch.path().string()}, 1,
       "Error: Cannot read Leaflet's \"" + (scratch / "leaflet.js").string() + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Process map(WEXFILL_MAP_BINARY, c.args, {});
    // A program that wrongly starts serving would never exit by itself, so the wait is bounded;
    // the row is then marked as failed and the loop goes on without calling wait().
    if (!testing::eventually([&] { return !map.running(); }, 20s)) {
      ADD_FAILURE() << "still running:\n" << map.output();
      continue;
    }
    const auto result = map.wait();
    EXPECT_EQ(c.status, result.status) << result.out << result.err;
    EXPECT_NE(std::string::npos, result.err.find(c.error)) << result.err;
    // The address must not have been announced: the problem has to be found before the server
    // tells anyone to connect.
    EXPECT_EQ(std::string::npos, result.out.find("Map page at")) << result.out;
  }
}

// ---------------------------------------------------------------------------
// The page in headless Chromium

constexpr int kWidth = 1024;
// Together with the width this gives 786432 pixels. The pixel counts demanded below were set for
// this size, so a change here calls for new ones.
constexpr int kHeight = 768;

// The page's hatching over its background, where the stripes are darkest;
// a tile takes some 28000 pixels of them.
constexpr Rgb kMissingHatch{215, 218, 220};
// Differs from kMissingHatch by 7 + 75 + 75 = 157, far more than near() allows, so no pixel can
// count as both.
constexpr Rgb kFailedHatch{222, 143, 145};

// The page as Chromium showed it: its report and the picture.
struct Shown {
  std::map<std::string, std::string> state;
  testing::Image picture;

  // A name the page did not report gives "?", so a comparison fails with a readable value and
  // nothing is thrown.
  std::string operator[](const std::string& name) const {
    const auto found = state.find(name);
    return found == state.end() ? "?" : found->second;
  }
  // Text that is no number gives 0, and so does a missing name. Where 0 is the expected value, the
  // tests compare the text instead.
  int number(const std::string& name) const { return std::atoi((*this)[name].c_str()); }
  // Uses near(), as lines and stripes blend with what lies under them and rarely keep their exact
  // colour.
  std::size_t count(Rgb colour) const {
    return static_cast<std::size_t>(
        std::count_if(picture.pixels.begin(), picture.pixels.end(), [&](Rgb p) { return near(p, colour); }));
  }
};

// The page's report is kept as it came, and the screenshot is decoded into pixels. A picture of
// another size throws, because the counts taken from it would mean nothing.
Shown show(const MapServer& server) {
  auto capture = testing::capture_page(WEXFILL_PAGE_CAPTURE_BINARY, server.url(), kWidth, kHeight, 90s);
  Shown shown{std::move(capture.state), testing::decode_png(capture.screenshot)};
  if (shown.picture.width != static_cast<std::size_t>(kWidth) ||
      shown.picture.height != static_cast<std::size_t>(kHeight)) {
    throw std::runtime_error("the screenshot is not " + std::to_string(kWidth) + "x" + std::to_string(kHeight));
  }
  return shown;
}

// Joins the report into one line for SCOPED_TRACE, so that a failed check shows what the page said
// about itself.
std::string state_text(const Shown& shown) {
  std::string text;
  for (const auto& [name, value] : shown.state) text += name + "=" + value + " ";
  return text;
}

TEST(Browser, ShowsTheCachedTilesTheBoxAndTheOutline) {
  const SeededCache cache;
  fs::remove(cache.tile(10, 550, 336));  // in view at zoom 10: shown as missing
  MapServer server({"-c", cache.config_file().string(), "-l", kLayer, "--coverage", coverage_file().string()},
                   cache.path());
  const Shown shown = show(server);
  SCOPED_TRACE(state_text(shown));

  // Checked first and fatally: until the page reports ready, its counters and the picture may be
  // incomplete.
  ASSERT_EQ("ready", shown["state"]);
  EXPECT_EQ("0", shown["tiles-failed"]);
  EXPECT_EQ("drawn", shown["outline"]);
  const int loaded = shown.number("tiles-loaded");
  const int zoom = shown.number("zoom");
  EXPECT_GE(loaded, 4);
  EXPECT_GE(shown.number("tiles-missing"), 1);
  // The zoom names a directory below, and tiles were seeded for these four zooms alone.
  ASSERT_TRUE(zoom >= 8 && zoom <= 11);

  // The colours of the cached tiles of the zoom shown, as stored.
  std::set<std::uint32_t> tile_colours;
  // The layer is laid out as zoom, column, file, so two nested loops reach all tiles of the zoom,
  // including those out of view.
  for (const auto& column : fs::directory_iterator(cache.layer_dir() / std::to_string(zoom))) {
    for (const auto& file : fs::directory_iterator(column.path())) {
      for (const Rgb pixel : testing::decode_png(testing::read_file(file.path())).pixels) tile_colours.insert(key(pixel));
    }
  }
  std::size_t from_tiles = 0;
  std::set<std::uint32_t> colours;
  for (const Rgb pixel : shown.picture.pixels) {
    // An exact match, unlike count(): it holds for pixels shown unscaled and uncovered, in the
    // very colours stored.
    from_tiles += tile_colours.contains(key(pixel));
    colours.insert(key(pixel));
  }
  // A quarter of the loaded tiles' area is enough, since tiles may be cut off by the window's edge
  // or covered by lines and controls. Four tiles ask for 4 * 65536 / 4 = 65536 pixels.
  EXPECT_GE(from_tiles, static_cast<std::size_t>(loaded) * 256 * 256 / 4) << "too little of the tiles is on screen";
  EXPECT_GE(shown.count(kBoxColour), 300u) << "the box is not drawn";
  EXPECT_GE(shown.count(kOutlineColour), 500u) << "the coverage outline is not drawn";
  // About 28000 pixels are expected from the one tile removed above, so 20000 leaves room for part
  // of it being covered.
  EXPECT_GE(shown.count(kMissingHatch), 20000u) << "missing tiles are not marked";
  // A missing tile must not be drawn as a failed one: the page marks the two cases differently.
  EXPECT_EQ(0u, shown.count(kFailedHatch));
  EXPECT_GE(colours.size(), 32u) << "the picture is nearly blank";
}

TEST(Browser, MarksTilesThatAreNoPictures) {
  const SeededCache cache;
  // The file keeps its name and place, so the cache still has the tile; only decoding it as a
  // picture can fail.
  testing::write_file(cache.tile(10, 550, 335), "<html>an error page stored as a tile</html>");
  MapServer server({"-c", cache.config_file().string(), "-l", kLayer}, cache.path());
  const Shown shown = show(server);
  SCOPED_TRACE(state_text(shown));

  ASSERT_EQ("ready", shown["state"]);
  // Exactly one, the tile overwritten above; its intact neighbours must not be counted with it.
  EXPECT_EQ("1", shown["tiles-failed"]);
  // The server was started without a coverage, so the report says none and no pixel near the
  // outline's colour may appear.
  EXPECT_EQ("none", shown["outline"]);
  EXPECT_EQ(0u, shown.count(kOutlineColour));
  // Well below the 28000 or so pixels of a whole tile, so the mark is still found when the tile is
  // partly out of view.
  EXPECT_GE(shown.count(kFailedHatch), 10000u) << "the failed tile is not marked";
}

}  // namespace
}  // namespace wexmap
