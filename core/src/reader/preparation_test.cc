/*
 * Checks the memory estimate and the decision to prepare a chunk or leave it to the consumer.
 * Estimates are compared with sums worked out by hand; the chunk tests build real chunks in memory
 * and move the budget, the quantisation info or the zstd frame to reach each outcome. Three
 * outcomes are kept apart: a prepared chunk, an empty result and an exception.
 */
#include "zema/reader/preparation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>

#include "zema/base/error.h"
#include "zema/codec/weights.h"
#include "zema/format/zstd.h"

namespace zema::reader {
namespace {

struct EstimateCase {
  const char* mode;
  bool quantized;
  uint64_t expected;
};

class Estimate : public ::testing::TestWithParam<EstimateCase> {};

// A 1,000-byte payload whose weights frame records 400 bytes.
TEST_P(Estimate, CountsPayloadRawAndFloatCopies) {
  const EstimateCase& c = GetParam();
  EXPECT_EQ(preparation_estimate(1000, 400, c.mode, c.quantized), c.expected);
}

// The payload adds 2 * 1000 in each case. Unpacked int8 adds 6 * 400, unpacked 16-bit modes 4 *
// 400, and quantized weights 400 whatever the mode. The longer int8 name shows that only the
// prefix counts.
INSTANTIATE_TEST_SUITE_P(Preparation, Estimate,
                         ::testing::Values(EstimateCase{"int8", false, 4400},
                                           EstimateCase{"int8_per_tensor_f16dec", false, 4400},
                                           EstimateCase{"int8", true, 2400},
                                           EstimateCase{"int16", false, 3600},
                                           EstimateCase{"float16", false, 3600},
                                           EstimateCase{"", false, 3600},
                                           EstimateCase{"int16", true, 2400}));

TEST(Estimate, SaturatesInsteadOfWrapping) {
  // Six times 2^62 exceeds 64 bits; a wrapped product would look small and slip under a budget.
  EXPECT_EQ(preparation_estimate(10, uint64_t{1} << 62, "int8", false), UINT64_MAX);
}

// A null q_info leaves the quantisation info out, and a non-empty frame replaces the compressed
// raw bytes. The explicit length 3 keeps the leading zero byte, at which a plain C string would
// end.
std::string chunk(const std::string& raw, const char* q_info, const std::string& frame = {}) {
  format::ChunkMeta meta;
  meta.model_config = parse_json(R"({"type": "ZEMANetwork"})");
  if (q_info != nullptr)
    meta.quantization_info = format::QuantizationInfo::from_dict(parse_json(q_info));
  return format::write_chunk_bytes(meta, frame.empty() ? format::fast_compress(raw) : frame,
                                   std::string("\x00\x01\x02", 3), "resid");
}

const std::string kRaw = [] {
  std::string s;
  // 300 bytes that wrap modulo 256, an even count so that they can also be read as 16-bit values.
  for (int i = 0; i < 300; ++i) s += static_cast<char>(i * 7);
  return s;
}();
constexpr const char* kInt8 = R"({"mode": "int8", "scale": 4.0})";

// Half-float payloads can hold NaNs, so vectors are compared by their bits.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The limit is inclusive: a budget of est passes and est - 1 is refused, for packed and unpacked
// weights alike.
TEST(PrepareChunk, BudgetEqualToTheEstimatePreparesOneByteLessDoesNot) {
  const std::string blob = chunk(kRaw, kInt8);
  for (bool quantized : {false, true}) {
    const uint64_t est = preparation_estimate(blob.size(), kRaw.size(), "int8", quantized);
    EXPECT_FALSE(prepare_chunk(blob, static_cast<int64_t>(est) - 1, quantized).has_value());
    std::optional<PreparedChunk> p = prepare_chunk(blob, static_cast<int64_t>(est), quantized);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->estimated_peak_bytes, est);
    EXPECT_EQ(p->payload_bytes, blob.size());
    EXPECT_EQ(*p->weights_raw, kRaw);
    EXPECT_EQ(p->sections, format::read_chunk_bytes(blob));
    const std::vector<float> expected = codec::decode_weights_from_raw(kRaw, parse_json(kInt8));
    if (quantized) {
      const auto& packed = std::get<PackedWeights>(p->weights);
      EXPECT_EQ(packed.raw.data(), p->weights_raw->data());  // shared with weights_raw
      EXPECT_EQ(packed.decode(), expected);
    } else {
      EXPECT_EQ(std::get<std::vector<float>>(p->weights), expected);
    }
  }
}

// Twice 100 bytes is 200, so a budget of 199 returns empty before the garbage is parsed; with a
// large budget the parser sees it and throws.
TEST(PrepareChunk, BudgetBelowTwiceThePayloadSkipsParsing) {
  const std::string garbage(100, '\xff');
  EXPECT_FALSE(prepare_chunk(garbage, 199).has_value());
  EXPECT_FALSE(prepare_chunk(garbage, -5).has_value());
  EXPECT_THROW(prepare_chunk(garbage, 1 << 20), ValueError);  // parsed, and damaged
}

TEST(PrepareChunk, FrameWithoutContentSizeIsLeftToTheConsumer) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Without the recorded size the estimate cannot be made, so the chunk is declined even with
  // ample budget.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::string frame(ZSTD_compressBound(kRaw.size()), '\0');
  frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), kRaw.data(), kRaw.size()));
  ZSTD_freeCCtx(cctx);
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_FALSE(prepare_chunk(chunk(kRaw, kInt8, frame), 1 << 20).has_value());
}

// The same int4 chunk gives an empty result when quantized, since packing it raises a ValueError
// that is caught, but throws when it is to be decoded here.
TEST(PrepareChunk, UnpackableWeightsFallBackOnlyWhenQuantized) {
  const std::string blob = chunk(kRaw, R"({"mode": "int4", "scale": 1.0})");
  EXPECT_FALSE(prepare_chunk(blob, 1 << 20, true).has_value());
  EXPECT_THROW(prepare_chunk(blob, 1 << 20, false), ValueError);
  // A missing key is no reason to fall back: it propagates.
  EXPECT_THROW(prepare_chunk(chunk(kRaw, R"({"mode": "int8"})"), 1 << 20, true), KeyError);
}

TEST(PrepareChunk, WithoutModeDecodesHalves) {
  // Empty info and absent info must both match decoding with an empty object, the decoder's
  // default.
  for (const char* info : {"{}", static_cast<const char*>(nullptr)}) {
    const std::string blob = chunk(kRaw, info);
    std::optional<PreparedChunk> p = prepare_chunk(blob, 1 << 20);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->estimated_peak_bytes, preparation_estimate(blob.size(), kRaw.size(), "", false));
    EXPECT_TRUE(same_bits(std::get<std::vector<float>>(p->weights),
                          codec::decode_weights_from_raw(kRaw, Json::object())));
  }
}

}  // namespace
}  // namespace zema::reader
