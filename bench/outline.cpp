// Writes a valid copy of a GeoJSON outline: GEOS's MakeValid (the structure
// method, dropping parts that collapse to lines), then GeoJSON again.
// Country outlines converted from quantised TopoJSON touch or cross
// themselves here and there, which wexfill refuses.
//
//   outline <in.geojson> <out.geojson>
//
// Prints "<polygons> polygons, <points> points".
#include <geos_c.h>

#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <in.geojson> <out.geojson>\n", argv[0]);
    return 2;
  }
  GEOSContextHandle_t h = GEOS_init_r();
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  GEOSGeoJSONReader* reader = GEOSGeoJSONReader_create_r(h);
  GEOSGeometry* read = GEOSGeoJSONReader_readGeometry_r(h, reader, text.str().c_str());
  if (read == nullptr) {
    std::fprintf(stderr, "%s: not GeoJSON\n", argv[1]);
    return 1;
  }
  GEOSMakeValidParams* params = GEOSMakeValidParams_create_r(h);
  GEOSMakeValidParams_setMethod_r(h, params, GEOS_MAKE_VALID_STRUCTURE);
  GEOSMakeValidParams_setKeepCollapsed_r(h, params, 0);
  GEOSGeometry* valid = GEOSMakeValidWithParams_r(h, read, params);
  if (valid == nullptr || GEOSisValid_r(h, valid) != 1) {
    std::fprintf(stderr, "%s: cannot be made valid\n", argv[1]);
    return 1;
  }
  GEOSGeoJSONWriter* writer = GEOSGeoJSONWriter_create_r(h);
  char* out = GEOSGeoJSONWriter_writeGeometry_r(h, writer, valid, -1);
  std::ofstream(argv[2]) << out << '\n';
  std::printf("%d polygons, %d points\n", GEOSGetNumGeometries_r(h, valid), GEOSGetNumCoordinates_r(h, valid));
  return 0;
}
