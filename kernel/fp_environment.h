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

// v rounded to the nearest float in integer arithmetic, as the processor
// rounds in the pinned environment: ties to even, subnormal results kept,
// magnitudes beyond the largest float's half-way point infinite, and a NaN
// quieted with the leading bits of its payload.  The conversion of a
// scalar argument, which then needs no floating-point environment at all.
constexpr float nearest_float(double v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  const auto sign = static_cast<std::uint32_t>(bits >> 32) & 0x80000000u;
  const int exponent = static_cast<int>((bits >> 52) & 0x7FFu);
  const std::uint64_t fraction = bits & 0xFFFFFFFFFFFFFull;
  const auto as_float = [](std::uint32_t b) { return std::bit_cast<float>(b); };
  if (exponent == 0x7FF) {  // infinity, or a NaN: quiet bit set, payload cut
    const auto payload = static_cast<std::uint32_t>(fraction >> 29);
    return as_float(sign | 0x7F800000u | (fraction == 0 ? 0u : 0x400000u | payload));
  }
  if (exponent == 0) return as_float(sign);  // zero, or far below half the least float
  const int unbiased = exponent - 1023;
  if (unbiased > 127) return as_float(sign | 0x7F800000u);
  const std::uint64_t significand = fraction | (1ull << 52);  // 53 bits
  // The bits below the float's last place: 29 for a normal result, more for
  // a subnormal one, whose last place is 2^-149.
  const int dropped = unbiased >= -126 ? 29 : 29 + (-126 - unbiased);
  if (dropped > 53) return as_float(sign);  // below half the least subnormal
  std::uint64_t kept = significand >> dropped;
  const std::uint64_t rest = significand & ((1ull << dropped) - 1);
  const std::uint64_t half = 1ull << (dropped - 1);
  if (rest > half || (rest == half && (kept & 1) != 0)) ++kept;
  // kept carries into the exponent field by itself: a subnormal that rounds
  // up to 2^-126, a normal one to the next power of two, the largest float
  // to infinity.
  const std::uint32_t biased =
      unbiased >= -126 ? static_cast<std::uint32_t>(unbiased + 126) : 0u;
  return as_float(sign | ((biased << 23) + static_cast<std::uint32_t>(kept)));
}

// A few of the rules, checked as the header compiles (the test suite holds
// the conversion to the processor's over every class of value).
namespace nearest_float_cases {
constexpr std::uint32_t bits_of(double v) {
  return std::bit_cast<std::uint32_t>(nearest_float(v));
}
static_assert(bits_of(0.1) == 0x3DCCCCCDu);
static_assert(bits_of(1.0 + 0x1p-24) == 0x3F800000u);      // a tie, to even
static_assert(bits_of(1.0 + 0x3p-24) == 0x3F800002u);      // a tie, to even
static_assert(bits_of(-0x1p128 + 0x1p103) == 0xFF800000u);  // half-way past the largest
static_assert(bits_of(0x1p-150) == 0u);                     // a tie with zero
static_assert(bits_of(0x1.8p-150) == 1u);
static_assert(bits_of(0x1p-126 - 0x1p-151) == 0x00800000u);  // up to the least normal
static_assert(bits_of(-0.0) == 0x80000000u);
static_assert(std::bit_cast<std::uint32_t>(nearest_float(
                  std::bit_cast<double>(0x7FF8000020000000ull))) == 0x7FC00001u);
static_assert(std::bit_cast<std::uint32_t>(nearest_float(
                  std::bit_cast<double>(0xFFF0000000000001ull))) == 0xFFC00000u);
}  // namespace nearest_float_cases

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
