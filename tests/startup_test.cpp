// Start-up as a user meets it: the real binary with arguments and a
// configuration in, its standard error, standard output and exit status out,
// compared whole. Each case runs in a fresh directory; unless a case says it
// prepares the cache, the run must leave that directory exactly as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/help_text.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace wexmap {
namespace {

namespace fs = std::filesystem;
using testing::run_wexfill;
using testing::TempDir;
using testing::write_file;

// A configuration that would work: two layers, five tiles, an upstream that
// is never reached. The cache is "cache" in the case's directory.
const std::string kGoodConfig =
    "bind_addr = \"127.0.0.1:8080\"\n"
    "cache_dir = \"cache\"\n"
    "max_cache_size_gb = 1.5\n"
    "tile_ttl_days = 30\n"
    "user_agent = \"wexfill-test/1.0\"\n"
    "eviction_interval_secs = 3600\n"
    "\n"
    "[layers.\"osm\"]\n"
    "upstream_url = \"http://127.0.0.1:1/{z}/{x}/{y}.png\"\n"
    "\n"
    "[layers.\"satellite\"]\n"
    "upstream_url = \"http://127.0.0.1:1/{z}/{x}/{y}.jpg\"\n"
    "\n"
    "[seed]\n"
    "min_zoom = 0\n"
    "max_zoom = 1\n"
    "min_lat = -10\n"
    "max_lat = 10\n"
    "min_lon = -10\n"
    "max_lon = 10\n"
    "parallelism = 2\n"
    "delay_ms = 0\n";

using Prepare = std::function<void(const fs::path& dir)>;

// The good configuration as config.toml.
void good_config(const fs::path& dir) { write_file(dir / "config.toml", kGoodConfig); }

// The good configuration with its line `line` replaced by `replacement`.
Prepare config_with(std::string line, std::string replacement) {
  // The strings are moved into the closure because it runs later, from the test loop, when this
  // function's parameters are gone.
  return [line = std::move(line), replacement = std::move(replacement)](const fs::path& dir) {
    std::string text = kGoodConfig;
    // The newlines on both sides make only a whole line match: "max_lat = 1" would not be found in
    // "max_lat = 10". They also mean that the very first line, bind_addr, cannot be replaced this
    // way, as no newline stands before it.
    const std::size_t at = text.find("\n" + line + "\n");
    // When kGoodConfig changes and a case still names the old line, this stops the test while the
    // case is being prepared, instead of running the binary on an unaltered configuration and
    // reporting a puzzling mismatch.
    if (at == std::string::npos) throw std::runtime_error("no line " + line);
    // `at` is the newline before the line, so the replacement starts one past it and both newlines
    // stay. A one-line replacement therefore keeps the numbering of the lines after it, which the
    // expected parse errors quote. A replacement may also hold several lines: the unknown-layer
    // case turns one header into five lines.
    text.replace(at + 1, line.size(), replacement);
    write_file(dir / "config.toml", text);
  };
}

// The good configuration with the "osm" layer alone, and `then` on top of
// it: which layer is prepared first is not fixed, so a case that blocks one
// layer's cache has no other.
Prepare osm_alone_and(Prepare then) {
  return [then = std::move(then)](const fs::path& dir) {
    std::string text = kGoodConfig;
    // Must match kGoodConfig character for character. It starts with the newline of the blank line
    // above the header and ends with that of the URL line, so three lines go and one blank line is
    // left before [seed].
    const std::string satellite = "\n[layers.\"satellite\"]\nupstream_url = \"http://127.0.0.1:1/{z}/{x}/{y}.jpg\"\n";
    // If the text is not found, find gives npos and erase throws std::out_of_range, so a changed
    // kGoodConfig cannot leave the second layer in unnoticed.
    text.erase(text.find(satellite), satellite.size());
    write_file(dir / "config.toml", text);
    // Runs last, on a directory that already has its configuration, and puts the obstacle in the
    // cache's place.
    then(dir);
  };
}

// Every path below `root` with its kind and content, to show that a run
// changed nothing.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keyed by path, so two snapshots compare equal whatever order the file system lists entries in.
  // Times and permissions are not recorded: a file rewritten with the same bytes counts as
  // unchanged.
  std::map<std::string, std::string> tree;
  std::error_code ec;
  // The error_code forms end the walk on an error instead of throwing. The iterator does not
  // descend through symbolic links to directories, so a link cannot lead it out of the tree or
  // round in circles.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The status of the entry itself, not of what it points to. The case with the link "loop"
    // pointing at itself needs this, since following that link can only fail.
    const auto status = it->symlink_status();
    std::string what;
    if (fs::is_symlink(status)) {
      // Records the target's text without opening it, so dangling and looping links can be
      // recorded too.
      what = "symlink to " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      what = "directory";
    } else {
      // The prefix keeps the kinds apart: a file that contains the word "directory" becomes "file
      // directory" and cannot pass for a real directory. An empty file becomes "file ".
      what = "file " + testing::read_file(it->path());
    }
    // The root itself is not an entry, so an empty directory gives an empty map.
    tree[it->path().lexically_relative(root).string()] = what;
  }
  return tree;
}

