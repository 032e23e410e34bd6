// The numerical kernel: Householder transformation (h12), least-squares
// solver with pseudorank (hfti), and the conic fits (fitqdr, ovoidfit).
//
// Exactness: every float store rounds once (static_cast<float>), every
// intermediate is a double built from floats widened exactly, and each sum
// is accumulated in the documented order.  Products of two floats are exact
// in double.  The build disables floating-point contraction, so no
// multiply-add is fused behind the code's back.
//
// Speed: a fixed summation order constrains one sum, not the relation
// between different sums.  The hot loops therefore run several independent
// sums side by side (the inner products of one reflection with several
// columns, the lengths of several columns), while each sum keeps its own
// order, and the element updates, which are independent of one another, are
// written as plain loops that the compiler vectorises.
#include "ovoidfit.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace {

using index_t = std::ptrdiff_t;

// The accuracy test of the column-length downdate adds this multiple of the
// largest downdated length; it is the float nearest to 0.001.
constexpr float kAccuracyFactor = 0.001f;
static_assert(std::bit_cast<std::uint32_t>(kAccuracyFactor) == 0x3A83126Fu);

inline double widen(float v) { return static_cast<double>(v); }
inline double square(float v) { return widen(v) * widen(v); }

// ---------------------------------------------------------------------------
// Householder transformation, general strides.
//
// The literal form: element e of the pivot vector is u[(e - 1) * iue], and
// element e of vector q of c is c[(q - 1) * icv + (e - 1) * ice].  Every
// element is reached through these formulas at the moment it is used, so the
// result follows the documented order even when vectors of c overlap one
// another (ice or icv of 0, say).

// Constructs the reflection from the pivot vector; returns false when the
// vector is zero, in which case nothing is written.
bool construct_reflection(index_t lpivot, index_t l1, index_t m, float *u,
                          index_t iue, float *up) {
  auto U = [u, iue](index_t e) -> float & { return u[(e - 1) * iue]; };
  // Largest magnitude, scanning in order; a later element replaces the
  // current one only when strictly larger.
  float smax = std::fabs(U(lpivot));
  for (index_t e = l1; e <= m; ++e) {
    const float v = std::fabs(U(e));
    if (v > smax) smax = v;
  }
  if (smax <= 0.0f) return false;

  // Sum of squares of the vector scaled by 1/smax, so that neither the
  // squares nor the sum overflow or underflow.
  const double r = 1.0 / widen(smax);
  const double p = widen(U(lpivot)) * r;
  double ssq = p * p;
  for (index_t e = l1; e <= m; ++e) {
    const double t = widen(U(e)) * r;
    ssq = ssq + t * t;
  }
  double vlen = widen(smax) * std::sqrt(widen(static_cast<float>(ssq)));
  if (U(lpivot) > 0.0f) vlen = -vlen;
  *up = static_cast<float>(widen(U(lpivot)) - vlen);
  U(lpivot) = static_cast<float>(vlen);
  return true;
}

// Applies the stored reflection (pivot element u(lpivot), tail u(l1..m),
// value up) to ncv vectors of c.
void apply_reflection(index_t lpivot, index_t l1, index_t m, const float *u,
                      index_t iue, float up, float *c, index_t ice,
                      index_t icv, index_t ncv) {
  if (ncv <= 0) return;
  auto U = [u, iue](index_t e) { return u[(e - 1) * iue]; };
  double bp = widen(up) * widen(U(lpivot));
  if (bp >= 0.0) return;
  bp = 1.0 / bp;
  for (index_t q = 1; q <= ncv; ++q) {
    float *cq = c + (q - 1) * icv;
    auto C = [cq, ice](index_t e) -> float & { return cq[(e - 1) * ice]; };
    double dot = widen(C(lpivot)) * widen(up);
    for (index_t e = l1; e <= m; ++e) dot = dot + widen(C(e)) * widen(U(e));
    if (dot == 0.0) continue;
    dot = dot * bp;
    C(lpivot) = static_cast<float>(widen(C(lpivot)) + dot * widen(up));
    for (index_t e = l1; e <= m; ++e)
      C(e) = static_cast<float>(widen(C(e)) + dot * widen(U(e)));
  }
}

