#include "coverage.hpp"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "error.hpp"
#include "files.hpp"
#include "geos.hpp"
#include "poly_file.hpp"
#include "text.hpp"

namespace wexmap {
namespace {

using geos::Context;
using geos::Geometry;

// Brackets deeper than this are refused before GEOS sees them: its readers
// descend recursively, and no coverage needs more than a handful of levels.
constexpr std::size_t kMaxNesting = 100;

[[noreturn]] void problem(std::string text) { throw Error(std::move(text)); }

// `text` as it can be shown in a message: as is when it is printable UTF-8,
// else with escapes.
std::string printable(std::string_view text) {
  const bool plain = is_valid_utf8(text) && std::none_of(text.begin(), text.end(), [](char c) {
                       return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                     });
  if (plain) return std::string(text);
  const std::string quoted = debug_quoted(text);
  return quoted.substr(1, quoted.size() - 2);
}

// Line and column (from 1, in bytes) of `offset`.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t column = last_newline == std::string_view::npos ? offset + 1 : offset - last_newline;
  return {line, column};
}

// --- Which format --------------------------------------------------------

enum class Format { geojson, wkt, poly };

bool is_wkt_type(std::string_view word) {
  static constexpr std::string_view kTypes[] = {"POINT",      "LINESTRING",      "LINEARRING",  "POLYGON",
                                                "MULTIPOINT", "MULTILINESTRING", "MULTIPOLYGON", "GEOMETRYCOLLECTION"};
  return std::find(std::begin(kTypes), std::end(kTypes), word) != std::end(kTypes);
}

std::string upper_word(std::string_view text, std::size_t& pos) {
  std::string word;
  while (pos < text.size() && std::isalpha(static_cast<unsigned char>(text[pos]))) {
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(text[pos]))));
    ++pos;
  }
  return word;
}

void skip_blanks(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
}

// By content: JSON starts with a bracket; WKT with a geometry type followed
// by "(" or EMPTY (an Osmosis file may well be named "polygon" on its first
// line); anything else is read as .poly.
Format recognise(std::string_view text) {
  std::size_t pos = 0;
  skip_blanks(text, pos);
  if (pos < text.size() && (text[pos] == '{' || text[pos] == '[')) return Format::geojson;
  if (!is_wkt_type(upper_word(text, pos))) return Format::poly;
  skip_blanks(text, pos);
  std::size_t after = pos;
  const std::string dimensions = upper_word(text, after);
  if (dimensions == "Z" || dimensions == "M" || dimensions == "ZM") {
    pos = after;
    skip_blanks(text, pos);
  }
  if (pos < text.size() && text[pos] == '(') return Format::wkt;
  after = pos;
  return upper_word(text, after) == "EMPTY" ? Format::wkt : Format::poly;
}

// Refuses brackets nested deeper than kMaxNesting, outside JSON strings, and
// in GeoJSON an empty array inside "coordinates" ([[[]]]: a position without
// numbers), which GEOS 3.11's reader reads past the end of.
void check_brackets(std::string_view text, bool json, const char* format) {
  const auto fail_at = [&](std::size_t offset, const std::string& what) {
    const auto [line, column] = position_of(text, offset);
    problem(fmt::format("not valid {}: {} at line {}, column {}", format, what, line, column));
  };
  std::size_t depth = 0;
  bool in_string = false;
  std::size_t string_start = 0;
  std::string_view last_string;
  std::size_t coordinates_depth = 0;  // depth of the "coordinates" value's arrays, 0 outside
  char previous = 0;                  // the last character outside strings that is not blank
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        last_string = text.substr(string_start, i - string_start);
        previous = c;
      }
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (json && c == '"') {
      in_string = true;
      string_start = i + 1;
    } else if (json && c == ':' && previous == '"' && last_string == "coordinates" && coordinates_depth == 0) {
      coordinates_depth = depth + 1;
    } else if (c == '(' || (json && (c == '[' || c == '{'))) {
      if (++depth > kMaxNesting) fail_at(i, fmt::format("brackets nested deeper than {} levels", kMaxNesting));
    } else if (c == ')' || (json && (c == ']' || c == '}'))) {
      if (json && c == ']' && previous == '[' && coordinates_depth != 0 && depth > coordinates_depth) {
        fail_at(i - 1, "an empty array inside \"coordinates\"");
      }
      if (depth > 0) --depth;
      if (depth < coordinates_depth) coordinates_depth = 0;
    }
    previous = c;
  }
}

