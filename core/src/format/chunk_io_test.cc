/*
 * Checks the chunk binary from both sides: what the writer lays out byte by byte, and what the
 * reader makes of sound, shortened and damaged input. Offsets are worked out by hand in the tests
 * from the length fields, so a layout change that writer and reader share would still be noticed.
 * The damage table starts each time from a fresh valid binary, spoils one thing and looks for the
 * field name and the sizes in the error text. The remaining tests cover the metadata records and
 * the chunk file names.
 */
#include "zema/format/chunk_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zema/base/error.h"

namespace zema::format {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// Sets all the optional fields, and adds a key that no accessor knows, mixed integers and floats,
// and a non-ASCII text, so that a round trip shows any loss.
ChunkMeta full_meta() {
  ChunkMeta m;
  m.model_config = Json::parse(R"({"type": "ZEMANetwork", "block_size": [1, 1], "lr": 0.01})");
  m.quantization_info = QuantizationInfo::from_dict(
      Json::parse(R"({"mode": "int8_per_tensor_f16dec", "sizes": [4, 8], "scales": [2.5, 0.1],
                      "decoder_size": 16, "extra_key": {"kept": true}})"));
  m.train_data_range = Json::parse("[[0.0, 1.5], [-2, 3]]");
  m.train_time_range = TrainTimeRange{"2020-01-01T00:00:00Z", "2020-12-31T00:00:00Z", 12};
  m.has_residuals = true;
  m.residual_info = ResidualInfo::from_dict(Json::parse(R"({"dtype": "int8", "scale": 0.5})"));
  m.extras = Json::parse(R"({"norm_mode": 3, "name": "caf\u00e9"})");
  return m;
}

// A second decoder, independent of the one under test. It does no bounds check; the top byte is
// widened first because shifting a byte of 128 or more by 24 would overflow int.
uint32_t le32_at(const std::string& blob, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data() + at);
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}

