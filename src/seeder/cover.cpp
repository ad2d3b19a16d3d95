#include "seeder/cover.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "seeder/first_true.hpp"

namespace wexmap::seeder {
namespace {

// Shewchuk's bound for a 2x2 orientation determinant computed in doubles:
// beyond (3 + 16e)e times the sum of the products' magnitudes (e = 2^-53)
// its sign is certain.
constexpr double kOrientationBound = 3.3306690738754716e-16;

// Where a computed crossing latitude may be off from the true one, in
// degrees: far more than its rounding, far less than a row up to zoom 30.
// Crossings this close are decided exactly.
constexpr double kCrossingTolerance = 1e-9;

// A row value as a row within [lo, hi] (NaN and infinities included).
std::int64_t row_guess(double value, std::int64_t lo, std::int64_t hi) {
  const double floored = std::floor(value);
  if (!(floored >= static_cast<double>(lo))) return lo;
  if (!(floored <= static_cast<double>(hi))) return hi;
  return static_cast<std::int64_t>(floored);
}

// The columns at zoom `z` below column `x` of zoom `depth`, as an inclusive
// range cut to [lo, hi]; false when nothing is left.
bool columns_below(std::uint64_t x, unsigned depth, unsigned z, std::uint64_t lo, std::uint64_t hi,
                   std::uint64_t& first, std::uint64_t& last) {
  const unsigned shift = z - depth;
  std::uint64_t begin = 0;
  std::uint64_t end = UINT64_MAX;
  if (shift < 32) {
    // Columns are below 2^32, so this stays below 2^63.
    begin = x << shift;
    end = ((x + 1) << shift) - 1;
  } else if (x != 0) {
    return false;  // starts at 2^32 or beyond, past every column
  }
  if (begin > hi || end < lo) return false;
  first = std::max(lo, begin);
  last = std::min(hi, end);
  return true;
}

}  // namespace

Cover::Cover(const Coverage& coverage, const SeedConfig& seed) : seed_(seed) {
  for (unsigned z = 0; z <= seed.max_zoom; ++z) ranges_.push_back(tiles::tile_range(seed, static_cast<std::uint8_t>(z)));
  const auto add_ring = [this](const Coverage::Ring& ring) {
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
      const Coverage::Point& a = ring[i];
      const Coverage::Point& b = ring[i + 1];
      if (a.lon == b.lon && a.lat == b.lat) continue;  // a repeated point adds no edge
      edges_.push_back(Edge{a.lon, a.lat, b.lon, b.lat, std::min(a.lon, b.lon), std::max(a.lon, b.lon),
                            std::min(a.lat, b.lat), std::max(a.lat, b.lat), tiles::row_value(a.lat, 0),
                            tiles::row_value(b.lat, 0)});
    }
  };
  for (const Coverage::Polygon& polygon : coverage.area) {
    add_ring(polygon.shell);
    for (const Coverage::Ring& hole : polygon.holes) add_ring(hole);
  }
  all_.resize(edges_.size());
  std::iota(all_.begin(), all_.end(), 0u);
}

double Cover::row_north(std::uint64_t y, std::uint8_t zoom) {
  RowNorth& slot = row_norths_[(y + zoom * std::uint64_t{0x9e3779b9}) & (kRowNorths - 1)];
  if (slot.y != y || slot.zoom != zoom) slot = RowNorth{y, zoom, tiles::row_north(y, zoom)};
  return slot.lat;
}

int Cover::orientation(double ax, double ay, double bx, double by, double cx, double cy) {
  const double left = (bx - ax) * (cy - ay);
  const double right = (by - ay) * (cx - ax);
  const double det = left - right;
  const double bound = kOrientationBound * (std::fabs(left) + std::fabs(right));
  if (det > bound) return 1;
  if (det < -bound) return -1;
  const int exact = GEOSOrientationIndex_r(geos_.handle(), ax, ay, bx, by, cx, cy);
  return exact == 2 ? 0 : exact;  // 2: GEOS failed, which plain numbers never make it do
}

