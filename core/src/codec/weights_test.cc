/*
 * Tests the two ways of turning a quantized weight payload into floats: the direct CPU decode, and
 * the recipe of 32-bit words that an engine applies to the raw bytes. A small reference
 * implementation here applies the recipe, so that both results can be compared bit for bit over a
 * table of modes. Further tests pin values worked out by hand, the exact recipe words and the
 * segment limit. Two tables of bad inputs share one case type and check the error kind and full
 * message of each road, which differ on purpose for some inputs, such as a zero scale.
 */
#include "zema/codec/weights.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include <sys/mman.h>

#include "zema/base/error.h"

namespace zema::codec {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Half to float by the IEEE definition, independent of the code under test.
float ref_half(uint16_t h) {
  // A half has 1 sign bit, 5 exponent bits and 10 fraction bits.
  const int sign = h >> 15, exp = (h >> 10) & 0x1f, frac = h & 0x3ff;
  float mag;
  if (exp == 0) {
    // Exponent 0 means zero or a subnormal, which has no implicit leading bit: the value is frac x
    // 2^-24. A zero fraction with the sign set still ends as -0.0 through the negation at the end.
    mag = std::ldexp(static_cast<float>(frac), -24);
  } else if (exp == 31) {
    // A NaN keeps its payload, quieted.
    if (frac)
      return std::bit_cast<float>((uint32_t{h >> 15} << 31) | 0x7fc00000u | (uint32_t(frac) << 13));
    mag = std::numeric_limits<float>::infinity();
  } else {
    // The implicit bit is added as 0x400, so 10 is taken off the exponent besides the bias of 15.
    // For 0x3c00 that is 1024 x 2^-10 = 1, and for 0x7bff it is 2047 x 2^5 = 65504.
    mag = std::ldexp(static_cast<float>(frac | 0x400), exp - 25);
  }
  return sign ? -mag : mag;
}

// What the engine does with a recipe: each weight = element x multiplier, in float32.
std::vector<float> apply_recipe(std::string_view raw, const WeightRecipe& r) {
  // The filler marks elements that no segment covers, so a gap in the recipe shows up as a
  // difference instead of passing as a plausible zero.
  std::vector<float> out(r.count, -12345.0f);
  // A segment is five words: byte offset, element offset, count, kind and the bits of the
  // multiplier. Byte and element offsets are separate because the two drift apart once 16-bit
  // elements are involved.
  for (size_t s = 0; s + 5 <= r.words.size(); s += 5) {
    const uint32_t byte = r.words[s], elem = r.words[s + 1], count = r.words[s + 2],
                   kind = r.words[s + 3];
    const float m = std::bit_cast<float>(r.words[s + 4]);
    for (uint32_t i = 0; i < count; ++i) {
      float e;
      if (kind == 0) {
        e = static_cast<float>(static_cast<int8_t>(raw[byte + i]));
      } else {
        // The 16-bit value is put together from bytes, low byte first, which works at odd
        // addresses and on a host of either byte order. The casts to uint8_t matter where char is
        // signed: a low byte of 0xff would otherwise extend to -1 and overwrite the high byte.
        const auto lo = static_cast<uint8_t>(raw[byte + 2 * i]);
        const auto hi = static_cast<uint8_t>(raw[byte + 2 * i + 1]);
        const auto u = static_cast<uint16_t>(lo | (hi << 8));
        e = kind == 1 ? static_cast<float>(static_cast<int16_t>(u)) : ref_half(u);
      }
      out[elem + i] = e * m;
    }
  }
  return out;
}

// The same seed gives the same bytes on each run, so a failure can be repeated.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Integers are compared because random halves can be NaN, which is unequal to itself as a float.
// Comparing bits also tells -0.0 from 0.0, which float equality would not.
std::vector<uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<uint32_t>(f));
  return out;
}

// The length is in bytes and the count in weights, so they differ once 16-bit elements occur: 3 +
// 5 int8 values and 2 halves take 12 bytes but give 10 weights. The name becomes part of the
// test's name, so it must be unique in its table and use only letters, digits and underscores.
struct ModeCase {
  const char* name;
  const char* info;
  size_t raw_len;
  size_t count;
};

class EveryMode : public ::testing::TestWithParam<ModeCase> {};

