#include "geometric_fit.h"

#include <cmath>
#include <limits>

#include "distance.h"
#include "householder.h"

namespace ellipse {

namespace {

constexpr int kColumns = kUnknowns + 1;  // J and the residual
constexpr double kTolerance = 1e-12;
constexpr double kLargestLambda = 1e30;
constexpr double kHuge = 1.79769313486231570815e308;

bool usable(const EllipseParameters &p) {
  return p.major > 0.0 && p.minor > 0.0 && p.major <= kHuge && p.minor <= kHuge &&
         std::fabs(p.cx) <= kHuge && std::fabs(p.cy) <= kHuge && std::fabs(p.angle) <= kHuge;
}

double parameter(const EllipseParameters &p, int k) {
  switch (k) {
    case 0: return p.cx;
    case 1: return p.cy;
    case 2: return p.major;
    case 3: return p.minor;
    default: return p.angle;
  }
}

EllipseParameters moved(const EllipseParameters &p, const double *step) {
  return {p.cx + step[0], p.cy + step[1], p.major + step[2], p.minor + step[3],
          p.angle + step[4]};
}

// [sqrt(w) J | sqrt(w) d] at p (in the frame) folded into the triangle,
// block by block (no row is stored beyond its block); returns the sum of
// squares of the last column, summed in point order.
double evaluate(const PointSet &points, const Frame &frame, const double *weights,
                const EllipseParameters &p, StreamingTriangle &triangle) {
  const index_t n = points.count;
  const EllipseFrame e(p);
  constexpr index_t kBlock = StreamingTriangle::kBlock;
  double X[kBlock], Y[kBlock], rows[kBlock * kColumns];
  Foot feet_of[kBlock];
  double sum = 0.0;
  for (index_t start = 0; start < n; start += kBlock) {
    const index_t m = n - start < kBlock ? n - start : kBlock;
    for (index_t i = 0; i < m; ++i)
      e.to_frame(frame.u(points.x(start + i)), frame.v(points.y(start + i)), &X[i], &Y[i]);
    feet(m, X, Y, e.a, e.b, feet_of);
    for (index_t k = 0; k < m; ++k) {
      const Foot &f = feet_of[k];
      // The outward unit normal at the foot, in the ellipse's frame.
      double nx = e.b * f.cos_t, ny = e.a * f.sin_t;
      const double norm = std::sqrt(nx * nx + ny * ny);
      nx /= norm;
      ny /= norm;
      double row[kColumns] = {
          -(nx * e.cosine - ny * e.sine),
          -(nx * e.sine + ny * e.cosine),
          -(nx * f.cos_t),
          -(ny * f.sin_t),
          -(ny * (e.a * f.cos_t) - nx * (e.b * f.sin_t)),
          f.distance,
      };
      if (weights != nullptr) {
        const double root = std::sqrt(weights[start + k]);
        for (int j = 0; j < kColumns; ++j) row[j] *= root;
      }
      for (int j = 0; j < triangle.columns(); ++j) rows[k + j * kBlock] = row[j];
      sum += row[kUnknowns] * row[kUnknowns];
    }
    triangle.append(m, rows, kBlock);
  }
  return sum;
}

index_t positive_weights(const PointSet &points, const double *weights) {
  if (weights == nullptr) return points.count;
  index_t n = 0;
  for (index_t i = 0; i < points.count; ++i) n += weights[i] > 0.0 ? 1 : 0;
  return n;
}

// The damped step: [R; sqrt(lambda) D] step = [-qtr; 0] by Householder on
// the 10 x 6 system, its right-hand side as the last column.
bool damped_step(const double *r, index_t ldr, const double *qtr, const double *scaling,
                 double lambda, double *step) {
  constexpr int kRows = 2 * kUnknowns;
  double s[kRows * kColumns] = {};
  const double root = std::sqrt(lambda);
  for (int j = 0; j < kUnknowns; ++j) {
    for (int i = 0; i <= j; ++i) s[i + j * kRows] = r[i + j * ldr];
    s[kUnknowns + j + j * kRows] = root * scaling[j];
  }
  for (int i = 0; i < kUnknowns; ++i) s[i + kUnknowns * kRows] = -qtr[i];
  householder_triangularize(kRows, kColumns, s, kRows);
  return solve_upper(kUnknowns, s, kRows, s + kUnknowns * kRows, step);
}

}  // namespace

bool geometric_fit(const PointSet &points, const double *weights,
                   const EllipseParameters &start, const GeometricOptions &options,
                   GeometricResult *result) {
  const Frame frame = frame_of(points);
  EllipseParameters p = to_frame(start, frame);
  if (!usable(p)) return false;
  const index_t freedom = positive_weights(points, weights) - kUnknowns;
  // The triangular factors of [J | r] at the current ellipse and at a trial.
  StreamingTriangle first(kColumns), second(kColumns);
  StreamingTriangle *current = &first, *trial = &second;
  const index_t n = kColumns;  // their leading dimension

  double cost = evaluate(points, frame, weights, p, *current);
  double scaling[kUnknowns] = {};
  double lambda = 1e-3, nu = 2.0;
  int iterations = 0;
  bool converged = false;
  while (!converged && iterations < options.max_iterations && std::isfinite(cost)) {
    ++iterations;
    if (cost == 0.0) {
      converged = true;
      break;
    }
    const double *a = current->r();
    double qtr[kUnknowns], column_norm[kUnknowns], gradient_cosine = 0.0, gauss_newton = 0.0;
    for (int j = 0; j < kUnknowns; ++j) {
      qtr[j] = a[j + kUnknowns * n];
      gauss_newton += qtr[j] * qtr[j];
      // Column norms of J and its gradient J^T r = R^T Q^T r, from R.
      double norm2 = 0.0, g = 0.0;
      for (int i = 0; i <= j; ++i) {
        norm2 += a[i + j * n] * a[i + j * n];
        g += a[i + j * n] * qtr[i];
      }
      column_norm[j] = std::sqrt(norm2);
      scaling[j] = column_norm[j] > scaling[j] ? column_norm[j] : scaling[j];
      if (column_norm[j] > 0.0) {
        const double c = std::fabs(g) / (column_norm[j] * std::sqrt(cost));
        gradient_cosine = c > gradient_cosine ? c : gradient_cosine;
      }
    }
    for (int j = 0; j < kUnknowns; ++j)
      if (!(scaling[j] > 0.0)) scaling[j] = 1.0;  // a parameter the points do not move
    if (gradient_cosine <= kTolerance ||
        (freedom > 0 && gauss_newton <= options.resolution * (cost / static_cast<double>(freedom)))) {
      converged = true;
      break;
    }
    // Damped steps until one lowers the sum.
    for (;;) {
      double step[kUnknowns];
      EllipseParameters next = p;
      double next_cost = std::numeric_limits<double>::infinity();
      if (damped_step(a, n, qtr, scaling, lambda, step)) {
        next = moved(p, step);
        if (usable(next)) {
          trial->reset();
          next_cost = evaluate(points, frame, weights, next, *trial);
        }
      }
      if (next_cost < cost) {
        // Predicted decrease: |Q^T r|^2 - |Q^T r + R step|^2.
        double predicted = 0.0;
        for (int i = 0; i < kUnknowns; ++i) {
          double rs = 0.0;
          for (int j = i; j < kUnknowns; ++j) rs += a[i + j * n] * step[j];
          predicted -= rs * (2.0 * qtr[i] + rs);
        }
        const double actual = cost - next_cost;
        const double rho = predicted > 0.0 ? actual / predicted : 0.0;
        const double shrink = 2.0 * rho - 1.0;
        const double factor = 1.0 - shrink * shrink * shrink;
        lambda *= factor > 1.0 / 3.0 ? factor : 1.0 / 3.0;
        nu = 2.0;
        double step_norm = 0.0, parameter_norm = 0.0;
        for (int j = 0; j < kUnknowns; ++j) {
          step_norm += (scaling[j] * step[j]) * (scaling[j] * step[j]);
          parameter_norm += (scaling[j] * parameter(p, j)) * (scaling[j] * parameter(p, j));
        }
        if (actual <= kTolerance * cost || step_norm <= (kTolerance * kTolerance) * parameter_norm)
          converged = true;
        p = next;
        cost = next_cost;
        StreamingTriangle *t = current;
        current = trial;
        trial = t;
        break;
      }
      lambda *= nu;
      nu *= 2.0;
      if (lambda > kLargestLambda) {
        converged = true;  // no step lowers the sum: a minimum to rounding
        break;
      }
    }
  }
  result->ellipse = from_frame(canonical(p), frame);
  result->iterations = iterations;
  result->converged = converged;
  result->sum_of_squares = times_power_of_two(cost, 2 * frame.exponent);
  return true;
}

void covariance(const PointSet &points, const double *weights, const EllipseParameters &p,
                double *cov) {
  const Frame frame = frame_of(points);
  const EllipseParameters q = to_frame(canonical(p), frame);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < kUnknowns * kUnknowns; ++i) cov[i] = nan;
  if (!usable(q)) return;
  StreamingTriangle triangle(kUnknowns);  // J alone
  const double cost = evaluate(points, frame, weights, q, triangle);
  const index_t freedom = positive_weights(points, weights) - kUnknowns;
  if (freedom <= 0) return;
  const double variance = cost / static_cast<double>(freedom);
  const double *a = triangle.r();
  const index_t n = kUnknowns;
  // Determined parameters: the leading ones with a nonzero diagonal; only
  // the last (the angle) may be missing, else nothing is determined.
  int known = kUnknowns;
  for (int k = 0; k < kUnknowns; ++k)
    if (!(a[k + k * n] != 0.0)) {
      known = k;
      break;
    }
  if (known < kUnknowns - 1) return;
  // R^-1 (upper triangular) column by column, then sigma^2 R^-1 R^-T.
  double inverse[kUnknowns * kUnknowns] = {};
  for (int j = 0; j < known; ++j) {
    double e[kUnknowns] = {};
    e[j] = 1.0;
    double x[kUnknowns];
    solve_upper(j + 1, a, n, e, x);
    for (int i = 0; i <= j; ++i) inverse[i + j * kUnknowns] = x[i];
  }
  // Back to the caller's units: the centre and the semi-axes scale by 2^e,
  // the angle not at all.
  const int power[kUnknowns] = {frame.exponent, frame.exponent, frame.exponent, frame.exponent, 0};
  for (int i = 0; i < known; ++i) {
    for (int j = 0; j < known; ++j) {
      double s = 0.0;
      for (int k = (i > j ? i : j); k < known; ++k)
        s += inverse[i + k * kUnknowns] * inverse[j + k * kUnknowns];
      cov[i * kUnknowns + j] = times_power_of_two(variance * s, power[i] + power[j]);
    }
  }
  if (known == kUnknowns - 1) cov[kUnknowns * kUnknowns - 1] = std::numeric_limits<double>::infinity();
}

}  // namespace ellipse
