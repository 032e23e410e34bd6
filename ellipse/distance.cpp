#include "distance.h"

#include <cmath>

#include "elementary.h"

namespace ellipse {

namespace {

constexpr int kMaxNewtonSteps = 64;

// The first quadrant, a >= b.
Foot foot_first_quadrant(double y0, double y1, double a, double b) {
  const double z1 = y1 / b;
  const double ratio = a / b;
  const double r0 = ratio * ratio;
  const double shift = r0 - 1.0;  // >= 0
  const double c0 = r0 * (y0 / a);
  const double lower = c0 - shift > z1 ? c0 - shift : z1;  // at most the root
  Foot foot;
  if (!(lower > 0.0)) {
    // On the major axis (y1 = 0) between the centre and the evolute's end.
    const double c = shift > 0.0 ? c0 / shift : 0.0;  // a circle's centre: t = 90 degrees
    const double s = std::sqrt(1.0 - c * c);
    const double ex = a * c - y0, ey = b * s;
    foot.distance = -std::sqrt(ex * ex + ey * ey);
    foot.cos_t = c;
    foot.sin_t = s;
    return foot;
  }
  double u;
  // The Newton step on h(u) = 1 with h = q^(-1/2), q the left-hand side,
  // simplified: u - (h - 1) / h' = u + q (sqrt(q) - 1) / g with
  // g = t0^2 / p + t1^2 / u = -q' / 2.
  auto newton = [c0, z1, shift](double u) {
    const double over_p = 1.0 / (u + shift), over_u = 1.0 / u;
    const double t0 = c0 * over_p, t1 = z1 * over_u;
    const double s0 = t0 * t0, s1 = t1 * t1;
    const double q = s0 + s1;
    return u + q * (std::sqrt(q) - 1.0) / (s0 * over_p + s1 * over_u);
  };
  // The first step from u = 1 (the curve's own value; from the lower bound
  // when that is beyond it) lands at or below the root wherever it starts,
  // h being concave.  Where it lands below 1/2 it came down by cancellation
  // and holds little relative precision, so the steps start from the lower
  // bound instead (exact, and near a small root); likewise where it lands
  // below that bound.  From there the steps increase to the root.
  u = newton(lower > 1.0 ? lower : 1.0);
  if (!(u >= 0.5 && u > lower)) u = lower;
  for (int k = 0; k < kMaxNewtonSteps; ++k) {
    const double next = newton(u);
    if (!(next > u)) break;
    u = next;
  }
  const double p = u + shift;
  const double t0 = c0 / p, t1 = z1 / u;
  const double norm = std::sqrt(t0 * t0 + t1 * t1);
  foot.cos_t = t0 / norm;
  foot.sin_t = t1 / norm;
  const double e0 = y0 / p, e1 = y1 / u;
  foot.distance = (u - 1.0) * std::sqrt(e0 * e0 + e1 * e1);
  return foot;
}

}  // namespace

Foot foot_point(double X, double Y, double a, double b) {
  Foot foot;
  if (a >= b) {
    foot = foot_first_quadrant(std::fabs(X), std::fabs(Y), a, b);
  } else {
    // The frame turned by a quarter: (Y, -X) against semi-axes (b, a); its
    // parameter t' gives cos t = -sin t', sin t = cos t'.
    const Foot turned = foot_first_quadrant(std::fabs(Y), std::fabs(X), b, a);
    foot.distance = turned.distance;
    foot.cos_t = turned.sin_t;
    foot.sin_t = turned.cos_t;
  }
  if (X < 0.0) foot.cos_t = -foot.cos_t;
  if (Y < 0.0) foot.sin_t = -foot.sin_t;
  return foot;
}

EllipseFrame::EllipseFrame(const EllipseParameters &p)
    : cx(p.cx), cy(p.cy), cosine(ellipse::cos(p.angle)), sine(ellipse::sin(p.angle)),
      a(p.major), b(p.minor) {}

void signed_distances(const PointSet &points, const EllipseParameters &ellipse, double *out) {
  const EllipseFrame frame(ellipse);
  for (index_t i = 0; i < points.count; ++i) {
    double X, Y;
    frame.to_frame(points.x(i), points.y(i), &X, &Y);
    out[i] = foot_point(X, Y, frame.a, frame.b).distance;
  }
}

}  // namespace ellipse
