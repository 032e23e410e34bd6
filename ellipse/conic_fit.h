// One conic fit of a point set, as the ellipse layer makes it: the checks of
// the set, the conditioning (midrange centre, power-of-two scale), the solve
// through the kernel, the rank, the residual norm, the kind of conic, its
// geometry and the coefficients in the caller's frame.
//
// Exactness: every step is a fixed sequence of IEEE basic operations in
// double (minima and maxima, one rounding for the centre, exact scalings by
// powers of two, the kernel's float32 solve) and the layer's own arctangent
// (elementary.h), so every field is the same bits on every compiler and
// processor.  The fit pins the floating-point environment for its
// arithmetic (kernel/fp_environment.h), whatever the calling thread set.
// It reads the points and writes only the result and its workspace, so fits
// on different threads with their own workspaces never interfere.
#ifndef OVOIDFIT_ELLIPSE_CONIC_FIT_H
#define OVOIDFIT_ELLIPSE_CONIC_FIT_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "block.h"

namespace ellipse {

using index_t = std::ptrdiff_t;

// The unknowns of the conic (1 + c1) x^2 + c2 xy + (1 - c1) y^2 + c3 x + c4 y
// + c5 = 0.
constexpr int kUnknowns = 5;

// The fewest points a fit takes, and the most (the kernel counts in int).
constexpr index_t kMinPoints = kUnknowns;
constexpr index_t kMaxPoints = INT_MAX;

// Default relative rank tolerance.  On the conditioned design matrix the
// diagonal of the triangular factor, divided by sqrt(n), measured by
// benchmarks/accuracy.py: the fourth element for points on a line (true
// rank 3) is float32 rounding, at most 4e-8; the last element for every
// full ellipse of its grid (8 to 10^4 points, axis ratios up to 10, noise
// up to 1 %, any centre and scale) is at least 1.2e-3.  1e-5 lies between
// them, more than 100 from either.
constexpr double kDefaultTau = 1e-5;

// Relative tolerance of the zero tests of the classification (the
// determinant of the quadratic part, the value at the centre).  The
// coefficients are float32, rounded by up to 2**-24 (6e-8) relative each,
// so a quantity below about 16 float32 roundings of its terms is zero.  An
// ellipse with an axis ratio beyond about 1000 is therefore a parabola.
constexpr double kZeroTolerance = 1e-6;

// The points of one set, read through strides in bytes: point i is
// (x, y) with x at base + i * row_stride and y column_stride bytes after
// it.  Any alignment and any sign of the strides.
struct PointSet {
  const char *base = nullptr;
  index_t count = 0;
  index_t row_stride = 16;
  index_t column_stride = 8;

  double x(index_t i) const { return load(base + i * row_stride); }
  double y(index_t i) const { return load(base + i * row_stride + column_stride); }

 private:
  static double load(const char *p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
};

// What became of a set.  Every status but `fitted` is a refusal, with the
// numbers of FitResult::refusal for its message.
enum class Status : std::int8_t {
  fitted = 0,
  too_few_points = 1,    // count < kMinPoints
  not_finite = 2,        // a coordinate is NaN or infinite
  too_few_distinct = 3,  // the rank is cut and fewer than 5 points differ
  overflow = 4,          // without conditioning, the solve overflowed float32
  too_many_points = 5,   // count > kMaxPoints
  out_of_memory = 6,     // the workspace could not be had
  // The refusals of the other fits (method_fit.h).
  on_a_line = 7,          // direct fit: the points lie on a line
  no_ellipse = 8,         // direct fit: they lie on a conic that is no ellipse
  out_of_range = 9,       // geometric fit: the direct fit's ellipse is out of range
  weighted_overflow = 10, // weighted conic fit: float32 overflowed
  no_sample = 11,         // RANSAC: no sample of five points gave an ellipse
  too_few_inliers = 12,   // RANSAC: fewer than 5 points agree with the best sample
  no_consensus = 13,      // RANSAC: the consensus set gave no ellipse
};

enum class Kind : std::int8_t { ellipse = 0, hyperbola = 1, parabola = 2, degenerate = 3 };

struct FitOptions {
  bool condition = true;
  // tau as given, or none for the default; the caller has checked that it
  // is finite and not negative.
  bool tau_given = false;
  double tau = 0.0;
};

// The numbers a refusal's message is made of.
struct Refusal {
  index_t first = -1;  // not_finite: the first point with a bad coordinate
  index_t count = 0;   // not_finite: how many; too_few_distinct: distinct points
  double x = 0.0, y = 0.0;  // not_finite: that point
  double bound = 0.0;  // overflow: the largest coordinate magnitude
  // The points of the fit refused where they are not the set's (a robust
  // fit's inliers), else -1.
  index_t fitted = -1;
};

struct FitResult {
  Status status = Status::fitted;
  Kind kind = Kind::degenerate;
  int rank = 0;
  index_t n_points = 0;
  // c1..c5 in the caller's frame, and in the conditioned frame: as the
  // solver returned them (float32 values) for the conic fit, those of the
  // ellipse found for the others.
  double coefficients[kUnknowns] = {};
  double conditioned[kUnknowns] = {};
  double residual_norm = 0.0;
  // The conditioning: u = (x - offset[0]) / scale, v = (y - offset[1]) / scale.
  double offset[2] = {0.0, 0.0};
  double scale = 1.0;
  // Of an ellipse; NaN otherwise.  angle in degrees, in (-90, 90].
  double center[2] = {};
  double semi_axes[2] = {};
  double angle = 0.0;
  // The tolerance given: relative with conditioning, absolute without.
  double tau = 0.0;
  // Of an unweighted fit that is an ellipse, the root mean square over the
  // points of (rho^2 - 1) / 2, rho^2 = (X / a)^2 + (Y / b)^2 a point's
  // squared radius once the ellipse is mapped to the unit circle: the
  // conic's value at a point is (rho^2 - 1) times minus its value at the
  // centre, so this is the residual norm over 2 |value at the centre|
  // sqrt(n), in the conditioned frame (arc_coverage.h's spread).  NaN
  // otherwise.
  double spread = 0.0;
  // The fit that made the result (method_fit.h's Method: 0 the conic fit,
  // 1 the direct, 2 the geometric one), and of the geometric fit the
  // Jacobians it evaluated and whether it converged (-1 for the others).
  std::int8_t method = 0;
  std::int8_t converged = -1;
  std::int32_t iterations = -1;
  Refusal refusal;
};

// The arrays one fit works in, kept from fit to fit (one per thread).
// Growing them asks the allocator without throwing: a failure is the set's
// out_of_memory status.
class Workspace {
 public:
  bool reserve(index_t points);
  // Gives back memory beyond a small fit's needs, so that one huge set
  // does not hold its workspace for the rest of the thread's life.
  void trim();