void householder(int mode, index_t lpivot, index_t l1, index_t m, float *u,
                 index_t iue, float *up, float *c, index_t ice, index_t icv,
                 index_t ncv) {
  if (lpivot <= 0 || lpivot >= l1 || l1 > m) return;
  if (mode != 2) {
    if (!construct_reflection(lpivot, l1, m, u, iue, up)) return;
  } else if (std::fabs(u[(lpivot - 1) * iue]) <= 0.0f) {
    return;
  }
  apply_reflection(lpivot, l1, m, u, iue, *up, c, ice, icv, ncv);
}

// ---------------------------------------------------------------------------
// Column kernels of the solver.  In the triangularisation every vector is a
// column, contiguous in memory, and different columns never share storage
// (their leading dimension is at least the number of rows), so the inner
// products of one reflection with several columns can run side by side.

// Widest block of columns handled in one pass over the rows.
constexpr int kBlock = 8;

// Inner products of the reflection with W columns in one pass: dot[w] starts
// with c_w(pivot) * up and adds c_w(e) * u(e) for the tail rows in order.
// col[w] points at the pivot row of column w; tail row t of column w is
// col[w][1 + t], and utail[t] is the matching tail element of the pivot
// vector.
template <int W>
void column_dots(const float *utail, index_t len, float up,
                 float *const *col, double *dot) {
  double acc[W];
  for (int w = 0; w < W; ++w) acc[w] = widen(col[w][0]) * widen(up);
  for (index_t t = 0; t < len; ++t) {
    const double ut = widen(utail[t]);
    for (int w = 0; w < W; ++w) acc[w] = acc[w] + widen(col[w][1 + t]) * ut;
  }
  for (int w = 0; w < W; ++w) dot[w] = acc[w];
}

void column_dots(int width, const float *utail, index_t len, float up,
                 float *const *col, double *dot) {
  switch (width) {
    case 1: column_dots<1>(utail, len, up, col, dot); break;
    case 2: column_dots<2>(utail, len, up, col, dot); break;
    case 3: column_dots<3>(utail, len, up, col, dot); break;
    case 4: column_dots<4>(utail, len, up, col, dot); break;
    case 5: column_dots<5>(utail, len, up, col, dot); break;
    case 6: column_dots<6>(utail, len, up, col, dot); break;
    case 7: column_dots<7>(utail, len, up, col, dot); break;
    default: column_dots<8>(utail, len, up, col, dot); break;
  }
}

// Adds (dot * bp) times the reflection vector to one column.
void update_column(float *__restrict col, const float *__restrict utail,
                   index_t len, float up, double scaled_dot) {
  col[0] = static_cast<float>(widen(col[0]) + scaled_dot * widen(up));
  float *__restrict tail = col + 1;
  for (index_t t = 0; t < len; ++t)
    tail[t] = static_cast<float>(widen(tail[t]) + scaled_dot * widen(utail[t]));
}

// Applies reflection j (pivot a(j, j), tail a(j+1..m, j), value up) to the
// columns j+1..n of a and to every column of b, as the two h12 calls of one
// triangularisation step do.  Both sets share one pass over the rows per
// block of columns.
void reflect_columns(float *a, index_t mda, index_t m, index_t n, index_t j,
                     float up, float *b, index_t mdb, index_t nb) {
  const float *pivot = a + (j - 1) + (j - 1) * mda;
  const float *utail = pivot + 1;
  const index_t len = m - j;
  double bp = widen(up) * widen(*pivot);
  if (bp >= 0.0) return;
  bp = 1.0 / bp;

  const index_t na = n - j;
  const index_t total = na + std::max<index_t>(nb, 0);
  auto column = [&](index_t q) -> float * {
    return q < na ? a + (j - 1) + (j + q) * mda : b + (j - 1) + (q - na) * mdb;
  };
  for (index_t q0 = 0; q0 < total; q0 += kBlock) {
    const int width = static_cast<int>(std::min<index_t>(kBlock, total - q0));
    float *col[kBlock];
    double dot[kBlock];
    for (int w = 0; w < width; ++w) col[w] = column(q0 + w);
    column_dots(width, utail, len, up, col, dot);
    for (int w = 0; w < width; ++w) {
      if (dot[w] == 0.0) continue;  // such a column is left untouched
      update_column(col[w], utail, len, up, dot[w] * bp);
    }
  }
}

