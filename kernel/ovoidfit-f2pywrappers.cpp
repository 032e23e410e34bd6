// The difference function in the shape of the other kernel routines: its
// result is handed back through the first argument instead of being
// returned, which is how the routine table calls it.
#include "ovoidfit.h"

extern "C" void f2pywrapdiff(float *result, const float *x, const float *y) {
  *result = diff(x, y);
}
