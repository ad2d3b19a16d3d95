#pragma once

#include <geos_c.h>

#include <memory>
#include <string>

namespace wexmap::geos {

/// A GEOS context handle of its own (the reentrant `_r` API), which keeps the
/// last error GEOS reported through it. One thread at a time; neither copied
/// nor moved (GEOS keeps its address for the error handler).
class Context {
 public:
  /// Throws `Error` when GEOS cannot make a context.
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  GEOSContextHandle_t handle() const noexcept { return handle_; }

  /// The last error GEOS reported, without the name of its exception class
  /// ("ParseException: "); "" when there was none.
  std::string last_error() const;

 private:
  static void on_error(const char* message, void* self);

  GEOSContextHandle_t handle_;
  std::string error_;
};

struct GeometryDelete {
  GEOSContextHandle_t handle;
  void operator()(GEOSGeometry* geometry) const noexcept { GEOSGeom_destroy_r(handle, geometry); }
};
/// A geometry owned through its context, which must outlive it.
using Geometry = std::unique_ptr<GEOSGeometry, GeometryDelete>;

inline Geometry own(const Context& context, GEOSGeometry* geometry) {
  return Geometry(geometry, GeometryDelete{context.handle()});
}

}  // namespace wexmap::geos
