#include "ellipse_frame.h"

#include <algorithm>
#include <cmath>

#include "angles.h"
#include "elementary.h"


namespace ellipse {

namespace {
}  // namespace

Frame frame_of(const PointSet &points) {
  double xlo = points.x(0), xhi = xlo, ylo = points.y(0), yhi = ylo;
  for (index_t i = 1; i < points.count; ++i) {
    const double x = points.x(i), y = points.y(i);
    xlo = x < xlo ? x : xlo;
    xhi = x > xhi ? x : xhi;
    ylo = y < ylo ? y : ylo;
    yhi = y > yhi ? y : yhi;
  }
  Frame f;
  // Two exact halvings and one rounding, without overflow; + 0.0 makes a
  // zero centre +0.0 whichever zero the extremes were.
  f.px = ((0.5 * xlo) + (0.5 * xhi)) + 0.0;
  f.py = ((0.5 * ylo) + (0.5 * yhi)) + 0.0;
  const double half = std::max(std::max(f.px - xlo, xhi - f.px), std::max(f.py - ylo, yhi - f.py));
  // frexp is exact: half = m 2^e with m in [0.5, 1).
  int exponent = 0;
  if (half > 0.0) std::frexp(half, &exponent);
  f.exponent = std::min(exponent, 1023);
  f.factor = f.exponent >= -1023 ? times_power_of_two(1.0, -f.exponent) : 0.0;
  return f;
}

EllipseParameters to_frame(const EllipseParameters &p, const Frame &frame) {
  return {frame.u(p.cx), frame.v(p.cy), frame.scaled(p.major), frame.scaled(p.minor), p.angle};
}

EllipseParameters from_frame(const EllipseParameters &p, const Frame &frame) {
  return {frame.px + times_power_of_two(p.cx, frame.exponent),
          frame.py + times_power_of_two(p.cy, frame.exponent),
          times_power_of_two(p.major, frame.exponent), times_power_of_two(p.minor, frame.exponent),
          p.angle};
}

void conic_of(const EllipseParameters &p, double *c) {
  const double co = ellipse::cos(p.angle), si = ellipse::sin(p.angle);
  const double ia = 1.0 / (p.major * p.major), ib = 1.0 / (p.minor * p.minor);
  // The quadratic part R diag(1/a^2, 1/b^2) R^T, then the linear terms and
  // the constant of (x - c)^T Q (x - c) = 1.
  const double qa = ((co * co) * ia) + ((si * si) * ib);
  const double qb = (2.0 * (co * si)) * (ia - ib);
  const double qc = ((si * si) * ia) + ((co * co) * ib);
  const double d = -(((2.0 * qa) * p.cx) + (qb * p.cy));
  const double e = -((qb * p.cx) + ((2.0 * qc) * p.cy));
  const double f = ((((qa * p.cx) * p.cx) + ((qb * p.cx) * p.cy)) + ((qc * p.cy) * p.cy)) - 1.0;
  const double k = 2.0 / (qa + qc);
  c[0] = (k * qa) - 1.0;
  c[1] = k * qb;
  c[2] = k * d;
  c[3] = k * e;
  c[4] = k * f;
}

EllipseParameters canonical(EllipseParameters p) {
  if (p.minor > p.major) {
    const double t = p.major;
    p.major = p.minor;
    p.minor = t;
    p.angle += kHalfPi;
  }
  // Into (-pi/2, pi/2] by whole half-turns (pi rounded: the angle is a
  // double, its period too), then at most one more for the rounding.
  if (!(p.angle > -kHalfPi && p.angle <= kHalfPi)) {
    p.angle -= std::floor(p.angle / kPi + 0.5) * kPi;
    if (p.angle > kHalfPi) p.angle -= kPi;
    if (p.angle <= -kHalfPi) p.angle += kPi;
  }
  return p;
}

}  // namespace ellipse