// Follows the message on standard error in the cases that end with status 2; those that end with
// status 1 do not print it.
const std::string kUsage = "Usage: wexfill [OPTIONS]\n";

// One row of the table. Rows are filled by position, so the order of the fields matters. The last
// two have defaults that suit a failing run which leaves nothing behind; a row that sets the last
// one must also spell out `out`, if only as "".
struct StartupCase {
  const char* name;
  std::vector<std::string> args;
  // Called before the first snapshot, so what it creates is not taken for a change made by the
  // run.
  Prepare prepare;
  // 2 when the arguments are rejected, 1 when the run fails after they are accepted, 0 for the
  // help text and the dry run.
  int status;
  // The whole of standard error, final newline included; empty in the cases with status 0.
  std::string err;
  // The whole of standard output; empty in every case that fails.
  std::string out = "";
  /// The run prepares every layer's directory and meta.db before it fails.
  bool prepares_layers = false;
};

const std::vector<StartupCase>& startup_cases() {
  // Built on the first call, from inside the running test, when the namespace-scope strings it
  // copies are already initialised.
  static const std::vector<StartupCase> cases = {
      // --- The command line -------------------------------------------------
      {"help", {"--help"}, good_config, 0, "", testing::kHelp},
      {"no arguments", {}, good_config, 2, "wexfill: --layer is required\n" + kUsage},
      {"an unknown option", {"-l", "osm", "--bogus"}, good_config, 2,
       "wexfill: The following argument was not expected: --bogus\n" + kUsage},
      {"a positional argument", {"-l", "osm", "extra"}, good_config, 2,
       "wexfill: The following argument was not expected: extra\n" + kUsage},
      {"a zoom beyond 255", {"-l", "osm", "--zoom-max", "256"}, good_config, 2,
       "wexfill: --zoom-max: Value 256 not in range 0 to 255\n" + kUsage},
      {"a zoom beyond 64 bits", {"-l", "osm", "--zoom-max", "99999999999999999999999"}, good_config, 2,
       "wexfill: --zoom-max: Value 99999999999999999999999 not in range 0 to 255\n" + kUsage},
      {"a negative zoom", {"-l", "osm", "--zoom-max", "-1"}, good_config, 2,
       "wexfill: --zoom-max: expected a decimal integer\n" + kUsage},
      {"--dry-run twice", {"-l", "osm", "--dry-run", "--dry-run"}, good_config, 2,
       "wexfill: --dry-run: At Most 1 required but received 2\n" + kUsage},
      {"--layer twice", {"-l", "osm", "-l", "satellite"}, good_config, 2,
       "wexfill: --layer: At Most 1 required but received 2\n" + kUsage},
      {"a very long layer name twice", {"-l", std::string(100000, 'a'), "-l", "b"}, good_config, 2,
       "wexfill: --layer: At Most 1 required but received 2\n" + kUsage},
      {"a layer that is not UTF-8", {"-l", "os\xff"}, good_config, 2,
       "wexfill: --layer: value is not valid UTF-8\n" + kUsage},
      {"--config without its value", {"-l", "osm", "--config"}, good_config, 2,
       "wexfill: --config: 1 required CONFIG missing\n" + kUsage},
      {"a duration without a unit", {"-l", "osm", "--duration", "90"}, good_config, 2,
       "wexfill: --duration: expected a duration such as 90s, 45m, 6h or 2d\n" + kUsage},
      {"a duration of nothing", {"-l", "osm", "--duration", "0s"}, good_config, 2,
       "wexfill: --duration: expected a duration such as 90s, 45m, 6h or 2d\n" + kUsage},
      {"a duration beyond a timer's range", {"-l", "osm", "--duration", "9999999999d"}, good_config, 2,
       "wexfill: --duration: expected a duration such as 90s, 45m, 6h or 2d\n" + kUsage},
      {"a negative --max-failed", {"-l", "osm", "--max-failed", "-1"}, good_config, 2,
       "wexfill: --max-failed: expected a decimal integer\n" + kUsage},
      {"--strict with a value", {"-l", "osm", "--strict=yes"}, good_config, 2,
       "wexfill: --strict does not take a value\n" + kUsage},
      // Found before the configuration is read, so nothing is created.
      {"a report in a directory that does not exist", {"-l", "osm", "--report", "nowhere/report.json"}, good_config,
       1, "Error: Cannot write the report \"nowhere/report.json\"\n\nCaused by:\n    No such file or directory (os "
       "error 2)\n"},
      {"a directory as the failed list", {"-l", "osm", "--failed", "."}, good_config, 1,
       "Error: Cannot write the list of failed tiles \".\"\n\nCaused by:\n    Is a directory (os error 21)\n"},

      // --- Reading the configuration ----------------------------------------
      {"missing file", {"-l", "osm"}, [](const fs::path&) {}, 1,
       "Error: Failed to read config \"config.toml\": No such file or directory (os error 2)\n"},
      {"a directory as the configuration", {"-c", "conf.d", "-l", "osm"},
       [](const fs::path& dir) { fs::create_directory(dir / "conf.d"); }, 1,
       "Error: Failed to read config \"conf.d\": Is a directory (os error 21)\n"},
      {"a path through a regular file", {"-c", "plain/config.toml", "-l", "osm"},
       [](const fs::path& dir) { write_file(dir / "plain", "x"); }, 1,
       "Error: Failed to read config \"plain/config.toml\": Not a directory (os error 20)\n"},
      {"a symbolic link loop", {"-c", "loop", "-l", "osm"},
       [](const fs::path& dir) { fs::create_symlink("loop", dir / "loop"); }, 1,
       "Error: Failed to read config \"loop\": Too many levels of symbolic links (os error 40)\n"},
      // Opens, then fails to read: what an unreadable file does, even as root.
      {"a file whose reading fails", {"-c", "/proc/self/mem", "-l", "osm"}, [](const fs::path&) {}, 1,
       "Error: Failed to read config \"/proc/self/mem\": Input/output error (os error 5)\n"},
      {"bytes that are not UTF-8", {"-l", "osm"},
       config_with("user_agent = \"wexfill-test/1.0\"", "user_agent = \"caf\xe9\""), 1,
       "Error: Failed to read config \"config.toml\": stream did not contain valid UTF-8\n"},

      // --- Parsing it -------------------------------------------------------
      {"a zoom beyond 255 in the file", {"-l", "osm"}, config_with("max_zoom = 1", "max_zoom = 256"), 1,
       "Error: Failed to parse config: TOML parse error at line 16, column 12\n"
       "   |\n"
       "16 | max_zoom = 256\n"
       "   |            ^^^\n"
       "invalid value: integer `256`, expected an integer from 0 to 255\n"},
      {"a time-to-live beyond 32 bits", {"-l", "osm"},
       config_with("tile_ttl_days = 30", "tile_ttl_days = 4294967296"), 1,
       "Error: Failed to parse config: TOML parse error at line 4, column 17\n"
       "  |\n"
       "4 | tile_ttl_days = 4294967296\n"
       "  |                 ^^^^^^^^^^\n"
       "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295\n"},
      {"an integer beyond 64 bits", {"-l", "osm"},
       config_with("parallelism = 2", "parallelism = 18446744073709551616"), 1,
       "Error: Failed to parse config: TOML parse error at line 21, column 35\n"
       "   |\n"
       "21 | parallelism = 18446744073709551616\n"
       "   |                                   ^\n"
       "Error while parsing decimal integer: '18446744073709551616' is not representable in 64 bits\n"},
      {"a float beyond double", {"-l", "osm"}, config_with("max_lat = 10", "max_lat = 1e999"), 1,
       "Error: Failed to parse config: TOML parse error at line 18, column 16\n"
       "   |\n"
       "18 | max_lat = 1e999\n"
       "   |                ^\n"
       "Error while parsing floating-point: '1e999' could not be interpreted as a value\n"},
      {"a layer name leading out of the cache", {"-l", "../escape"},
       config_with("[layers.\"osm\"]", "[layers.\"../escape\"]"), 1,
       "Error: Failed to parse config: TOML parse error at line 8, column 9\n"
       "  |\n"
       "8 | [layers.\"../escape\"]\n"
       "  |         ^^^^^^^^^^^\n"
       "invalid layer name \"../escape\": a layer's cache directory must lie below `cache_dir`, so its name must be "
       "a relative path without `..` segments\n"},
      {"an absolute layer name", {"-l", "/tmp/escape"},
       config_with("[layers.\"osm\"]", "[layers.\"/tmp/escape\"]"), 1,
       "Error: Failed to parse config: TOML parse error at line 8, column 9\n"
       "  |\n"
       "8 | [layers.\"/tmp/escape\"]\n"
       "  |         ^^^^^^^^^^^^^\n"
       "invalid layer name \"/tmp/escape\": a layer's cache directory must lie below `cache_dir`, so its name must "
       "be a relative path without `..` segments\n"},
      {"a layer named ..", {"-l", ".."}, config_with("[layers.\"osm\"]", "[layers.\"..\"]"), 1,
       "Error: Failed to parse config: TOML parse error at line 8, column 9\n"
       "  |\n"
       "8 | [layers.\"..\"]\n"
       "  |         ^^^^\n"
       "invalid layer name \"..\": a layer's cache directory must lie below `cache_dir`, so its name must be a "
       "relative path without `..` segments\n"},

      // What no request could carry ends even a dry run, before the cache.
      {"a user agent with a line break", {"-l", "osm"},
       config_with("user_agent = \"wexfill-test/1.0\"", "user_agent = \"wexfill-test/1.0\\nX-Injected: yes\""), 1,
       "Error: Failed to parse config: TOML parse error at line 5, column 14\n"
       "  |\n"
       "5 | user_agent = \"wexfill-test/1.0\\nX-Injected: yes\"\n"
       "  |              ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
       "invalid `user_agent`: a User-Agent header cannot hold a line break or another control character\n"},
      {"a placeholder for a subdomain", {"-l", "osm", "--dry-run"},
       config_with("upstream_url = \"http://127.0.0.1:1/{z}/{x}/{y}.png\"",
                   "upstream_url = \"https://{s}.tiles.example.org/{z}/{x}/{y}.png\""),
       1,
       "Error: Failed to parse config: TOML parse error at line 9, column 16\n"
       "  |\n"
       "9 | upstream_url = \"https://{s}.tiles.example.org/{z}/{x}/{y}.png\"\n"
       "  |                ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
       "invalid `upstream_url` of layer \"osm\": libcurl cannot parse the URL: Bad hostname\n"},

      {"a coverage that is not GeoJSON to the end", {"-l", "osm"},
       [](const fs::path& dir) {
         // kGoodConfig ends inside its [seed] table, so a key appended to it belongs to [seed].
         write_file(dir / "config.toml", kGoodConfig + "coverage = \"outline.geojson\"\n");
         // The brackets are balanced but the closing brace is absent. The text is 69 characters
         // long, so the parser meets the end of input at column 70, the position in the expected
         // message.
         write_file(dir / "outline.geojson", "{\"type\": \"Polygon\", \"coordinates\": [[[0, 0], [1, 0], [0, 1], [0, 0]]]");
       },
       1,
       "Error: Invalid coverage \"outline.geojson\" (`coverage` in [seed]): not valid GeoJSON: Error parsing JSON: "
       "'parse error at line 1, column 70: syntax error while parsing object - unexpected end of input; expected "
       "'}''\n"},

      // --- Preparing the cache ----------------------------------------------
      {"the cache directory is a file", {"-l", "osm"},
       osm_alone_and([](const fs::path& dir) { write_file(dir / "cache", "not a directory"); }), 1,
       "Error: Not a directory (os error 20)\n"},
      {"a layer directory is a file", {"-l", "osm"},
       osm_alone_and([](const fs::path& dir) { write_file(dir / "cache/osm", "not a directory"); }), 1,
       "Error: File exists (os error 17)\n"},
      {"meta.db is a directory", {"-l", "osm"},
       osm_alone_and([](const fs::path& dir) { fs::create_directories(dir / "cache/osm/meta.db"); }), 1,
       "Error: unable to open database file: cache/osm/meta.db\n"
       "\n"
       "Caused by:\n"
       "    Error code 14: unable to open database file\n"},
      {"meta.db is not a database", {"-l", "osm"},
       osm_alone_and([](const fs::path& dir) {
         // The file must have content: SQLite takes an empty file for a new, empty database and
         // would raise no error.
         std::string garbage(8192, '\0');
         // A fixed pattern, the same on every run: 3, 10, 17 and so on, wrapping at 256, so that
         // index 37 gives 262, stored as 6. Its first bytes differ from the header that opens an
         // SQLite database, which leads to error code 26.
         for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 7 + 3);
         write_file(dir / "cache/osm/meta.db", garbage);
       }),
       1,
       "Error: file is not a database\n"
       "\n"
       "Caused by:\n"
       "    Error code 26: file is not a database\n"},

      // --- The seed run's own checks ----------------------------------------
      {"an unknown layer, after every layer is prepared", {"-l", "terrain"},
       config_with("[layers.\"satellite\"]", "[layers.\"topo\"]\nupstream_url = \"http://127.0.0.1:1/t.png\"\n"
                                              "[layers.\"Zeta\"]\nupstream_url = \"http://127.0.0.1:1/z.png\"\n"
                                              "[layers.\"satellite\"]"),
       1, "Error: Unknown layer 'terrain'. Available: Zeta, osm, satellite, topo\n", "", true},
      {"no workers for a real run", {"-l", "osm"}, config_with("parallelism = 2", "parallelism = 0"), 1,
       "Error: `parallelism` in [seed] is 0: at least one worker is needed to download tiles\n", "", true},
      {"no workers for a dry run", {"-l", "osm", "--dry-run"}, config_with("parallelism = 2", "parallelism = 0"), 0,
       "",
       "Layer   : osm\n"
       "Upstream: http://127.0.0.1:1/{z}/{x}/{y}.png\n"
       "Region  : lat -10.0\u201310.0, lon -10.0\u201310.0\n"
       "Zoom    : 0\u20131\n"
       "Tiles   : 5\n"
       "Est. size: ~0 MB (at 20 KB/tile avg)\n"
       "Dry run \u2014 nothing downloaded.\n",
       true},
  };
  return cases;
}

