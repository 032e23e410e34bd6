// The one NaN the layer's core hands out.
//
// Processors differ in the NaN an invalid operation makes (0 / 0, inf - inf,
// 0 * inf, the root of a negative): x86 sets its sign bit (0xFFF8...), ARM
// does not (0x7FF8...).  An operation on a NaN passes one of its operands'
// NaNs on, and a negation or a copysign flips its sign, so the sign a NaN
// ends with differs from processor to processor.  Every double the core
// stores as a result (a fit's fields, distances, covariances, statistics,
// RANSAC's ellipse) goes through one_nan where it is stored: a NaN becomes
// the one quiet NaN of positive sign, 0x7FF8000000000000, the bits of
// std::numeric_limits<double>::quiet_NaN() and of the kernel's float NaN
// 0x7fc00000 widened, and the results are the same bits everywhere.  The
// arithmetic before the store is left alone: a NaN's bits change no other
// value.
#ifndef OVOIDFIT_ELLIPSE_ONE_NAN_H
#define OVOIDFIT_ELLIPSE_ONE_NAN_H

#include <bit>
#include <cstdint>

#include "conic_fit.h"
#include "ellipse_frame.h"

namespace ellipse {

inline constexpr double kOneNaN = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});

inline double one_nan(double v) { return v != v ? kOneNaN : v; }

inline void one_nan(double *v, index_t n) {
  for (index_t i = 0; i < n; ++i) v[i] = one_nan(v[i]);
}

inline void one_nan(EllipseParameters *e) {
  e->cx = one_nan(e->cx);
  e->cy = one_nan(e->cy);
  e->major = one_nan(e->major);
  e->minor = one_nan(e->minor);
  e->angle = one_nan(e->angle);
}

// Every computed double of a fit's result (the refusal's point is the
// caller's own, and keeps its bits).
inline void one_nan(FitResult *r) {
  one_nan(r->coefficients, kUnknowns);
  one_nan(r->conditioned, kUnknowns);
  r->residual_norm = one_nan(r->residual_norm);
  one_nan(r->offset, 2);
  r->scale = one_nan(r->scale);
  one_nan(r->center, 2);
  one_nan(r->semi_axes, 2);
  r->angle = one_nan(r->angle);
  r->tau = one_nan(r->tau);
  r->spread = one_nan(r->spread);
}

}  // namespace ellipse

#endif  // OVOIDFIT_ELLIPSE_ONE_NAN_H
