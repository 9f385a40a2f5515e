// 64-bit counts that saturate at the int64 bounds instead of overflowing: the planner's
// sizes come from callers and may be absurd, and a saturated count still compares right.
#pragma once

#include <cstdint>
#include <limits>

namespace zema::plan {

inline int64_t clamp64(__int128 v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  return v > kMax ? kMax : v < kMin ? kMin : static_cast<int64_t>(v);
}
inline int64_t mul_sat(int64_t a, int64_t b) { return clamp64(static_cast<__int128>(a) * b); }
inline int64_t add_sat(int64_t a, int64_t b) { return clamp64(static_cast<__int128>(a) + b); }

// ceil(n / d) for n >= 0 and d >= 1, without forming n + d - 1.
inline int64_t ceil_quotient(int64_t n, int64_t d) { return n / d + (n % d != 0); }

}  // namespace zema::plan
