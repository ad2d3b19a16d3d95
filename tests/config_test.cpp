#include "config.hpp"

#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "error.hpp"
#include "support/temp_dir.hpp"

namespace wexmap {
namespace {

using testing::TempDir;
using testing::write_file;

constexpr const char* kValid = R"(bind_addr = "127.0.0.1:8080"
cache_dir = "./cache"
max_cache_size_gb = 10
tile_ttl_days = 30
user_agent = "wexfill-test/1.0"
eviction_interval_secs = 3600

[seed]
min_zoom = 0
max_zoom = 5
min_lat = 47
max_lat = 48.5
min_lon = 8.0
max_lon = 9.0
parallelism = 4
delay_ms = 100

[layers.osm]
upstream_url = "https://tile.example.org/{z}/{x}/{y}.png"
)";

constexpr const char* kOsmUrlLine = "upstream_url = \"https://tile.example.org/{z}/{x}/{y}.png\"";

struct Edit {
  std::string line;
  std::string replacement;
};

// `kValid` with each whole `line` replaced by its `replacement`.
std::string edited(std::initializer_list<Edit> edits) {
  std::string text = kValid;
  for (const auto& edit : edits) {
    const auto at = ("\n" + text).find("\n" + edit.line + "\n");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no line " << edit.line;
      continue;
    }
    text.replace(at, edit.line.size(), edit.replacement);
  }
  return text;
}

std::string edited(const std::string& line, const std::string& replacement) { return edited({{line, replacement}}); }

Config load_text(const std::string& text) {
  TempDir dir;
  write_file(dir / "config.toml", text);
  return load_config(dir / "config.toml");
}

// The message `load_config` fails with, or "" when it succeeds.
std::string load_error(const std::string& text) {
  try {
    load_text(text);
  } catch (const Error& e) {
    EXPECT_TRUE(e.causes().empty());
    return e.message();
  }
  return "";
}

std::string last_line(const std::string& text) { return text.substr(text.rfind('\n') + 1); }

TEST(Config, LoadsEveryField) {
  const Config config = load_text(kValid);
  EXPECT_EQ("127.0.0.1:8080", config.bind_addr);
  EXPECT_EQ("./cache", config.cache_dir);
  EXPECT_EQ(10.0, config.max_cache_size_gb);  // an integer in a float field
  EXPECT_EQ(30u, config.tile_ttl_days);
  EXPECT_EQ("wexfill-test/1.0", config.user_agent);
  EXPECT_EQ(3600u, config.eviction_interval_secs);
  ASSERT_EQ(1u, config.layers.size());
  const LayerConfig& osm = config.layers.at("osm");
  EXPECT_EQ("https://tile.example.org/{z}/{x}/{y}.png", osm.upstream_url);
  EXPECT_FALSE(osm.fallback_upstream_url.has_value());
  EXPECT_EQ(0, config.seed.min_zoom);
  EXPECT_EQ(5, config.seed.max_zoom);
  EXPECT_EQ(47.0, config.seed.min_lat);
  EXPECT_EQ(48.5, config.seed.max_lat);
  EXPECT_EQ(8.0, config.seed.min_lon);
  EXPECT_EQ(9.0, config.seed.max_lon);
  EXPECT_EQ(4u, config.seed.parallelism);
  EXPECT_EQ(100u, config.seed.delay_ms);
}

TEST(Config, AcceptsBoundsAndUncheckedValues) {
  std::string text = edited("min_zoom = 0", "min_zoom = 255");  // above max_zoom: not checked
  text.replace(text.find("tile_ttl_days = 30"), 18, "tile_ttl_days = 4294967295");
  text.replace(text.find("parallelism = 4"), 15, "parallelism = 9223372036854775807");
  text.replace(text.find("delay_ms = 100"), 14, "delay_ms = 0");
  text.replace(text.find("max_lat = 48.5"), 14, "max_lat = -91");  // not range-checked
  const Config config = load_text(text);
  EXPECT_EQ(255, config.seed.min_zoom);
  EXPECT_EQ(4294967295u, config.tile_ttl_days);
  EXPECT_EQ(9223372036854775807u, config.seed.parallelism);
  EXPECT_EQ(0u, config.seed.delay_ms);
  EXPECT_EQ(-91.0, config.seed.max_lat);
}

