/*
 * Checks the scalar conversions between floats and 16-bit halves against the bulk ones and against
 * a separate model in double. The half side is small enough to walk through every bit pattern; the
 * float side is covered by a table of rounding cases and a seeded random sample. Scalar and bulk
 * results must agree exactly, whichever way a bulk call splits its input. The last test holds bulk
 * calls to equal lengths on both sides.
 */
#include "zema/base/float16.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "zema/base/error.h"

namespace zema {
namespace {

// A full exponent with a zero mantissa is infinity, so 0x7C00 and 0xFC00 are not counted; the sign
// bit plays no part.
bool is_nan_half(uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0; }

// Value of a half from its fields, computed independently in double.
double reference_value(uint16_t h) {
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  const double sign = (h & 0x8000) ? -1.0 : 1.0;
  if (exp == 0x1F) return mant ? std::nan("") : sign * HUGE_VAL;
  // Subnormals have no implicit leading one: 0x0001 is 1 * 2^-24.
  if (exp == 0) return sign * std::ldexp(mant, -24);
  // 1024 is the implicit one, and 25 is the bias 15 plus 10 mantissa bits: 0x3C00 has exp 15 and
  // mant 0, so 1024 * 2^-10 = 1.
  return sign * std::ldexp(1024 + mant, exp - 25);
}

TEST(Float16Test, EveryHalfConvertsExactlyAndBack) {
  std::vector<uint16_t> all(65536);
  // The counter is wider than a half because a uint16_t would wrap to 0 before reaching 65536.
  for (uint32_t h = 0; h < 65536; ++h) all[h] = static_cast<uint16_t>(h);
  std::vector<float> bulk(all.size());
  halves_to_floats(all, bulk);
  std::vector<uint16_t> back(all.size());
  floats_to_halves(bulk, back);

  for (uint32_t h = 0; h < 65536; ++h) {
    const float f = half_to_float(static_cast<uint16_t>(h));
    // Bits are compared, not values: a NaN never equals itself, and -0 equals +0.
    ASSERT_EQ(std::bit_cast<uint32_t>(f), std::bit_cast<uint32_t>(bulk[h])) << h;
    if (is_nan_half(static_cast<uint16_t>(h))) {
      ASSERT_TRUE(std::isnan(f)) << h;
      ASSERT_EQ(std::signbit(f), (h & 0x8000) != 0) << h;
      // Quieted, payload kept.
      ASSERT_EQ(float_to_half(f), h | 0x200) << h;
      // For example, 0x7C01 comes back as 0x7E01.
      ASSERT_EQ(back[h], h | 0x200) << h;
      continue;
    }
    ASSERT_EQ(static_cast<double>(f), reference_value(static_cast<uint16_t>(h))) << h;
    // The value check above accepts either zero, so the sign needs its own check.
    ASSERT_EQ(std::signbit(f), (h & 0x8000) != 0) << h;
    ASSERT_EQ(float_to_half(f), h) << h;
    ASSERT_EQ(back[h], h) << h;
  }
}

struct RoundCase {
  float in;
  uint16_t out;
};

class Float16RoundTest : public ::testing::TestWithParam<RoundCase> {};

TEST_P(Float16RoundTest, NearestEven) {
  EXPECT_EQ(float_to_half(GetParam().in), GetParam().out) << GetParam().in;
  std::vector<float> in(9, GetParam().in);  // through the 8-wide path and the tail
  std::vector<uint16_t> out(in.size());
  floats_to_halves(in, out);
  for (uint16_t h : out) EXPECT_EQ(h, GetParam().out);
}

// Just above 1.0 halves are 2^-10 apart, which makes 2^-11 a tie. At the top they are 32 apart, so
// 65520 lies midway between 65504 and 65536, which has no finite half.
INSTANTIATE_TEST_SUITE_P(
    Cases, Float16RoundTest,
    ::testing::Values(
        RoundCase{1.0f, 0x3C00}, RoundCase{-2.0f, 0xC000},
        RoundCase{1.0f + 0x1p-11f, 0x3C00},           // tie, even stays
        RoundCase{1.0f + 3 * 0x1p-11f, 0x3C02},       // tie, odd rounds up
        RoundCase{1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},  // just above the tie
        RoundCase{65504.0f, 0x7BFF}, RoundCase{65519.99f, 0x7BFF},
        RoundCase{65520.0f, 0x7C00},                  // tie at the top rounds to inf
        RoundCase{1e10f, 0x7C00}, RoundCase{-1e10f, 0xFC00},
        RoundCase{std::numeric_limits<float>::infinity(), 0x7C00},
        RoundCase{0x1p-14f, 0x0400},                  // smallest normal
        RoundCase{0x1p-14f - 0x1p-25f, 0x0400},       // subnormal tie rounds up into normal
        RoundCase{0x1p-24f, 0x0001},                  // smallest subnormal
        RoundCase{0x1p-25f, 0x0000},                  // tie to even zero
        RoundCase{0x1p-25f + 0x1p-40f, 0x0001}, RoundCase{3 * 0x1p-25f, 0x0002},
        RoundCase{-0x1p-26f, 0x8000}, RoundCase{-0.0f, 0x8000},
        RoundCase{1e-40f, 0x0000},                    // float subnormal
        RoundCase{0.1f, 0x2E66}, RoundCase{3.14159265f, 0x4248}));

TEST(Float16Test, RandomFloatsMatchBulkAndStayNearest) {
  std::mt19937 rng(99);
  std::vector<float> in(4099);
  // Raw bit patterns reach all exponents, not just everyday magnitudes, and the fixed seed makes a
  // failure repeatable. The length 4099 is 512 * 8 + 3, so a tail of three remains after the
  // blocks of eight.
  for (float& f : in) f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
  std::vector<uint16_t> out(in.size());
  floats_to_halves(in, out);
  for (size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(out[i], float_to_half(in[i])) << i;
    if (std::isnan(in[i])) continue;
    // No other half is closer.
    const double err = std::abs(static_cast<double>(half_to_float(out[i])) - in[i]);
    if (std::isinf(half_to_float(out[i]))) continue;
    for (int d : {-1, 1}) {
      // Within one sign, neighbouring patterns are neighbouring values. Stepping down from 0x0000
      // wraps to 0xFFFF, a NaN, which the next line skips.
      const uint16_t other = static_cast<uint16_t>(out[i] + d);
      if (is_nan_half(other) || ((other ^ out[i]) & 0x8000)) continue;
      const float of = half_to_float(other);
      if (std::isinf(of)) continue;
      ASSERT_LE(err, std::abs(static_cast<double>(of) - in[i])) << i;
    }
  }
}

TEST(Float16Test, BulkRefusesMismatchedSizes) {
  std::vector<uint16_t> h(3);
  std::vector<float> f(4);
  EXPECT_THROW(halves_to_floats(h, f), ValueError);
  EXPECT_THROW(floats_to_halves(f, h), ValueError);
}

}  // namespace
}  // namespace zema