// Both roads must agree bit for bit, or a GPU reader and its CPU fallback would differ.
TEST_P(EveryMode, RecipeAndDecodeGiveTheSameVector) {
  const ModeCase& c = GetParam();
  // The length doubles as the seed, so two cases of equal length run on identical bytes.
  const std::string raw = random_bytes(c.raw_len, static_cast<uint32_t>(c.raw_len));
  const Json info = parse_json(c.info);
  const std::vector<float> decoded = decode_weights_from_raw(raw, info);
  const WeightRecipe recipe = build_weight_recipe(raw, info);
  EXPECT_EQ(decoded.size(), c.count);
  EXPECT_EQ(recipe.count, c.count);
  EXPECT_EQ(bits_of(decoded), bits_of(apply_recipe(raw, recipe)));
}

// A case added here must be acceptable to both roads, and the recipe is the stricter one: scales
// have to be positive, sizes nonzero, and 16-bit segments have to start at an even byte. That is
// why the int8 sizes ahead of the decoder's halves are 3 and 5, which end at byte 8.
INSTANTIATE_TEST_SUITE_P(
    Weights, EveryMode,
    ::testing::Values(
        ModeCase{"no_mode", R"({})", 64, 32},
        ModeCase{"float16_scale_ignored", R"({"mode": "float16", "scale": 7.0})", 64, 32},
        ModeCase{"int8", R"({"mode": "int8", "scale": 127.0})", 33, 33},
        ModeCase{"int16", R"({"mode": "int16", "scale": 3.3})", 34, 17},
        ModeCase{"int8_per_tensor",
                 R"({"mode": "int8_per_tensor", "sizes": [3, 5, 9], "scales": [2.0, 0.1, 1e5]})",
                 17, 17},
        ModeCase{"int16_per_tensor",
                 R"({"mode": "int16_per_tensor", "sizes": [4, 1], "scales": [3, 7.5]})", 10, 5},
        ModeCase{
            "int8_per_tensor_f16dec",
            R"({"mode": "int8_per_tensor_f16dec", "sizes": [3, 5], "scales": [2.0, 4.0], "decoder_size": 2})",
            12, 10},
        ModeCase{
            "int16_per_tensor_f16dec",
            R"({"mode": "int16_per_tensor_f16dec", "sizes": [2], "scales": [9.0], "decoder_size": 3})",
            10, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeWeights, KnownValues) {
  // The length is given explicitly because the literal holds a zero byte, where a plain C string
  // would end. The bytes are -128, 127, 0 and -1 as int8, and scale 2 means a multiplier of 0.5.
  const std::string i8("\x80\x7f\x00\xff", 4);
  EXPECT_THAT(decode_weights_from_raw(i8, parse_json(R"({"mode": "int8", "scale": 2})")),
              ElementsAre(-64.0f, 63.5f, 0.0f, -0.5f));
  // Low byte first, these are -32768, 32767 and 2, each multiplied by 0.25.
  const std::string i16("\x00\x80\xff\x7f\x02\x00", 6);
  EXPECT_THAT(decode_weights_from_raw(i16, parse_json(R"({"mode": "int16", "scale": 4})")),
              ElementsAre(-8192.0f, 8191.75f, 0.5f));
  // 1.0, -2.0 and 65504 as halves; "scale" plays no part.
  const std::string f16("\x00\x3c\x00\xc0\xff\x7b", 6);
  EXPECT_THAT(decode_weights_from_raw(f16, parse_json(R"({"scale": 10.0})")),
              ElementsAre(1.0f, -2.0f, 65504.0f));
  // The decoder's halves follow the per-tensor integers, unscaled.
  const std::string mixed("\x04\x08\x00\x3c", 4);
  // The integers give 4 / 2 = 2 and 8 / 4 = 2, so swapped scales would show as 1 and 4. The last
  // two bytes are the half 1.0.
  EXPECT_THAT(decode_weights_from_raw(
                  mixed, parse_json(R"({"mode": "int8_per_tensor_f16dec", "sizes": [1, 1],
                                        "scales": [2, 4], "decoder_size": 1})")),
              ElementsAre(2.0f, 2.0f, 1.0f));
  // A negative scale decodes by the same formula.
  const std::string signed_pair("\x04\xf8", 2);
  // The bytes are 4 and -8, and the multiplier is -0.5. Only the CPU decode takes such a scale;
  // build_weight_recipe refuses it.
  EXPECT_THAT(decode_weights_from_raw(signed_pair, parse_json(R"({"mode": "int8", "scale": -2.0})")),
              ElementsAre(-2.0f, 4.0f));
  // Here the sign belongs to one segment alone: 4 x -0.5 = -2, then -8 x 2 = -16.
  EXPECT_THAT(decode_weights_from_raw(signed_pair, parse_json(R"({"mode": "int8_per_tensor",
                                        "sizes": [1, 1], "scales": [-2.0, 0.5]})")),
              ElementsAre(-2.0f, -16.0f));
}

TEST(DecodeWeights, EmptyAndZeroSizedSegmentsDecodeToNothing) {
  // An empty payload makes one segment of count 0, which decode_layout leaves out of the layout.
  // The recipe refuses the same input.
  EXPECT_TRUE(decode_weights_from_raw("", parse_json(R"({"mode": "int8", "scale": 1})")).empty());
  // The zero-sized segment takes no bytes, so the single byte belongs to the second scale: 2 / 2 =
  // 1.
  EXPECT_THAT(
      decode_weights_from_raw(
          "\x02", parse_json(R"({"mode": "int8_per_tensor", "sizes": [0, 1], "scales": [5, 2]})")),
      ElementsAre(1.0f));
}

// Serves both refusal suites. The payload is a std::string so that cases can build it by length,
// and the message is the full expected text, not a fragment.
struct ErrorCase {
  const char* name;
  const char* info;
  std::string raw;
  ErrorKind kind;
  const char* message;
};

class DecodeRefuses : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeRefuses, WithTheRightError) {
  const ErrorCase& c = GetParam();
  try {
    decode_weights_from_raw(c.raw, parse_json(c.info));
    // Reached only when no error was thrown; without it, an input that is wrongly accepted would
    // pass the test.
    FAIL() << "decoded";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), c.kind);
    // For a missing key the whole message is the key's name, so this also shows which key was
    // looked up first.
    EXPECT_STREQ(e.what(), c.message);
  }
}

