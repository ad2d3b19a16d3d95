#include "config.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "error.hpp"
#include "files.hpp"
#include "http.hpp"
#include "redact.hpp"
#include "text.hpp"
#include "upstream.hpp"

namespace wexmap {
namespace {

// --- Reading the file ----------------------------------------------------

Error read_failure(const std::filesystem::path& path, std::string_view reason) {
  return Error(fmt::format("Failed to read config {}: {}", quoted_path(path), reason));
}

std::string read_text(const std::filesystem::path& path) {
  std::string text;
  try {
    text = read_whole_file(path.native());
  } catch (const Error& e) {
    throw read_failure(path, e.message());
  }
  if (!is_valid_utf8(text)) throw read_failure(path, "stream did not contain valid UTF-8");
  return text;
}

// --- Positioned messages -------------------------------------------------

// A fault in the document: what is wrong and where. Thrown while mapping and
// turned into the "Failed to parse config" error by `load_config`.
struct Fault {
  std::string reason;
  toml::source_position begin;
  toml::source_position end;
};

std::size_t count_code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Line `number` (from 1) of `text`, without its line end.
std::string_view source_line(std::string_view text, std::size_t number) {
  std::size_t start = 0;
  for (std::size_t line = 1; line < number; ++line) {
    const std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) return {};
    start = newline + 1;
  }
  std::string_view line = text.substr(start, text.find('\n', start) - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The bytes of the first `points` code points of `line`.
std::size_t bytes_of_points(std::string_view line, std::size_t points) {
  std::size_t bytes = 0;
  for (std::size_t seen = 0; bytes < line.size(); ++bytes) {
    if ((static_cast<unsigned char>(line[bytes]) & 0xC0) != 0x80 && seen++ == points) break;
  }
  return bytes;
}

// A value as shown: a quoted string with its URL's secrets redacted as a
// whole, whatever it holds (no scheme, a blank), since it is the value the
// fault is about.
std::string shown_value(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.front() + redact_url(value.substr(1, value.size() - 2)) + value.back();
  }
  return redact_urls(value);
}

std::string positioned_message(std::string_view text, const Fault& fault) {
  const std::size_t line_number = std::max<std::size_t>(fault.begin.line, 1);
  const std::size_t column = std::max<std::size_t>(fault.begin.column, 1);
  const std::string_view line = source_line(text, line_number);
  // The line is shown with the secrets of its URLs redacted (an upstream's
  // key), and the mark moves and stretches with the text.
  const std::string_view before = line.substr(0, bytes_of_points(line, column - 1));
  std::string_view marked;  // the span of the fault on this line
  std::size_t carets = 1;
  if (fault.end.line == fault.begin.line && fault.end.column > fault.begin.column) {
    marked = line.substr(before.size(), bytes_of_points(line, fault.end.column - 1) - before.size());
  } else if (fault.end.line > fault.begin.line) {
    // A span over several lines is marked up to the end of its first line.
    marked = line.substr(before.size());
  }
  const std::string shown_before = redact_urls(before);
  std::string shown = shown_before;
  if (!marked.empty()) {
    const std::string shown_marked = shown_value(marked);
    carets = count_code_points(shown_marked);
    shown += shown_marked;
  }
  shown += redact_urls(line.substr(before.size() + marked.size()));
  const std::size_t mark = count_code_points(shown_before) + 1;
  const std::string gutter(fmt::formatted_size("{}", line_number) + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", line_number, column, gutter,
                     line_number, shown, gutter, std::string(mark, ' '), std::string(carets, '^'),
                     redact_urls(fault.reason));
}

// --- Mapping the document onto the records -------------------------------

[[noreturn]] void fail_at(const toml::node& node, std::string reason) {
  throw Fault{std::move(reason), node.source().begin, node.source().end};
}

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + debug_quoted(node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return "floating point `" + float_text(node.as_floating_point()->get()) + "`";
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::none:
      break;
  }
  return "unit";
}

[[noreturn]] void fail_type(const toml::node& node, std::string_view expected) {
  fail_at(node, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

std::string read_string(const toml::node& node) {
  if (!node.is_string()) fail_type(node, "a string");
  return node.as_string()->get();
}

double read_float(const toml::node& node) {
  if (node.is_integer()) return static_cast<double>(node.as_integer()->get());
  if (!node.is_floating_point()) fail_type(node, "a number");
  return node.as_floating_point()->get();
}

template <typename Unsigned>
Unsigned read_unsigned(const toml::node& node) {
  // TOML integers are signed 64-bit, so that is also the ceiling of wider fields.
  constexpr std::int64_t kMax = sizeof(Unsigned) < sizeof(std::int64_t)
                                    ? static_cast<std::int64_t>(std::numeric_limits<Unsigned>::max())
                                    : std::numeric_limits<std::int64_t>::max();
  const std::string expected = fmt::format("an integer from 0 to {}", kMax);
  if (!node.is_integer()) fail_type(node, expected);
  const std::int64_t value = node.as_integer()->get();
  if (value < 0 || value > kMax)
    fail_at(node, fmt::format("invalid value: integer `{}`, expected {}", value, expected));
  return static_cast<Unsigned>(value);
}

template <typename Record>
struct Field {
  std::string_view key;
  bool required;
  void (*read)(const toml::node&, Record&);
};

// The entries of `table` in the order they appear in the document; toml++
// keeps them sorted by key.
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [key, node] : table) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::tie(pa.line, pa.column) < std::tie(pb.line, pb.column);
  });
  return entries;
}