TEST(Config, IgnoresUnknownKeysEverywhere) {
  std::string text = "comment = \"top\"\n" + edited("min_zoom = 0", "min_zoom = 0\nregion = [\"x\", 1]");
  text += "fallback_upstream_url = \"https://b.example.org/{z}/{x}/{y}.png\"\nextra = { a = 1 }\n";
  text += "[other]\nanything = 1979-05-27\n";
  const Config config = load_text(text);
  EXPECT_EQ("https://b.example.org/{z}/{x}/{y}.png", config.layers.at("osm").fallback_upstream_url);
}

TEST(Config, AcceptsInlineTablesDottedKeysAndQuotedNames) {
  const Config config = load_text(R"(layers."My Layer".upstream_url = "https://a/{z}/{x}/{y}"
layers.Sat = { upstream_url = "https://s/{z}/{x}/{y}", fallback_upstream_url = "https://f" }
bind_addr = "0.0.0.0:1"
cache_dir = "/var/cache/tiles/"
max_cache_size_gb = 0.5
tile_ttl_days = 0
user_agent = "ua"
eviction_interval_secs = 0
seed = { min_zoom = 1, max_zoom = 2, min_lat = -1.5, max_lat = 1, min_lon = -2, max_lon = 2, parallelism = 0, delay_ms = 0 }
[layers."a.b"]
upstream_url = "https://ab"
)");
  ASSERT_EQ(3u, config.layers.size());
  EXPECT_EQ("https://a/{z}/{x}/{y}", config.layers.at("My Layer").upstream_url);
  EXPECT_EQ("https://f", config.layers.at("Sat").fallback_upstream_url);
  EXPECT_EQ("https://ab", config.layers.at("a.b").upstream_url);
  EXPECT_EQ(0, config.layers.count("sat"));  // names keep their case
  EXPECT_EQ(-1.5, config.seed.min_lat);
  EXPECT_EQ(2, config.seed.max_zoom);
}

// A few messages in full, byte for byte: the header, gutter and caret layout.
TEST(Config, PositionedMessagesInFull) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"wrong type under a one-digit line number", edited("min_zoom = 0", "min_zoom = 1.5"),
       "Failed to parse config: TOML parse error at line 9, column 12\n"
       "  |\n"
       "9 | min_zoom = 1.5\n"
       "  |            ^^^\n"
       "invalid type: floating point `1.5`, expected an integer from 0 to 255"},
      {"missing key under a two-digit table header", edited(kOsmUrlLine, ""),
       "Failed to parse config: TOML parse error at line 18, column 1\n"
       "   |\n"
       "18 | [layers.osm]\n"
       "   | ^^^^^^^^^^^^\n"
       "missing field `upstream_url`"},
      {"missing top-level key points at the first line", edited("cache_dir = \"./cache\"", ""),
       "Failed to parse config: TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | bind_addr = \"127.0.0.1:8080\"\n"
       "  | ^\n"
       "missing field `cache_dir`"},
      // The array spans both headers; only its first line is marked.
      {"array of tables for layers", edited("[layers.osm]", "[[layers]]") + "[[layers]]\nupstream_url = \"x\"\n",
       "Failed to parse config: TOML parse error at line 18, column 1\n"
       "   |\n"
       "18 | [[layers]]\n"
       "   | ^^^^^^^^^^\n"
       "invalid type: sequence, expected a map"},
      // Columns count characters, not bytes.
      {"column after a non-ASCII character", edited("[seed]", "seed = { note = \"Zürich\", min_zoom = -3 }\n[unused]"),
       "Failed to parse config: TOML parse error at line 8, column 38\n"
       "  |\n"
       "8 | seed = { note = \"Zürich\", min_zoom = -3 }\n"
       "  |                                      ^^\n"
       "invalid value: integer `-3`, expected an integer from 0 to 255"},
      // A non-ASCII letter where a key goes: a plain syntax error, also under
      // the sanitizers (toml++ 3.3 marks this branch as unreachable).
      {"non-ASCII letter in a bare key", edited("[layers.osm]", "[layers.caf\u00e9]"),
       "Failed to parse config: TOML parse error at line 18, column 12\n"
       "   |\n"
       "18 | [layers.caf\u00e9]\n"
       "   |            ^\n"
       "Error while parsing table header: expected ']', saw '\u00e9'"},
      {"TOML syntax error", edited("max_zoom = 5", "max_zoom = = 5"),
       "Failed to parse config: TOML parse error at line 10, column 12\n"
       "   |\n"
       "10 | max_zoom = = 5\n"
       "   |            ^\n"
       "Error while parsing value: could not determine value type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message, load_error(c.text));
  }
}

