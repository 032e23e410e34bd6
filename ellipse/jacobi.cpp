#include "jacobi.h"

#include <cmath>

namespace ellipse {

namespace {

constexpr int kMaxSweeps = 64;

// The rotation (c, s) with t = s / c the smaller root of t^2 + 2 zeta t = 1,
// the one of magnitude at most 1 (the stable choice).
void rotation(double zeta, double *c, double *s) {
  double t;
  if (std::fabs(zeta) > 1e150) {
    t = 0.5 / zeta;  // zeta^2 would overflow; 1 / (2 zeta) to full precision
  } else {
    t = 1.0 / (std::fabs(zeta) + std::sqrt(1.0 + zeta * zeta));
    if (zeta < 0.0) t = -t;
  }
  *c = 1.0 / std::sqrt(1.0 + t * t);
  *s = t * *c;
}

// Columns p and q of the n x n matrix m (leading dimension n) turned by
// the rotation: (m_p, m_q) <- (c m_p - s m_q, s m_p + c m_q).
void rotate_columns(int n, double *m, int p, int q, double c, double s) {
  for (int k = 0; k < n; ++k) {
    const double mkp = m[k + p * n], mkq = m[k + q * n];
    m[k + p * n] = c * mkp - s * mkq;
    m[k + q * n] = s * mkp + c * mkq;
  }
}

// True when x is negligible beside both y and z: adding it (scaled by 64)
// changes neither.
bool negligible(double x, double y, double z) {
  const double big = 64.0 * std::fabs(x);
  return std::fabs(y) + big == std::fabs(y) && std::fabs(z) + big == std::fabs(z);
}

}  // namespace

void symmetric_eigen(int n, double *a, double *values, double *vectors) {
  auto A = [a, n](int i, int j) -> double & { return a[i + j * n]; };
  auto V = [vectors, n](int i, int j) -> double & { return vectors[i + j * n]; };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) V(i, j) = i == j ? 1.0 : 0.0;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    bool rotated = false;
    for (int p = 0; p < n - 1; ++p) {
      for (int q = p + 1; q < n; ++q) {
        const double apq = A(p, q);
        if (apq == 0.0) continue;
        if (negligible(apq, A(p, p), A(q, q))) {
          A(p, q) = A(q, p) = 0.0;
          continue;
        }
        rotated = true;
        double c, s;
        rotation((A(q, q) - A(p, p)) / (2.0 * apq), &c, &s);
        // A <- G^T A G with G the rotation in the (p, q) plane.
        rotate_columns(n, a, p, q, c, s);
        for (int k = 0; k < n; ++k) {
          const double apk = A(p, k), aqk = A(q, k);
          A(p, k) = c * apk - s * aqk;
          A(q, k) = s * apk + c * aqk;
        }
        A(p, q) = A(q, p) = 0.0;
        rotate_columns(n, vectors, p, q, c, s);
      }
    }
    if (!rotated) break;
  }
  for (int i = 0; i < n; ++i) values[i] = A(i, i);
}

void singular_values(int n, double *w, double *values, double *v) {
  auto W = [w, n](int i, int j) -> double & { return w[i + j * n]; };
  auto V = [v, n](int i, int j) -> double & { return v[i + j * n]; };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) V(i, j) = i == j ? 1.0 : 0.0;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    bool rotated = false;
    for (int p = 0; p < n - 1; ++p) {
      for (int q = p + 1; q < n; ++q) {
        double alpha = 0.0, beta = 0.0, gamma = 0.0;
        for (int k = 0; k < n; ++k) {
          alpha += W(k, p) * W(k, p);
          beta += W(k, q) * W(k, q);
          gamma += W(k, p) * W(k, q);
        }
        if (gamma == 0.0) continue;
        // Orthogonal to working precision: the cosine of the columns'
        // angle at most 2^-50 (rounding leaves about 2^-53 per operation).
        if (std::fabs(gamma) <= 8.881784197001252e-16 * std::sqrt(alpha) * std::sqrt(beta))
          continue;
        rotated = true;
        double c, s;
        rotation((beta - alpha) / (2.0 * gamma), &c, &s);
        rotate_columns(n, w, p, q, c, s);
        rotate_columns(n, v, p, q, c, s);
      }
    }
    if (!rotated) break;
  }
  for (int j = 0; j < n; ++j) {
    double sum = 0.0;
    for (int k = 0; k < n; ++k) sum += W(k, j) * W(k, j);
    values[j] = std::sqrt(sum);
  }
}

}  // namespace ellipse

