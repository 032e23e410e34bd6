#include "householder.h"

#include <cmath>

namespace ellipse {

namespace {

// Norm of x[0..m-1]: the root of the plain sum of squares where that sum
// lies safely in range (finite, above 2^-900: every conditioned problem),
// else of the sum of squares scaled by a power of two taken from the
// largest magnitude, so that no square overflows or underflows to zero
// (the scaling is exact).  Sums run in increasing index order.
double scaled_norm(std::ptrdiff_t m, const double *x) {
  double plain = 0.0;
  for (std::ptrdiff_t i = 0; i < m; ++i) plain += x[i] * x[i];
  if (plain > 1.1754943508222875e-271 && plain <= 1.79769313486231570815e308)
    return std::sqrt(plain);
  double big = 0.0;
  for (std::ptrdiff_t i = 0; i < m; ++i) {
    const double v = std::fabs(x[i]);
    big = v > big ? v : big;
  }
  if (!(big > 0.0) || !(big <= 1.79769313486231570815e308)) return big;  // 0, inf or NaN
  int exponent = 0;
  std::frexp(big, &exponent);
  const double down = std::ldexp(1.0, -exponent), up = std::ldexp(1.0, exponent);
  double sum = 0.0;
  for (std::ptrdiff_t i = 0; i < m; ++i) {
    const double v = x[i] * down;
    sum += v * v;
  }
  return std::sqrt(sum) * up;
}

}  // namespace

void householder_triangularize(std::ptrdiff_t m, std::ptrdiff_t n, double *a,
                               std::ptrdiff_t lda) {
  constexpr int kMaxColumns = 8;
  for (std::ptrdiff_t k = 0; k < n; ++k) {
    double *v = a + k + k * lda;  // the pivot column from the diagonal down
    const std::ptrdiff_t len = m - k;
    const double norm = scaled_norm(len, v);
    if (!(norm > 0.0)) continue;  // a zero column: no reflection
    // H x = alpha e1 with alpha of the sign opposite to x[0], so that
    // v0 = x[0] - alpha does not cancel; H = I - tau v v^T with
    // tau = -1 / (alpha v0).
    const double alpha = v[0] < 0.0 ? norm : -norm;
    const double v0 = v[0] - alpha;
    const double tau = -1.0 / (alpha * v0);
    v[0] = v0;
    // All further columns at once: one pass for their dot products with
    // v, one for their updates; each column's sum is its own chain.
    const std::ptrdiff_t rest = n - k - 1;
    double dots[kMaxColumns] = {};
    for (std::ptrdiff_t i = 0; i < len; ++i) {
      const double vi = v[i];
      for (std::ptrdiff_t j = 0; j < rest; ++j) dots[j] += vi * v[i + (j + 1) * lda];
    }
    for (std::ptrdiff_t j = 0; j < rest; ++j) dots[j] *= tau;
    for (std::ptrdiff_t i = 0; i < len; ++i) {
      const double vi = v[i];
      for (std::ptrdiff_t j = 0; j < rest; ++j) v[i + (j + 1) * lda] -= dots[j] * vi;
    }
    v[0] = alpha;  // R[k][k]; the vector's first element is not kept
  }
}

StreamingTriangle::StreamingTriangle(int columns) : columns_(columns) {}

void StreamingTriangle::reset() {
  for (double &v : r_) v = 0.0;
}

void StreamingTriangle::append(std::ptrdiff_t count, const double *rows, std::ptrdiff_t ld) {
  const int k = columns_;
  for (std::ptrdiff_t start = 0; start < count; start += kBlock) {
    const std::ptrdiff_t m = count - start < kBlock ? count - start : kBlock;
    const std::ptrdiff_t height = k + m;
    for (int j = 0; j < k; ++j) {
      double *column = stack_ + j * height;
      for (int i = 0; i < k; ++i) column[i] = i <= j ? r_[i + j * k] : 0.0;
      const double *source = rows + start + j * ld;
      for (std::ptrdiff_t i = 0; i < m; ++i) column[k + i] = source[i];
    }
    householder_triangularize(height, k, stack_, height);
    for (int j = 0; j < k; ++j)
      for (int i = 0; i <= j; ++i) r_[i + j * k] = stack_[i + j * height];
  }
}

bool solve_upper(std::ptrdiff_t n, const double *a, std::ptrdiff_t lda, const double *b,
                 double *x) {
  for (std::ptrdiff_t i = 0; i < n; ++i)
    if (a[i + i * lda] == 0.0) return false;
  for (std::ptrdiff_t i = n - 1; i >= 0; --i) {
    double s = b[i];
    for (std::ptrdiff_t j = i + 1; j < n; ++j) s -= a[i + j * lda] * x[j];
    x[i] = s / a[i + i * lda];
  }
  return true;
}

}  // namespace ellipse