// 1399 int16 values where the sizes describe 1400.
const std::string kShortInt16(2 * 1399, '\x01');

// Several cases have more than one thing wrong and so fix the order of the checks: with both lists
// missing, "scales" is the key reported. In tiny_scale, 1 / 1e-40 = 1e40 is finite as a double but
// past float32's range of about 3.4e38. In huge_sizes the sum of 1.8e19 exceeds int64, so it
// passes only if the total is kept and printed in wider arithmetic. The f16dec messages count
// bytes, while the plain per-tensor ones count elements.
INSTANTIATE_TEST_SUITE_P(
    Weights, DecodeRefuses,
    ::testing::Values(
        ErrorCase{"unknown_mode", R"({"mode": "int4"})", "ab", ErrorKind::kValue,
                  "Unsupported quantization mode: int4"},
        ErrorCase{"numeric_mode", R"({"mode": 3})", "ab", ErrorKind::kValue,
                  "Unsupported quantization mode: 3"},
        ErrorCase{"int8_without_scale", R"({"mode": "int8"})", "ab", ErrorKind::kKey, "scale"},
        ErrorCase{"int16_without_scale", R"({"mode": "int16"})", "ab", ErrorKind::kKey, "scale"},
        ErrorCase{"odd_half_payload", R"({"mode": "float16"})", "abc", ErrorKind::kValue,
                  "Unaligned quantized payload"},
        ErrorCase{"odd_int16_per_tensor",
                  R"({"mode": "int16_per_tensor", "sizes": [1], "scales": [1]})", "abc",
                  ErrorKind::kValue, "Unaligned quantized payload"},
        ErrorCase{"zero_scale", R"({"mode": "int8", "scale": 0})", "ab", ErrorKind::kZeroDivision,
                  "float division by zero"},
        // Every pair's reciprocal is taken, an empty segment's too.
        ErrorCase{"zero_scale_of_an_empty_segment",
                  R"({"mode": "int8_per_tensor", "sizes": [0, 2], "scales": [-0.0, 1]})", "ab",
                  ErrorKind::kZeroDivision, "float division by zero"},
        ErrorCase{"nan_scale", R"({"mode": "int16", "scale": NaN})", "ab", ErrorKind::kValue,
                  "Invalid quantization segment size or scale"},
        ErrorCase{"infinite_scale",
                  R"({"mode": "int8_per_tensor", "sizes": [2], "scales": [-Infinity]})", "ab",
                  ErrorKind::kValue, "Invalid quantization segment size or scale"},
        ErrorCase{"tiny_scale", R"({"mode": "int8", "scale": 1e-40})", "ab", ErrorKind::kValue,
                  "Nonfinite quantization multiplier"},
        ErrorCase{"f16dec_short",
                  R"({"mode": "int8_per_tensor_f16dec", "sizes": [3, 2], "scales": [127.0, 63.5],
                      "decoder_size": 2})",
                  std::string(8, '\x01'), ErrorKind::kValue,
                  "per_tensor_f16dec size mismatch: expected 5+4=9 bytes, got 8"},
        // The length is checked before any scale is used.
        ErrorCase{"f16dec_long_with_zero_scale",
                  R"({"mode": "int16_per_tensor_f16dec", "sizes": [2], "scales": [0],
                      "decoder_size": 1})",
                  std::string(8, '\x01'), ErrorKind::kValue,
                  "per_tensor_f16dec size mismatch: expected 4+2=6 bytes, got 8"},
        ErrorCase{"per_tensor_short",
                  R"({"mode": "int16_per_tensor", "sizes": [1000, 400], "scales": [1, 2]})",
                  kShortInt16, ErrorKind::kValue,
                  "Per-tensor quant size mismatch: sizes=[1000, 400] sum to 1400 but buffer has "
                  "1399 elements"},
        ErrorCase{"per_tensor_long", R"({"mode": "int8_per_tensor", "sizes": [1], "scales": [1]})",
                  "ab", ErrorKind::kValue,
                  "Per-tensor quant size mismatch: sizes=[1] sum to 1 but buffer has 2 elements"},
        ErrorCase{"huge_sizes",
                  R"({"mode": "int16_per_tensor", "sizes": [9000000000000000000, 9000000000000000000],
                      "scales": [1, 1]})",
                  "ab", ErrorKind::kValue,
                  "Per-tensor quant size mismatch: sizes=[9000000000000000000, "
                  "9000000000000000000] sum to 18000000000000000000 but buffer has 1 elements"},
        ErrorCase{"negative_size",
                  R"({"mode": "int8_per_tensor", "sizes": [-1, 3], "scales": [1, 1]})", "ab",
                  ErrorKind::kValue, "Invalid quantization segment size or scale"},
        ErrorCase{"lengths_differ", R"({"mode": "int8_per_tensor", "sizes": [2], "scales": []})",
                  "ab", ErrorKind::kValue, "Quantization sizes and scales differ in length"},
        ErrorCase{"no_scales", R"({"mode": "int8_per_tensor"})", "ab", ErrorKind::kKey, "scales"},
        ErrorCase{"no_sizes", R"({"mode": "int8_per_tensor", "scales": [1]})", "ab",
                  ErrorKind::kKey, "sizes"},
        ErrorCase{"no_decoder_size",
                  R"({"mode": "int8_per_tensor_f16dec", "sizes": [2], "scales": [1]})", "ab",
                  ErrorKind::kKey, "decoder_size"},
        ErrorCase{"sizes_not_a_list", R"({"mode": "int8_per_tensor", "sizes": 2, "scales": [1]})",
                  "ab", ErrorKind::kType, "object of type 'int' has no len()"}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<uint32_t> words(const char* info, const std::string& raw) {
  return build_weight_recipe(raw, parse_json(info)).words;
}