// Squared lengths of W columns over `rows` rows, each partial sum rounded to
// a float as it is stored: len[w] = ((0 + c_w(1)^2) + c_w(2)^2) + ...
template <int W>
void column_lengths(float *const *col, index_t rows, float *len) {
  float acc[W];
  for (int w = 0; w < W; ++w) acc[w] = 0.0f;
  for (index_t i = 0; i < rows; ++i)
    for (int w = 0; w < W; ++w)
      acc[w] = static_cast<float>(widen(acc[w]) + square(col[w][i]));
  for (int w = 0; w < W; ++w) len[w] = acc[w];
}

void column_lengths(int width, float *const *col, index_t rows, float *len) {
  switch (width) {
    case 1: column_lengths<1>(col, rows, len); break;
    case 2: column_lengths<2>(col, rows, len); break;
    case 3: column_lengths<3>(col, rows, len); break;
    case 4: column_lengths<4>(col, rows, len); break;
    case 5: column_lengths<5>(col, rows, len); break;
    case 6: column_lengths<6>(col, rows, len); break;
    case 7: column_lengths<7>(col, rows, len); break;
    default: column_lengths<8>(col, rows, len); break;
  }
}

// Full computation of the squared lengths h(l), l = j..n, of rows j..m.
void full_lengths(float *a, index_t mda, index_t m, index_t n, index_t j,
                  float *h) {
  for (index_t l0 = j; l0 <= n; l0 += kBlock) {
    const int width = static_cast<int>(std::min<index_t>(kBlock, n - l0 + 1));
    float *col[kBlock];
    for (int w = 0; w < width; ++w) col[w] = a + (j - 1) + (l0 + w - 1) * mda;
    column_lengths(width, col, m - j + 1, h + (l0 - 1));
  }
}

// Row transformation i of the rank-deficient reduction: constructs from row
// i (pivot a(i, i), tail a(i, k+1..n)) into g(i) and applies it to rows
// 1..i-1.  Those rows are independent vectors lying side by side in every
// column, so their inner products advance together, one column at a time,
// each in its own order.
void reflect_rows(float *a, index_t mda, index_t n, index_t i, index_t k,
                  float *g) {
  auto A = [a, mda](index_t r, index_t c) -> float & {
    return a[(r - 1) + (c - 1) * mda];
  };
  if (!construct_reflection(i, k + 1, n, &A(i, 1), mda, g)) return;
  const float up = *g;
  double bp = widen(up) * widen(A(i, i));
  if (bp >= 0.0) return;
  bp = 1.0 / bp;

  constexpr index_t kRows = 64;
  for (index_t r0 = 1; r0 < i; r0 += kRows) {
    const index_t rows = std::min<index_t>(kRows, i - r0);
    double dot[kRows];
    for (index_t r = 0; r < rows; ++r) dot[r] = widen(A(r0 + r, i)) * widen(up);
    for (index_t e = k + 1; e <= n; ++e) {
      const double ue = widen(A(i, e));
      const float *col = &A(r0, e);
      for (index_t r = 0; r < rows; ++r) dot[r] = dot[r] + widen(col[r]) * ue;
    }
    // A row whose inner product is zero is left untouched.  The flag is
    // kept apart from the scaled product, which may underflow to zero.
    bool moves[kRows];
    for (index_t r = 0; r < rows; ++r) {
      moves[r] = dot[r] != 0.0;
      dot[r] = dot[r] * bp;
      if (moves[r])
        A(r0 + r, i) = static_cast<float>(widen(A(r0 + r, i)) + dot[r] * widen(up));
    }
    for (index_t e = k + 1; e <= n; ++e) {
      const double ue = widen(A(i, e));
      float *col = &A(r0, e);
      for (index_t r = 0; r < rows; ++r)
        if (moves[r]) col[r] = static_cast<float>(widen(col[r]) + dot[r] * ue);
    }
  }
}

// ---------------------------------------------------------------------------
// Conic design matrix.

