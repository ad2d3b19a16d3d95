#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wexmap {

/// The area of a coverage file: where a seed run takes tiles. Plain data,
/// read once at start-up and never changed.
struct Coverage {
  /// Degrees of longitude and latitude (WGS 84); edges are straight lines
  /// between points in these degrees.
  struct Point {
    double lon = 0;
    double lat = 0;
  };
  /// A closed ring: the last point repeats the first.
  using Ring = std::vector<Point>;
  struct Polygon {
    Ring shell;
    std::vector<Ring> holes;
  };

  /// Polygons and points as the file holds them, for the plan.
  std::size_t polygons = 0;
  std::size_t points = 0;
  /// The file's polygons united: valid polygons whose interiors do not
  /// overlap, holes excluded from the area. Never empty.
  std::vector<Polygon> area;
};

/// Reads the coverage file at `path`. Recognises by content a GeoJSON Polygon, MultiPolygon, Feature,
/// FeatureCollection or GeometryCollection, WKT POLYGON or MULTIPOLYGON, or an
/// Osmosis .poly file (a section whose name starts with "!" is a hole).
/// Throws `Error`, a configuration error that names the key and the file:
/// "Failed to read coverage \"<path>\" (`coverage` in [seed]): <system error>"
/// or "Invalid coverage \"<path>\" (`coverage` in [seed]): <problem>".
Coverage load_coverage(const std::filesystem::path& path);

/// The same for the file's content; the `Error` says only the problem (what
/// follows the colon above). Nothing in `text` crashes it.
Coverage read_coverage(std::string_view text);

/// The area as one GeoJSON MultiPolygon, written by GEOS's GeoJSON writer.
std::string coverage_geojson(const Coverage& coverage);

}  // namespace wexmap
