/*
 * Compares the vectorised bit and scatter routines with a plain definition or the scalar version,
 * repeated through on_every_target. Also covers the helpers that look for set bits and validate
 * positions. Random inputs use fixed seeds, so a failure repeats.
 */
#include "zema/codec/bits.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "testing/simd_targets.h"
#include "zema/base/error.h"

namespace zema::codec {
namespace {

using testutil::on_every_target;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// (bits wanted, packed bytes present): whole vectors, tails, and buffers shorter than the bits.
class Unpack : public ::testing::TestWithParam<std::pair<size_t, size_t>> {};

TEST_P(Unpack, MatchesTheBitDefinitionOnEveryTarget) {
  const auto [n_bits, n_bytes] = GetParam();
  const std::vector<uint8_t> packed = random_bytes(n_bytes, static_cast<uint32_t>(n_bits));
  std::vector<uint8_t> want(n_bits);
  for (size_t i = 0; i < n_bits; ++i) {
    // Bit 0 is the high bit of byte 0. Bits past the packed bytes count as zero: with 300 bits and
    // 10 bytes, bits 80 to 299 are 0.
    want[i] = i / 8 < packed.size() ? (packed[i / 8] >> (7 - i % 8)) & 1 : 0;
  }
  std::vector<uint8_t> got(n_bits, 0xAA);
  unpack_bits_msb_scalar(packed, got);
  EXPECT_EQ(got, want);
  on_every_target([&] {
    // Refilled for each target, so an output byte left unwritten shows up instead of keeping the
    // previous target's right answer.
    std::fill(got.begin(), got.end(), 0xAA);
    unpack_bits_msb(packed, got);
    EXPECT_EQ(got, want);
  });
}

using Sizes = std::pair<size_t, size_t>;
// The large case is 24581 bits: 3072 whole bytes and 5 bits of the last, 3073rd byte.
INSTANTIATE_TEST_SUITE_P(Sizes, Unpack,
                         ::testing::Values(Sizes{0, 0}, Sizes{15, 2}, Sizes{16, 2},
                                           Sizes{127, 16}, Sizes{128, 16}, Sizes{129, 17},
                                           Sizes{1000, 125}, Sizes{8192 * 3 + 5, 3073},
                                           Sizes{300, 10}, Sizes{64, 0}));

TEST(AnyBitSet, IgnoresPaddingBitsAndMissingBytes) {
  const std::vector<uint8_t> pad = {0x00, 0x01};  // 15 bits of a 3 x 5 frame, padding bit set
  EXPECT_FALSE(any_bit_set(pad, 15));
  EXPECT_TRUE(any_bit_set(pad, 16));
  const std::vector<uint8_t> last = {0x00, 0x02};  // pixel 14
  EXPECT_TRUE(any_bit_set(last, 15));
  EXPECT_FALSE(any_bit_set({}, 100));
}

TEST(Scatter, MatchesTheScalarLoopOnEveryTarget) {
  std::mt19937 rng(3);
  const size_t frame = 10007;
  std::vector<int64_t> pos;
  // Steps of 1 to 40 keep positions distinct, so the result does not depend on the order of
  // stores.
  for (size_t p = 0; p < frame; p += 1 + rng() % 40) pos.push_back(static_cast<int64_t>(p));
  std::vector<float> vals(pos.size());
  // An integer minus 7.5 is never zero, so a skipped store stands out against the zeroed frame.
  for (size_t i = 0; i < vals.size(); ++i) vals[i] = static_cast<float>(i) - 7.5f;
  std::vector<float> want(frame, 0.0f);
  scatter_f32_scalar(pos, vals, want);
  on_every_target([&] {
    std::vector<float> got(frame, 0.0f);
    scatter_f32(pos, vals, got);
    EXPECT_EQ(got, want);
  });
}

TEST(CheckPositions, RefusesNegativeAndPastTheEnd) {
  const std::vector<int64_t> ok = {0, 5, 9};
  EXPECT_NO_THROW(check_positions(ok, 10, "t"));
  // The limit is exclusive: position 9 passes with limit 10 and is refused with limit 9.
  EXPECT_THROW(check_positions(ok, 9, "t"), ValueError);
  const std::vector<int64_t> neg = {3, -1};
  EXPECT_THROW(check_positions(neg, 10, "t"), ValueError);
}

}  // namespace
}  // namespace zema::codec