// Row of point (x, y): x*x - y*y, x*y, x, y, 1, right-hand side
// -(x*x + y*y).  Every element is computed from the 64-bit coordinates in
// double and rounded to float once, when it is stored.
void build_design(index_t rows, const double *x, const double *y, float *a,
                  index_t lda, float *b) {
  float *__restrict c1 = a;
  float *__restrict c2 = a + lda;
  float *__restrict c3 = a + 2 * lda;
  float *__restrict c4 = a + 3 * lda;
  float *__restrict c5 = a + 4 * lda;
  float *__restrict rhs = b;
  for (index_t i = 0; i < rows; ++i) {
    const double xi = x[i];
    const double yi = y[i];
    const double xx = xi * xi;
    const double yy = yi * yi;
    c1[i] = static_cast<float>(xx - yy);
    c2[i] = static_cast<float>(xi * yi);
    c3[i] = static_cast<float>(xi);
    c4[i] = static_cast<float>(yi);
    c5[i] = 1.0f;
    rhs[i] = static_cast<float>(-(xx + yy));
  }
}

constexpr int kConicUnknowns = 5;
constexpr int kOneRightHandSide = 1;

}  // namespace

// ---------------------------------------------------------------------------

extern "C" float diff(const float *x, const float *y) { return *x - *y; }

extern "C" void h12(const int *mode, const int *lpivot, const int *l1,
                    const int *m, float *u, const int *iue, float *up,
                    float *c, const int *ice, const int *icv, const int *ncv) {
  householder(*mode, *lpivot, *l1, *m, u, *iue, up, c, *ice, *icv, *ncv);
}

extern "C" void hfti(float *a, const int *mda_, const int *m_, const int *n_,
                     float *b, const int *mdb_, const int *nb_,
                     const float *tau_, int *krank, float *rnorm, float *h,
                     float *g, int *ip) {
  const index_t mda = *mda_, m = *m_, n = *n_, mdb = *mdb_, nb = *nb_;
  const float tau = *tau_;
  auto A = [a, mda](index_t i, index_t j) -> float & {
    return a[(i - 1) + (j - 1) * mda];
  };
  auto B = [b, mdb](index_t i, index_t j) -> float & {
    return b[(i - 1) + (j - 1) * mdb];
  };
  auto H = [h](index_t l) -> float & { return h[l - 1]; };

  const index_t ldiag = std::min(m, n);
  if (ldiag <= 0) {
    *krank = 0;
    return;
  }

  // Triangularisation with column interchanges.
  float hmax = 0.0f;
  for (index_t j = 1; j <= ldiag; ++j) {
    index_t lmax = j;
    bool recompute = (j == 1);
    if (!recompute) {
      // Downdate the squared lengths by the row that just joined the
      // triangular factor, then test whether they are still accurate enough
      // against their value at the last full computation.
      for (index_t l = j; l <= n; ++l) {
        H(l) = static_cast<float>(widen(H(l)) - square(A(j - 1, l)));
        if (H(l) > H(lmax)) lmax = l;
      }
      const float s =
          static_cast<float>(widen(hmax) + widen(kAccuracyFactor) * widen(H(lmax)));
      recompute = !(diff(&s, &hmax) > 0.0f);
    }
    if (recompute) {
      full_lengths(a, mda, m, n, j, h);
      lmax = j;
      for (index_t l = j; l <= n; ++l)
        if (H(l) > H(lmax)) lmax = l;
      hmax = H(lmax);
    }

    ip[j - 1] = static_cast<int>(lmax);
    if (lmax != j) {
      for (index_t i = 1; i <= m; ++i) std::swap(A(i, j), A(i, lmax));
      H(lmax) = H(j);
    }

    // Reflection from column j (its up goes to h(j)), applied to the columns
    // on its right and to every right-hand side.
    if (j + 1 <= m && construct_reflection(j, j + 1, m, &A(1, j), 1, &H(j)))
      reflect_columns(a, mda, m, n, j, H(j), b, mdb, nb);
  }

  // Pseudorank: leading diagonal elements larger than tau in magnitude.
  index_t k = ldiag;
  for (index_t j = 1; j <= ldiag; ++j) {
    if (std::fabs(A(j, j)) <= tau) {
      k = j - 1;
      break;
    }
  }

  // Residual norms: the part of each transformed right-hand side below row k.
  for (index_t jb = 1; jb <= nb; ++jb) {
    double ssq = 0.0;
    for (index_t i = k + 1; i <= m; ++i) ssq = ssq + square(B(i, jb));
    rnorm[jb - 1] = static_cast<float>(std::sqrt(ssq));
  }

  if (k == 0) {
    for (index_t jb = 1; jb <= nb; ++jb)
      for (index_t i = 1; i <= n; ++i) B(i, jb) = 0.0f;
    *krank = 0;
    return;
  }

  // Rank-deficient reduction of rows 1..k from the right.
  if (k < n)
    for (index_t i = k; i >= 1; --i) reflect_rows(a, mda, n, i, k, &g[i - 1]);

  if (nb <= 0) {
    *krank = static_cast<int>(k);
    return;
  }

  for (index_t jb = 1; jb <= nb; ++jb) {
    // Back substitution in the k x k triangle.
    for (index_t i = k; i >= 1; --i) {
      double sm = 0.0;
      for (index_t l = i + 1; l <= k; ++l) sm = sm + widen(A(i, l)) * widen(B(l, jb));
      const float smf = static_cast<float>(sm);
      B(i, jb) = static_cast<float>((widen(B(i, jb)) - widen(smf)) / widen(A(i, i)));
    }
    // Minimum-length solution: zero the free components and undo the row
    // transformations.
    if (k < n) {
      for (index_t l = k + 1; l <= n; ++l) B(l, jb) = 0.0f;
      for (index_t i = 1; i <= k; ++i)
        householder(2, i, k + 1, n, &A(i, 1), mda, &g[i - 1], &B(1, jb), 1,
                    mdb, 1);
    }
    // Undo the column interchanges.
    for (index_t j = ldiag; j >= 1; --j) {
      const index_t l = ip[j - 1];
      if (l != j) std::swap(B(j, jb), B(l, jb));
    }
  }
  *krank = static_cast<int>(k);
}

