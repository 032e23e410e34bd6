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
#ifndef OVOIDFIT_FP_ENVIRONMENT_H
#define OVOIDFIT_FP_ENVIRONMENT_H

#include <cfenv>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define OVOIDFIT_FP_MXCSR 1
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
#define OVOIDFIT_FP_AARCH64 1
#endif

namespace ovoidfit_kernel {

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

}  // namespace ovoidfit_kernel

#endif  // OVOIDFIT_FP_ENVIRONMENT_H
