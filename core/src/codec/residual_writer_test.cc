#include "zema/codec/residual_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "zema/base/error.h"
#include "zema/base/le.h"

namespace zema::codec {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Decoded {
  ChunkedTail tail;
  std::map<int64_t, float> values;  // global position -> correction
};

// Reads a payload back with the reader's own functions.
Decoded decode(const std::string& payload, ResidualElem elem,
               std::span<const double> band_scales = {}) {
  const ResidualParts parts = split_residual_payload(payload, true);
  EXPECT_TRUE(parts.main.empty());
  EXPECT_EQ(parts.tail[0], 1);
  Decoded d{read_chunked_v1(parts.tail.substr(1)), {}};
  std::vector<float> scales(band_scales.begin(), band_scales.end());
  RecordDecoding how;
  how.elem = elem;
  how.band_scales = scales;
  how.C = d.tail.shape.C;
  how.frame_values = d.tail.shape.frame_values();
  Outliers o;
  for (int64_t t = 0; t < d.tail.shape.T; ++t) {
    const ByteView rec = ByteView(d.tail.records)
                             .substr(d.tail.offsets[t], d.tail.offsets[t + 1] - d.tail.offsets[t]);
    decode_frame_record(rec, how, o);
    for (size_t i = 0; i < o.positions.size(); ++i) {
      d.values[t * static_cast<int64_t>(how.frame_values) + o.positions[i]] = o.values[i];
    }
  }
  return d;
}

// Unsorted corrections over four frames, one of them empty, come back in place, each within
// half its frame's step; the empty frame keeps the 16-byte record.
TEST(PackOutliers, PerFrameRoundTrip) {
  const CubeShape shape{5, 3, 5, 2};  // frames of 30 values; frame 4 has no correction
  const std::vector<int64_t> pos = {95, 3, 0, 31, 29, 119, 60};
  const std::vector<float> vals = {0.25f, -3.0f, 1e-4f, 7.5f, -0.001f, 2.0f, 0.5f};
  const PackedOutliers p = pack_outliers(pos, vals, shape, {});
  EXPECT_EQ(p.count, 7u);
  EXPECT_EQ(p.elem, ResidualElem::kInt16);
  EXPECT_DOUBLE_EQ(p.value_scale, 7.5 / 32767.0);
  const Decoded d = decode(p.payload, ResidualElem::kInt16);
  EXPECT_EQ(d.tail.shape, shape);
  ASSERT_EQ(d.values.size(), pos.size());
  const double steps[] = {3.0 / 32767, 7.5 / 32767, 0.5 / 32767, 2.0 / 32767};
  for (size_t i = 0; i < pos.size(); ++i) {
    EXPECT_NEAR(d.values.at(pos[i]), vals[i], steps[pos[i] / 30] * 0.5001) << pos[i];
  }
  EXPECT_THAT(d.tail.offsets, ::testing::SizeIs(6));
  EXPECT_EQ(d.tail.offsets[5] - d.tail.offsets[4], 16u);
  EXPECT_EQ(d.tail.offsets.front(), 0u);
  EXPECT_EQ(d.tail.offsets.back(), d.tail.records.size());
  EXPECT_EQ(p.position_bytes + p.value_bytes + 16 * 5, d.tail.records.size());
}

TEST(PackOutliers, NoOutliersIsFiveZeroBytes) {
  const PackedOutliers p = pack_outliers({}, {}, {2, 4, 4, 3}, {});
  EXPECT_EQ(p.payload, std::string(5, '\0'));
  EXPECT_EQ(p.count, 0u);
  EXPECT_EQ(p.value_scale, 1.0);
  EXPECT_EQ(p.elem, ResidualElem::kInt16);
  EXPECT_THAT(p.sq_error, ElementsAre(0.0, 0.0, 0.0));
}

// The fixed fields by hand: framing, shape, offsets and the empty record of frame 0.
TEST(PackOutliers, TailFieldsByHand) {
  const std::vector<int64_t> pos = {11};  // frame 1, local position 5
  const std::vector<float> vals = {0.5f};
  const PackedOutliers p = pack_outliers(pos, vals, {2, 1, 3, 2}, {});
  const std::string& b = p.payload;
  EXPECT_EQ(read_u32_le(b, 0), 0u);
  EXPECT_EQ(read_u8(b, 4), 1);
  EXPECT_EQ(read_i32_le(b, 5), 2);
  EXPECT_EQ(read_i32_le(b, 9), 1);
  EXPECT_EQ(read_i32_le(b, 13), 3);
  EXPECT_EQ(read_i32_le(b, 17), 2);
  EXPECT_EQ(read_u32_le(b, 21), 3u);
  EXPECT_EQ(read_u64_le(b, 25), 0u);
  EXPECT_EQ(read_u64_le(b, 33), 16u);
  const size_t area = 25 + 3 * 8;
  EXPECT_EQ(read_u64_le(b, 41), b.size() - area);
  EXPECT_EQ(b.substr(area, 16), std::string("\x00\x00\x80\x3f", 4) + std::string(12, '\0'));
  // Frame 1: scale 0.5 / 32767 as float32, one correction stored as 32767 at local position 5.
  EXPECT_EQ(read_f32_le(b, area + 16), static_cast<float>(0.5 / 32767.0));
  const uint32_t lp = read_u32_le(b, area + 20);
  EXPECT_EQ(read_u32_le(b, area + 24 + lp), 1u);
}

// Native steps: int8 while every |q| fits 127, int16 from 128 on; the band of a value is its
// position modulo C, and the record's scale stays 1.
TEST(PackOutliers, NativeElementBoundary) {
  const std::vector<double> scales = {0.5, 2.0};
  const std::vector<int64_t> pos = {0, 3, 4};
  for (const auto& [top, elem] :
       {std::pair{127.0, ResidualElem::kInt8}, std::pair{128.0, ResidualElem::kInt16}}) {
    const std::vector<float> vals = {static_cast<float>(top * 0.5), -4.0f, 1.25f};
    const PackedOutliers p = pack_outliers(pos, vals, {1, 1, 3, 2}, scales);
    EXPECT_EQ(p.elem, elem) << top;
    const Decoded d = decode(p.payload, elem, scales);
    EXPECT_FLOAT_EQ(d.values.at(0), static_cast<float>(top * 0.5));
    EXPECT_FLOAT_EQ(d.values.at(3), -4.0f);
    EXPECT_FLOAT_EQ(d.values.at(4), 1.0f);  // 1.25 / 0.5 = 2.5 rounds to 2
    EXPECT_DOUBLE_EQ(p.abs_error[0], 0.25);
    EXPECT_DOUBLE_EQ(p.max_error[0], 0.25);
    EXPECT_DOUBLE_EQ(p.sq_error[0], 0.0625);
    EXPECT_DOUBLE_EQ(p.abs_error[1], 0.0);
    EXPECT_THAT(p.errors, ElementsAre(0.0, 0.0, 0.25));  // in the order given
    EXPECT_EQ(read_f32_le(p.payload, 41), 1.0f);         // the record of frame 0
  }
}

// Native quotients past int16 are clipped and counted; the clipped part is the error left.
TEST(PackOutliers, ClippedValuesAreCounted) {
  const std::vector<double> scales = {1.0};
  const std::vector<int64_t> pos = {0, 1};
  const std::vector<float> vals = {40000.0f, -5.0f};
  const PackedOutliers p = pack_outliers(pos, vals, {1, 1, 2, 1}, scales);
  EXPECT_EQ(p.clipped, 1u);
  EXPECT_DOUBLE_EQ(p.max_error[0], 40000.0 - 32767.0);
}

// A frame whose largest correction is tiny stores with the floor step 1e-6.
TEST(PackOutliers, TinyFrameUsesTheFloorStep) {
  const std::vector<int64_t> pos = {1};
  const std::vector<float> vals = {1e-8f};
  const PackedOutliers p = pack_outliers(pos, vals, {1, 1, 2, 1}, {});
  EXPECT_EQ(read_f32_le(p.payload, 41), 1e-6f);
  EXPECT_DOUBLE_EQ(p.value_scale, 1e-6);
}

TEST(PackOutliers, Refusals) {
  const std::vector<int64_t> one = {0}, twice = {4, 4}, outside = {24}, negative = {-1};
  const std::vector<float> v1 = {1.0f}, v2 = {1.0f, 2.0f}, nan = {NAN};
  const CubeShape s{2, 2, 3, 2};
  const auto fails = [](auto call, const char* what) {
    try {
      call();
      ADD_FAILURE() << "no error for " << what;
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(what));
    }
  };
  fails([&] { pack_outliers(twice, v2, s, {}); }, "given twice");
  fails([&] { pack_outliers(outside, v1, s, {}); }, "outside the cube");
  fails([&] { pack_outliers(negative, v1, s, {}); }, "outside the cube");
  fails([&] { pack_outliers(one, v2, s, {}); }, "were given 2 values");
  fails([&] { pack_outliers(one, nan, s, {}); }, "not finite");
  const std::vector<double> three = {1, 1, 1}, zero = {1, 0};
  fails([&] { pack_outliers(one, v1, s, three); }, "3 band scales");
  fails([&] { pack_outliers(one, v1, s, zero); }, "positive finite");
  // A frame of 2^31 values cannot hold its positions as int32 deltas; one value less can.
  fails([&] { check_outlier_layout({1, 65536, 32768, 1}); }, "fewer than 2^31 values");
  fails([&] { pack_outliers(one, v1, {1, 65536, 32768, 1}, {}); }, "fewer than 2^31 values");
  EXPECT_NO_THROW(check_outlier_layout({1, 1, 2147483647, 1}));
  fails([&] { check_outlier_layout({int64_t{1} << 31, 1, 1, 1}); }, "32-bit fields");
}

}  // namespace
}  // namespace zema::codec
