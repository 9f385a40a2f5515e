/*
 * Checks that residuals and no-data masks change decoded values the same way whichever payload
 * form carried them. One small outlier table feeds two payload builders, a framed list and a
 * chunked form, and also a plain cube of expected values that serves as the reference for both.
 * The decoding tests look at which backend a payload produces and which error kind a bad one
 * raises. The parameterised tests then run window, point and pixel-series calls over both forms,
 * adding residuals before masking where the two are combined.
 */
#include "zema/reader/chunk_corrections.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/codec/mask_payload.h"
#include "zema/codec/residual_payload.h"

namespace zema::reader {
namespace {

// A frame holds N = 2 * 3 * 2 = 12 values, so pixel (1, 2), band 0 sits at position (1 * 3 + 2) *
// 2 = 10, which in frame 2 is flat index 2 * 12 + 10 = 34.
constexpr int64_t T = 3, H = 2, W = 3, C = 2, N = H * W * C;
const std::array<int64_t, 4> kShape{T, H, W, C};

// Outliers (frame, position, stored value); the chunked form scales by 0.5 per frame.
struct Outlier {
  int64_t t, p;
  int16_t q;
};
// Frame 1 has no entry on purpose: the chunked form must then carry an empty record, and the tests
// see a frame whose residuals are all zero.
const std::vector<Outlier> kOutliers{{0, 1, 4}, {0, 10, -6}, {2, 0, 2}, {2, 7, 8}, {2, 11, 1}};

// Multiples of 0.5 this small are exact in float32, so the tests can compare with equality instead
// of a tolerance.
std::vector<float> cube() {
  std::vector<float> c(T * N, 0.0f);
  for (const auto& o : kOutliers) c[o.t * N + o.p] = 0.5f * o.q;
  return c;
}

template <class V>
void append(std::string& s, V v) {
  s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The legacy framed form: an empty main block (zeros) and a list of flat positions.
std::string list_payload() {
  // The tail is columnar: a uint32 count, then all int64 flat positions, then all float32 values.
  // The two loops must keep the same order so that the nth value belongs to the nth position.
  std::string tail;
  append(tail, static_cast<uint32_t>(kOutliers.size()));
  for (const auto& o : kOutliers) append(tail, o.t * N + o.p);
  for (const auto& o : kOutliers) append(tail, 0.5f * o.q);
  return codec::write_residual_payload("", tail);
}

// Only the frame count and the header follow the shape argument. The records still come from
// kOutliers, so passing one band instead of two yields a payload that disagrees with kShape.
std::string chunked_payload(std::array<int64_t, 4> shape = kShape) {
  std::vector<std::string> records;
  for (int64_t t = 0; t < shape[0]; ++t) {
    std::vector<int64_t> pos;
    std::vector<int16_t> val;
    for (const auto& o : kOutliers) {
      if (o.t == t) {
        pos.push_back(o.p);
        val.push_back(o.q);
      }
    }
    // Written even when pos is empty, because the chunked form takes one record per frame in frame
    // order.
    records.push_back(codec::write_frame_record(pos, val, 0.5f, codec::ResidualElem::kInt16));
  }
  const codec::CubeShape s{shape[0], shape[1], shape[2], shape[3]};
  return codec::write_residual_payload("", codec::write_chunked_v1(s, records));
}

const Json kChunkedInfo = {{"outlier_layout", "chunked_v1"}, {"dtype", "int16"},
                           {"outlier_vals_codec", "lzma"}, {"outlier_count", 5}};

class Quiet : public testing::Test {
 protected:
  void SetUp() override {
    set_output_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // The sink captures this, so it has to be removed before the fixture is destroyed or a later
  // line would be written through a dangling pointer.
  void TearDown() override { set_output_sink(nullptr); }
  std::vector<std::string> lines;
};

// ---- decoding ----

using ResidualDecoding = Quiet;

TEST_F(ResidualDecoding, ChunkedPayloadsBecomeALazyBackend) {
  ResidualState s;
  s.decode(chunked_payload(), kChunkedInfo, "0.9", kShape);
  ASSERT_TRUE(s.backend);
  EXPECT_FALSE(s.dense);
  EXPECT_EQ(s.backend->shape().C, C);
  EXPECT_EQ(lines.back(), "  -> Residuals lazy backend ready: shape (3, 2, 3, 2) + 5 outlier "
                          "overrides");
}

TEST_F(ResidualDecoding, AnOutlierListFillsADenseVolume) {
  ResidualState s;
  s.decode(list_payload(), Json{{"dtype", "int16"}}, "0.9", kShape);
  ASSERT_TRUE(s.dense);
  EXPECT_EQ(*s.dense, cube());
  EXPECT_EQ(s.dense_shape, kShape);
  EXPECT_EQ(lines.back(), "  -> Residuals loaded successfully: (3, 2, 3, 2) + 5 outlier overrides");
  s.clear();
  EXPECT_FALSE(s.dense || s.backend);
}

struct Refusal {
  const char* name;
  std::string payload;
  Json info;
  std::optional<std::array<int64_t, 4>> shape;
  ErrorKind kind;
};

class ResidualRefusal : public Quiet, public testing::WithParamInterface<Refusal> {};

TEST_P(ResidualRefusal, FailsTheDecode) {
  const Refusal& c = GetParam();
  ResidualState s;
  // One catch on the base class covers all cases; the kind tells the refusals apart, and reaching
  // FAIL means the decode did not throw.
  try {
    s.decode(c.payload, c.info, "0.9", c.shape);
    FAIL() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), c.kind) << e.what();
  }
}

// Each case departs from a valid decode in one respect. ChunkedWithAMainBlock, for instance, uses
// well-formed empty records for all T frames, so the main block "x" is what gets it refused, and
// BandScalesNotAList passes a bare 0.5 where a list is needed.
INSTANTIATE_TEST_SUITE_P(
    Payloads, ResidualRefusal,
    testing::Values(
        Refusal{"MissingInfo", list_payload(), nullptr, kShape, ErrorKind::kRuntime},
        Refusal{"ShapeDiffers", chunked_payload({T, H, W, 1}), kChunkedInfo, kShape,
                ErrorKind::kValue},
        Refusal{"NoDatasetShape", chunked_payload(), kChunkedInfo, std::nullopt,
                ErrorKind::kValue},
        Refusal{"ChunkedWithAMainBlock",
                codec::write_residual_payload("x", codec::write_chunked_v1(
                                                        {T, H, W, C}, std::vector<std::string>(
                                                                          T, codec::empty_frame_record()))),
                kChunkedInfo, kShape, ErrorKind::kValue},
        Refusal{"BandScalesNotAList", chunked_payload(),
                Json{{"outlier_layout", "chunked_v1"}, {"band_scales", 0.5}}, kShape,
                ErrorKind::kType}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- corrections: both residual forms answer alike, and the mask wins ----

class Corrected : public Quiet, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Quiet::SetUp();
    if (GetParam()) {
      c.residuals().decode(chunked_payload(), kChunkedInfo, "0.9", kShape);
    } else {
      c.residuals().decode(list_payload(), Json{{"dtype", "int16"}}, "0.9", kShape);
    }
    c.set_chunk_frames(T);
  }
  // Pixel (1, 2) is no data in frame 2 only.
  void add_mask() {
    std::vector<uint8_t> flags(T * H * W, 0);
    // Flat pixel index 2 * 6 + 1 * 3 + 2 = 17; the mask has one flag per pixel, not per band.
    flags[2 * H * W + 1 * W + 2] = 1;
    const uint64_t B = codec::packed_frame_bytes(H, W);
    std::vector<uint8_t> packed(T * B);
    // Frames are packed one at a time so that each starts on its own byte, at offset t * B.
    for (int64_t t = 0; t < T; ++t) {
      codec::pack_bits_msb({flags.data() + t * H * W, static_cast<size_t>(H * W)},
                           {packed.data() + t * B, B});
    }
    c.mask().set_chunk_dims(MaskState::ChunkDims{T, H, W});
    c.mask().decode(std::make_shared<const std::string>(codec::write_mask_v05(1, T, H, W, packed)),
                    "0.9");
  }
  ChunkCorrections c;
  const std::vector<float> want = cube();
};

TEST_P(Corrected, WindowsPointsAndSeriesAddTheResolvedFramesResiduals) {
  for (int64_t t = 0; t < T; ++t) {
    std::vector<float> frame(N, 1.0f);
    c.add_residuals_window(t, 0, 0, H, W, C, frame);
    for (int64_t i = 0; i < N; ++i) ASSERT_EQ(frame[i], 1.0f + want[t * N + i]) << t << " " << i;
    // A window of the last column only.
    std::vector<float> col(H * C, 0.0f);
    // With a width of 1 the output row holds C values, not W * C, so a wrong stride between source
    // and destination shows up here.
    c.add_residuals_window(t, 0, 2, H, 1, C, col);
    for (int64_t r = 0; r < H; ++r) {
      for (int64_t k = 0; k < C; ++k) EXPECT_EQ(col[r * C + k], want[t * N + (r * W + 2) * C + k]);
    }
    std::vector<float> shown(N);
    ASSERT_TRUE(c.residual_frame(t, C, shown));
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(), want.begin() + t * N));
  }
  const std::vector<int64_t> rows{1, 0}, cols{2, 0};
  std::vector<float> pts(rows.size() * 3, 0.0f);  // stride 3: one spare value per point
  c.add_residuals_points(2, rows, cols, C, pts.data(), 3);
  // Frame 2 holds 0.5 at position 11 and 1.0 at position 0, so the buffer reads 0, 0.5, 0, 1, 0,
  // 0. The zeros at indices 2 and 5 show that the spare values are left alone.
  EXPECT_EQ(pts, std::vector<float>({want[2 * N + 10], want[2 * N + 11], 0.0f, want[2 * N],
                                     want[2 * N + 1], 0.0f}));
  std::vector<float> series(T * C, 0.0f);
  c.add_residuals_pixel_series(0, 0, C, series);
  for (int64_t t = 0; t < T; ++t) {
    EXPECT_EQ(series[t * C], want[t * N]);
    EXPECT_EQ(series[t * C + 1], want[t * N + 1]);
  }
}