// Recipe words hold the multiplier's bit pattern, so expected floats are converted the same way
// and compared exactly.
uint32_t f32(float f) { return std::bit_cast<uint32_t>(f); }

TEST(WeightRecipe, SegmentWords) {
  // The three segments start at bytes 0, 3 and 8. Element offsets match the byte offsets here
  // because only int8 values come before the halves; the last segment adds 2 x 2 bytes and reaches
  // the payload's 12.
  EXPECT_THAT(words(R"({"mode": "int8_per_tensor_f16dec", "sizes": [3, 5], "scales": [2.0, 4.0],
                        "decoder_size": 2})",
                    std::string(12, 'x')),
              ElementsAre(0, 0, 3, 0, f32(0.5f), 3, 3, 5, 0, f32(0.25f), 8, 8, 2, 2, f32(1.0f)));
  // Half floats go up unscaled whatever "scale" says, as the CPU decode widens them.
  EXPECT_THAT(words(R"({"scale": 8.0})", std::string(6, 'x')), ElementsAre(0, 0, 3, 2, f32(1.0f)));
  // The reciprocal is taken in double and then narrowed, in the same two steps as the code under
  // test, so the bits have to agree.
  EXPECT_THAT(words(R"({"mode": "int16", "scale": 3})", std::string(6, 'x')),
              ElementsAre(0, 0, 3, 1, f32(static_cast<float>(1.0 / 3.0))));
  // Empty lists make no segment at all and zero bytes match a zero length, so this is accepted. A
  // single-segment mode with an empty payload instead makes a segment of count 0 and is refused.
  const WeightRecipe empty = build_weight_recipe(
      "", parse_json(R"({"mode": "int16_per_tensor", "sizes": [], "scales": []})"));
  EXPECT_TRUE(empty.words.empty());
  EXPECT_EQ(empty.count, 0u);
}

