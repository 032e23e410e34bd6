// The solver and the caller-array conic fit, element by element in the
// documented order, for calls whose arrays share memory (see ordered_solver.h).
//
// Nothing here is cached: an element is read through its index formula each
// time the algorithm uses it, so that a store into one array is seen by the
// next read of any array that shares its storage.  Every value computed into
// a kernel real goes through real(), the one place where a double becomes a
// float; values that are only moved (column interchanges) are copied as
// they are, bits included.
#include "ordered_solver.h"

#include "float_store.h"
#include "ovoidfit.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace element_order {
namespace {

using index_t = std::ptrdiff_t;

// The factor of the accuracy test: the float nearest to 0.001.
constexpr float kAccuracyFactor = 0.001f;
static_assert(std::bit_cast<std::uint32_t>(kAccuracyFactor) == 0x3A83126Fu);

// The rounding of a double to a kernel real, for every float this file
// stores, with the kernel's one NaN.
inline float real(double v) { return floating_point::stored(v); }

inline double widen(float v) { return static_cast<double>(v); }

// A byte range [begin, end) of one argument; empty when it has no elements.
struct Range {
  std::uintptr_t begin;
  std::uintptr_t end;
};

template <typename T>
Range range_of(const T *p, std::int64_t count) {
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  if (count <= 0) return {begin, begin};
  return {begin, begin + static_cast<std::uintptr_t>(count) * sizeof(T)};
}

bool overlap(const Range &x, const Range &y) {
  return x.begin < x.end && y.begin < y.end && x.begin < y.end &&
         y.begin < x.end;
}

// The Householder transformation with every operand in memory: the pivot
// vector's element e at u[(e - 1) * iue], element e of vector q at
// c[(q - 1) * icv + (e - 1) * ice], and up at *up, read again at every use.
void literal_h12(int mode, index_t lpivot, index_t l1, index_t m, float *u,
                 index_t iue, float *up, float *c, index_t ice, index_t icv,
                 index_t ncv) {
  if (lpivot <= 0 || lpivot >= l1 || l1 > m) return;
  auto U = [u, iue](index_t e) -> float & { return u[(e - 1) * iue]; };
  if (mode != 2) {
    float smax = std::fabs(U(lpivot));
    for (index_t e = l1; e <= m; ++e) {
      const float v = std::fabs(U(e));
      if (v > smax) smax = v;
    }
    if (smax <= 0.0f) return;
    const double r = 1.0 / widen(smax);
    const double p = widen(U(lpivot)) * r;
    double ssq = p * p;
    for (index_t e = l1; e <= m; ++e) {
      const double t = widen(U(e)) * r;
      ssq = ssq + t * t;
    }
    double vlen = widen(smax) * std::sqrt(widen(real(ssq)));
    if (U(lpivot) > 0.0f) vlen = -vlen;
    *up = real(widen(U(lpivot)) - vlen);
    U(lpivot) = real(vlen);
  } else if (std::fabs(U(lpivot)) <= 0.0f) {
    return;
  }
  if (ncv <= 0) return;
  double bp = widen(*up) * widen(U(lpivot));
  if (bp >= 0.0) return;
  bp = 1.0 / bp;
  for (index_t q = 1; q <= ncv; ++q) {
    const index_t base = (q - 1) * icv;
    auto C = [c, base, ice](index_t e) -> float & {
      return c[base + (e - 1) * ice];
    };
    double dot = widen(C(lpivot)) * widen(*up);
    for (index_t e = l1; e <= m; ++e) dot = dot + widen(C(e)) * widen(U(e));
    if (dot == 0.0) continue;
    dot = dot * bp;
    C(lpivot) = real(widen(C(lpivot)) + dot * widen(*up));
    for (index_t e = l1; e <= m; ++e)
      C(e) = real(widen(C(e)) + dot * widen(U(e)));
  }
}

}  // namespace

bool hfti_arrays_overlap(const float *a, int mda, int m, int n, const float *b,
                         int mdb, int nb, const float *rnorm, const float *h,
                         const float *g, const int *ip) {
  const std::int64_t rows_b = std::max(m, n);
  const Range ranges[] = {
      range_of(a, (std::int64_t{n} - 1) * mda + m),
      range_of(b, nb >= 1 ? (std::int64_t{nb} - 1) * mdb + rows_b : 0),
      range_of(rnorm, nb),
      range_of(h, n),
      range_of(g, n),
      range_of(ip, n),
  };
  constexpr int count = sizeof ranges / sizeof ranges[0];
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j)
      if (overlap(ranges[i], ranges[j])) return true;
  return false;
}

bool fitqdr_arrays_overlap(int n, int nmax, const float *a, const float *b,
                           const double *x, const double *y) {
  const Range ra = range_of(a, 4 * std::int64_t{nmax} + n);
  const Range rb = range_of(b, std::max(n, 5));
  const Range rx = range_of(x, n);
  const Range ry = range_of(y, n);
  // x and y are only read: they may share storage with each other.
  return overlap(ra, rb) || overlap(ra, rx) || overlap(ra, ry) ||
         overlap(rb, rx) || overlap(rb, ry);
}

