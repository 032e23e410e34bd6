// The floating-point environment the kernel's roundings need, whatever the
// calling thread has set.
//
// Every rounding the module does is to nearest with ties to even, on
// subnormal operands and results as they are (no flush-to-zero, no
// denormals-are-zero), with every exception masked so that invalid
// operations, overflow and division by zero give IEEE results.  A library
// loaded into the same process may have changed any of this for the thread
// (code built with fast-math options sets flush-to-zero when it loads), so
// each routine pins the environment for the duration of its arithmetic and
// gives the caller's environment back, status flags included, before it
// returns.
//
//   x86 and x86-64: the SSE control and status register, MXCSR;
//   aarch64: the control register FPCR (rounding mode, flush-to-zero,
//     default-NaN mode, alternate handling, traps) and the status FPSR;
//   elsewhere: the standard <cfenv> environment.
//
// The pinning starts with clear status flags, so that invalid_raised() tells
// whether an invalid operation (such as inf - inf or 0 * inf) made a NaN
// since then.
//
// The Python bindings pin the environment for a whole call, argument
// conversions included, and the kernel routine pins it again for its own
// arithmetic; Python code that a conversion runs may change the modes, so
// the bindings set them again before each conversion that rounds
// (repin_modes).
#ifndef OVOIDFIT_FP_ENVIRONMENT_H
#define OVOIDFIT_FP_ENVIRONMENT_H

#include <bit>
#include <cfenv>
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define OVOIDFIT_FP_MXCSR 1
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
#define OVOIDFIT_FP_AARCH64 1
#endif

namespace floating_point {

class PinnedFloatingPoint {
 public:
  PinnedFloatingPoint();
  ~PinnedFloatingPoint();
  PinnedFloatingPoint(const PinnedFloatingPoint &) = delete;
  PinnedFloatingPoint &operator=(const PinnedFloatingPoint &) = delete;

  // Whether an operation since the pinning raised the invalid-operation
  // flag, that is, made a NaN from operands that were not NaNs.
  bool invalid_raised() const;

 private:
  // The caller's settings and flags.
#if defined(OVOIDFIT_FP_MXCSR)
  unsigned mxcsr_;
#elif defined(OVOIDFIT_FP_AARCH64)
  unsigned long long fpcr_;
  unsigned long long fpsr_;
#else
  std::fenv_t environment_;
#endif
};

// Inside a PinnedFloatingPoint's scope: sets the pinned modes again, in
// case code run since the pinning changed them.  The status flags may be
// cleared on the way (the scope gives the caller's back at its end).
void repin_modes();

// *value rounded to the nearest float (ties to even, subnormals kept): the
// conversion of a scalar argument.  Only inside a PinnedFloatingPoint's
// scope, which gives the caller's modes back: it sets the pinned modes again
// first (repin_modes), since the conversion may have run Python code.
void round_to_float(const double *value, float *result);

// v widened to double, exactly, in integer arithmetic: the floating-point
// conversion would read a subnormal v as zero under denormals-are-zero.
// For the results handed back to Python.
constexpr double exact_double(float v) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  const std::uint64_t sign = static_cast<std::uint64_t>(bits >> 31) << 63;
  std::uint32_t exponent = (bits >> 23) & 0xFFu;
  std::uint64_t fraction = bits & 0x7FFFFFu;
  std::uint64_t wide_exponent;
  if (exponent == 0xFFu) {  // infinity or NaN, payload kept
    wide_exponent = 0x7FFu;
  } else if (exponent != 0) {
    wide_exponent = exponent - 127u + 1023u;
  } else if (fraction == 0) {  // zero
    wide_exponent = 0;
  } else {  // subnormal: normal in double
    wide_exponent = 1023u - 126u;
    while ((fraction & 0x800000u) == 0) {
      fraction <<= 1;
      --wide_exponent;
    }
    fraction &= 0x7FFFFFu;
  }
  return std::bit_cast<double>(sign | (wide_exponent << 52) | (fraction << 29));
}

}  // namespace floating_point

#endif  // OVOIDFIT_FP_ENVIRONMENT_H
