/*
 * Exercises ChunkedResidualBackend on small record areas built in memory with the codec's own
 * writer. Frames joins the records and tracks their offsets, and backend_of turns them into a
 * backend. The tests compare scaling, frames, series and points with hand-worked values or a dense
 * cube, then pin the order and bounds of the two caches and the exceptions raised for bad
 * requests, tables and records.
 */
#include "zema/reader/residual_backend.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zema/base/error.h"
#include "zema/codec/residual_payload.h"

namespace zema::reader {
namespace {

using Options = ChunkedResidualBackend::Options;

// The offsets start at 0 and gain one entry per record, so n records give the n + 1 offsets the
// constructor requires.
struct Frames {
  std::string area;
  std::vector<uint64_t> offsets{0};
  void add(const std::string& record) {
    area += record;
    offsets.push_back(area.size());
  }
};

std::string record(std::vector<int64_t> positions, std::vector<int16_t> values, float scale = 1.0f,
                   codec::ResidualElem elem = codec::ResidualElem::kInt16, bool lzma = true) {
  return codec::write_frame_record(positions, values, scale, elem, lzma);
}

ChunkedResidualBackend backend_of(const Frames& f, int64_t T, int64_t H, int64_t W, int64_t C,
                                  Options o = {}) {
  return ChunkedResidualBackend(f.area, f.offsets, T, H, W, C, std::move(o));
}

// ---- values ----

struct ValueCase {
  const char* name;
  const char* dtype;
  const char* codec;
  const char* mode;
  std::optional<std::vector<double>> scales;
  std::vector<float> want;  // of stored values -3 at position 40 and 7 at 41, record scale 0.5
};

class ValueModes : public testing::TestWithParam<ValueCase> {};

// With C = 3, positions 40 and 41 are bands 1 and 2, so the per-band case must use scales 0.2 and
// 0.3. A frame of 4 * 4 * 3 = 48 values has room for both.
TEST_P(ValueModes, ScaleTheStoredIntegers) {
  const ValueCase& c = GetParam();
  const bool int8 = std::string(c.dtype) == "int8";
  const bool lzma = std::string(c.codec) == "lzma";
  Frames f;
  f.add(record({40, 41}, {-3, 7}, 0.5f,
               int8 ? codec::ResidualElem::kInt8 : codec::ResidualElem::kInt16, lzma));
  Options o;
  o.vals_codec = c.codec;
  o.vals_dtype = c.dtype;
  o.value_mode = c.mode;
  o.band_scales = c.scales;
  auto b = backend_of(f, 1, 4, 4, 3, o);
  const auto got = b.decode_frame_outliers(0);
  EXPECT_EQ(got->positions, std::vector<int64_t>({40, 41}));
  EXPECT_EQ(got->values, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ValueModes,
    testing::Values(
        ValueCase{"PerFrame", "int16", "lzma", "perframe_int16", std::nullopt, {-1.5f, 3.5f}},
        ValueCase{"PerFrameInt8Zstd", "int8", "zstd", "perframe_int16", std::nullopt,
                  {-1.5f, 3.5f}},
        // Band scales apply in "native" mode only; the record's scale then is not used.
        ValueCase{"PerFrameIgnoresBandScales", "int16", "lzma", "perframe_int16",
                  std::vector<double>{0.1}, {-1.5f, 3.5f}},
        ValueCase{"NativeOneScale", "int16", "lzma", "native", std::vector<double>{0.1},
                  {-3 * 0.1f, 7 * 0.1f}},
        ValueCase{"NativePerBand", "int16", "lzma", "native",
                  std::vector<double>{0.1, 0.2, 0.3}, {-3 * 0.2f, 7 * 0.3f}},
        ValueCase{"NativeWithoutScales", "int16", "lzma", "native", std::nullopt,
                  {-1.5f, 3.5f}}),
    [](const auto& info) { return std::string(info.param.name); });

// Position 41 is band 41 % 3 = 2, which has no scale, so every way of reading frame 1 throws, the
// index build over all frames included. Frame 0 stays readable.
TEST(ChunkedResidualBackend, FewerBandScalesThanBandsDecodeTheBandsThatHaveOne) {
  Frames f;
  f.add(record({39, 40}, {-3, 7}));  // bands 0 and 1
  f.add(record({41}, {5}));          // band 2
  Options o;
  o.value_mode = "native";
  o.band_scales = std::vector<double>{0.1, 0.2};
  auto b = backend_of(f, 2, 4, 4, 3, o);
  EXPECT_EQ(b.decode_frame_outliers(0)->values, std::vector<float>({-3 * 0.1f, 7 * 0.2f}));
  EXPECT_EQ((*b.get_frame(0))[40], 7 * 0.2f);
  EXPECT_THROW(b.decode_frame_outliers(1), IndexError);
  EXPECT_THROW(b.get_frame(1), IndexError);
  EXPECT_THROW(b.build_pixel_index(), IndexError);
  EXPECT_EQ(b.caches().sparse, std::vector<int64_t>({0}));  // nothing kept of frame 1
}

// ---- frames, series and points against a dense cube ----

TEST(ChunkedResidualBackend, FramesSeriesAndPointsAgreeWithTheCube) {
  constexpr int64_t T = 6, H = 4, W = 5, C = 3, N = H * W * C;
  // The fixed seed makes every run draw the same outliers.
  std::mt19937 rng(7);
  std::vector<float> cube(T * N, 0.0f);
  Frames f;
  for (int64_t t = 0; t < T; ++t) {
    std::vector<int64_t> pos;
    std::vector<int16_t> val;
    for (int64_t p = 0; p < N; ++p) {
      // About one value in seven becomes an outlier, stored as -100 to 99 and halved by the record
      // scale. A stored zero may occur and looks the same in the cube as no outlier.
      if (rng() % 7 != 0) continue;
      pos.push_back(p);
      val.push_back(static_cast<int16_t>(static_cast<int>(rng() % 200) - 100));
      cube[t * N + p] = static_cast<float>(val.back()) * 0.5f;
    }
    // Frame 3 gets an empty record to cover a frame without outliers. Its draws have already been
    // written to the cube, so that slice is cleared to match.
    f.add(t == 3 ? codec::empty_frame_record() : record(pos, val, 0.5f));
    if (t == 3) std::fill_n(cube.begin() + t * N, N, 0.0f);
  }
  auto b = backend_of(f, T, H, W, C);
  for (int64_t t = 0; t < T; ++t) {
    const auto frame = b.get_frame(t);
    EXPECT_TRUE(std::equal(frame->begin(), frame->end(), cube.begin() + t * N)) << t;
  }
  std::vector<float> series(T * C);
  for (int64_t r = 0; r < H; ++r) {
    for (int64_t c = 0; c < W; ++c) {
      b.pixel_series(r, c, series);
      for (int64_t t = 0; t < T; ++t) {
        for (int64_t k = 0; k < C; ++k) {
          ASSERT_EQ(series[t * C + k], cube[t * N + (r * W + c) * C + k]) << r << "," << c;
        }
      }
    }
  }
  // The keys row * 5 + col are 19, 1, 1 and 10, neither ascending nor distinct, so points searches
  // once per point and band rather than once per outlier.
  const std::vector<int64_t> rows{3, 0, 0, 2}, cols{4, 1, 1, 0};  // one pixel twice
  std::vector<float> pts(rows.size() * C);
  for (int64_t t = 0; t < T; ++t) {
    b.points(t, rows, cols, pts);
    for (size_t q = 0; q < rows.size(); ++q) {
      for (int64_t k = 0; k < C; ++k) {
        EXPECT_EQ(pts[q * C + k], cube[t * N + (rows[q] * W + cols[q]) * C + k]);
      }
    }
  }
  // The index is sorted by pixel, then frame.
  const auto idx = b.pixel_index();
  for (size_t i = 1; i < idx->spat.size(); ++i) {
    ASSERT_TRUE(idx->spat[i - 1] < idx->spat[i] ||
                (idx->spat[i - 1] == idx->spat[i] && idx->t[i - 1] <= idx->t[i]));
  }
  EXPECT_EQ(b.estimated_total_bytes(), f.area.size());
}

TEST(ChunkedResidualBackend, ARecordCountingNothingDecompressesNothing) {
  // Count 0 with lengths that point at junk: decodes as empty.
  std::string junk = codec::empty_frame_record();
  // The length 4 is passed explicitly because the literal contains zero bytes, where a plain C
  // string would end.
  junk.replace(4, 4, std::string("\x03\0\0\0", 4));
  junk.insert(8, "abc");
  Frames f;
  f.add(junk);
  auto b = backend_of(f, 1, 2, 2, 1);
  EXPECT_TRUE(b.decode_frame_outliers_uncached(0).positions.empty());
  const auto frame = b.get_frame(0);
  EXPECT_EQ(std::count(frame->begin(), frame->end(), 0.0f), 4);
}

// ---- caches ----

TEST(ChunkedResidualBackend, CachesAreLeastRecentlyUsedAndBounded) {
  Frames f;
  // Frame t has a single outlier at position t, so each sparse entry weighs 12 bytes.
  for (int64_t t = 0; t < 20; ++t) f.add(record({t}, {1}));
  auto b = backend_of(f, 20, 4, 5, 3);
  for (int64_t t = 0; t < 16; ++t) b.get_frame(t);
  // Reading frame 0 again moves it behind frame 15. Frame 16 then pushes out frame 1, which leaves
  // 2 at the front.
  const auto first = b.get_frame(0);
  EXPECT_EQ(b.get_frame(0), first) << "a hit hands out the cached frame";
  b.get_frame(16);
  auto c = b.caches();
  EXPECT_EQ(c.dense.size(), 16u);
  EXPECT_EQ(c.dense.front(), 2);
  EXPECT_EQ(c.dense.back(), 16);
  EXPECT_EQ(c.sparse.size(), kSparseCacheEntries);
  EXPECT_EQ(c.sparse_bytes, kSparseCacheEntries * 12);

  // A smaller capacity shrinks the dense cache by one frame per miss.
  b.set_cache_size(0);
  b.get_frame(17);
  EXPECT_EQ(b.caches().dense.size(), 16u);
  auto empty = backend_of(f, 20, 4, 5, 3);
  empty.set_cache_size(0);
  // Both results are alive during the comparison, so different pointers prove that the frame was
  // built twice.
  EXPECT_NE(empty.get_frame(17), empty.get_frame(17));
  EXPECT_TRUE(empty.caches().dense.empty());
  b.set_sparse_cache_limit(11);  // one outlier takes 12 bytes
  // The frame exceeds the limit on its own, so it is returned but not kept, and nothing is evicted
  // for it.
  b.decode_frame_outliers(18);
  c = b.caches();
  EXPECT_EQ(std::count(c.sparse.begin(), c.sparse.end(), 18), 0);
  EXPECT_EQ(b.decode_frame_outliers_uncached(19).positions, std::vector<int64_t>({19}));
  EXPECT_EQ(b.caches().sparse, c.sparse) << "an uncached decode touches no cache";
}

// ---- refusals ----

TEST(ChunkedResidualBackend, RequestsOutsideTheChunkAreIndexErrors) {
  Frames f;
  f.add(record({1}, {1}));
  f.add(record({2}, {1}));
  auto b = backend_of(f, 2, 2, 3, 1);
  std::vector<float> series(2), pts(1);
  EXPECT_THROW(b.get_frame(-1), IndexError);
  EXPECT_THROW(b.get_frame(2), IndexError);
  EXPECT_THROW(b.decode_frame_outliers(2), IndexError);
  EXPECT_THROW(b.pixel_series(2, 0, series), IndexError);
  EXPECT_THROW(b.pixel_series(0, -1, series), IndexError);
  EXPECT_THROW(b.points(0, std::vector<int64_t>{0}, std::vector<int64_t>{3}, pts), IndexError);
}

struct TableCase {
  const char* name;
  std::vector<uint64_t> offsets;
  int64_t T, H;
};

class BadConstruction : public testing::TestWithParam<TableCase> {};

// The record area is one empty record in every case; only the offsets, T and H vary, and the
// constructor itself must throw.
TEST_P(BadConstruction, IsAValueError) {
  const TableCase& c = GetParam();
  EXPECT_THROW(ChunkedResidualBackend(codec::empty_frame_record(), c.offsets, c.T, c.H, 2, 1, {}),
               ValueError);
}

// OffsetCount has three offsets where one frame needs two, and Decreasing has the right number but
// steps back from 16 to 8. OverflowingShape multiplies 2^62 rows by 2 columns, giving 2^63, one
// more than int64_t can hold.
INSTANTIATE_TEST_SUITE_P(
    Tables, BadConstruction,
    testing::Values(TableCase{"OffsetCount", {0, 16, 16}, 1, 2},
                    TableCase{"PastTheArea", {0, 999}, 1, 2},
                    TableCase{"Decreasing", {0, 16, 8}, 2, 2},
                    TableCase{"NegativeRows", {0, 16}, 1, -2},
                    TableCase{"OverflowingShape", {0, 16}, 1, int64_t{1} << 62}),
    [](const auto& info) { return std::string(info.param.name); });

// Frame 0 loses the last two bytes of its record. Frame 1 is whole, but its position 5 lies
// outside the 2 * 2 * 1 values, numbered 0 to 3. Both must throw before either cache gains an
// entry.
TEST(ChunkedResidualBackend, DamagedRecordsFailTheQueryAndKeepNothing) {
  Frames f;
  std::string cut = record({1}, {1});
  cut.resize(cut.size() - 2);
  f.add(cut);
  f.add(record({5}, {1}));  // past the frame of 4 values
  auto b = backend_of(f, 2, 2, 2, 1);
  EXPECT_THROW(b.get_frame(0), ValueError);
  EXPECT_THROW(b.get_frame(1), ValueError);
  EXPECT_TRUE(b.caches().sparse.empty());
  EXPECT_TRUE(b.caches().dense.empty());
}

}  // namespace
}  // namespace zema::reader
