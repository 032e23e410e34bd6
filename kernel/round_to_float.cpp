// The rounding of a 64-bit scalar argument to the kernel's 32-bit real, in
// the pinned floating-point environment.  The value comes and goes through
// memory, and repin_modes lives in another file, so the conversion cannot
// move before it.
#include "fp_environment.h"

namespace floating_point {

void round_to_float(const double *value, float *result) {
  repin_modes();
  *result = static_cast<float>(*value);
}

}  // namespace floating_point