TEST(WeightRecipe, SixtyFourSegmentsFitAndSixtyFiveDoNot) {
  for (int n : {64, 65}) {
    Json info = {{"mode", "int8_per_tensor"}, {"sizes", Json::array()}, {"scales", Json::array()}};
    for (int i = 0; i < n; ++i) {
      info["sizes"].push_back(1);
      info["scales"].push_back(1.0);
    }
    // One byte for each int8 segment makes the lengths agree for both values of n. The word limit
    // is then the only reason for 65 to fail: 65 x 5 = 325 words against the 320 of the accepted
    // case.
    const std::string raw(static_cast<size_t>(n), '\x01');
    if (n == 64) {
      EXPECT_EQ(build_weight_recipe(raw, info).words.size(), 320u);
    } else {
      // The inner try checks the message, which EXPECT_THROW by itself cannot do. It has to
      // rethrow, or EXPECT_THROW would see no exception and fail.
      EXPECT_THROW(
          {
            try {
              build_weight_recipe(raw, info);
            } catch (const ValueError& e) {
              EXPECT_STREQ(e.what(), "Quantized recipe does not match the payload");
              throw;
            }
          },
          ValueError);
    }
  }
}

class RecipeRefuses : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RecipeRefuses, WithTheRightError) {
  const ErrorCase& c = GetParam();
  try {
    // Building a recipe looks at the payload's length and not at its bytes, so cases can state
    // sizes of several gigabytes beside a two-byte payload.
    build_weight_recipe(c.raw, parse_json(c.info));
    FAIL() << "built";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_STREQ(e.what(), c.message);
  }
}

constexpr const char* kInvalid = "Invalid quantization segment size or scale";
constexpr const char* kMismatch = "Quantized recipe does not match the payload";