// --- Between GEOS and plain polygons ---------------------------------------

Coverage::Ring ring_of(const Context& context, const GEOSGeometry* ring) {
  const GEOSContextHandle_t h = context.handle();
  const GEOSCoordSequence* sequence = GEOSGeom_getCoordSeq_r(h, ring);
  unsigned int size = 0;
  if (sequence == nullptr || GEOSCoordSeq_getSize_r(h, sequence, &size) == 0) problem(context.last_error());
  Coverage::Ring points(size);
  for (unsigned int i = 0; i < size; ++i) {
    if (GEOSCoordSeq_getXY_r(h, sequence, i, &points[i].lon, &points[i].lat) == 0) problem(context.last_error());
  }
  return points;
}

Coverage::Polygon polygon_of(const Context& context, const GEOSGeometry* polygon) {
  const GEOSContextHandle_t h = context.handle();
  Coverage::Polygon plain;
  plain.shell = ring_of(context, GEOSGetExteriorRing_r(h, polygon));
  const int holes = GEOSGetNumInteriorRings_r(h, polygon);
  for (int i = 0; i < holes; ++i) plain.holes.push_back(ring_of(context, GEOSGetInteriorRingN_r(h, polygon, i)));
  return plain;
}

GEOSGeometry* make_ring(const Context& context, const Coverage::Ring& ring) {
  const GEOSContextHandle_t h = context.handle();
  GEOSCoordSequence* sequence = GEOSCoordSeq_create_r(h, static_cast<unsigned int>(ring.size()), 2);
  if (sequence == nullptr) problem(context.last_error());
  for (std::size_t i = 0; i < ring.size(); ++i) {
    GEOSCoordSeq_setXY_r(h, sequence, static_cast<unsigned int>(i), ring[i].lon, ring[i].lat);
  }
  GEOSGeometry* made = GEOSGeom_createLinearRing_r(h, sequence);  // takes the sequence, also on failure
  if (made == nullptr) problem(context.last_error());
  return made;
}

Geometry make_polygon(const Context& context, const Coverage::Polygon& polygon) {
  const GEOSContextHandle_t h = context.handle();
  Geometry shell = geos::own(context, make_ring(context, polygon.shell));
  std::vector<Geometry> holes;
  for (const Coverage::Ring& hole : polygon.holes) holes.push_back(geos::own(context, make_ring(context, hole)));
  std::vector<GEOSGeometry*> raw;
  for (Geometry& hole : holes) raw.push_back(hole.get());
  GEOSGeometry* made = GEOSGeom_createPolygon_r(h, shell.get(), raw.data(), static_cast<unsigned int>(raw.size()));
  if (made == nullptr) problem(context.last_error());
  // The polygon owns the rings now.
  shell.release();
  for (Geometry& hole : holes) hole.release();
  return geos::own(context, made);
}

Geometry make_multipolygon(const Context& context, const std::vector<Coverage::Polygon>& polygons) {
  std::vector<Geometry> parts;
  for (const Coverage::Polygon& polygon : polygons) parts.push_back(make_polygon(context, polygon));
  std::vector<GEOSGeometry*> raw;
  for (Geometry& part : parts) raw.push_back(part.get());
  GEOSGeometry* made = GEOSGeom_createCollection_r(context.handle(), GEOS_MULTIPOLYGON, raw.data(),
                                                   static_cast<unsigned int>(raw.size()));
  if (made == nullptr) problem(context.last_error());
  for (Geometry& part : parts) part.release();
  return geos::own(context, made);
}

