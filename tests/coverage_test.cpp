#include "coverage.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "error.hpp"
#include "support/temp_dir.hpp"

namespace wexmap {
namespace {

using testing::TempDir;

// The outer rings' points of the area, for comparing shapes.
std::size_t area_points(const Coverage& coverage) {
  std::size_t points = 0;
  for (const auto& polygon : coverage.area) {
    points += polygon.shell.size();
    for (const auto& hole : polygon.holes) points += hole.size();
  }
  return points;
}

struct FormatCase {
  const char* name;
  const char* text;
  std::size_t polygons, points;  // as the file holds them
  std::size_t area_polygons, holes;
};

constexpr const char* kSquare = "[[0,0],[10,0],[10,10],[0,10],[0,0]]";

TEST(Coverage, ReadsEveryFormatByContent) {
  const std::string polygon = fmt::format(R"({{"type":"Polygon","coordinates":[{}]}})", kSquare);
  const std::string feature = fmt::format(R"({{"type":"Feature","properties":{{"name":"x"}},"geometry":{}}})", polygon);
  const std::string collection = fmt::format(
      R"({{"type":"FeatureCollection","features":[{},{{"type":"Feature","properties":null,"geometry":)"
      R"({{"type":"MultiPolygon","coordinates":[[[[20,0],[21,0],[21,1],[20,0]]],[[[30,0],[31,0],[31,1],[30,0]]]]}}}}]}})",
      feature);
  const std::string geometries = fmt::format(
      R"({{"type":"GeometryCollection","geometries":[{},{{"type":"GeometryCollection","geometries":[{}]}}]}})", polygon,
      R"({"type":"Polygon","coordinates":[[[5,5],[15,5],[15,15],[5,15],[5,5]]]})");
  const FormatCase cases[] = {
      {"GeoJSON Polygon", polygon.c_str(), 1, 5, 1, 0},
      {"GeoJSON Feature", feature.c_str(), 1, 5, 1, 0},
      {"GeoJSON FeatureCollection", collection.c_str(), 3, 13, 3, 0},
      {"GeoJSON GeometryCollection, nested; overlapping polygons are united", geometries.c_str(), 2, 10, 1, 0},
      {"GeoJSON after a byte order mark",
       "\xEF\xBB\xBF{\"type\":\"Polygon\",\"coordinates\":[[[0,0],[1,0],[1,1],[0,0]]]}", 1, 4, 1, 0},
      {"WKT POLYGON with a hole", "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 3 2, 3 3, 2 2))", 1, 9, 1, 1},
      {"WKT MULTIPOLYGON, lower case, touching at a corner",
       "multipolygon(((0 0, 1 0, 1 1, 0 0)), ((1 1, 2 1, 2 2, 1 1)))", 2, 8, 2, 0},
      {"Osmosis .poly named \"polygon\", with a hole and an open ring",
       "polygon\n1\n   0.0E+00   0.0E+00\n   1.0E+01   0.0E+00\n   1.0E+01   1.0E+01\n   0.0E+00   1.0E+01\nEND\n"
       "!2\n   2 2\n   3 2\n   3 3\n   2 2\nEND\nEND\n",
       1, 8, 1, 1},
      {"Osmosis .poly: a hole across two areas' edges takes from both, CRLF lines",
       "two areas\r\n1\r\n0 0\r\n1 0\r\n1 1\r\n0 1\r\nEND\r\n2\r\n1 0\r\n2 0\r\n2 1\r\n1 1\r\nEND\r\n"
       "!3\r\n0.5 0.25\r\n1.5 0.25\r\n1.5 0.75\r\n0.5 0.75\r\nEND\r\nEND\r\n",
       2, 12, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const Coverage coverage = read_coverage(c.text);
      EXPECT_EQ(c.polygons, coverage.polygons);
      EXPECT_EQ(c.points, coverage.points);
      ASSERT_EQ(c.area_polygons, coverage.area.size());
      std::size_t holes = 0;
      for (const auto& p : coverage.area) holes += p.holes.size();
      EXPECT_EQ(c.holes, holes);
    } catch (const Error& e) {
      ADD_FAILURE() << e.message();
    }
  }
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string message;
};

TEST(Coverage, SaysWhatIsWrongWithAFile) {
  const ErrorCase cases[] = {
      {"empty", " \n\t", "the file is empty"},
      {"binary", std::string("POLYGON((0 0,\n1 0\0", 18),
       "a NUL byte at line 2, column 4: a coverage is a text file (GeoJSON, WKT or Osmosis .poly)"},
      {"broken JSON, with the parser's position", "{\"type\": \"Polygon\",\n \"coordinates\": [[[0, 0], [1, x",
       "not valid GeoJSON: Error parsing JSON: 'parse error at line 2, column 31: syntax error while parsing value - "
       "invalid literal; last read: '1, x''"},
      // GEOS 3.11 reads two coordinates per position.
      {"heights", "{\"type\":\"Polygon\",\"coordinates\":[[[0,0,1],[1,0,1],[1,1,1],[0,0,1]]]}",
       "not valid GeoJSON: Expected two coordinates found more than two"},
      {"JSON that is no geometry", "{\"type\": \"Circle\", \"radius\": 3}",
       "not valid GeoJSON: Unknown geometry type!"},
      {"an unclosed ring", "{\"type\":\"Polygon\",\"coordinates\":[[[0,0],[1,0],[1,1]]]}",
       "not valid GeoJSON: Points of LinearRing do not form a closed linestring"},
      // GEOS 3.11 would read past the end of the position.
      {"a position without numbers", "{\"type\":\"Polygon\",\"coordinates\":[[[0,0],[],[1,1],[0,0]]]}",
       "not valid GeoJSON: an empty array inside \"coordinates\" at line 1, column 41"},
      {"brackets nested beyond reason", std::string(200, '[') + std::string(200, ']'),
       "not valid GeoJSON: brackets nested deeper than 100 levels at line 1, column 101"},
      {"broken WKT", "POLYGON((0 0, 1 0, 1 1, 0 0)", "not valid WKT: Expected word but encountered end of stream"},
      {"an unclosed WKT ring", "POLYGON((0 0, 1 0, 1 1 0 0))",
       "not valid WKT: Points of LinearRing do not form a closed linestring"},
      {"neither format", "hello\nworld\n",
       "read as an Osmosis .poly file, since it is neither GeoJSON nor WKT: line 2: the file ends inside section "
       "\"world\", which has no END"},
      {".poly with a bad point", "x\n1\n0 0\n1 zero\nEND\nEND\n",
       "read as an Osmosis .poly file, since it is neither GeoJSON nor WKT: line 4: expected a longitude and a "
       "latitude (two numbers) or END, found \"1 zero\""},
      {".poly without its final END", "x\n1\n0 0\n1 0\n1 1\nEND\n",
       "read as an Osmosis .poly file, since it is neither GeoJSON nor WKT: line 6: the file ends without its final "
       "END"},
      {".poly with holes only", "x\n!1\n0 0\n1 0\n1 1\nEND\nEND\n",
       "the file has no section that adds an area: every section's name starts with \"!\""},
      {".poly whose holes take everything", "x\n1\n0 0\n1 0\n1 1\nEND\n!2\n-1 -1\n2 -1\n2 2\nEND\nEND\n",
       "its sections whose names start with \"!\" take away all of its area"},
      {"a line alone", "LINESTRING(0 0, 1 1)",
       "the file holds a LineString, which has no area: a coverage takes Polygon and MultiPolygon geometries"},
      {"a point alone", "{\"type\":\"Point\",\"coordinates\":[1,2]}",
       "the file holds a Point, which has no area: a coverage takes Polygon and MultiPolygon geometries"},
      {"a point among features",
       fmt::format(R"({{"type":"FeatureCollection","features":[{{"type":"Feature","properties":{{}},"geometry":)"
                   R"({{"type":"Polygon","coordinates":[{}]}}}},{{"type":"Feature","properties":{{}},"geometry":)"
                   R"({{"type":"Point","coordinates":[1,2]}}}}]}})",
                   kSquare),
       "geometry 2 in the file is a Point, which has no area: a coverage takes Polygon and MultiPolygon geometries "
       "only"},
      {"no features", "{\"type\":\"FeatureCollection\",\"features\":[]}", "the file holds no polygon"},
      {"an empty polygon", "POLYGON EMPTY", "the file holds no polygon"},
      {"longitude out of range", "MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)), ((170 0, 190.5 0, 170 10, 170 0)))",
       "polygon 2: the point lon 190.5, lat 0.0 is out of range (longitudes go from -180 to 180, latitudes from -90 "
       "to 90)"},
      {"latitude out of range", "x\n1\n0 0\n1 0\n1 -90.25\nEND\nEND\n",
       "polygon 1: the point lon 1.0, lat -90.25 is out of range (longitudes go from -180 to 180, latitudes from -90 "
       "to 90)"},
      {"a bow tie", "POLYGON((0 0, 10 10, 10 0, 0 10, 0 0))",
       "polygon 1 is not valid: Self-intersection at lon 5.0, lat 5.0; repair it (a GIS tool can, for example "
       "ogr2ogr -makevalid) and try again"},
      {"a hole outside its shell", "POLYGON((0 0, 1 0, 1 1, 0 0), (5 5, 6 5, 6 6, 5 5))",
       "polygon 1 is not valid: Hole lies outside shell at lon 5.0, lat 5.0; repair it (a GIS tool can, for example "
       "ogr2ogr -makevalid) and try again"},
      {"a .poly section crossing itself", "x\narea\n0 0\n10 10\n10 0\n0 10\nEND\nEND\n",
       "section \"area\" (polygon 1) is not valid: Self-intersection at lon 5.0, lat 5.0; repair it (a GIS tool can, "
       "for example ogr2ogr -makevalid) and try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_coverage(c.text);
      ADD_FAILURE() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ(c.message, e.message());
      EXPECT_TRUE(e.causes().empty());
    }
  }
}

TEST(Coverage, AFileNamesTheKeyAndThePathInItsErrors) {
  TempDir dir;
  try {
    load_coverage(dir / "missing.geojson");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(fmt::format("Failed to read coverage \"{}\" (`coverage` in [seed]): No such file or directory (os error "
                          "2)",
                          (dir / "missing.geojson").string()),
              e.message());
  }
  testing::write_file(dir / "line.wkt", "LINESTRING(0 0, 1 1)");
  try {
    load_coverage(dir / "line.wkt");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(fmt::format("Invalid coverage \"{}\" (`coverage` in [seed]): the file holds a LineString, which has no "
                          "area: a coverage takes Polygon and MultiPolygon geometries",
                          (dir / "line.wkt").string()),
              e.message());
  }
  testing::write_file(dir / "area.wkt", "POLYGON((0 0, 1 0, 1 1, 0 0))");
  EXPECT_EQ(1u, load_coverage(dir / "area.wkt").polygons);
}

TEST(Coverage, TheAreaAsGeoJsonReadsBackAsTheSameArea) {
  const Coverage coverage = read_coverage("x\n1\n0 0\n10 0\n10 10\n0 10\nEND\n!2\n2 2\n3 2\n3 3\nEND\n3\n20 20\n21 20\n21 21\nEND\nEND\n");
  const std::string geojson = coverage_geojson(coverage);
  EXPECT_TRUE(geojson.starts_with("{\"type\":\"MultiPolygon\",\"coordinates\":[[[[")) << geojson;
  const Coverage again = read_coverage(geojson);
  EXPECT_EQ(coverage.area.size(), again.area.size());
  EXPECT_EQ(area_points(coverage), area_points(again));
}

}  // namespace
}  // namespace wexmap