// Reads the known keys of `table` into `record` in document order, then
// reports the first required key (in field order) that is absent. A missing
// key is positioned at `where`, the table's own header.
template <typename Record>
void read_record(const toml::table& table, std::span<const Field<Record>> fields, Record& record,
                 toml::source_position where, toml::source_position where_end) {
  std::vector<bool> seen(fields.size(), false);
  for (const auto& entry : in_document_order(table)) {
    // Not a structured binding: clang 14 cannot capture one in the lambda.
    const toml::key* key = entry.first;
    const toml::node* node = entry.second;
    const auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.key == key->str(); });
    if (field == fields.end()) continue;  // unknown keys are ignored
    field->read(*node, record);
    seen[static_cast<std::size_t>(field - fields.begin())] = true;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) throw Fault{fmt::format("missing field `{}`", fields[i].key), where, where_end};
  }
}

template <typename Record>
void read_table(const toml::node& node, std::span<const Field<Record>> fields, Record& record) {
  if (!node.is_table()) fail_type(node, "a table");
  read_record(*node.as_table(), fields, record, node.source().begin, node.source().end);
}

// The value of every request's User-Agent header: one that could never be
// sent is refused here rather than by every request of a run.
std::string read_user_agent(const toml::node& node) {
  std::string agent = read_string(node);
  if (!http::valid_header_value(agent)) {
    fail_at(node, "invalid `user_agent`: a User-Agent header cannot hold a line break or another control character");
  }
  return agent;
}

constexpr Field<LayerConfig> kLayerFields[] = {
    {"upstream_url", true, [](const toml::node& n, LayerConfig& r) { r.upstream_url = read_string(n); }},
    {"fallback_upstream_url", false,
     [](const toml::node& n, LayerConfig& r) { r.fallback_upstream_url = read_string(n); }},
};

// A layer's directory is `cache_dir` joined with its name, so the name must
// lead below `cache_dir`: relative, with at least one segment besides "." and
// none that is "..". "osm/standard" is fine.
bool stays_below(std::string_view name) {
  if (name.starts_with('/')) return false;
  bool names_a_directory = false;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view segment = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (segment == "..") return false;
    if (!segment.empty() && segment != ".") names_a_directory = true;
  }
  return names_a_directory;
}

void read_layers(const toml::node& node, Config& config) {
  if (!node.is_table()) fail_type(node, "a map");
  for (const auto& [key, value] : in_document_order(*node.as_table())) {
    if (!stays_below(key->str())) {
      throw Fault{fmt::format("invalid layer name {}: a layer's cache directory must lie below `cache_dir`, so "
                              "its name must be a relative path without `..` segments",
                              debug_quoted(key->str())),
                  key->source().begin, key->source().end};
    }
    LayerConfig layer;
    read_table<LayerConfig>(*value, kLayerFields, layer);
    // Every tile of the layer is fetched from this template; one whose URLs
    // could never be requested is refused here rather than tile by tile.
    if (std::string problem = upstream::url_template_problem(layer.upstream_url); !problem.empty()) {
      fail_at(*value->as_table()->get("upstream_url"),
              fmt::format("invalid `upstream_url` of layer {}: {}", debug_quoted(key->str()), problem));
    }
    config.layers.emplace(std::string(key->str()), std::move(layer));
  }
}

