/*
 * Tests upload_weights against a scripted fake decoder, then the recipe check that decides whether
 * the packed route is taken. The fixture builds int8 weights with a matching one-segment recipe;
 * tests then change the script or the recipe and look at the result, the calls made and the number
 * of host decodes. The later tests pass recipes straight to codec::check_weight_recipe.
 */
#include "zema/engine/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "testing/fake_decoder.h"
#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/codec/weights.h"

namespace zema::engine {
namespace {

using ::testing::ElementsAre;
using testing::fake_config_json;
using testing::FakeDecoder;
using testing::FakeScript;
using ::testing::HasSubstr;
using testutil::message_of;

// Multipliers travel in the recipe as the bit pattern of a float held in a uint32_t word.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// int8 weights q with the recipe "q / 64"; decode() counts its calls.
struct Packed {
  std::string raw;
  std::vector<uint32_t> recipe;
  int decodes = 0;
  // The decode lambda refers to this object and no owner is passed for the bytes, so the object
  // has to outlive the returned weights.
  WeightsPtr weights() {
    return packed_host_weights(
        raw, recipe, raw.size(),
        [this] {
          ++decodes;
          std::vector<float> v(raw.size());
          // The signed cast restores negative weights: byte 0xC0 is -64 and decodes to -1.0.
          for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int8_t>(raw[i]) / 64.0f;
          return float32_weights(std::move(v));
        },
        nullptr);
  }
};

class UploadTest : public ::testing::Test {
 protected:
  UploadTest() : decoder_(script_, fake_config_json()) {
    // The count comes from the same configuration that the decoder gets, so the payload fits it.
    const size_t n = field::Decoder(fake_config_json()).weight_count();
    // A fixed seed makes the weights repeat from run to run.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> q(-100, 100);
    packed_.raw.resize(n);
    for (char& c : packed_.raw) c = static_cast<char>(q(rng));
    // One segment of five words: byte offset, element offset, count, element kind (0 for int8) and
    // multiplier.
    packed_.recipe = {0, 0, static_cast<uint32_t>(n), 0, bits(1.0f / 64)};
  }
  int64_t n() const { return static_cast<int64_t>(packed_.raw.size()); }

