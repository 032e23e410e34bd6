// The points and ellipses the layer's fitting methods work on.
#ifndef OVOIDFIT_ELLIPSE_POINT_SET_H
#define OVOIDFIT_ELLIPSE_POINT_SET_H

#include <cstddef>

namespace ellipse {

// N points read through strides, never written: point i is (x, y) at
// data + i * row_stride and data + i * row_stride + column_stride (bytes).
// A view of a float64 (N, 2) array of any strides, negative ones included.
struct PointSet {
  const char *data;
  std::ptrdiff_t count;
  std::ptrdiff_t row_stride;
  std::ptrdiff_t column_stride;

  double x(std::ptrdiff_t i) const {
    return *reinterpret_cast<const double *>(data + i * row_stride);
  }
  double y(std::ptrdiff_t i) const {
    return *reinterpret_cast<const double *>(data + i * row_stride + column_stride);
  }
};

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

// The frame a fit is solved in: u = (x - px) * inverse_scale, and the same
// for v with py.  (px, py) is the midrange of the points and scale a power
// of two with every |u|, |v| <= 1, so the change of frame rounds once per
// coordinate and the scaling is exact.
struct Frame {
  double px;
  double py;
  double scale;
  double inverse_scale;
};

// The frame of points 0..count-1 (all finite).
Frame frame_of(const PointSet &points);

// p in the frame (centre and semi-axes; the angle is unchanged), and back.
EllipseParameters to_frame(const EllipseParameters &p, const Frame &frame);
EllipseParameters from_frame(const EllipseParameters &p, const Frame &frame);

// p with major >= minor and angle in (-pi/2, pi/2].
EllipseParameters canonical(EllipseParameters p);

}  // namespace ellipse

#endif  // OVOIDFIT_ELLIPSE_POINT_SET_H