// Overwrites four bytes in place, so the binary keeps its size and only the stated length becomes
// false.
void put_le32(std::string& blob, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) blob[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

TEST(ChunkBytes, RoundTripKeepsEverySectionAndField) {
  const ChunkMeta meta = full_meta();
  // The explicit lengths are needed because the data contains zero bytes, at which a plain literal
  // would be cut; this one counts 4 raw bytes plus the 8 of " weights".
  const std::string weights("\x00\x01\x02\xff weights", 12);
  const std::string mask("\x01packed", 7);
  const std::string residuals("resid\x00\x00", 7);
  const std::string blob = write_chunk_bytes(meta, weights, mask, residuals);

  const uint32_t meta_len = le32_at(blob, 0);
  const Json head = Json::parse(blob.substr(4, meta_len));
  EXPECT_EQ(head.at("has_residuals"), Json(true));
  EXPECT_EQ(le32_at(blob, 4 + meta_len), weights.size());
  // Metadata length (4), metadata, weights length (4) and weights come before this field, hence 8
  // plus the two sizes.
  EXPECT_EQ(le32_at(blob, 8 + meta_len + weights.size()), mask.size());
  EXPECT_EQ(blob.size(), 12 + meta_len + weights.size() + mask.size() + residuals.size());

  const ChunkSections s = read_chunk_bytes(blob);
  EXPECT_EQ(s.chunk_meta, meta);
  // Goes beyond operator== by showing that the unknown nested key really is in the record that was
  // read.
  EXPECT_EQ(s.chunk_meta.quantization_info->to_dict().at("extra_key"),
            Json::parse(R"({"kept": true})"));
  EXPECT_EQ(s.weights_bytes, weights);
  EXPECT_EQ(s.mask_bytes, mask);
  EXPECT_EQ(s.residual_bytes, residuals);
}

TEST(ChunkBytes, EmptySectionsAndAbsentFieldsReadBackEmptyAndAbsent) {
  ChunkMeta meta;
  const std::string blob = write_chunk_bytes(meta, "w", "", "");
  const uint32_t meta_len = le32_at(blob, 0);
  EXPECT_EQ(le32_at(blob, 9 + meta_len), 0u);  // mask_len after the one weight byte
  const ChunkSections s = read_chunk_bytes(blob);
  EXPECT_EQ(s.mask_bytes, "");
  EXPECT_EQ(s.residual_bytes, "");
  EXPECT_FALSE(s.chunk_meta.quantization_info);
  EXPECT_FALSE(s.chunk_meta.train_data_range);
  EXPECT_FALSE(s.chunk_meta.train_time_range);
  EXPECT_FALSE(s.chunk_meta.residual_info);
  EXPECT_FALSE(s.chunk_meta.has_residuals);
  // The flag is written even when false, unlike the optional fields above, whose keys are left
  // out.
  EXPECT_EQ(Json::parse(blob.substr(4, meta_len)).at("has_residuals"), Json(false));
}

TEST(ChunkBytes, BinaryEndingAfterTheWeightsHasNoMask) {
  std::string blob = write_chunk_bytes(ChunkMeta{}, "abc", "", "");
  // With empty mask and residuals the last four bytes are the mask length, so removing them leaves
  // a binary that ends right after the weights.
  blob.resize(blob.size() - 4);
  const ChunkSections s = read_chunk_bytes(blob);
  EXPECT_EQ(s.weights_bytes, "abc");
  EXPECT_EQ(s.mask_bytes, "");
  EXPECT_EQ(parse_chunk_head(blob).mask_len, 0u);
}

struct DamagedCase {
  const char* name;
  // Turns a sound binary (meta of meta_len bytes, weights "abcd", mask "\x00m") into a
  // damaged one.
  void (*damage)(std::string& blob, uint32_t meta_len);
  const char* field;
  const char* sizes;  // text the message must carry; {W} stands for w_len's offset
};

class DamagedHead : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedHead, RaisesValueErrorNamingFieldAndSizes) {
  // After the metadata come 4 + 4 + 4 + 2 = 14 bytes: weights length, weights, mask length and
  // mask. The sizes in the table rest on this.
  std::string blob = write_chunk_bytes(ChunkMeta{}, "abcd", std::string("\0m", 2), "");
  const uint32_t meta_len = le32_at(blob, 0);
  GetParam().damage(blob, meta_len);
  try {
    read_chunk_bytes(blob);
    // Reached if the damaged binary was accepted; without it such a case would pass silently.
    FAIL() << "no error";
  } catch (const ValueError& e) {
    std::string want = GetParam().sizes;
    if (const auto at = want.find("{W}"); at != std::string::npos) {
      // The offset depends on how long the default metadata prints, which the table cannot know,
      // so it is filled in here.
      want.replace(at, 3, std::to_string(4 + meta_len));  // where w_len sits
    }
    EXPECT_THAT(e.what(), AllOf(HasSubstr(GetParam().field), HasSubstr(want)));
  }
}

