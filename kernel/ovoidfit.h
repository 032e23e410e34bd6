// The numerical kernel of ovoidfit: a Householder transformation, a
// least-squares solver with column pivoting and a pseudorank, and the conic
// fits built on it.
//
// Calling convention: every argument is passed by reference (a scalar as the
// address of one value, an array as the address of its first element), and
// only `diff` returns a value.  Arrays are column-major and the comments count
// indices from 1: element (i, j) of an array with leading dimension ld lies at
// offset (i - 1) + (j - 1) * ld.  Kernel reals are 32-bit floats, kernel
// integers 32-bit ints, coordinates 64-bit doubles.
//
// Exactness, the one statement of it for the whole kernel (the other files
// refer here): every value stored into a float is rounded to single
// precision at that store; intermediates are doubles built from floats
// widened exactly.  The loop and summation orders documented with each
// routine are part of its result.  A product of two floats is exact in
// double, so a fused multiply-add of two floats and a double rounds as the
// unfused form does; every other product is rounded, so the build turns off
// floating-point contraction (no multiply-add is fused behind the code's
// back) and never relaxes IEEE arithmetic.  A fixed order constrains one
// sum, not the relation between different sums: the fast loops run
// different sums side by side (vector lanes hold different columns, never
// different terms of one sum), so every version of a loop returns the same
// bits whatever vector width the processor offers.  Every NaN that a
// routine computes and stores (or diff returns) is the positive quiet NaN
// 0x7fc00000 on every processor (float_store.h); values a routine only
// moves keep their bits.  The floating-point environment is pinned for
// every routine's arithmetic (fp_environment.h).
//
// The routines test no argument: the sizes stated with each routine are the
// caller's obligations (the Python bindings check them before calling).
#ifndef OVOIDFIT_KERNEL_H
#define OVOIDFIT_KERNEL_H

#ifdef __cplusplus
extern "C" {
#endif

// x - y, rounded once to single precision.
float diff(const float *x, const float *y);

// The same difference, handed back through `result`, so that the routine has
// the shape of the other kernel routines.
void f2pywrapdiff(float *result, const float *x, const float *y);

// Householder transformation: with mode != 2, constructs from the pivot
// vector u(lpivot), u(l1..m) (element e at u[(e - 1) * iue]) the reflection
// that maps it onto a multiple of the lpivot-th unit vector, overwriting
// u(lpivot) and writing `up`; with mode == 2, only applies the reflection
// that an earlier constructing call left in u and up.  Then transforms the
// ncv vectors of c, vector q having its element e at
// c[(q - 1) * icv + (e - 1) * ice]; only elements lpivot and l1..m of each
// vector are read or written.
void h12(const int *mode, const int *lpivot, const int *l1, const int *m,
         float *u, const int *iue, float *up, float *c, const int *ice,
         const int *icv, const int *ncv);

// Least-squares solution of a x ~ b for nb right-hand sides with column
// pivoting and the pseudorank k = number of leading diagonal elements of the
// triangular factor whose magnitude exceeds tau.
//   a      mda x n, rows 1..m used; overwritten by the factorisation
//   b      mdb x nb; rows 1..m in, rows 1..n out: the minimum-length
//          solutions (mdb >= max(m, n) when nb >= 1)
//   krank  out: the pseudorank
//   rnorm  nb: residual norm of each right-hand side
//   h, g   n floats each, ip n ints: work arrays, meaningful on return
void hfti(float *a, const int *mda, const int *m, const int *n, float *b,
          const int *mdb, const int *nb, const float *tau, int *krank,
          float *rnorm, float *h, float *g, int *ip);

// Conic fit into caller arrays: builds the design matrix of points 1..n in
// a (nmax x 5) and the right-hand side in b (nmax), then solves with hfti;
// b(1..5) receives the coefficients.  Needs n <= nmax and, for n >= 1,
// nmax >= 5.
void fitqdr(const int *n, const int *nmax, float *a, float *b,
            const double *x, const double *y, const float *tau, int *krank,
            float *rnorm);

// Conic fit of all nmax points with work arrays of its own: bb (5) receives
// the coefficients, rnorm the residual norm.  Takes two heap blocks for the
// duration of the call; when they cannot be had it throws std::bad_alloc,
// which the caller must catch (the Python binding turns it into MemoryError).
void ovoidfit(const int *nmax, const double *x, const double *y, float *bb,
              const float *tau, float *rnorm);

#ifdef __cplusplus
}
#endif

#endif  // OVOIDFIT_KERNEL_H