TEST_P(Corrected, NoDataPixelsBecomeNaNWhateverTheirResidual) {
  add_mask();
  EXPECT_TRUE(c.has_mask());
  for (int64_t t = 0; t < T; ++t) {
    std::vector<float> frame(N, 0.0f);
    c.add_residuals_window(t, 0, 0, H, W, C, frame);
    // Masking comes after the addition, so the residual 0.5 at position 11 of frame 2 must end up
    // as NaN too.
    c.mask_window(t, 0, 0, H, W, C, frame);
    for (int64_t i = 0; i < N; ++i) {
      const bool masked = t == 2 && i / C == 1 * W + 2;
      EXPECT_EQ(std::isnan(frame[i]), masked) << t << " " << i;
    }
  }
  std::vector<float> series(T * C, 0.0f);
  c.mask_pixel_series(1, 2, C, series);
  // Samples frames 0 and 1 of the series, one band each; frame 2 follows with both bands.
  EXPECT_FALSE(std::isnan(series[0]) || std::isnan(series[C + 1]));
  EXPECT_TRUE(std::isnan(series[2 * C]) && std::isnan(series[2 * C + 1]));
  std::vector<float> pts(2 * C, 0.0f);
  c.mask_points(2, std::vector<int64_t>{1, 0}, std::vector<int64_t>{2, 2}, C, pts.data(), C);
  EXPECT_TRUE(std::isnan(pts[0]) && std::isnan(pts[1]));
  EXPECT_FALSE(std::isnan(pts[2]) || std::isnan(pts[3]));
  EXPECT_GT(c.cache_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Forms, Corrected, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Chunked" : "Dense"; });

// With neither section decoded, the add and mask calls leave the ones untouched and residual_frame
// reports that it has nothing to show.
TEST(ChunkCorrections, WithoutSectionsNothingChanges) {
  ChunkCorrections c;
  EXPECT_FALSE(c.has_mask());
  std::vector<float> frame(N, 1.0f);
  c.add_residuals_window(0, 0, 0, H, W, C, frame);
  c.mask_window(0, 0, 0, H, W, C, frame);
  EXPECT_EQ(frame, std::vector<float>(N, 1.0f));
  EXPECT_FALSE(c.residual_frame(0, C, frame));
  EXPECT_EQ(c.cache_bytes(), 0u);
}

}  // namespace
}  // namespace zema::reader