// The non-empty polygons of a polygonal result of GEOS, in its order.
void append_polygons(const Context& context, const GEOSGeometry* geometry, std::vector<Coverage::Polygon>& out) {
  const GEOSContextHandle_t h = context.handle();
  if (GEOSisEmpty_r(h, geometry) == 1) return;
  const int type = GEOSGeomTypeId_r(h, geometry);
  if (type == GEOS_POLYGON) {
    out.push_back(polygon_of(context, geometry));
  } else if (type == GEOS_MULTIPOLYGON || type == GEOS_GEOMETRYCOLLECTION) {
    const int parts = GEOSGetNumGeometries_r(h, geometry);
    for (int i = 0; i < parts; ++i) append_polygons(context, GEOSGetGeometryN_r(h, geometry, i), out);
  }
}

// --- Reading --------------------------------------------------------------

std::string type_name(const Context& context, const GEOSGeometry* geometry) {
  char* name = GEOSGeomType_r(context.handle(), geometry);
  if (name == nullptr) return "geometry";
  std::string text = name;
  GEOSFree_r(context.handle(), name);
  return text;
}

// Collects the polygons of a geometry read from GeoJSON or WKT; any other
// kind of geometry is an error.
class Collector {
 public:
  explicit Collector(const Context& context) : context_(context) {}

  void add(const GEOSGeometry* geometry, bool alone) {
    const GEOSContextHandle_t h = context_.handle();
    const int type = GEOSGeomTypeId_r(h, geometry);
    if (type == GEOS_GEOMETRYCOLLECTION) {
      const int parts = GEOSGetNumGeometries_r(h, geometry);
      for (int i = 0; i < parts; ++i) add(GEOSGetGeometryN_r(h, geometry, i), false);
      return;
    }
    ++geometries_;
    if (type == GEOS_POLYGON || type == GEOS_MULTIPOLYGON) {
      const int parts = type == GEOS_POLYGON ? 1 : GEOSGetNumGeometries_r(h, geometry);
      for (int i = 0; i < parts; ++i) {
        const GEOSGeometry* polygon = type == GEOS_POLYGON ? geometry : GEOSGetGeometryN_r(h, geometry, i);
        if (GEOSisEmpty_r(h, polygon) == 1) continue;
        polygons_.push_back(polygon_of(context_, polygon));
        points_ += static_cast<std::size_t>(std::max(0, GEOSGetNumCoordinates_r(h, polygon)));
      }
      return;
    }
    const std::string kind = type_name(context_, geometry);
    if (alone) {
      problem(fmt::format("the file holds a {}, which has no area: a coverage takes Polygon and MultiPolygon "
                          "geometries",
                          kind));
    }
    problem(fmt::format("geometry {} in the file is a {}, which has no area: a coverage takes Polygon and "
                        "MultiPolygon geometries only",
                        geometries_, kind));
  }

  std::vector<Coverage::Polygon>& polygons() { return polygons_; }
  std::size_t points() const { return points_; }

 private:
  const Context& context_;
  std::vector<Coverage::Polygon> polygons_;
  std::size_t points_ = 0;
  std::size_t geometries_ = 0;
};

Geometry read_geometry(const Context& context, const std::string& text, Format format) {
  const GEOSContextHandle_t h = context.handle();
  GEOSGeometry* read = nullptr;
  if (format == Format::geojson) {
    check_brackets(text, true, "GeoJSON");
    GEOSGeoJSONReader* reader = GEOSGeoJSONReader_create_r(h);
    if (reader == nullptr) problem(context.last_error());
    read = GEOSGeoJSONReader_readGeometry_r(h, reader, text.c_str());
    GEOSGeoJSONReader_destroy_r(h, reader);
  } else {
    check_brackets(text, false, "WKT");
    GEOSWKTReader* reader = GEOSWKTReader_create_r(h);
    if (reader == nullptr) problem(context.last_error());
    read = GEOSWKTReader_read_r(h, reader, text.c_str());
    GEOSWKTReader_destroy_r(h, reader);
  }
  if (read == nullptr) {
    std::string reason = context.last_error();
    // "Error parsing JSON: '[json.exception.parse_error.101] parse error at
    // ...'": the library's tag says nothing to a user.
    const std::size_t tag = reason.find("[json.exception.");
    if (tag != std::string::npos) {
      const std::size_t end = reason.find("] ", tag);
      if (end != std::string::npos) reason.erase(tag, end + 2 - tag);
    }
    problem(fmt::format("not valid {}: {}", format == Format::geojson ? "GeoJSON" : "WKT", printable(reason)));
  }
  return geos::own(context, read);
}

