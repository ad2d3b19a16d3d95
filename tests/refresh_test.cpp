// Refreshing a seeded region against the tile servers people run: nginx
// serving a tile tree with its defaults, an upstream with opaque entity tags
// and no dates, and MapProxy's tile service. The real binary, the real
// servers (started here, on loopback, and stopped by process id).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "support/loopback.hpp"
#include "support/process.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"
#include "support/test_upstream.hpp"

namespace wexmap {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The nine tiles of the test region (zoom 0 to 2 around (0, 0)).
const std::set<std::string> kTiles = {"0/0/0", "1/0/0", "1/0/1", "1/1/0", "1/1/1",
                                      "2/1/1", "2/1/2", "2/2/1", "2/2/2"};

// Two of them, which change upstream.
const std::set<std::string> kChanged = {"1/1/0", "2/2/1"};

// What identifies a file's copy on disk: rewritten, it changes.
struct Copy {
  ino_t inode = 0;
  timespec modified{};
  std::string bytes;
  bool operator==(const Copy& other) const {
    return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && bytes == other.bytes;
  }
};

std::map<std::string, Copy> copies(const fs::path& layer_dir) {
  std::map<std::string, Copy> out;
  for (const std::string& tile : kTiles) {
    const fs::path path = layer_dir / (tile + ".png");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    out[tile] = Copy{st.st_ino, st.st_mtim, testing::read_file(path)};
  }
  return out;
}

int free_port() {
  int port = 0;
  const int fd = testing::listen_on_loopback(port, "a port for a test server");
  ::close(fd);
  return port;
}

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A program of a Debian package, or nothing when it is not installed.
std::optional<fs::path> installed(const std::string& program) {
  if (auto found = testing::find_program(program)) return found;
  for (const char* dir : {"/usr/sbin", "/usr/bin"}) {
    const fs::path path = fs::path(dir) / program;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// Seeds and refreshes the test region from one upstream with the real
// binary. Every row is stale at once (tile_ttl_days = 0), so a refresh asks
// about every tile.
class Refresh : public ::testing::Test {
 protected:
  void configure(const std::string& upstream_url) {
    testing::TestConfig config{(dir_ / "cache").string(), {{"osm", upstream_url}}};
    config.tile_ttl_days = 0;
    testing::write_file(dir_ / "config.toml", config.text());
  }

  // Runs wexfill; returns its summary: the lines after "waiting for
  // completion...".
  std::string seed(bool refresh) {
    std::vector<std::string> args{"-l", "osm"};
    if (refresh) args.push_back("--refresh");
    const testing::RunResult r = testing::run_wexfill(args, dir_.path(), {{"WEXMAP_LOG", "warn"}});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("", r.err);
    const std::string waiting = "waiting for completion...\n\n";
    const std::size_t at = r.out.find(waiting);
    return at == std::string::npos ? r.out : r.out.substr(at + waiting.size());
  }

  fs::path layer_dir() const { return dir_ / "cache/osm"; }

  // Refreshes the seeded, unchanged region: every tile answers 304 and no
  // file is rewritten. Then changes `kChanged` upstream with `change` and
  // refreshes again: exactly those come back with bodies.
  void expect_only_changes_come_back(const std::function<void()>& change) {
    const std::map<std::string, Copy> seeded = copies(layer_dir());
    ASSERT_EQ(kTiles.size(), seeded.size());
    EXPECT_EQ(kAllUnchanged, seed(true));
    EXPECT_EQ(seeded, copies(layer_dir())) << "no file is rewritten";

    change();
    EXPECT_EQ("Unchanged: 7 of the downloaded tiles were still current (304 Not Modified)\n"
              "Seed complete: 9 downloaded, 0 skipped, 0 failed\n",
              seed(true));
    const std::map<std::string, Copy> refreshed = copies(layer_dir());
    for (const std::string& tile : kTiles) {
      SCOPED_TRACE(tile);
      EXPECT_EQ(!kChanged.contains(tile), seeded.at(tile) == refreshed.at(tile));
    }
    // The changed tiles' new validators are kept: nothing comes back now.
    EXPECT_EQ(kAllUnchanged, seed(true));
    EXPECT_EQ(refreshed, copies(layer_dir()));
  }

  static constexpr const char* kSeeded = "Seed complete: 9 downloaded, 0 skipped, 0 failed\n";
  static constexpr const char* kAllUnchanged =
      "Unchanged: 9 of the downloaded tiles were still current (304 Not Modified)\n"
      "Seed complete: 9 downloaded, 0 skipped, 0 failed\n";

  testing::TempDir dir_;
};

// nginx's defaults: ETag "<mtime>-<size>", and If-Modified-Since honoured
// only for the exact Last-Modified. A changed file has a new time.
TEST_F(Refresh, NginxServingATileTree) {
  const std::optional<fs::path> nginx = installed("nginx");
  if (!nginx) GTEST_SKIP() << "nginx is not installed (Debian package nginx; scripts/setup.sh installs it)";
  const fs::path root = dir_ / "nginx";
  for (const std::string& tile : kTiles) testing::write_file(root / "tiles" / (tile + ".png"), "tile " + tile);
  fs::create_directories(root / "tmp");
  const int port = free_port();
  testing::write_file(
      root / "nginx.conf",
      fmt::format("daemon off;\n{}worker_processes 1;\npid {root}/nginx.pid;\nerror_log {root}/error.log warn;\n"
                  "events {{ worker_connections 64; }}\n"
                  "http {{\n"
                  "  client_body_temp_path {root}/tmp; proxy_temp_path {root}/tmp; fastcgi_temp_path {root}/tmp;\n"
                  "  uwsgi_temp_path {root}/tmp; scgi_temp_path {root}/tmp;\n"
                  "  types {{ image/png png; }}\n  access_log off;\n"
                  "  server {{ listen 127.0.0.1:{port}; root {root}/tiles; }}\n}}\n",
                  // Its workers would run as www-data, which cannot enter the
                  // test's private directory.
                  ::geteuid() == 0 ? "user root;\n" : "", fmt::arg("root", root.string()), fmt::arg("port", port)));
  testing::Process server(nginx->string(), {"-c", (root / "nginx.conf").string(), "-e", (root / "error.log").string()},
                          {.own_process_group = true});
  ASSERT_TRUE(testing::eventually([&] { return accepts_connections(port); }, 10s))
      << testing::read_file(root / "error.log");
  configure(fmt::format("http://127.0.0.1:{}/{{z}}/{{x}}/{{y}}.png", port));

  ASSERT_EQ(kSeeded, seed(false));
  // A run without --refresh adopts the stale tiles; their files, and what
  // nginx said of them, stay.
  ASSERT_EQ("Seed complete: 0 downloaded, 9 skipped, 0 failed\n", seed(false));
  expect_only_changes_come_back([&] {
    for (const std::string& tile : kChanged) {
      const fs::path path = root / "tiles" / (tile + ".png");
      testing::write_file(path, "tile " + tile + ", drawn again");
      // A minute later than anything before, whatever the clock's grain.
      const timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 60, 0}};
      ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), later, 0));
    }
  });
}

