// The difference function in the shape of the other kernel routines: its
// result is handed back through the first argument instead of being
// returned, which is how the routine table calls it.  diff is built on it.
#include "float_store.h"
#include "fp_environment.h"
#include "ovoidfit.h"

extern "C" void f2pywrapdiff(float *result, const float *x, const float *y) {
  floating_point::PinnedFloatingPoint pinned;
  *result = floating_point::tidy_nan(*x - *y);
}