  FakeScript script_;
  FakeDecoder decoder_;
  Packed packed_;
};

TEST_F(UploadTest, PackedWhenTheDecoderOffersIt) {
  const UploadResult r = upload_weights(decoder_, *packed_.weights());
  EXPECT_EQ(r.count, n());
  EXPECT_TRUE(r.quantized);
  EXPECT_EQ(r.nbytes, n());  // the encoded length, not the float32 footprint
  EXPECT_EQ(script_.loaded_as, "packed");
  EXPECT_EQ(packed_.decodes, 0);
}

TEST_F(UploadTest, DecodedWhenNotOffered) {
  script_.packed = false;
  const UploadResult r = upload_weights(decoder_, *packed_.weights());
  // Four bytes per float, against one per weight in the packed case.
  EXPECT_EQ((std::tuple{r.count, r.quantized, r.nbytes}), (std::tuple{n(), false, 4 * n()}));
  EXPECT_EQ(packed_.decodes, 1);
  EXPECT_EQ(script_.calls["load_weightpack"], 0);
  EXPECT_EQ(script_.loaded_as, "float32");
}

TEST_F(UploadTest, Float32GoesAsItIs) {
  const UploadResult r = upload_weights(decoder_, *float32_weights(std::vector<float>(n(), 0.5f)));
  EXPECT_EQ((std::tuple{r.count, r.quantized, r.nbytes}), (std::tuple{n(), false, 4 * n()}));
  EXPECT_EQ(script_.calls["load_weightpack"], 0);
}

TEST_F(UploadTest, RecipeThatDoesNotDescribeThePayloadGoesAsFloat32) {
  packed_.recipe[2] -= 1;  // one weight short of the payload
  const UploadResult r = upload_weights(decoder_, *packed_.weights());
  EXPECT_FALSE(r.quantized);
  EXPECT_EQ(script_.calls["load_weightpack"], 0);  // refused before it reaches the device
  EXPECT_EQ(packed_.decodes, 1);
}

struct Refusal {
  const char* name;
  ErrorKind kind;
  // Chooses between a DeviceFailure and a plain Error of the same kind, since upload_packed
  // handles the two in separate catch clauses.
  bool device_failure;
  bool falls_back;
};

class UploadRefusalTest : public UploadTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(UploadRefusalTest, ValueAndRuntimeErrorsMeanFloat32) {
  const Refusal& c = GetParam();
  script_.fail_at("load_weightpack", c.kind, "refused", c.device_failure);
  if (c.falls_back) {
    const UploadResult r = upload_weights(decoder_, *packed_.weights());
    EXPECT_EQ((std::tuple{r.count, r.quantized, r.nbytes}), (std::tuple{n(), false, 4 * n()}));
    EXPECT_EQ(script_.loaded_as, "float32");
    return;
  }
  try {
    upload_weights(decoder_, *packed_.weights());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), c.kind);
    // The error must arrive with its type intact, not only its kind.
    EXPECT_EQ(dynamic_cast<const DeviceFailure*>(&e) != nullptr, c.device_failure);
  }
  // No float32 attempt may follow an error that is meant to reach the caller.
  EXPECT_EQ(script_.calls["load_weights"], 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, UploadRefusalTest,
                         ::testing::Values(Refusal{"value", ErrorKind::kValue, true, true},
                                           Refusal{"runtime", ErrorKind::kRuntime, true, true},
                                           Refusal{"capability", ErrorKind::kNativeCapability, true,
                                                   true},
                                           Refusal{"plain_value", ErrorKind::kValue, false, true},
                                           Refusal{"key", ErrorKind::kKey, true, false},
                                           Refusal{"plain_type", ErrorKind::kType, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadTest, Float32FailuresPropagate) {
  script_.packed = false;
  // Once the float32 upload itself fails there is no other route, so even a value error has to
  // reach the caller.
  script_.fail_at("load_weights", ErrorKind::kValue, "wrong size");
  EXPECT_EQ(message_of<DeviceFailure>([&] { upload_weights(decoder_, *packed_.weights()); }),
            "wrong size");
}

// ---- the recipe check that decides the packed path ----

TEST(UploadRecipeCheck, AcceptsWhatTheRecipeBuilderMakes) {
  // int8_per_tensor_f16dec: sizes [3, 5], scales [2, 4], decoder_size 2, 12 bytes.
  const Json info = parse_json(
      R"({"mode": "int8_per_tensor_f16dec", "sizes": [3, 5], "scales": [2.0, 4.0],
          "decoder_size": 2})");
  const std::string raw(12, '\0');
  const codec::WeightRecipe recipe = codec::build_weight_recipe(raw, info);
  // The multipliers are the inverse scales, 1/2 and 1/4. The int8 segments fill bytes 0 to 7; the
  // two decoder weights start at byte 8 with kind 2 and take two bytes each, giving 8 + 4 = 12
  // bytes and 3 + 5 + 2 = 10 weights.
  EXPECT_THAT(recipe.words,
              ElementsAre(0, 0, 3, 0, bits(0.5f), 3, 3, 5, 0, bits(0.25f), 8, 8, 2, 2, bits(1.0f)));
  EXPECT_EQ(codec::check_weight_recipe(recipe.words, raw.size()), 10u);
  EXPECT_EQ(codec::check_weight_recipe({}, 0), 0u);
}

TEST(UploadRecipeCheck, SixtyFourSegmentsAtMost) {
  std::vector<uint32_t> words;
  // Each segment is one int8 weight in five words, so 65 of them make 325 words and the first 320
  // hold exactly 64 segments.
  for (uint32_t i = 0; i < 65; ++i) words.insert(words.end(), {i, i, 1, 0, bits(1.0f)});
  EXPECT_EQ(codec::check_weight_recipe(std::span(words).first(320), 64), 64u);
  EXPECT_EQ(message_of<ValueError>([&] { codec::check_weight_recipe(words, 65); }),
            "Quantized recipe does not match the payload");
}

struct Corruption {
  const char* name;
  // Index of the word to replace; 99 lies past the ten-word recipe and leaves it intact, so that
  // raw_size alone causes the refusal.
  size_t word;
  uint32_t value;
  uint64_t raw_size;
  const char* message;
};

class UploadRecipeCheckTest : public ::testing::TestWithParam<Corruption> {};

TEST_P(UploadRecipeCheckTest, RefusesCorruptedRecipe) {
  // int16 x 2 (4 bytes) then int8 x 3 (3 bytes).
  std::vector<uint32_t> words = {0, 0, 2, 1, bits(1.0f), 4, 2, 3, 0, bits(0.5f)};
  const Corruption& c = GetParam();
  if (c.word < words.size()) words[c.word] = c.value;
  EXPECT_THAT(message_of<ValueError>([&] { codec::check_weight_recipe(words, c.raw_size); }),
              HasSubstr(c.message));
}

// The intact recipe covers 2 x 2 + 3 = 7 bytes. "gap" moves the second segment from byte 4 to 5,
// "short_cover" claims 8 bytes, and "wrapping_count" brings the element total to 2 + 0xFFFFFFFF,
// which a 32-bit sum would wrap to 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadRecipeCheckTest,
    ::testing::Values(
        Corruption{"gap", 5, 5, 7, "does not match"},
        Corruption{"element_offset", 6, 1, 7, "does not match"},
        Corruption{"short_cover", 99, 0, 8, "does not match"},
        Corruption{"zero_count", 2, 0, 7, "Invalid quantization segment"},
        Corruption{"unknown_kind", 3, 7, 7, "Unknown weight element kind 7"},
        Corruption{"nan_multiplier", 4, 0x7FC00000u, 7, "Nonfinite"},
        Corruption{"negative_multiplier", 9, bits(-1.0f), 7, "Invalid quantization segment"},
        Corruption{"wrapping_count", 7, 0xFFFFFFFFu, 7, "do not fit the recipe's 32-bit words"},
        Corruption{"huge_payload", 99, 0, 0x100000000ull, "do not fit the recipe's 32-bit words"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UploadRecipeCheck, AlignmentAndShape) {
  // The second segment holds 16-bit data from byte 1. The sizes and offsets agree otherwise, 1 + 2
  // = 3 bytes, so only the odd start can be refused.
  std::vector<uint32_t> odd = {0, 0, 1, 0, bits(1.0f), 1, 1, 1, 2, bits(1.0f)};
  EXPECT_EQ(message_of<ValueError>([&] { codec::check_weight_recipe(odd, 3); }),
            "Unaligned 16-bit weight segment");
  // Four words cannot form a whole five-word segment.
  std::vector<uint32_t> partial = {0, 0, 1, 0};
  EXPECT_EQ(message_of<ValueError>([&] { codec::check_weight_recipe(partial, 1); }),
            "Quantized recipe does not match the payload");
}

}  // namespace
}  // namespace zema::engine
