#include "random.h"

namespace ellipse {

namespace {

// The 128-bit product of a and b from 32-bit halves: high word returned,
// low word into *low (no compiler extension needed).
std::uint64_t multiply_wide(std::uint64_t a, std::uint64_t b, std::uint64_t *low) {
  const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
  const std::uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const std::uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
  *low = (middle << 32) | (p00 & 0xFFFFFFFFu);
  return p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
}

// The output function: xor-shifts and multiplications by odd constants,
// each invertible, so the whole is a bijection of 64-bit words.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

}  // namespace

std::uint64_t SplitMix64::next() {
  state_ += 0x9E3779B97F4A7C15u;
  return mix(state_);
}

std::uint64_t set_seed(std::uint64_t seed, std::uint64_t index) { return seed ^ mix(index); }

std::uint64_t SplitMix64::below(std::uint64_t bound) {
  std::uint64_t low;
  std::uint64_t high = multiply_wide(next(), bound, &low);
  if (low < bound) {
    const std::uint64_t threshold = (0 - bound) % bound;  // 2^64 mod bound
    while (low < threshold) high = multiply_wide(next(), bound, &low);
  }
  return high;
}

void sample_distinct(SplitMix64 &random, std::uint64_t n, int k, std::uint64_t *out) {
  int taken = 0;
  for (std::uint64_t j = n - static_cast<std::uint64_t>(k); j < n; ++j) {
    const std::uint64_t t = random.below(j + 1);
    bool seen = false;
    for (int i = 0; i < taken; ++i) seen = seen || out[i] == t;
    const std::uint64_t pick = seen ? j : t;
    // Insert in order.
    int at = taken;
    while (at > 0 && out[at - 1] > pick) {
      out[at] = out[at - 1];
      --at;
    }
    out[at] = pick;
    ++taken;
  }
}

}  // namespace ellipse