constexpr Field<SeedConfig> kSeedFields[] = {
    {"min_zoom", true, [](const toml::node& n, SeedConfig& r) { r.min_zoom = read_unsigned<std::uint8_t>(n); }},
    {"max_zoom", true, [](const toml::node& n, SeedConfig& r) { r.max_zoom = read_unsigned<std::uint8_t>(n); }},
    {"min_lat", true, [](const toml::node& n, SeedConfig& r) { r.min_lat = read_float(n); }},
    {"max_lat", true, [](const toml::node& n, SeedConfig& r) { r.max_lat = read_float(n); }},
    {"min_lon", true, [](const toml::node& n, SeedConfig& r) { r.min_lon = read_float(n); }},
    {"max_lon", true, [](const toml::node& n, SeedConfig& r) { r.max_lon = read_float(n); }},
    {"parallelism", true, [](const toml::node& n, SeedConfig& r) { r.parallelism = read_unsigned<std::uint64_t>(n); }},
    {"delay_ms", true, [](const toml::node& n, SeedConfig& r) { r.delay_ms = read_unsigned<std::uint64_t>(n); }},
    {"coverage", false, [](const toml::node& n, SeedConfig& r) { r.coverage = read_string(n); }},
};

constexpr Field<Config> kConfigFields[] = {
    {"bind_addr", true, [](const toml::node& n, Config& r) { r.bind_addr = read_string(n); }},
    {"cache_dir", true, [](const toml::node& n, Config& r) { r.cache_dir = read_string(n); }},
    {"max_cache_size_gb", true, [](const toml::node& n, Config& r) { r.max_cache_size_gb = read_float(n); }},
    {"tile_ttl_days", true, [](const toml::node& n, Config& r) { r.tile_ttl_days = read_unsigned<std::uint32_t>(n); }},
    {"user_agent", true, [](const toml::node& n, Config& r) { r.user_agent = read_user_agent(n); }},
    {"eviction_interval_secs", true,
     [](const toml::node& n, Config& r) { r.eviction_interval_secs = read_unsigned<std::uint64_t>(n); }},
    {"layers", true, read_layers},
    {"seed", true, [](const toml::node& n, Config& r) { read_table<SeedConfig>(n, kSeedFields, r.seed); }},
};

Config parse_config(std::string_view text, const std::string& source_path) {
  toml::table document;
  try {
    document = toml::parse(text, std::string_view(source_path));
  } catch (const toml::parse_error& e) {
    throw Fault{std::string(e.description()), e.source().begin, e.source().begin};
  }
  Config config;
  // Keys missing at the top level are reported at the start of the file.
  constexpr toml::source_position kStart{1, 1};
  read_record<Config>(document, kConfigFields, config, kStart, kStart);
  return config;
}

}  // namespace

std::filesystem::path Config::layer_cache_dir(const std::string& name) const {
  return std::filesystem::path(cache_dir) / name;
}

std::string Config::layer_db_path(const std::string& name) const {
  return (layer_cache_dir(name) / "meta.db").string();
}

Config load_config(const std::filesystem::path& path) {
  const std::string text = read_text(path);
  Config config;
  try {
    config = parse_config(text, path.string());
  } catch (const Fault& fault) {
    throw Error("Failed to parse config: " + positioned_message(text, fault));
  }
  if (config.layers.empty()) throw Error("Config must define at least one [[layers]] entry");
  if (config.seed.coverage) {
    // A relative path is taken from the configuration file's directory.
    const std::filesystem::path file = path.parent_path() / *config.seed.coverage;
    config.seed.coverage_area = std::make_shared<const Coverage>(load_coverage(file));
  }
  return config;
}

std::string quoted_path(const std::filesystem::path& path) { return debug_quoted(path.native()); }

}  // namespace wexmap