  // The coordinates the solver takes, its design matrix and right-hand
  // side, all in one block.
  double *u() { return static_cast<double *>(block_.get()); }
  double *v() { return u() + capacity_; }
  float *design() { return reinterpret_cast<float *>(v() + capacity_); }
  float *rhs() { return design() + kUnknowns * capacity_; }

 private:
  index_t capacity_ = 0;
  Block block_;
};

// The range of a set's coordinates (exact minima and maxima, so the same
// in any order).
struct Range {
  double xlo, xhi, ylo, yhi;
};

// The range of the points when every coordinate is finite; otherwise
// false, with the first point that is not and their count in *refusal.
// To be called in the pinned floating-point environment: under
// denormals-are-zero the comparisons would read subnormals as zero.
bool finite_range(const PointSet &points, Range *range, Refusal *refusal);

// Fits the set; every field of *result is written.  `range`, when given,
// is the points' range as finite_range found it (a batch finds it while it
// copies the set), and the pass that would find it is left out.
//
// With weights (count finite values >= 0, at least kMinPoints of them
// positive), the weighted fit: each row of the design matrix and of the
// right-hand side of the conditioned points is multiplied by the root of
// its weight, the solver's tolerance (with conditioning) is tau times the
// root of the exactly rounded sum of the weights (the length of the column
// of roots, as sqrt(n) is without weights), and the system is solved by the
// kernel's hfti; the rank is not checked against the distinct points, and
// an overflow of float32 is the weighted_overflow refusal (refusal.bound
// the largest coordinate magnitude, refusal.x the largest weight).  With
// every weight 1 it is the unweighted fit to the bit.
void fit_conic(const PointSet &points, const FitOptions &options, Workspace &work,
               FitResult *result, const Range *range = nullptr,
               const double *weights = nullptr);

// The tolerance a fit of count points reports: the one given, else the
// default (times sqrt(count) without conditioning, where it is absolute).
double reported_tau(const FitOptions &options, index_t count);

// The number of distinct points among the set's (finite) coordinates, +0.0
// and -0.0 the same; -1 when memory for the count cannot be had.
index_t distinct_points(const PointSet &points);

// The sum of count finite non-negative doubles, exactly rounded (to
// nearest, ties to even; +inf beyond the range), whatever their order.
double exact_sum(const double *values, index_t count);

// The kind of the conic whose float32 coefficients (widened) are k, in the
// conditioned frame, and for an ellipse its centre, semi-axes (major,
// minor) and angle in degrees there, and the conic's value at the centre.
struct Geometry {
  double u0, v0, major, minor, angle, at_centre;
};
Kind classify(const double k[kUnknowns], Geometry *geometry);

// count points on the ellipse with centre (x0, y0), semi-axes major and
// minor and the major axis at angle_degrees from +x, evenly spaced in the
// parametric angle from the end of the major axis: out[2i], out[2i + 1] =
// x0 + (c u - s v), y0 + (s u + c v) with u = major cos(t_i), v = minor
// sin(t_i), t_i = i (2 pi / count), c and s the cosine and sine of the
// angle in radians, with the layer's own functions, in the pinned
// floating-point environment.
void ellipse_points(double x0, double y0, double major, double minor, double angle_degrees,
                    index_t count, double *out);

// v * 2**k rounded once to nearest, for any k: the scalings between the
// conditioned and the caller's frame, which may leave the range of a
// power of two that a double holds.
double times_power_of_two(double v, int k);

}  // namespace ellipse

#endif  // OVOIDFIT_ELLIPSE_CONIC_FIT_H
