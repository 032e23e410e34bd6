// The ellipses the layer's fitting methods work on, and the frame they are
// solved in.  Points are conic_fit.h's PointSet.
#ifndef OVOIDFIT_ELLIPSE_ELLIPSE_FRAME_H
#define OVOIDFIT_ELLIPSE_ELLIPSE_FRAME_H

#include "conic_fit.h"

namespace ellipse {

// An ellipse by its geometry: centre, the semi-axes along and across the
// direction `angle` (radians, counter-clockwise from +x).  The fits return
// it with major >= minor and angle in (-pi/2, pi/2]; inside an iteration
// the two semi-axes may be in either order.
struct EllipseParameters {
  double cx;
  double cy;
  double major;
  double minor;
  double angle;
};

// The frame a fit is solved in, the conic fit's conditioning: u = (x - px)
// * 2^-e, and the same for v with py.  (px, py) is the midrange of the
// points and 2^e the power of two with half the larger range in [0.5, 1)
// times it (e at most 1023), so the change of frame rounds once per
// coordinate and the scaling is exact unless the result is subnormal.
struct Frame {
  double px;
  double py;
  int exponent;
  // 2^-exponent where a double holds it (exponent >= -1023), else 0.
  double factor;

  double u(double x) const { return scaled(x - px); }
  double v(double y) const { return scaled(y - py); }
  // d 2^-exponent, rounded once: one multiplication where the factor is a
  // double (times_power_of_two does the same), else in steps.
  double scaled(double d) const {
    return factor != 0.0 ? d * factor : times_power_of_two(d, -exponent);
  }
};

// The frame of points 0..count-1 (all finite).
Frame frame_of(const PointSet &points);

// p in the frame (centre and semi-axes; the angle is unchanged), and back.
EllipseParameters to_frame(const EllipseParameters &p, const Frame &frame);
EllipseParameters from_frame(const EllipseParameters &p, const Frame &frame);

// c1..c5 of p as the layer writes conics, (1 + c1) x^2 + c2 xy + (1 - c1) y^2
// + c3 x + c4 y + c5 = 0 (the x^2 and y^2 coefficients adding up to 2), in
// p's own frame, from ellipse::cos and sin of its angle.
void conic_of(const EllipseParameters &p, double *c);

// p with major >= minor and angle in (-pi/2, pi/2].
EllipseParameters canonical(EllipseParameters p);

}  // namespace ellipse

#endif  // OVOIDFIT_ELLIPSE_ELLIPSE_FRAME_H