// Whether the edge has a point in the closed rectangle: by the separating axis
// test, unless the boxes are apart, all four corners lie strictly on one side
// of the edge's line. Once the boxes overlap, an edge within the rectangle's
// longitudes or within its latitudes meets it: every point of the edge with
// a longitude in the rectangle has its latitude there too, or the other way.
bool Cover::meets(const Edge& e, double x0, double x1, double y0, double y1) {
  if (e.max_x < x0 || e.min_x > x1 || e.max_y < y0 || e.min_y > y1) return false;
  if ((e.min_x >= x0 && e.max_x <= x1) || (e.min_y >= y0 && e.max_y <= y1)) return true;
  if (e.ax >= x0 && e.ax <= x1 && e.ay >= y0 && e.ay <= y1) return true;
  const int s0 = orientation(e.ax, e.ay, e.bx, e.by, x0, y0);
  if (s0 == 0) return true;
  const double corners[3][2] = {{x1, y0}, {x1, y1}, {x0, y1}};
  for (const auto& corner : corners) {
    if (orientation(e.ax, e.ay, e.bx, e.by, corner[0], corner[1]) != s0) return true;
  }
  return false;
}

// Whether the edge crosses the meridian `x` north of latitude `lat`. Edges
// count with one end east of x and the other at or west of it, the rule
// that makes a ray count every crossing once, also through a vertex.
bool Cover::north_of(const Edge& e, double x, double lat) {
  const bool a_west = e.ax <= x;
  if (a_west == (e.bx <= x)) return false;
  // Seen from its west end, the edge passes north of the point when the
  // point lies on its right.
  return a_west ? orientation(e.ax, e.ay, e.bx, e.by, x, lat) < 0 : orientation(e.bx, e.by, e.ax, e.ay, x, lat) < 0;
}

// The rows of the box that the edge meets in the column [west, east]: a row
// does when the edge has a point in the column at or north of the row's south
// edge and one at or south of its north edge. Both hold over a contiguous
// range, searched from the rows of the edge's part in the column, taken as if
// rows were linear in latitude along the edge: close for the short edges of
// a detailed outline, and any start finds the same rows.
bool Cover::rows_meeting(const Edge& e, unsigned z, double west, double east, const tiles::TileRange& range,
                         std::uint64_t& first, std::uint64_t& last) {
  const auto zoom = static_cast<std::uint8_t>(z);
  double north_row = std::min(e.a_row, e.b_row);
  double south_row = std::max(e.a_row, e.b_row);
  if (e.ax != e.bx) {
    const double t0 = std::clamp((west - e.ax) / (e.bx - e.ax), 0.0, 1.0);
    const double t1 = std::clamp((east - e.ax) / (e.bx - e.ax), 0.0, 1.0);
    const double r0 = e.a_row + t0 * (e.b_row - e.a_row);
    const double r1 = e.a_row + t1 * (e.b_row - e.a_row);
    north_row = std::min(r0, r1);
    south_row = std::max(r0, r1);
  }
  const double rows = std::ldexp(1.0, zoom);
  const auto lo = static_cast<std::int64_t>(range.y_min);
  const auto hi = static_cast<std::int64_t>(range.y_max);
  const auto reaches_south_edge = [&](std::int64_t y) {
    const double south = row_north(static_cast<std::uint64_t>(y) + 1, zoom);
    return meets(e, west, east, south, std::max(south, e.max_y));
  };
  const auto misses_north_edge = [&](std::int64_t y) {
    const double north = row_north(static_cast<std::uint64_t>(y), zoom);
    return !meets(e, west, east, std::min(north, e.min_y), north);
  };
  const std::int64_t top = first_true(lo, hi, row_guess(north_row * rows, lo, hi), reaches_south_edge);
  if (top > hi) return false;
  const std::int64_t bottom = first_true(lo, hi, row_guess(south_row * rows, lo, hi) + 1, misses_north_edge) - 1;
  if (bottom < top) return false;
  first = static_cast<std::uint64_t>(top);
  last = static_cast<std::uint64_t>(bottom);
  return true;
}

