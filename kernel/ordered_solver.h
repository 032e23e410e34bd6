// The solver and the caller-array conic fit in their plain element-by-element
// form, for calls whose arrays share memory.
//
// The fast loops of the solver compute the inner products of a block of
// columns before they update any of them, and the design-matrix pass writes
// whole rows from coordinates read ahead; both assume that no array of the
// call shares storage with another.  When arrays do overlap, the result is
// defined by the order of the individual reads and stores, and these
// routines perform exactly that order: every element is read from memory
// at the moment it is used and every result is stored at the moment it is
// formed, scalar arguments passed by reference (the `up` of each
// transformation lives in h or g) included.  On arrays that share nothing
// they give the same bits as the fast routines.
#ifndef OVOIDFIT_ORDERED_SOLVER_H
#define OVOIDFIT_ORDERED_SOLVER_H

namespace element_order {

// True when two of the memory ranges that hfti reads or writes overlap:
// rows 1..m of the n columns of a, rows 1..max(m, n) of the nb columns of b
// (none when nb < 1), rnorm(1..nb), h(1..n), g(1..n), ip(1..n).  Only
// meaningful when min(m, n) >= 1.
bool hfti_arrays_overlap(const float *a, int mda, int m, int n, const float *b,
                         int mdb, int nb, const float *rnorm, const float *h,
                         const float *g, const int *ip);

// True when a range that fitqdr writes overlaps another of its ranges: rows
// 1..n of the five columns of a, b(1..max(n, 5)), x(1..n), y(1..n).  Only
// meaningful when n >= 1.
bool fitqdr_arrays_overlap(int n, int nmax, const float *a, const float *b,
                           const double *x, const double *y);

// hfti and fitqdr, element by element in the documented order (arguments as in
// ovoidfit.h).
void ordered_hfti(float *a, int mda, int m, int n, float *b, int mdb, int nb,
                  float tau, int *krank, float *rnorm, float *h, float *g,
                  int *ip);

void ordered_fitqdr(int n, int nmax, float *a, float *b, const double *x,
                    const double *y, float tau, int *krank, float *rnorm);

}  // namespace element_order

#endif  // OVOIDFIT_ORDERED_SOLVER_H
