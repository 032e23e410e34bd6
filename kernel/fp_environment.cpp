// Pinning of the floating-point environment; see fp_environment.h.
//
// The functions are out of line on purpose: a call into another file is a
// point the compiler does not move the kernel's loads, stores and calls
// across, so the arithmetic between pinning and restoring stays between
// them.
#include "fp_environment.h"

#if defined(OVOIDFIT_FP_MXCSR)
#include <xmmintrin.h>
#endif

namespace floating_point {

#if defined(OVOIDFIT_FP_MXCSR)

namespace {
// All six exceptions masked (bits 7-12), round to nearest (bits 13-14 zero),
// flush-to-zero (bit 15) and denormals-are-zero (bit 6) off, no flags set.
constexpr unsigned kPinnedMxcsr = 0x1F80u;
constexpr unsigned kInvalidFlag = 0x0001u;
}  // namespace

// Reading MXCSR waits for every floating-point operation in flight (for
// their flags), which makes it the costly part; writing it is cheap.  So it
// is read once, to keep the caller's value, and written unconditionally.
PinnedFloatingPoint::PinnedFloatingPoint() {
  mxcsr_ = _mm_getcsr();
  _mm_setcsr(kPinnedMxcsr);
}

PinnedFloatingPoint::~PinnedFloatingPoint() { _mm_setcsr(mxcsr_); }

// The flags go too: the scope gives the caller's back at its end.
void repin_modes() { _mm_setcsr(kPinnedMxcsr); }

bool PinnedFloatingPoint::invalid_raised() const {
  return (_mm_getcsr() & kInvalidFlag) != 0;
}

#elif defined(OVOIDFIT_FP_AARCH64)

namespace {

unsigned long long read_fpcr() {
  unsigned long long v;
  __asm__ __volatile__("mrs %0, fpcr" : "=r"(v));
  return v;
}
void write_fpcr(unsigned long long v) {
  __asm__ __volatile__("msr fpcr, %0" : : "r"(v) : "memory");
}
unsigned long long read_fpsr() {
  unsigned long long v;
  __asm__ __volatile__("mrs %0, fpsr" : "=r"(v));
  return v;
}
void write_fpsr(unsigned long long v) {
  __asm__ __volatile__("msr fpsr, %0" : : "r"(v) : "memory");
}

// FPCR fields that change results: FIZ, AH and NEP (bits 0-2, alternate
// floating-point behaviour), the trap enables (bits 8-12 and 15), the
// rounding mode (bits 22-23), flush-to-zero (bit 24) and default-NaN mode
// (bit 25).  All are cleared: IEEE behaviour, no traps, round to nearest.
constexpr unsigned long long kResultBits = 0x7ull | (0x1Full << 8) | (1ull << 15) |
                                           (0x3ull << 22) | (1ull << 24) | (1ull << 25);
constexpr unsigned long long kInvalidFlag = 0x1ull;  // FPSR.IOC

}  // namespace

// Writing FPCR is the costly part here (many cores drain the pipeline for
// it), so it is written only when its value changes; reading it is cheap.
PinnedFloatingPoint::PinnedFloatingPoint() {
  fpcr_ = read_fpcr();
  fpsr_ = read_fpsr();
  if ((fpcr_ & kResultBits) != 0) write_fpcr(fpcr_ & ~kResultBits);
  write_fpsr(0);
}

// Code run inside the scope (Python code of a conversion) may have changed
// FPCR, so it is compared with the caller's rather than assumed pinned.
PinnedFloatingPoint::~PinnedFloatingPoint() {
  if (read_fpcr() != fpcr_) write_fpcr(fpcr_);
  write_fpsr(fpsr_);
}

void repin_modes() {
  const unsigned long long fpcr = read_fpcr();
  if ((fpcr & kResultBits) != 0) write_fpcr(fpcr & ~kResultBits);
}

bool PinnedFloatingPoint::invalid_raised() const {
  return (read_fpsr() & kInvalidFlag) != 0;
}

#else

PinnedFloatingPoint::PinnedFloatingPoint() {
  std::fegetenv(&environment_);
  // Clears the flags and masks the traps where the platform has them.
  std::fenv_t held;
  std::feholdexcept(&held);
  std::fesetround(FE_TONEAREST);
}

PinnedFloatingPoint::~PinnedFloatingPoint() { std::fesetenv(&environment_); }

void repin_modes() {
  std::fenv_t held;
  std::feholdexcept(&held);
  std::fesetround(FE_TONEAREST);
}

bool PinnedFloatingPoint::invalid_raised() const {
  return std::fetestexcept(FE_INVALID) != 0;
}

#endif

}  // namespace floating_point