// One edited line each; the position and the reason of the reported fault.
TEST(Config, RecordFaults) {
  struct Case {
    std::string line;
    std::string replacement;
    const char* position;
    std::string reason;
  };
  const Case cases[] = {
      {"min_zoom = 0", "min_zoom = 256", "line 9, column 12",
       "invalid value: integer `256`, expected an integer from 0 to 255"},
      {"max_zoom = 5", "max_zoom = -1", "line 10, column 12",
       "invalid value: integer `-1`, expected an integer from 0 to 255"},
      {"max_zoom = 5", "max_zoom = \"5\"", "line 10, column 12",
       "invalid type: string \"5\", expected an integer from 0 to 255"},
      {"tile_ttl_days = 30", "tile_ttl_days = -1", "line 4, column 17",
       "invalid value: integer `-1`, expected an integer from 0 to 4294967295"},
      {"tile_ttl_days = 30", "tile_ttl_days = 4294967296", "line 4, column 17",
       "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295"},
      {"parallelism = 4", "parallelism = -1", "line 15, column 15",
       "invalid value: integer `-1`, expected an integer from 0 to 9223372036854775807"},
      {"delay_ms = 100", "delay_ms = true", "line 16, column 12",
       "invalid type: boolean `true`, expected an integer from 0 to 9223372036854775807"},
      {"eviction_interval_secs = 3600", "eviction_interval_secs = 1.0", "line 6, column 26",
       "invalid type: floating point `1.0`, expected an integer from 0 to 9223372036854775807"},
      {"max_cache_size_gb = 10", "max_cache_size_gb = \"big\"", "line 3, column 21",
       "invalid type: string \"big\", expected a number"},
      {"min_lon = 8.0", "min_lon = [8]", "line 13, column 11", "invalid type: sequence, expected a number"},
      {"user_agent = \"wexfill-test/1.0\"", "user_agent = 5", "line 5, column 14",
       "invalid type: integer `5`, expected a string"},
      {"user_agent = \"wexfill-test/1.0\"", "user_agent = 1979-05-27T07:32:00Z", "line 5, column 14",
       "invalid type: datetime, expected a string"},
      {"bind_addr = \"127.0.0.1:8080\"", "bind_addr = { host = \"x\" }", "line 1, column 13",
       "invalid type: map, expected a string"},
      {"cache_dir = \"./cache\"", "cache_dir = 1e300", "line 2, column 13",
       "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected a string"},
      {"cache_dir = \"./cache\"", "cache_dir = -inf", "line 2, column 13",
       "invalid type: floating point `-inf`, expected a string"},
      {"cache_dir = \"./cache\"", "cache_dir = nan", "line 2, column 13",
       "invalid type: floating point `NaN`, expected a string"},
      // The found string is shown with escapes.
      {"max_cache_size_gb = 10", R"(max_cache_size_gb = 'a"b\c	é')", "line 3, column 21",
       R"(invalid type: string "a\"b\\c\té", expected a number)"},
      {kOsmUrlLine, "upstream_url = 7", "line 19, column 16", "invalid type: integer `7`, expected a string"},
      {kOsmUrlLine, "upstream_url = \"u\"\nfallback_upstream_url = false", "line 20, column 25",
       "invalid type: boolean `false`, expected a string"},
      {"max_lat = 48.5", "", "line 8, column 1", "missing field `max_lat`"},
      {"[seed]", "[unused]", "line 1, column 1", "missing field `seed`"},
      {"[layers.osm]", "[unused]", "line 1, column 1", "missing field `layers`"},
      {"[layers.osm]", "[layers]\nosm = \"x\"", "line 19, column 7", "invalid type: string \"x\", expected a table"},
      {"[seed]", "seed = 5\n[unused]", "line 8, column 8", "invalid type: integer `5`, expected a table"},
      // toml++ places this one at the end of the number.
      {"tile_ttl_days = 30", "tile_ttl_days = 9223372036854775808", "line 4, column 36",
       "Error while parsing decimal integer: '9223372036854775808' is not representable in 64 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " -> " + c.replacement);
    const std::string message = load_error(edited(c.line, c.replacement));
    EXPECT_EQ(0u, message.find(std::string("Failed to parse config: TOML parse error at ") + c.position + "\n"))
        << message;
    EXPECT_EQ(c.reason, last_line(message));
  }
}

// The values every request of a run sends are checked with the file, where
// the message can show the line: a run with a value that could never be sent
// would otherwise fail tile after tile.
TEST(Config, RefusesWhatNoRequestCouldSend) {
  const std::string agent_line = "user_agent = \"wexfill-test/1.0\"";
  const std::string bad_agent =
      "invalid `user_agent`: a User-Agent header cannot hold a line break or another control character";
  const std::string bad_url = "invalid `upstream_url` of layer \"osm\": ";
  struct Case {
    std::string line;
    std::string replacement;
    const char* position;
    std::string reason;
  };
  const Case cases[] = {
      {agent_line, R"(user_agent = "wexfill/1.0\r\nX-Injected: yes")", "line 5, column 14", bad_agent},
      {agent_line, R"(user_agent = "wexfill/1.0\u0000")", "line 5, column 14", bad_agent},
      {agent_line, R"(user_agent = "wexfill/1.0\u007f")", "line 5, column 14", bad_agent},
      {agent_line, "user_agent = \"\"\"wexfill/1.0\n(ops@example.org)\"\"\"", "line 5, column 14", bad_agent},
      {kOsmUrlLine, R"(upstream_url = "tile.example.org/{z}/{x}/{y}.png")", "line 19, column 16",
       bad_url + "the URL has no scheme; it must start with http:// or https://"},
      {kOsmUrlLine, R"(upstream_url = "https:///{z}/{x}/{y}.png")", "line 19, column 16",
       bad_url + "the URL has no host"},
      {kOsmUrlLine, R"(upstream_url = "ftp://tile.example.org/{z}/{x}/{y}.png")", "line 19, column 16",
       bad_url + "the URL's scheme \"ftp\" is not http or https"},
      // Only the three placeholders are filled in; a subdomain's stays.
      {kOsmUrlLine, R"(upstream_url = "https://{s}.tile.example.org/{z}/{x}/{y}.png?key=s3cret")",
       "line 19, column 16", bad_url + "libcurl cannot parse the URL: Bad hostname"},
      {kOsmUrlLine, R"(upstream_url = "https://tile.example.org/{z}/{x}/{y} .png")", "line 19, column 16",
       bad_url + "libcurl cannot parse the URL: Bad path"},
      // The value is redacted whole, though a blank would end a URL in text
      // and a URL without a scheme is none there.
      {kOsmUrlLine, R"(upstream_url = "https://u:s3cret@bad host/{z}/{x}/{y}.png?key=s3cret")", "line 19, column 16",
       bad_url + "libcurl cannot parse the URL: Bad hostname"},
      {kOsmUrlLine, R"(upstream_url = "tile.example.org/{z}/{x}/{y}.png?key=s3cret")", "line 19, column 16",
       bad_url + "the URL has no scheme; it must start with http:// or https://"},
      {"[layers.osm]", "[layers.\"My Layer\"]\nupstream_url = \"http://\"\n[layers.osm]", "line 19, column 16",
       "invalid `upstream_url` of layer \"My Layer\": the URL has no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " -> " + c.replacement);
    const std::string message = load_error(edited(c.line, c.replacement));
    EXPECT_EQ(0u, message.find(std::string("Failed to parse config: TOML parse error at ") + c.position + "\n"))
        << message;
    EXPECT_EQ(c.reason, last_line(message));
    EXPECT_EQ(std::string::npos, message.find("s3cret")) << message;
  }

  // What the placeholders become is part of the URL: a host or a port of
  // them is fine, and so is anything that is one header line.
  const Config config = load_text(edited({{agent_line, "user_agent = \"wexfill/1.0\t(caf\u00e9)\""},
                                          {kOsmUrlLine, R"(upstream_url = "HTTP://t{z}.example.org:{x}/{y}.png")"}}));
  EXPECT_EQ("wexfill/1.0\t(caf\u00e9)", config.user_agent);
  EXPECT_EQ("HTTP://t{z}.example.org:{x}/{y}.png", config.layers.at("osm").upstream_url);
}

// Entries are checked in the order they are written (not toml++'s key
// order), and a table's missing keys only after its present keys.
TEST(Config, ReportsTheFirstFaultInDocumentOrder) {
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {"layer written before one that sorts first",
       edited({{"[seed]", "[layers.zeta]\nupstream_url = 1\n[seed]"}, {kOsmUrlLine, "upstream_url = 2"}}),
       "invalid type: integer `1`, expected a string"},
      {"keys written against their byte order",
       edited({{"bind_addr = \"127.0.0.1:8080\"", ""},
               {"user_agent = \"wexfill-test/1.0\"", "user_agent = 1\nbind_addr = 2"}}),
       "invalid type: integer `1`, expected a string"},
      {"present bad key after a missing one", edited({{"min_zoom = 0", ""}, {"delay_ms = 100", "delay_ms = -5"}}),
       "invalid value: integer `-5`, expected an integer from 0 to 9223372036854775807"},
      {"nested fault before a missing top-level key",
       edited({{"bind_addr = \"127.0.0.1:8080\"", ""}, {"min_zoom = 0", "min_zoom = 300"}}),
       "invalid value: integer `300`, expected an integer from 0 to 255"},
      {"missing keys in field order", edited({{"delay_ms = 100", ""}, {"min_lat = 47", ""}}),
       "missing field `min_lat`"},
      {"missing top-level key after the tables",
       edited({{"user_agent = \"wexfill-test/1.0\"", ""}, {"max_lon = 9.0", ""}}), "missing field `max_lon`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reason, last_line(load_error(c.text)));
  }
}

TEST(Config, RejectsLayersThatAreNotATable) {
  const std::string message = load_error(edited(
      {{"eviction_interval_secs = 3600", "eviction_interval_secs = 3600\nlayers = []"}, {"[layers.osm]", "[unused]"}}));
  EXPECT_EQ(0u, message.find("Failed to parse config: TOML parse error at line 7, column 10\n")) << message;
  EXPECT_EQ("invalid type: sequence, expected a map", last_line(message));
}

TEST(Config, RejectsAnEmptyLayerTable) {
  const std::string texts[] = {
      edited({{"[layers.osm]", "[layers]"}, {kOsmUrlLine, ""}}),
      edited({{"[layers.osm]", "[layers]\n[layers_note]"}, {kOsmUrlLine, "x = 1"}}),
      edited({{"eviction_interval_secs = 3600", "eviction_interval_secs = 3600\nlayers = {}"},
              {"[layers.osm]", ""},
              {kOsmUrlLine, ""}}),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ("Config must define at least one [[layers]] entry", load_error(text));
  }
}

TEST(Config, ReadFailures) {
  TempDir dir;
  write_file(dir / "latin1.toml", "user_agent = \"caf\xE9\"\n");
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string reason;
  };
  const Case cases[] = {
      {"missing file", dir / "config.toml", os_error_text(ENOENT)},
      {"directory", dir.path(), os_error_text(EISDIR)},
      {"not UTF-8", dir / "latin1.toml", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      load_config(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      EXPECT_EQ("Failed to read config " + quoted_path(c.path) + ": " + c.reason, e.message());
    }
  }
}

TEST(Config, MissingDefaultFileNamesTheRelativePath) {
  EXPECT_EQ("Failed to read config \"no-such-dir/config.toml\": No such file or directory (os error 2)", [] {
    try {
      load_config("no-such-dir/config.toml");
    } catch (const Error& e) {
      return std::string(e.message());
    }
    return std::string();
  }());
}

TEST(Config, QuotedPath) {
  struct Case {
    const char* name;
    std::string path;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "config.toml", R"("config.toml")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named escapes", std::string("n\nr\rt\tz\0.", 9), R"("n\nr\rt\tz\0.")"},
      {"other controls", "\x1b\x01\x7f", R"("\u{1b}\u{1}\u{7f}")"},
      {"C1 control", "\xC2\x85", R"("\u{85}")"},
      {"printable non-ASCII", "Zürich/日本/🗺", R"("Zürich/日本/🗺")"},
      {"bytes that are not UTF-8", "a\xFF\xC3(\xE2\x82", R"("a\xFF\xC3(\xE2\x82")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.quoted, quoted_path(c.path));
  }
}

// A layer's directory is `cache_dir` joined with its name: names that would
// put it outside the cache are configuration errors, reported at the key.
TEST(Config, LayerNamesMustLeadBelowTheCacheDirectory) {
  struct Case {
    const char* header;
    const char* quoted;  // "" when the name is accepted
  } const cases[] = {
      {R"([layers.""])", R"("")"},
      {R"([layers."."])", R"(".")"},
      {R"([layers.".."])", R"("..")"},
      {R"([layers."/srv/tiles"])", R"("/srv/tiles")"},
      {R"([layers."../escape"])", R"("../escape")"},
      {R"([layers."osm/../../up"])", R"("osm/../../up")"},
      {R"([layers."osm/.."])", R"("osm/..")"},
      {R"([layers."./"])", R"("./")"},
      {R"([layers."osm/standard"])", ""},
      {R"([layers."./osm"])", ""},
      {R"([layers."osm.."])", ""},  // dots inside a segment are just characters
      {R"([layers.osm])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string message = load_error(edited("[layers.osm]", c.header));
    if (*c.quoted == '\0') {
      EXPECT_EQ("", message);
      continue;
    }
    EXPECT_NE(std::string::npos, message.find("TOML parse error at line 18, column 9\n")) << message;
    EXPECT_EQ(fmt::format("invalid layer name {}: a layer's cache directory must lie below `cache_dir`, so its name "
                          "must be a relative path without `..` segments",
                          c.quoted),
              last_line(message));
  }
}

TEST(Config, LayerPaths) {
  struct Case {
    const char* cache_dir;
    const char* name;
    const char* dir;
  };
  constexpr Case cases[] = {
      {"./cache", "osm", "./cache/osm"},
      {"./cache/", "osm", "./cache/osm"},
      {"/var/tiles", "My Layer", "/var/tiles/My Layer"},
      {"", "osm", "osm"},
      {"a//b/../c", "x", "a//b/../c/x"},  // nothing normalised
      {"./cache", "../up", "./cache/../up"},
      {"./cache", "/abs/layer", "/abs/layer"},  // an absolute name replaces the root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cache_dir) + " + " + c.name);
    Config config;
    config.cache_dir = c.cache_dir;
    EXPECT_EQ(c.dir, config.layer_cache_dir(c.name).string());
    EXPECT_EQ(std::string(c.dir) + "/meta.db", config.layer_db_path(c.name));
  }
}

TEST(Config, ExampleFileLoads) {
  const auto example = std::filesystem::path(__FILE__).parent_path().parent_path() / "config.example.toml";
  const Config config = load_config(example);
  EXPECT_GE(config.layers.size(), 2u);
  EXPECT_EQ(1u, config.layers.count("osm"));
  EXPECT_EQ("./cache", config.cache_dir);
  EXPECT_LE(config.seed.min_zoom, config.seed.max_zoom);
}

}  // namespace
}  // namespace wexmap

namespace wexmap {
namespace {

// `coverage` is optional; a relative path is taken from the configuration
// file's directory, whatever the working directory, and the file is read
// with the configuration, so its faults are configuration errors.
TEST(Config, CoverageIsReadFromTheConfigurationsDirectory) {
  TempDir dir;
  write_file(dir / "conf/config.toml", edited("delay_ms = 100", "delay_ms = 100\ncoverage = \"areas/zurich.wkt\""));
  write_file(dir / "conf/areas/zurich.wkt", "POLYGON((8.4 47.3, 8.6 47.3, 8.5 47.45, 8.4 47.3))");
  const Config config = load_config(dir / "conf/config.toml");
  EXPECT_EQ("areas/zurich.wkt", config.seed.coverage);
  ASSERT_TRUE(config.seed.coverage_area);
  EXPECT_EQ(1u, config.seed.coverage_area->polygons);
  EXPECT_EQ(4u, config.seed.coverage_area->points);

  EXPECT_FALSE(load_text(kValid).seed.coverage_area);
  EXPECT_EQ(
      fmt::format("Failed to read coverage \"{}\" (`coverage` in [seed]): No such file or directory (os error 2)",
                  (dir / "conf/areas/gone.wkt").string()),
      [&] {
        write_file(dir / "conf/config.toml", edited("delay_ms = 100", "delay_ms = 100\ncoverage = \"areas/gone.wkt\""));
        try {
          load_config(dir / "conf/config.toml");
        } catch (const Error& e) {
          return e.message();
        }
        return std::string();
      }());
  EXPECT_EQ(
      "TOML parse error at line 17, column 12\n"
      "   |\n"
      "17 | coverage = 5\n"
      "   |            ^\n"
      "invalid type: integer `5`, expected a string",
      load_error(edited("delay_ms = 100", "delay_ms = 100\ncoverage = 5")).substr(24));
}

}  // namespace
}  // namespace wexmap
