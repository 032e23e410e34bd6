// The one rounding every kernel store goes through.
//
// A value stored into a float is the double rounded to single precision,
// except that every NaN is stored as the positive quiet NaN 0x7fc00000.
// Which NaN an invalid operation makes, and which operand's NaN an
// operation on two NaNs hands on, differs between processors (x86 makes a
// negative NaN, ARM a positive one) and between scalar and vector code of
// one compiler, which orders operands differently; storing one NaN makes
// every computed result the same bits everywhere.  Values that are only
// moved keep their bits: the tidying belongs to the rounding, not to the
// store.
//
// No other result depends on a NaN's bits (no code tests a NaN's sign or
// payload), so NaNs held in registers between stores need no tidying.
#ifndef OVOIDFIT_FLOAT_STORE_H
#define OVOIDFIT_FLOAT_STORE_H

#include <bit>
#include <cstdint>

namespace floating_point {

constexpr std::uint32_t kStoredNaNBits = 0x7fc00000u;
constexpr float kStoredNaN = std::bit_cast<float>(kStoredNaNBits);

// v itself, or the stored NaN when v is a NaN.
inline float tidy_nan(float v) { return v == v ? v : kStoredNaN; }

// v rounded to single precision (to nearest, ties to even), NaN tidied.
inline float stored(double v) { return tidy_nan(static_cast<float>(v)); }

}  // namespace floating_point

#endif  // OVOIDFIT_FLOAT_STORE_H