void check_ranges(const std::vector<Coverage::Polygon>& polygons) {
  const auto check = [](std::size_t number, const Coverage::Ring& ring) {
    for (const Coverage::Point& p : ring) {
      if (!(p.lon >= -180.0 && p.lon <= 180.0 && p.lat >= -90.0 && p.lat <= 90.0)) {
        problem(fmt::format("polygon {}: the point lon {}, lat {} is out of range (longitudes go from -180 to 180, "
                            "latitudes from -90 to 90)",
                            number, float_text(p.lon), float_text(p.lat)));
      }
    }
  };
  for (std::size_t i = 0; i < polygons.size(); ++i) {
    check(i + 1, polygons[i].shell);
    for (const Coverage::Ring& hole : polygons[i].holes) check(i + 1, hole);
  }
}

// Refuses an invalid polygon with GEOS's reason and where it lies. `what`
// names it ("polygon 3").
void check_valid(const Context& context, const GEOSGeometry* polygon, const std::string& what) {
  const GEOSContextHandle_t h = context.handle();
  char* reason = nullptr;
  GEOSGeometry* location = nullptr;
  const char valid = GEOSisValidDetail_r(h, polygon, 0, &reason, &location);
  const Geometry where = geos::own(context, location);
  std::string why = reason != nullptr ? reason : "";
  if (reason != nullptr) GEOSFree_r(h, reason);
  if (valid == 1) return;
  if (valid != 0) problem(fmt::format("{} cannot be checked: {}", what, context.last_error()));
  double x = 0;
  double y = 0;
  if (where && GEOSGeomGetX_r(h, where.get(), &x) == 1 && GEOSGeomGetY_r(h, where.get(), &y) == 1) {
    why += fmt::format(" at lon {}, lat {}", float_text(x), float_text(y));
  }
  problem(fmt::format("{} is not valid: {}; repair it (a GIS tool can, for example ogr2ogr -makevalid) and try "
                      "again",
                      what, why));
}

// The polygons united, when they overlap or share edges; as they are when
// together they form a valid MultiPolygon already.
std::vector<Coverage::Polygon> united(const Context& context, std::vector<Coverage::Polygon> polygons,
                                      Geometry* geometry = nullptr) {
  if (polygons.size() == 1 && geometry == nullptr) return polygons;
  Geometry all = make_multipolygon(context, polygons);
  if (GEOSisValid_r(context.handle(), all.get()) == 1) {
    if (geometry != nullptr) *geometry = std::move(all);
    return polygons;
  }
  GEOSGeometry* union_ = GEOSUnaryUnion_r(context.handle(), all.get());
  if (union_ == nullptr) problem(fmt::format("its polygons cannot be united: {}", context.last_error()));
  Geometry result = geos::own(context, union_);
  std::vector<Coverage::Polygon> area;
  append_polygons(context, result.get(), area);
  if (geometry != nullptr) *geometry = std::move(result);
  return area;
}

Coverage read_geojson_or_wkt(const std::string& text, Format format) {
  const Context context;
  const Geometry geometry = read_geometry(context, text, format);
  Collector collector(context);
  collector.add(geometry.get(), true);
  std::vector<Coverage::Polygon>& polygons = collector.polygons();
  if (polygons.empty()) problem("the file holds no polygon");
  check_ranges(polygons);
  for (std::size_t i = 0; i < polygons.size(); ++i) {
    const Geometry polygon = make_polygon(context, polygons[i]);
    check_valid(context, polygon.get(), fmt::format("polygon {}", i + 1));
  }
  Coverage coverage;
  coverage.polygons = polygons.size();
  coverage.points = collector.points();
  coverage.area = united(context, std::move(polygons));
  return coverage;
}

