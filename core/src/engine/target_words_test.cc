/*
 * Checks the packed word layout against halves converted one by one, then the round trip back to
 * floats and the refusal of wrong sizes. The dtype names are tested at the end, including the full
 * error text.
 */
#include "zema/engine/target_words.h"

#include <gtest/gtest.h>

#include <vector>

#include "zema/base/error.h"
#include "zema/base/float16.h"

namespace zema::engine {
namespace {

std::vector<uint32_t> pack(const std::vector<float>& values) {
  std::vector<uint32_t> out(half_word_count(values.size()));
  pack_float_targets_as_half_words(values, out);
  return out;
}

TEST(HalfWordsTest, OddCountEndsWithZeroHighHalf) {
  // 3 samples x 3 outputs: pairs run across samples, the ninth value sits alone.
  std::vector<float> v = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<uint32_t> w = pack(v);
  ASSERT_EQ(w.size(), 5u);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(w[k] & 0xFFFF, float_to_half(v[2 * k])) << k;
    EXPECT_EQ(w[k] >> 16, float_to_half(v[2 * k + 1])) << k;
  }
  // Comparing the whole word also shows that its high half is zero.
  EXPECT_EQ(w[4], float_to_half(9.0f));
}

TEST(HalfWordsTest, EvenCountHasNoPadding) {
  std::vector<uint32_t> w = pack({0.5f, -2.0f, 65504.0f, 1e6f});
  ASSERT_EQ(w.size(), 2u);
  // As halves, 0.5 is 0x3800 and -2 is 0xC000.
  EXPECT_EQ(w[0], 0x3800u | (0xC000u << 16));  // output 0 in the low half
  // 65504 is the largest finite half, so it survives as 0x7BFF.
  EXPECT_EQ(w[1], 0x7BFFu | (0x7C00u << 16));  // beyond the range: +inf
}

TEST(HalfWordsTest, UnpackingGivesTheRoundedValuesBack) {
  const std::vector<float> v = {0.1f, -3.5f, 7.0f};
  std::vector<float> back(3);
  unpack_half_words(pack(v), back);
  // 0.1 has no exact half, so the expected value goes through the same rounding instead of being
  // compared with the input.
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(back[i], half_to_float(float_to_half(v[i])));
  std::vector<float> five(5);
  EXPECT_THROW(unpack_half_words(pack(v), five), ValueError);  // 5 values are 3 words, not 2
}

TEST(HalfWordsTest, EmptyAndMismatchedOutput) {
  EXPECT_TRUE(pack({}).empty());
  std::vector<uint16_t> halves = {1, 2, 3};
  // Three halves take two words; an output of three is refused although the values would fit.
  std::vector<uint32_t> out(3);
  EXPECT_THROW(pack_half_words(halves, out), ValueError);
}

TEST(TargetDtypeTest, ExactNamesOnly) {
  EXPECT_EQ(parse_target_dtype("float16"), TargetEncoding::kFloat16);
  EXPECT_EQ(parse_target_dtype("float32"), TargetEncoding::kFloat32);
  for (const char* bad : {"FLOAT16", "float16 ", "f16", ""}) {
    try {
      parse_target_dtype(bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "target_dtype must be 'float16' or 'float32'");
    }
  }
}

}  // namespace
}  // namespace zema::engine
