// The seeded draws of the pool training paths: a 64-bit Mersenne Twister (the same stream on
// every platform) with unbiased bounded integers and doubles in [0, 1), and the coprime
// strides that walk a pool once per pass. One generator per thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>

namespace zema::encoder {

class PoolRng {
 public:
  explicit PoolRng(uint64_t seed) : engine_(seed) {}

  // Uniform in [low, high). REQUIRES: low < high.
  int64_t integer(int64_t low, int64_t high) {
    const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    // Rejection below the largest multiple of `span` keeps every value equally likely.
    const uint64_t limit = UINT64_MAX - (UINT64_MAX % span + 1) % span;
    uint64_t x = engine_();
    while (x > limit) x = engine_();
    return low + static_cast<int64_t>(x % span);
  }

  // Uniform in [0, 1), 53 random bits.
  double real() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

 private:
  std::mt19937_64 engine_;
};

// A stride coprime with `count`: 1 for count <= 2, else a draw in [max(count / 4, 1), count)
// moved up to the next coprime value (count - 1 always is one).
inline int64_t coprime_stride(PoolRng& rng, int64_t count) {
  if (count <= 2) return 1;
  int64_t stride = rng.integer(std::max<int64_t>(count / 4, 1), count);
  while (std::gcd(stride, count) != 1) ++stride;
  return stride;
}

}  // namespace zema::encoder
