#include "arc_coverage.h"

#include <cmath>
#include <vector>

#include "distance.h"
#include "elementary.h"

namespace ellipse {

namespace {
constexpr double kPi = 3.141592653589793116;
constexpr double kTwoPi = 6.283185307179586232;
constexpr double kDegreesPerRadian = 57.29577951308232311;  // 180 / pi rounded
}  // namespace

double arc_coverage(const PointSet &points, const double *weights, const EllipseParameters &p,
                    double *work) {
  const EllipseFrame e(p);
  index_t m = 0;
  for (index_t i = 0; i < points.count; ++i) m += weights == nullptr || weights[i] > 0.0;
  if (m == 0) return 0.0;
  const index_t buckets = m + 1;
  double *low = work, *high = work + buckets;
  // An empty bucket has low > high.
  for (index_t k = 0; k < buckets; ++k) {
    low[k] = 8.0;  // beyond every angle
    high[k] = -8.0;
  }
  const double per_bucket = static_cast<double>(buckets) / kTwoPi;
  for (index_t i = 0; i < points.count; ++i) {
    if (weights != nullptr && !(weights[i] > 0.0)) continue;
    double X, Y;
    e.to_frame(points.x(i), points.y(i), &X, &Y);
    const double t = ellipse::atan2(Y / e.b, X / e.a);  // in [-pi, pi]
    double position = (t + kPi) * per_bucket;
    index_t k = position > 0.0 ? static_cast<index_t>(position) : 0;
    k = k < buckets ? k : buckets - 1;
    low[k] = t < low[k] ? t : low[k];
    high[k] = t > high[k] ? t : high[k];
  }
  double gap = 0.0, first = 0.0, last = 0.0;
  bool any = false;
  for (index_t k = 0; k < buckets; ++k) {
    if (low[k] > high[k]) continue;
    if (!any) {
      first = low[k];
      any = true;
    } else {
      gap = low[k] - last > gap ? low[k] - last : gap;
    }
    last = high[k];
  }
  // Round the end: from the last angle to the first plus a turn.
  const double wrap = (first + kTwoPi) - last;
  gap = wrap > gap ? wrap : gap;
  const double coverage = 360.0 - gap * kDegreesPerRadian;
  return coverage > 0.0 ? coverage : 0.0;
}

bool every_octant(const PointSet &points, const double *weights, const EllipseParameters &p) {
  const EllipseFrame e(p);
  unsigned seen = 0;
  for (index_t i = 0; i < points.count && seen != 0xFFu; ++i) {
    if (weights != nullptr && !(weights[i] > 0.0)) continue;
    double X, Y;
    e.to_frame(points.x(i), points.y(i), &X, &Y);
    // The octant of (X / a, Y / b): the signs, and which is larger.
    const unsigned steep = std::fabs(Y) * e.a > std::fabs(X) * e.b ? 1u : 0u;
    const unsigned octant = (X < 0.0 ? 4u : 0u) | (Y < 0.0 ? 2u : 0u) | steep;
    seen |= 1u << octant;
  }
  return seen == 0xFFu;
}

bool covers_three_quarters(const PointSet &points, const double *weights,
                           const EllipseParameters &p, double *work) {
  if (every_octant(points, weights, p)) return true;
  std::vector<double> own;
  if (work == nullptr) {
    own.resize(2 * static_cast<std::size_t>(points.count + 1));
    work = own.data();
  }
  return arc_coverage(points, weights, p, work) > 270.0;
}

bool auto_keeps_conic(const PointSet &points, const double *weights, const EllipseParameters &p,
                      double *work) {
  constexpr double kLargestSpread = 0.15;
  const EllipseFrame e(p);
  const double ia = 1.0 / e.a, ib = 1.0 / e.b;
  double sum = 0.0;
  index_t m = 0;
  unsigned seen = 0;
  // One pass: the spread's sum, and the octants (as every_octant finds them).
  for (index_t i = 0; i < points.count; ++i) {
    if (weights != nullptr && !(weights[i] > 0.0)) continue;
    double X, Y;
    e.to_frame(points.x(i), points.y(i), &X, &Y);
    const double u = X * ia, v = Y * ib;
    const double half = 0.5 * ((u * u + v * v) - 1.0);
    sum += half * half;
    ++m;
    const unsigned steep = std::fabs(Y) * e.a > std::fabs(X) * e.b ? 1u : 0u;
    seen |= 1u << ((X < 0.0 ? 4u : 0u) | (Y < 0.0 ? 2u : 0u) | steep);
  }
  if (!(m > 0 && sum <= (kLargestSpread * kLargestSpread) * static_cast<double>(m))) return false;
  if (seen == 0xFFu) return true;
  std::vector<double> own;
  if (work == nullptr) {
    own.resize(2 * static_cast<std::size_t>(points.count + 1));
    work = own.data();
  }
  return arc_coverage(points, weights, p, work) > 270.0;
}

}  // namespace ellipse
