#include "point_set.h"

#include <cmath>

namespace ellipse {

namespace {
constexpr double kPi = 3.141592653589793116;       // pi rounded to double
constexpr double kHalfPi = 1.570796326794896558;   // pi / 2 rounded to double
}  // namespace

Frame frame_of(const PointSet &points) {
  double xlo = points.x(0), xhi = xlo, ylo = points.y(0), yhi = ylo;
  for (std::ptrdiff_t i = 1; i < points.count; ++i) {
    const double x = points.x(i), y = points.y(i);
    xlo = x < xlo ? x : xlo;
    xhi = x > xhi ? x : xhi;
    ylo = y < ylo ? y : ylo;
    yhi = y > yhi ? y : yhi;
  }
  Frame f;
  // Two exact halvings and one rounding, without overflow; + 0.0 makes a
  // zero centre +0.0 whichever zero the extremes were.
  f.px = (0.5 * xlo + 0.5 * xhi) + 0.0;
  f.py = (0.5 * ylo + 0.5 * yhi) + 0.0;
  double half = f.px - xlo;
  half = xhi - f.px > half ? xhi - f.px : half;
  half = f.py - ylo > half ? f.py - ylo : half;
  half = yhi - f.py > half ? yhi - f.py : half;
  // scale = 2**e with half / scale in [0.5, 1); frexp and ldexp are exact.
  int exponent = 0;
  if (half > 0.0) std::frexp(half, &exponent);
  f.scale = std::ldexp(1.0, exponent);
  f.inverse_scale = std::ldexp(1.0, -exponent);
  return f;
}

EllipseParameters to_frame(const EllipseParameters &p, const Frame &frame) {
  return {(p.cx - frame.px) * frame.inverse_scale, (p.cy - frame.py) * frame.inverse_scale,
          p.major * frame.inverse_scale, p.minor * frame.inverse_scale, p.angle};
}

EllipseParameters from_frame(const EllipseParameters &p, const Frame &frame) {
  return {frame.px + frame.scale * p.cx, frame.py + frame.scale * p.cy, frame.scale * p.major,
          frame.scale * p.minor, p.angle};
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
