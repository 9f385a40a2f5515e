/*
 * Checks the engine's input guards mostly through their error texts, since callers see the bad
 * value there. The profile and recipe tests are tables in which a case alters a valid starting
 * point and names the message it expects. The recipe tests also spell out the layout of the packed
 * words, five per segment, by comparing a built recipe word for word. The last tests cover query
 * bounds, upload counts and the choice of the least recently used slot.
 */
#include "zema/reader/engine_profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>

#include "zema/base/error.h"

namespace zema::reader {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using codec::check_weight_recipe;

// A recipe stores its multipliers as raw float bits among the integer words, so expected values
// are written the same way.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Returns the message, or an empty string if nothing was thrown. Any other exception type passes
// through and fails the test.
template <class Fn>
std::string value_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

// ---- profile ----

struct ProfileCase {
  const char* name;
  NativeProfileFields fields;
  const char* problems;  // joined problem list, "" when inside the profile
};

class NativeProfileTest : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(NativeProfileTest, ReportsEveryProblemInOrder) {
  const ProfileCase& c = GetParam();
  // An empty list means the fields must be accepted, which the catch below could not express.
  if (*c.problems == '\0') {
    EXPECT_NO_THROW(check_native_profile(c.fields));
    return;
  }
  try {
    check_native_profile(c.fields);
    FAIL() << "no error";
  } catch (const NativeCapabilityError& e) {
    EXPECT_EQ(e.what(), std::string("Native V1 cannot interpret ") + c.problems +
                            "; this native-only build supports norm_mode=3 hash3d models only.");
  }
}

// Edits a default set of fields, which by itself is inside the profile, so the problems reported
// come from the edit alone.
NativeProfileFields with(auto&& edit) {
  NativeProfileFields f;
  edit(f);
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NativeProfileTest,
    ::testing::Values(ProfileCase{"defaults", {}, ""},
                      ProfileCase{"norm_mode_3_float", with([](auto& f) {
                                    // The first text is the value as written and the second its
                                    // integer form; only the second decides, so 3.0 passes.
                                    f.norm_mode = {{"3.0", "3"}};
                                  }),
                                  ""},
                      ProfileCase{"type_and_dims", with([](auto& f) {
                                    f.type = "Other";
                                    f.spatial_dims = "3";
                                  }),
                                  "model type 'Other', spatial_dims=3"},
                      ProfileCase{"norm_mode_keeps_value_text", with([](auto& f) {
                                    f.norm_mode = {{"1.5", "1"}};
                                  }),
                                  "norm_mode=1.5"},
                      ProfileCase{
                          "all_five", with([](auto& f) {
                            f.type = "X";
                            f.spatial_dims = "1";
                            f.norm_mode = {{"2", "2"}};
                            f.enable_deformation = true;
                            f.temporal_mode = "latent";
                          }),
                          "model type 'X', spatial_dims=1, norm_mode=2, deformation network, "
                          "temporal_mode='latent'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NativeConfigJson, MatchesPythonDefaultDumps) {
  // The expected text lists the keys in the order they are set here, so the order of insertion is
  // part of what is checked.
  Json config = Json::object();
  config["type"] = "ZEMANetwork";
  config["xy_per_level_scale"] = 1.5;
  config["block_size"] = Json::array({1, 1});
  config["label"] = "\xc3\xa9";  // é, escaped as Python does by default
  config["enable_deformation"] = false;
  EXPECT_EQ(native_config_json(config),
            "{\"type\": \"ZEMANetwork\", \"xy_per_level_scale\": 1.5, \"block_size\": [1, 1], "
            "\"label\": \"\\u00e9\", \"enable_deformation\": false}");
}

// ---- recipe ----

TEST(RecipeCheck, AcceptsWhatTheRecipeBuilderMakes) {
  // int8_per_tensor_f16dec: sizes [3, 5], scales [2, 4], decoder_size 2, 12 bytes.
  const Json info = Json::parse(
      R"({"mode": "int8_per_tensor_f16dec", "sizes": [3, 5], "scales": [2.0, 4.0],
          "decoder_size": 2})");
  const std::string raw(12, '\0');
  const codec::WeightRecipe recipe = codec::build_weight_recipe(raw, info);
  // Each segment is five words: byte offset, element offset, count, element kind and multiplier.
  // The multiplier is 1 / scale, so scale 2 gives 0.5. The int8 runs fill bytes 0 to 2 and 3 to 7;
  // the two decoder values take two bytes each from byte 8 and end at 12.
  EXPECT_THAT(recipe.words,
              ElementsAre(0, 0, 3, 0, bits(0.5f), 3, 3, 5, 0, bits(0.25f), 8, 8, 2, 2, bits(1.0f)));
  // The check returns the number of elements, 3 + 5 + 2 = 10, not the number of bytes. An empty
  // recipe for an empty payload is valid and gives 0.
  EXPECT_EQ(check_weight_recipe(recipe.words, raw.size()), 10u);
  EXPECT_EQ(check_weight_recipe({}, 0), 0u);
}

TEST(RecipeCheck, SixtyFourSegmentsAtMost) {
  std::vector<uint32_t> words;
  for (uint32_t i = 0; i < 65; ++i) words.insert(words.end(), {i, i, 1, 0, bits(1.0f)});
  // 320 words are the first 64 segments, each one int8 long. The full list covers its 65 bytes
  // without a gap, so only the segment count can be at fault.
  EXPECT_EQ(check_weight_recipe(std::span(words).first(320), 64), 64u);
  EXPECT_EQ(value_error_of([&] { check_weight_recipe(words, 65); }),
            "Quantized recipe does not match the payload");
}

struct Corruption {
  const char* name;
  size_t word;
  uint32_t value;
  uint64_t raw_size;
  const char* message;
};

class RecipeCheckTest : public ::testing::TestWithParam<Corruption> {};

TEST_P(RecipeCheckTest, RefusesCorruptedRecipe) {
  // int16 x 2 (4 bytes) then int8 x 3 (3 bytes).
  std::vector<uint32_t> words = {0, 0, 2, 1, bits(1.0f), 4, 2, 3, 0, bits(0.5f)};
  const Corruption& c = GetParam();
  // An index past the end, such as 99, leaves the recipe intact, so that the case changes only the
  // payload size.
  if (c.word < words.size()) words[c.word] = c.value;
  EXPECT_THAT(value_error_of([&] { check_weight_recipe(words, c.raw_size); }),
              HasSubstr(c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecipeCheckTest,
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

TEST(RecipeCheck, AlignmentAndShape) {
  // The second segment is one 16-bit value at byte 1. It ends at byte 3, the full payload, so
  // alignment is the only thing wrong.
  std::vector<uint32_t> odd = {0, 0, 1, 0, bits(1.0f), 1, 1, 1, 2, bits(1.0f)};
  EXPECT_EQ(value_error_of([&] { check_weight_recipe(odd, 3); }),
            "Unaligned 16-bit weight segment");
  // Four words are not a whole segment of five.
  std::vector<uint32_t> partial = {0, 0, 1, 0};
  EXPECT_EQ(value_error_of([&] { check_weight_recipe(partial, 1); }),
            "Quantized recipe does not match the payload");
}

// ---- query bounds ----

TEST(QueryBounds, PointShape) {
  // Zero rows are a valid query; only the row width of 3 is required.
  const int64_t good[] = {0, 3};
  EXPECT_NO_THROW(check_point_query_shape(good));
  const int64_t flat[] = {6};
  EXPECT_EQ(value_error_of([&] { check_point_query_shape(flat); }),
            "coords must be an array of N rows of (x, y, t), shape (N, 3); got shape (6,)");
  const int64_t wide[] = {5, 4};
  EXPECT_THAT(value_error_of([&] { check_point_query_shape(wide); }), HasSubstr("(5, 4)"));
}

TEST(QueryBounds, Window) {
  // A window of no cells is accepted, but its width must still be at least 1.
  EXPECT_NO_THROW(check_window_query(0, 0, 64.0, 64.0, 8, 0));
  EXPECT_THAT(value_error_of([] { check_window_query(-1, 0, 64.0, 64.0, 8, 64); }),
              HasSubstr("off_c=-1"));
  EXPECT_THAT(value_error_of([] { check_window_query(0, 0, 0.0, 64.0, 8, 64); }),
              HasSubstr("divW=0.0"));
  EXPECT_THAT(value_error_of([] { check_window_query(0, 0, 64.0, 64.0, 0, 64); }),
              HasSubstr("width=0"));
  EXPECT_THAT(value_error_of([] { check_window_query(0, 0, 64.0, 64.0, 8, -8); }),
              HasSubstr("n=-8"));
}

// ---- pool ledger ----

TEST(DecoderPoolLedger, BooksUploadsByPath) {
  DecoderPoolLedger ledger;
  ledger.book_upload(/*packed=*/true, /*quantized=*/true, 1000);
  ledger.book_upload(/*packed=*/true, /*quantized=*/false, 4000);
  ledger.book_upload(/*packed=*/false, /*quantized=*/false, 4000);
  EXPECT_EQ(ledger.uploads, 3);
  // The first upload is the quantized one and the second the fallback. The third is not packed, so
  // it shows only in the totals: 3 uploads and 1000 + 4000 + 4000 = 9000 bytes.
  EXPECT_EQ(ledger.quantized_uploads, 1);
  EXPECT_EQ(ledger.quantized_fallbacks, 1);
  EXPECT_EQ(ledger.uploaded_bytes, 9000);
  EXPECT_EQ(ledger.new_owner(), 1);
  EXPECT_EQ(ledger.new_owner(), 2);
  // Owner numbers and touches run on separate counters: the first touch is 1 even after two owners
  // were handed out.
  EXPECT_EQ(ledger.touch(), 1);
}

TEST(DecoderPoolLedger, LeastRecentlyUsedPrefersEarliestAmongEquals) {
  // Slots 1 and 2 tie at 0, and the lower index is chosen.
  const int64_t a[] = {3, 0, 0, 5};
  EXPECT_EQ(least_recently_used(a), 1u);
  const int64_t b[] = {4, 2, 9};
  EXPECT_EQ(least_recently_used(b), 1u);
  const int64_t c[] = {7};
  EXPECT_EQ(least_recently_used(c), 0u);
}

}  // namespace
}  // namespace zema::reader