// The column's runs: the rows its edges meet, and between them the rows that
// lie inside, which the parity of the crossings on the column's west edge
// north of them tells (no edge meets those rows, so none passes through the
// point asked about).
void Cover::build_runs(unsigned z, double west, const tiles::TileRange& range, const std::vector<std::uint32_t>& own,
                       std::vector<RowRun>& boundary, std::vector<RowRun>& runs) {
  const auto zoom = static_cast<std::uint8_t>(z);
  std::sort(boundary.begin(), boundary.end(), [](const RowRun& a, const RowRun& b) { return a.first < b.first; });
  crossings_.clear();
  for (const std::uint32_t i : own) {
    const Edge& e = edges_[i];
    if ((e.ax <= west) == (e.bx <= west)) continue;
    crossings_.emplace_back(e.ay + (west - e.ax) * (e.by - e.ay) / (e.bx - e.ax), i);
  }
  std::sort(crossings_.begin(), crossings_.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const auto inside_at = [&](double lat) {
    const auto sure_end = std::partition_point(crossings_.begin(), crossings_.end(),
                                               [&](const auto& c) { return c.first > lat + kCrossingTolerance; });
    std::size_t north = static_cast<std::size_t>(sure_end - crossings_.begin());
    for (auto c = sure_end; c != crossings_.end() && c->first >= lat - kCrossingTolerance; ++c) {
      if (north_of(edges_[c->second], west, lat)) ++north;
    }
    return north % 2 == 1;
  };

  runs.clear();
  const auto add = [&runs](std::uint64_t first, std::uint64_t last) {
    if (!runs.empty() && std::uint64_t{runs.back().last} + 1 == first) {
      runs.back().last = static_cast<std::uint32_t>(last);
    } else {
      runs.push_back(RowRun{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)});
    }
  };
  std::uint64_t y = range.y_min;
  std::size_t k = 0;
  for (;;) {
    const std::uint64_t next = k < boundary.size() ? boundary[k].first : std::uint64_t{range.y_max} + 1;
    if (y < next && inside_at(row_north(y, zoom))) add(y, next - 1);
    if (k == boundary.size()) break;
    std::uint64_t last = boundary[k].last;
    while (k + 1 < boundary.size() && boundary[k + 1].first <= last + 1) last = std::max<std::uint64_t>(last, boundary[++k].last);
    add(std::max(y, next), last);
    y = last + 1;
    ++k;
  }
}

Cover::Kind Cover::evaluate(unsigned z, std::uint64_t x, const std::vector<std::uint32_t>& parent,
                            std::vector<std::uint32_t>& own, std::vector<RowRun>* runs) {
  const auto zoom = static_cast<std::uint8_t>(z);
  const tiles::TileRange& range = ranges_[z];
  const double west = tiles::column_west(x, zoom);
  const double east = tiles::column_west(x + 1, zoom);
  const double south = row_north(std::uint64_t{range.y_max} + 1, zoom);
  const double north = row_north(range.y_min, zoom);

  // The edges in the column from the box's south edge up: those that can
  // meet its tiles, and those a ray north from them can cross.
  own.clear();
  for (const std::uint32_t i : parent) {
    const Edge& e = edges_[i];
    if (e.max_x >= west && e.min_x <= east && e.max_y >= south) own.push_back(i);
  }
  if (own.empty()) return Kind::outside;  // nothing of the area reaches the column

  bool met = false;
  for (const std::uint32_t i : own) {
    if (meets(edges_[i], west, east, south, north)) {
      met = true;
      break;
    }
  }
  if (!met) {
    // No edge in the column's tiles: all inside or all outside.
    std::size_t crossings = 0;
    for (const std::uint32_t i : own) crossings += north_of(edges_[i], west, north) ? 1 : 0;
    return crossings % 2 == 1 ? Kind::inside : Kind::outside;
  }
  if (runs != nullptr) {
    boundary_.clear();
    for (const std::uint32_t i : own) {
      const Edge& e = edges_[i];
      std::uint64_t first = 0;
      std::uint64_t last = 0;
      if (e.min_y <= north && rows_meeting(e, z, west, east, range, first, last)) {
        boundary_.push_back(RowRun{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)});
      }
    }
    build_runs(z, west, range, own, boundary_, *runs);
  }
  return Kind::mixed;
}