// Prepares a directory, records it, runs the binary in it, then compares status, both output
// streams and the directory. The checks are EXPECTs, so a mismatch in one case does not keep the
// later cases from running.
TEST(Startup, EachCaseEndsWithItsTextsAndStatus) {
  for (const StartupCase& c : startup_cases()) {
    // Adds the case's name to each failure reported in this pass; the comparisons below do not
    // tell which row they belong to.
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so no case sees files that an earlier one left.
    TempDir dir;
    c.prepare(dir.path());
    // Taken after the preparation and before the run; the difference between the two snapshots is
    // then the run's own doing.
    const auto before = snapshot(dir.path());
    // The start-up INFO lines carry the time: left out, so stdout compares whole.
    const auto r = run_wexfill(c.args, dir.path(), {{"WEXMAP_LOG", "warn"}});
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(c.out, r.out);
    // These runs get as far as creating the cache, the dry run included, so the directory cannot
    // equal its snapshot and only the databases are looked for.
    if (c.prepares_layers) {
      // Goes through the layer directories that are there; if the run made no cache directory at
      // all, the iterator throws and the test fails.
      for (const auto& entry : fs::directory_iterator(dir / "cache")) {
        EXPECT_TRUE(fs::is_regular_file(entry.path() / "meta.db")) << entry.path();
      }
    } else {
      // Comparing whole maps catches entries that were added, removed, rewritten or changed in
      // kind. In the cases with a blocked cache it also shows that the obstacle was left as it
      // was, not replaced or cleared away.
      EXPECT_EQ(before, snapshot(dir.path())) << "the run changed its directory";
    }
  }
}

}  // namespace
}  // namespace wexmap
