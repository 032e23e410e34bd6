// The range and the octants of a set's points; see point_loops.h.
//
// Outline: both passes read each point once.  The range keeps four running
// extremes; the vector loop keeps (x, y) as the two lanes of a register,
// with two registers of extremes for alternate points so that the chains of
// comparisons are half as long, and merges them at the end.  The octants
// are three comparisons per point; the vector loop takes two points, their
// x and their y in one register each, computes (X, Y) lane by lane in the
// portable loop's order and reads the comparisons' masks as bits.
#include "point_loops.h"

#include <cmath>
#include <limits>

#if !defined(OVOIDFIT_PORTABLE_LOOPS) && (defined(__SSE2__) || defined(_M_X64))
#define OVOIDFIT_SSE2_LOOPS 1
#include <emmintrin.h>
#endif

namespace ellipse {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kLargest = std::numeric_limits<double>::max();

bool portable_range(const PointSet &points, Range *range) {
  // Without branches, in locals the compiler keeps in registers.
  double xlo = kInfinity, xhi = -kInfinity, ylo = kInfinity, yhi = -kInfinity;
  bool finite = true;
  for (index_t i = 0; i < points.count; ++i) {
    const double x = points.x(i), y = points.y(i);
    finite = finite & (std::fabs(x) <= kLargest) & (std::fabs(y) <= kLargest);
    xlo = x < xlo ? x : xlo;
    xhi = x > xhi ? x : xhi;
    ylo = y < ylo ? y : ylo;
    yhi = y > yhi ? y : yhi;
  }
  *range = Range{xlo, xhi, ylo, yhi};
  return finite;
}

unsigned portable_octants(const PointSet &points, const double *weights, const EllipseFrame &e,
                          index_t first, index_t count) {
  unsigned seen = 0;
  for (index_t i = first; i < first + count; ++i) {
    if (weights != nullptr && !(weights[i] > 0.0)) continue;
    double X, Y;
    e.to_frame(points.x(i), points.y(i), &X, &Y);
    const unsigned steep = std::fabs(Y) * e.a > std::fabs(X) * e.b ? 1u : 0u;
    seen |= 1u << ((X < 0.0 ? 4u : 0u) | (Y < 0.0 ? 2u : 0u) | steep);
  }
  return seen;
}

#if defined(OVOIDFIT_SSE2_LOOPS)
bool contiguous(const PointSet &points) {
  return points.row_stride == 16 && points.column_stride == 8;
}

// minpd and maxpd give a < b ? a : b and a > b ? a : b, the portable loop's
// selections.
bool sse2_range(const double *xy, index_t count, Range *range) {
  const __m128d largest = _mm_set1_pd(kLargest);
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
  __m128d lo0 = _mm_set1_pd(kInfinity), hi0 = _mm_set1_pd(-kInfinity);
  __m128d lo1 = lo0, hi1 = hi0;
  __m128d finite = _mm_cmpeq_pd(lo0, lo0);  // all ones
  index_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const __m128d a = _mm_loadu_pd(xy + 2 * i), b = _mm_loadu_pd(xy + 2 * i + 2);
    finite = _mm_and_pd(finite, _mm_and_pd(_mm_cmple_pd(_mm_and_pd(a, magnitude), largest),
                                           _mm_cmple_pd(_mm_and_pd(b, magnitude), largest)));
    lo0 = _mm_min_pd(a, lo0);
    hi0 = _mm_max_pd(a, hi0);
    lo1 = _mm_min_pd(b, lo1);
    hi1 = _mm_max_pd(b, hi1);
  }
  if (i < count) {
    const __m128d a = _mm_loadu_pd(xy + 2 * i);
    finite = _mm_and_pd(finite, _mm_cmple_pd(_mm_and_pd(a, magnitude), largest));
    lo0 = _mm_min_pd(a, lo0);
    hi0 = _mm_max_pd(a, hi0);
  }
  lo0 = _mm_min_pd(lo1, lo0);
  hi0 = _mm_max_pd(hi1, hi0);
  double lo[2], hi[2];
  _mm_storeu_pd(lo, lo0);
  _mm_storeu_pd(hi, hi0);
  *range = Range{lo[0], hi[0], lo[1], hi[1]};
  return _mm_movemask_pd(finite) == 3;
}

unsigned sse2_octants(const double *xy, const EllipseFrame &e, index_t first, index_t count) {
  const __m128d cx = _mm_set1_pd(e.cx), cy = _mm_set1_pd(e.cy);
  const __m128d c = _mm_set1_pd(e.cosine), s = _mm_set1_pd(e.sine);
  const __m128d a = _mm_set1_pd(e.a), b = _mm_set1_pd(e.b), zero = _mm_setzero_pd();
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
  unsigned seen = 0;
  index_t i = first;
  for (; i + 2 <= first + count; i += 2) {
    const __m128d p = _mm_loadu_pd(xy + 2 * i), q = _mm_loadu_pd(xy + 2 * i + 2);
    const __m128d dx = _mm_sub_pd(_mm_unpacklo_pd(p, q), cx);
    const __m128d dy = _mm_sub_pd(_mm_unpackhi_pd(p, q), cy);
    const __m128d X = _mm_add_pd(_mm_mul_pd(c, dx), _mm_mul_pd(s, dy));
    const __m128d Y = _mm_sub_pd(_mm_mul_pd(c, dy), _mm_mul_pd(s, dx));
    const int left = _mm_movemask_pd(_mm_cmplt_pd(X, zero));
    const int below = _mm_movemask_pd(_mm_cmplt_pd(Y, zero));
    const int steep = _mm_movemask_pd(_mm_cmpgt_pd(_mm_mul_pd(_mm_and_pd(Y, magnitude), a),
                                                   _mm_mul_pd(_mm_and_pd(X, magnitude), b)));
    for (int k = 0; k < 2; ++k)
      seen |= 1u << ((((left >> k) & 1) << 2) | (((below >> k) & 1) << 1) | ((steep >> k) & 1));
  }
  if (i < first + count) {
    const PointSet last{reinterpret_cast<const char *>(xy), first + count, 16, 8};
    seen |= portable_octants(last, nullptr, e, i, first + count - i);
  }
  return seen;
}
#endif

}  // namespace

bool points_range(const PointSet &points, Range *range) {
#if defined(OVOIDFIT_SSE2_LOOPS)
  if (contiguous(points))
    return sse2_range(reinterpret_cast<const double *>(points.base), points.count, range);
#endif
  return portable_range(points, range);
}

unsigned octants_of(const PointSet &points, const double *weights, const EllipseFrame &frame,
                    index_t first, index_t count) {
#if defined(OVOIDFIT_SSE2_LOOPS)
  if (weights == nullptr && contiguous(points))
    return sse2_octants(reinterpret_cast<const double *>(points.base), frame, first, count);
#endif
  return portable_octants(points, weights, frame, first, count);
}

}  // namespace ellipse