Coverage read_poly(std::string_view text) {
  PolyFile file;
  try {
    file = parse_poly(text);
  } catch (const Error& e) {
    problem(fmt::format("read as an Osmosis .poly file, since it is neither GeoJSON nor WKT: {}", e.message()));
  }
  const Context context;
  std::vector<Coverage::Polygon> shells;
  std::vector<Coverage::Polygon> holes;
  for (PolySection& section : file.sections) {
    (section.hole ? holes : shells).push_back(Coverage::Polygon{std::move(section.ring), {}});
  }
  if (shells.empty()) problem("the file has no section that adds an area: every section's name starts with \"!\"");
  // Numbered in file order, as the sections stand there.
  std::vector<Coverage::Polygon> in_order;
  std::size_t shell = 0;
  std::size_t hole = 0;
  for (const PolySection& section : file.sections) in_order.push_back(section.hole ? holes[hole++] : shells[shell++]);
  check_ranges(in_order);
  for (std::size_t i = 0; i < in_order.size(); ++i) {
    const Geometry polygon = make_polygon(context, in_order[i]);
    check_valid(context, polygon.get(),
                fmt::format("section {} (polygon {})", debug_quoted(file.sections[i].name), i + 1));
  }

  Coverage coverage;
  coverage.polygons = shells.size();
  coverage.points = file.points;
  if (holes.empty()) {
    coverage.area = united(context, std::move(shells));
    return coverage;
  }
  Geometry area;
  Geometry taken;
  united(context, std::move(shells), &area);
  united(context, std::move(holes), &taken);
  GEOSGeometry* difference = GEOSDifference_r(context.handle(), area.get(), taken.get());
  if (difference == nullptr) problem(fmt::format("its holes cannot be taken away: {}", context.last_error()));
  const Geometry rest = geos::own(context, difference);
  append_polygons(context, rest.get(), coverage.area);
  if (coverage.area.empty()) problem("its sections whose names start with \"!\" take away all of its area");
  return coverage;
}

}  // namespace

Coverage read_coverage(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    const auto [line, column] = position_of(text, nul);
    problem(fmt::format("a NUL byte at line {}, column {}: a coverage is a text file (GeoJSON, WKT or Osmosis .poly)",
                        line, column));
  }
  if (std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
    problem("the file is empty");
  }
  // A byte order mark is no part of any of the formats.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const Format format = recognise(text);
  if (format == Format::poly) return read_poly(text);
  return read_geojson_or_wkt(std::string(text), format);
}

Coverage load_coverage(const std::filesystem::path& path) {
  std::string text;
  try {
    text = read_whole_file(path.native());
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to read coverage {} (`coverage` in [seed]): {}", debug_quoted(path.native()),
                            e.message()));
  }
  try {
    return read_coverage(text);
  } catch (const Error& e) {
    throw Error(
        fmt::format("Invalid coverage {} (`coverage` in [seed]): {}", debug_quoted(path.native()), e.message()));
  }
}

std::string coverage_geojson(const Coverage& coverage) {
  const Context context;
  const Geometry area = make_multipolygon(context, coverage.area);
  const GEOSContextHandle_t h = context.handle();
  GEOSGeoJSONWriter* writer = GEOSGeoJSONWriter_create_r(h);
  if (writer == nullptr) throw Error(context.last_error());
  char* written = GEOSGeoJSONWriter_writeGeometry_r(h, writer, area.get(), -1);
  GEOSGeoJSONWriter_destroy_r(h, writer);
  if (written == nullptr) throw Error(context.last_error());
  std::string text = written;
  GEOSFree_r(h, written);
  return text;
}

}  // namespace wexmap