// The cuts leave two bytes of a length field, and the huge values state more than is left. After
// the weights length there remain 4 weight bytes, 4 of mask length and 2 of mask, hence "only 10
// bytes". A mask length of 3 is the smallest wrong value, as 2 bytes follow it.
INSTANTIATE_TEST_SUITE_P(
    Framing, DamagedHead,
    ::testing::Values(
        DamagedCase{"Empty", [](std::string& b, uint32_t) { b.clear(); }, "meta_len",
                    "only 0 bytes"},
        DamagedCase{"ThreeBytes", [](std::string& b, uint32_t) { b.resize(3); }, "meta_len",
                    "only 3 bytes"},
        DamagedCase{"HugeMetaLen", [](std::string& b, uint32_t) { put_le32(b, 0, 0xFFFFFFF0u); },
                    "meta_len", "4294967280 bytes"},
        DamagedCase{"CutInWeightsLength", [](std::string& b, uint32_t m) { b.resize(4 + m + 2); },
                    "w_len", "offset {W}"},
        DamagedCase{"HugeWeightsLength",
                    [](std::string& b, uint32_t m) { put_le32(b, 4 + m, 1u << 30); }, "w_len",
                    "1073741824 bytes, but only 10 bytes"},
        DamagedCase{"CutInMaskLength", [](std::string& b, uint32_t m) { b.resize(8 + m + 4 + 2); },
                    "mask_len", "needs 4 bytes"},
        DamagedCase{"HugeMaskLength", [](std::string& b, uint32_t m) { put_le32(b, 8 + m + 4, 3); },
                    "mask_len", "3 bytes, but only 2 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkBytes, ChunkMetaThatIsNoObjectIsRefused) {
  std::string blob;
  // The framing is valid: a metadata length of 2, the two characters, then eight zero bytes as
  // empty weights and an empty mask. So the failure can come from the JSON alone: first a list
  // where an object is needed, then text that does not parse.
  blob += std::string("\x02\0\0\0", 4) + "[]" + std::string(8, '\0');
  EXPECT_THROW(read_chunk_bytes(blob), ValueError);
  blob = std::string("\x02\0\0\0", 4) + "{]" + std::string(8, '\0');
  EXPECT_THROW(read_chunk_bytes(blob), ValueError);
}

TEST(ChunkBytes, CheckSectionLengthWording) {
  // A length equal to the bytes left is accepted; one more is refused.
  EXPECT_NO_THROW(check_section_length("w_len", 10, 10));
  try {
    check_section_length("w_len", 11, 10);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Damaged chunk binary: w_len is 11 bytes, but only 10 bytes follow it.");
  }
}

TEST(ChunkMetaJson, UnreadableFieldsAreRefused) {
  // Each text breaks one check: wrong container kinds, a time range without its end, a negative
  // size and a mode that is a number.
  for (const char* text :
       {R"({"model_config": []})", R"({"extras": 3})", R"({"train_time_range": {"start": "x"}})",
        R"({"quantization_info": {"sizes": [1, -2]}})", R"({"quantization_info": {"mode": 8}})",
        R"({"residual_info": [1]})", R"({"train_data_range": 5})"}) {
    EXPECT_THROW(ChunkMeta::from_json(Json::parse(text)), ValueError) << text;
  }
}

TEST(ChunkMetaJson, HasResidualsFollowsTruthLikeThePeek) {
  // Non-boolean values follow truthiness: a non-empty text counts as true, 0 as false and a
  // missing key as false.
  EXPECT_TRUE(ChunkMeta::from_json(Json::parse(R"({"has_residuals": "yes"})")).has_residuals);
  EXPECT_FALSE(ChunkMeta::from_json(Json::parse(R"({"has_residuals": 0})")).has_residuals);
  EXPECT_FALSE(ChunkMeta::from_json(Json::parse("{}")).has_residuals);
}

TEST(QuantizationInfoTest, AttributesAndDefaults) {
  const QuantizationInfo q = full_meta().quantization_info.value();
  EXPECT_EQ(q.mode(), "int8_per_tensor_f16dec");
  EXPECT_EQ(q.sizes(), (std::vector<int64_t>{4, 8}));
  EXPECT_EQ(q.decoder_size(), 16);
  EXPECT_EQ(q.scales(), (std::vector<double>{2.5, 0.1}));
  // The record has "scales" but no "scale"; the two are separate keys and neither fills in for the
  // other.
  EXPECT_FALSE(q.scale());
  const QuantizationInfo bare = QuantizationInfo::from_dict(Json::object());
  EXPECT_EQ(bare.mode(), "float16");
  EXPECT_FALSE(bare.sizes());
  EXPECT_FALSE(bare.decoder_size());
  // Equality ignores key order, like Python dicts.
  EXPECT_EQ(QuantizationInfo::from_dict(Json::parse(R"({"a": 1, "b": 2})")),
            QuantizationInfo::from_dict(Json::parse(R"({"b": 2, "a": 1.0})")));
}

TEST(ChunkFilename, EncodesEachAxisAndRefusesBadInput) {
  EXPECT_EQ(encode_chunk_filename({0, 0, 0}, {"time", "y", "x"}), "chunks/t0000_y0000_x0000.zemac");
  // The third index has more digits than the padding and must appear in full.
  EXPECT_EQ(encode_chunk_filename({3, 12, 10001}, {"time", "y", "x"}),
            "chunks/t0003_y0012_x10001.zemac");
  // Swapped indices give t0001_y0011 and t0011_y0001, which must not collide.
  EXPECT_NE(encode_chunk_filename({1, 11, 0}, {"time", "y", "x"}),
            encode_chunk_filename({11, 1, 0}, {"time", "y", "x"}));
  // In turn: fewer indices than axes, a negative index and an axis without a first letter.
  EXPECT_THROW(encode_chunk_filename({0, 0}, {"time", "y", "x"}), ValueError);
  EXPECT_THROW(encode_chunk_filename({-1}, {"x"}), ValueError);
  EXPECT_THROW(encode_chunk_filename({0}, {""}), ValueError);
}

}  // namespace
}  // namespace zema::format