void ordered_hfti(float *a, int mda_, int m_, int n_, float *b, int mdb_,
                  int nb_, float tau, int *krank, float *rnorm, float *h,
                  float *g, int *ip) {
  const index_t mda = mda_, m = m_, n = n_, mdb = mdb_, nb = nb_;
  auto A = [a, mda](index_t i, index_t j) -> float & {
    return a[(i - 1) + (j - 1) * mda];
  };
  auto B = [b, mdb](index_t i, index_t jb) -> float & {
    return b[(i - 1) + (jb - 1) * mdb];
  };
  auto H = [h](index_t l) -> float & { return h[l - 1]; };

  const index_t ldiag = std::min(m, n);
  if (ldiag <= 0) {
    *krank = 0;
    return;
  }

  float hmax = 0.0f;
  for (index_t j = 1; j <= ldiag; ++j) {
    index_t lmax = j;
    bool full = j == 1;
    if (j > 1) {
      // Downdate by row j-1, then the accuracy test.
      for (index_t l = j; l <= n; ++l) {
        const double x = widen(A(j - 1, l));
        H(l) = real(widen(H(l)) - x * x);
        if (H(l) > H(lmax)) lmax = l;
      }
      const float s =
          real(widen(hmax) + widen(kAccuracyFactor) * widen(H(lmax)));
      full = !(diff(&s, &hmax) > 0.0f);
    }
    if (full) {
      lmax = j;
      for (index_t l = j; l <= n; ++l) {
        H(l) = real(0.0);
        for (index_t i = j; i <= m; ++i) {
          const double x = widen(A(i, l));
          H(l) = real(widen(H(l)) + x * x);
        }
        if (H(l) > H(lmax)) lmax = l;
      }
      hmax = H(lmax);
    }

    ip[j - 1] = static_cast<int>(lmax);
    if (lmax != j) {
      for (index_t i = 1; i <= m; ++i) {
        const float at_lmax = A(i, lmax);
        const float at_j = A(i, j);
        A(i, j) = at_lmax;
        A(i, lmax) = at_j;
      }
      H(lmax) = H(j);
    }

    // No address past the last column is formed when there is none left.
    float *rest = n - j > 0 ? &A(1, j + 1) : a;
    literal_h12(1, j, j + 1, m, &A(1, j), 1, &H(j), rest, 1, mda, n - j);
    literal_h12(2, j, j + 1, m, &A(1, j), 1, &H(j), b, 1, mdb, nb);
  }

  index_t k = ldiag;
  for (index_t j = 1; j <= ldiag; ++j) {
    if (std::fabs(A(j, j)) <= tau) {
      k = j - 1;
      break;
    }
  }

  for (index_t jb = 1; jb <= nb; ++jb) {
    if (k + 1 > m) {
      rnorm[jb - 1] = real(0.0);
    } else {
      double ssq = 0.0;
      for (index_t i = k + 1; i <= m; ++i) {
        const double x = widen(B(i, jb));
        ssq = ssq + x * x;
      }
      rnorm[jb - 1] = real(std::sqrt(ssq));
    }
  }

  if (k == 0) {
    for (index_t jb = 1; jb <= nb; ++jb)
      for (index_t i = 1; i <= n; ++i) B(i, jb) = real(0.0);
    *krank = 0;
    return;
  }

  if (k < n)
    for (index_t i = k; i >= 1; --i)
      literal_h12(1, i, k + 1, n, &A(i, 1), mda, &g[i - 1], a, mda, 1, i - 1);

  if (nb <= 0) {
    *krank = static_cast<int>(k);
    return;
  }

  for (index_t jb = 1; jb <= nb; ++jb) {
    for (index_t i = k; i >= 1; --i) {
      double sm = 0.0;
      for (index_t l = i + 1; l <= k; ++l)
        sm = sm + widen(A(i, l)) * widen(B(l, jb));
      const float smf = real(sm);
      B(i, jb) = real((widen(B(i, jb)) - widen(smf)) / widen(A(i, i)));
    }
    if (k < n) {
      for (index_t l = k + 1; l <= n; ++l) B(l, jb) = real(0.0);
      for (index_t i = 1; i <= k; ++i)
        literal_h12(2, i, k + 1, n, &A(i, 1), mda, &g[i - 1], &B(1, jb), 1,
                    mdb, 1);
    }
    for (index_t j = ldiag; j >= 1; --j) {
      const index_t l = ip[j - 1];
      // ip(j) lies in j..n as step j stored it; the test keeps even a
      // direct call whose ip shares storage with another array inside b.
      if (l != j && l >= 1 && l <= n) {
        const float at_l = B(l, jb);
        const float at_j = B(j, jb);
        B(j, jb) = at_l;
        B(l, jb) = at_j;
      }
    }
  }
  *krank = static_cast<int>(k);
}

void ordered_fitqdr(int n_, int nmax_, float *a, float *b, const double *x,
                    const double *y, float tau, int *krank, float *rnorm) {
  const index_t n = n_, nmax = nmax_;
  for (index_t i = 1; i <= n; ++i) {
    const double xi = x[i - 1];
    const double yi = y[i - 1];
    const double xx = xi * xi;
    const double yy = yi * yi;
    a[(i - 1) + 0 * nmax] = real(xx - yy);
    a[(i - 1) + 1 * nmax] = real(xi * yi);
    a[(i - 1) + 2 * nmax] = real(xi);
    a[(i - 1) + 3 * nmax] = real(yi);
    a[(i - 1) + 4 * nmax] = real(1.0);
    // Rounding is symmetric, so this is the rounded sum, negated.
    b[i - 1] = real(-(xx + yy));
  }
  float h[5] = {};
  float g[5] = {};
  int ip[5] = {};
  ordered_hfti(a, nmax_, n_, 5, b, nmax_, 1, tau, krank, rnorm, h, g, ip);
}

}  // namespace element_order