extern "C" void fitqdr(const int *n, const int *nmax, float *a, float *b,
                       const double *x, const double *y, const float *tau,
                       int *krank, float *rnorm) {
  build_design(*n, x, y, a, *nmax, b);
  float h[kConicUnknowns] = {};
  float g[kConicUnknowns] = {};
  int ip[kConicUnknowns] = {};
  hfti(a, nmax, n, &kConicUnknowns, b, nmax, &kOneRightHandSide, tau, krank,
       rnorm, h, g, ip);
}

extern "C" void ovoidfit(const int *nmax, const double *x, const double *y,
                         float *bb, const float *tau, float *rnorm) {
  const index_t rows = std::max(*nmax, 0);
  // The solver returns its five solution values in the right-hand side, so
  // that block holds at least five, the ones beyond the points zero.
  const index_t rhs_size = std::max<index_t>(rows, kConicUnknowns);
  if (rows > PTRDIFF_MAX / kConicUnknowns) throw std::bad_array_new_length();

  std::unique_ptr<float[]> work_a(new float[rows * kConicUnknowns]);
  std::unique_ptr<float[]> work_b(new float[rhs_size]);
  build_design(rows, x, y, work_a.get(), rows, work_b.get());
  std::fill(work_b.get() + rows, work_b.get() + rhs_size, 0.0f);

  float h[kConicUnknowns] = {};
  float g[kConicUnknowns] = {};
  int ip[kConicUnknowns] = {};
  int krank = 0;
  // With 1 <= nmax <= 4 the leading dimension nmax of the right-hand side is
  // below max(m, n) = 5.  That is safe here only because there is a single
  // right-hand side (its leading dimension is never used to step to another
  // column) and the block holds five values.  With nmax <= 0 the solver
  // returns at once and bb receives the five zeros.
  hfti(work_a.get(), nmax, nmax, &kConicUnknowns, work_b.get(), nmax,
       &kOneRightHandSide, tau, &krank, rnorm, h, g, ip);
  std::copy(work_b.get(), work_b.get() + kConicUnknowns, bb);
  // work_b is released before work_a (reverse order of declaration).
}