// Entity tags that say nothing about the body, and no Last-Modified.
TEST_F(Refresh, AnUpstreamWithOpaqueEntityTags) {
  testing::TestUpstream upstream;
  for (const std::string& tile : kTiles) {
    upstream.script("/" + tile + ".png",
                    {testing::validated(testing::Answer::bytes("tile " + tile), "\"v1-" + tile + "\"")});
  }
  configure(upstream.url_template());
  ASSERT_EQ(kSeeded, seed(false));
  expect_only_changes_come_back([&] {
    for (const std::string& tile : kChanged) {
      upstream.script("/" + tile + ".png",
                      {testing::validated(testing::Answer::bytes("tile " + tile + ", drawn again"),
                                          "\"v2-" + tile + "\"")});
    }
  });
  for (const testing::Request& request : upstream.requests()) {
    EXPECT_EQ("", request.if_modified_since) << "no date was ever sent";
  }
}

// MapProxy's tile service over its built-in debug source. Its entity tag is
// unquoted and a hash of the tile's time and size; its Last-Modified drops
// the tile's fraction of a second, so only the tag gets a 304. A tile it has
// just drawn is tagged with the time it was drawn, and once stored with its
// file's time: seeded from a cold MapProxy, the first refresh gets every
// tile once more, and from then on 304.
TEST_F(Refresh, MapProxysTileService) {
  const std::optional<fs::path> serve = installed("mapproxy-util");
  if (!serve) GTEST_SKIP() << "MapProxy is not installed (Debian package mapproxy; scripts/setup.sh installs it)";
  const fs::path root = dir_ / "mapproxy";
  const int port = free_port();
  testing::write_file(root / "mapproxy.yaml",
                      fmt::format("services:\n  wmts:\n    restful: true\n"
                                  "layers:\n  - name: debug\n    title: Debug\n    sources: [debug_cache]\n"
                                  "caches:\n  debug_cache:\n    grids: [GLOBAL_WEBMERCATOR]\n    sources: [debug]\n"
                                  "    cache:\n      type: file\n      directory: {root}/tiles\n"
                                  "      directory_layout: tms\n"
                                  "sources:\n  debug:\n    type: debug\n"
                                  "globals:\n  cache:\n    base_dir: {root}/cache\n    lock_dir: {root}/locks\n"
                                  "    tile_lock_dir: {root}/tile_locks\n",
                                  fmt::arg("root", root.string())));
  // A reloader and a server: the group is ended as a whole.
  testing::Process server(serve->string(),
                          {"serve-develop", (root / "mapproxy.yaml").string(), "-b", fmt::format("127.0.0.1:{}", port)},
                          {.own_process_group = true});
  ASSERT_TRUE(testing::eventually([&] { return accepts_connections(port); }, 30s)) << server.output();
  configure(fmt::format("http://127.0.0.1:{}/wmts/debug/GLOBAL_WEBMERCATOR/{{z}}/{{x}}/{{y}}.png", port));

  ASSERT_EQ(kSeeded, seed(false));
  EXPECT_EQ(kSeeded, seed(true)) << "tags of tiles just drawn";
  expect_only_changes_come_back([&] {
    // Stored anew in MapProxy's cache a minute later (removed, MapProxy
    // would draw them again, with a tag of a tile just drawn).
    for (const std::string& tile : kChanged) {
      const timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 60, 0}};
      ASSERT_EQ(0, ::utimensat(AT_FDCWD, (root / "tiles" / (tile + ".png")).c_str(), later, 0));
    }
  });
}

}  // namespace
}  // namespace wexmap
