// The ellipse layer's own arctangent, sine and cosine, from IEEE basic
// operations in a fixed order, so that every angle and every point on a
// fitted ellipse is the same double on every compiler and processor (the
// platform's math library differs in the last bit between platforms).
#ifndef OVOIDFIT_ELLIPSE_ELEMENTARY_H
#define OVOIDFIT_ELLIPSE_ELEMENTARY_H

namespace ellipse {

// The angle of (x, y) in radians, in [-pi, pi], with the special cases of
// the C standard's atan2.
double atan2(double y, double x);

// Sine and cosine of x radians.
double sin(double x);
double cos(double x);

}  // namespace ellipse

#endif  // OVOIDFIT_ELLIPSE_ELEMENTARY_H