void Cover::count_inside(unsigned z, std::uint64_t x, std::vector<std::uint64_t>& counts) const {
  for (unsigned k = std::max<unsigned>(z, seed_.min_zoom); k <= seed_.max_zoom; ++k) {
    const tiles::TileRange& range = ranges_[k];
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (!columns_below(x, z, k, range.x_min, range.x_max, first, last)) continue;
    counts[k] += (last - first + 1) * (std::uint64_t{range.y_max} - range.y_min + 1);
  }
}

const std::vector<std::uint32_t>& Cover::parent_list(unsigned z,
                                                     const std::vector<std::vector<std::uint32_t>>& lists) const {
  return z == 0 ? all_ : lists[z - 1];
}

std::vector<std::uint64_t> Cover::zoom_counts() {
  std::vector<std::uint64_t> counts(seed_.max_zoom + 1u, 0);
  if (seed_.min_zoom > seed_.max_zoom) return counts;
  Descent descent(*this, seed_.min_zoom, seed_.max_zoom);
  Descent::Found found{};
  std::vector<RowRun> runs;
  while (descent.next(found, runs)) {
    if (found.kind == Kind::inside) {
      count_inside(found.depth, found.x, counts);
    } else if (found.depth >= seed_.min_zoom) {
      for (const RowRun& run : runs) counts[found.depth] += std::uint64_t{run.last} - run.first + 1;
    }
  }
  return counts;
}

std::uint64_t Cover::count() {
  std::uint64_t total = 0;
  for (const std::uint64_t count : zoom_counts()) total += count;
  return total;
}

Cover::Descent::Descent(Cover& cover, unsigned runs_from, unsigned deepest)
    : cover_(&cover), runs_from_(runs_from), deepest_(deepest), lists_(deepest + 1u) {
  // At zoom 0, column 0 spans every longitude and column 1 starts at 180.
  const tiles::TileRange& top = cover.ranges_[0];
  if (top.x_min <= 1) stack_.push_back(Frame{0, top.x_min, std::min<std::uint64_t>(top.x_max, 1)});
}

bool Cover::Descent::next(Found& found, std::vector<RowRun>& runs) {
  while (!stack_.empty()) {
    Frame& frame = stack_.back();
    if (frame.next > frame.last) {
      stack_.pop_back();
      continue;
    }
    const std::uint64_t x = frame.next++;
    const unsigned depth = frame.depth;
    const Kind kind = cover_->evaluate(depth, x, cover_->parent_list(depth, lists_), lists_[depth],
                                       depth >= runs_from_ ? &runs : nullptr);
    if (kind == Kind::outside) continue;
    if (kind == Kind::mixed && depth < deepest_) {
      const tiles::TileRange& below = cover_->ranges_[depth + 1];
      const std::uint64_t first = std::max<std::uint64_t>(2 * x, below.x_min);
      const std::uint64_t last = std::min<std::uint64_t>(2 * x + 1, below.x_max);
      if (first <= last) stack_.push_back(Frame{depth + 1, first, last});
    }
    found = Found{depth, x, kind};
    return true;
  }
  return false;
}

Cover::Columns::Columns(Cover& cover, std::uint8_t z) : cover_(&cover), z_(z), descent_(cover, z, z) {}

const Column* Cover::Columns::next() {
  const tiles::TileRange& target = cover_->ranges_[z_];
  Descent::Found found{};
  while (inside_next_ > inside_last_) {
    if (!descent_.next(found, column_.runs)) return nullptr;
    if (found.kind == Kind::inside) {
      columns_below(found.x, found.depth, z_, target.x_min, target.x_max, inside_next_, inside_last_);
    } else if (found.depth == z_) {
      column_.x = static_cast<std::uint32_t>(found.x);
      return &column_;
    }
  }
  column_.x = static_cast<std::uint32_t>(inside_next_++);
  column_.runs.assign(1, RowRun{target.y_min, target.y_max});
  return &column_;
}

}  // namespace wexmap::seeder