// A zero scale is a value error here, where the CPU decode raises a division error, and zero-sized
// segments are refused too. In odd_decoder_start the length is right, 3 + 4 + 2 x 2 = 11, but the
// halves would start at byte 7. In byte_offset_past_32_bits the first segment takes 2147483648 x 2
// = 2^32 bytes, one more than a word can hold as the next start. In total_past_limit the second
// start, 4294967295, still fits, so the comparison after the loop is what refuses it.
INSTANTIATE_TEST_SUITE_P(
    Weights, RecipeRefuses,
    ::testing::Values(
        ErrorCase{"unknown_mode", R"({"mode": "bf16"})", "ab", ErrorKind::kValue,
                  "Unsupported GPU quantization mode: bf16"},
        ErrorCase{"numeric_mode", R"({"mode": 3})", "ab", ErrorKind::kValue,
                  "Unsupported GPU quantization mode: 3"},
        ErrorCase{"null_mode", R"({"mode": null})", "ab", ErrorKind::kValue,
                  "Unsupported GPU quantization mode: None"},
        ErrorCase{"int8_without_scale", R"({"mode": "int8"})", "ab", ErrorKind::kKey, "scale"},
        ErrorCase{"odd_int16", R"({"mode": "int16", "scale": 1})", "abc", ErrorKind::kValue,
                  "Unaligned quantized payload"},
        ErrorCase{"empty_single", R"({"mode": "int8", "scale": 1})", "", ErrorKind::kValue,
                  kInvalid},
        ErrorCase{"zero_scale", R"({"mode": "int8", "scale": 0})", "ab", ErrorKind::kValue,
                  kInvalid},
        ErrorCase{"negative_scale", R"({"mode": "int8", "scale": -2})", "ab", ErrorKind::kValue,
                  kInvalid},
        ErrorCase{"nan_scale", R"({"mode": "int8", "scale": NaN})", "ab", ErrorKind::kValue,
                  kInvalid},
        ErrorCase{"inf_scale", R"({"mode": "int8_per_tensor", "sizes": [2], "scales": [Infinity]})",
                  "ab", ErrorKind::kValue, kInvalid},
        ErrorCase{"zero_size", R"({"mode": "int8_per_tensor", "sizes": [0, 2], "scales": [1, 1]})",
                  "ab", ErrorKind::kValue, kInvalid},
        ErrorCase{"tiny_scale", R"({"mode": "int8", "scale": 1e-39})", "ab", ErrorKind::kValue,
                  "Nonfinite quantization multiplier"},
        ErrorCase{
            "odd_decoder_start",
            R"({"mode": "int8_per_tensor_f16dec", "sizes": [3, 4], "scales": [2, 4], "decoder_size": 2})",
            std::string(11, 'x'), ErrorKind::kValue, "Unaligned 16-bit weight segment"},
        ErrorCase{"sizes_short", R"({"mode": "int8_per_tensor", "sizes": [1], "scales": [1]})",
                  "ab", ErrorKind::kValue, kMismatch},
        ErrorCase{"sizes_long", R"({"mode": "int8_per_tensor", "sizes": [3], "scales": [1]})", "ab",
                  ErrorKind::kValue, kMismatch},
        ErrorCase{"lengths_differ", R"({"mode": "int16_per_tensor", "sizes": [], "scales": [1]})",
                  "", ErrorKind::kValue, "Quantization sizes and scales differ in length"},
        // The second segment would start past byte 2^32: refused, not wrapped into the payload.
        ErrorCase{"byte_offset_past_32_bits",
                  R"({"mode": "int16_per_tensor", "sizes": [2147483648, 1], "scales": [1, 1]})",
                  "ab", ErrorKind::kValue,
                  "Quantized payload offsets do not fit the recipe's 32-bit words"},
        ErrorCase{"count_past_32_bits",
                  R"({"mode": "int8_per_tensor", "sizes": [4294967297], "scales": [1]})", "ab",
                  ErrorKind::kValue,
                  "Quantized payload offsets do not fit the recipe's 32-bit words"},
        ErrorCase{"total_past_limit",
                  R"({"mode": "int8_per_tensor", "sizes": [4294967295, 1], "scales": [1, 1]})",
                  "ab", ErrorKind::kValue, kMismatch}),
    [](const auto& info) { return std::string(info.param.name); });

// A payload past 4 GiB ends beyond the recipe's 32-bit words although every start fits; the
// engine's check refuses it, so packing must too. The bytes are reserved, never touched.
TEST(WeightRecipe, PayloadPastThirtyTwoBitsIsRefusedLikeTheEngineDoes) {
  // The size is even, so it passes the int16 alignment check and comes to 2^31 + 1 elements, a
  // count that still fits a word.
  const size_t size = (size_t{1} << 32) + 2;
  // PROT_NONE makes a read of these pages fault, so the test also shows that both checks decide
  // from the length alone.
  void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // mmap reports failure with MAP_FAILED, not null. The assertion stops the test here, before a
  // view is made over a bad pointer.
  ASSERT_NE(p, MAP_FAILED);
  const std::string_view raw(static_cast<const char*>(p), size);
  // The same payload written as a recipe by hand: offsets 0, the full count, kind 1 for int16 and
  // multiplier 1. Each word is valid, so only the end of the segment is out of range.
  const std::vector<uint32_t> one_segment = {0, 0, (1u << 31) + 1, 1, f32(1.0f)};
  // The two lambdas have different types; std::function lets one loop run both and hold them to
  // the same message.
  for (const auto& check : std::initializer_list<std::function<void()>>{
           [&] { build_weight_recipe(raw, parse_json(R"({"mode": "int16", "scale": 1})")); },
           [&] { check_weight_recipe(one_segment, size); }}) {
    try {
      check();
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Quantized payload offsets do not fit the recipe's 32-bit words");
    }
  }
  munmap(p, size);
}

}  // namespace
}  // namespace zema::codec
