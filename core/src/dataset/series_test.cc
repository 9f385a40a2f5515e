/*
 * Checks pixel series against fake decoders whose values come from sample(), so an expected number
 * can be worked out from the chunk and the position inside it. segments() gives the basic layout,
 * and the tests change its halo, masks, absent chunks or metadata before building a Cube. The Cube
 * also records decoded pixels and acquired and released holds, which shows whether needless
 * decodes are skipped and holds given back.
 */
#include "zema/dataset/series.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "dataset/fake_chunk_decoders.h"
#include "dataset/stitch_fixture.h"
#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::dataset {
namespace {

using testfix::Cube;
using testfix::sample;
using testutil::message_of;
using Point = std::optional<std::vector<double>>;

// Follows the order a caller must keep: plan first, size the buffer from the plan, then read with
// that same plan.
std::vector<float> series_of(Cube& cube, Point rowcol, Point latlng = {},
                             std::optional<std::vector<int64_t>> bands = {}) {
  const SeriesPlan plan = plan_series(cube.source(), rowcol, latlng, std::move(bands));
  std::vector<float> out(static_cast<size_t>(plan.size()));
  series_into(cube.source(), plan, out);
  return out;
}

// 20 frames in two temporal chunks, cores [0, 10) and [10, 20), over 6 x 6 pixels of
// 3 x 3 chunks; `t_overlap` frames and `overlap` pixels of halo.
testfix::Layout segments(int64_t t_overlap, int64_t overlap) {
  testfix::Layout l;
  l.frames = 20;
  l.height = 6;
  l.width = 6;
  l.bands = 3;
  l.tile_t = 10;
  l.tile_h = 3;
  l.tile_w = 3;
  l.t_overlap = t_overlap;
  l.overlap = overlap;
  return l;
}

TEST(Series, OneChunkWithoutHaloIsTheReadersSeries) {
  testfix::Layout l = segments(0, 0);
  // With 0 the time axis is not split, so a pixel's 20 frames come from one chunk.
  l.tile_t = 0;
  l.nan_at = {{{0, 1, 0}, 1}};  // masked at every frame of local row 1: pixel row 4
  Cube cube(l);
  const std::vector<float> out = series_of(cube, std::vector<double>{5, 2});
  ASSERT_EQ(out.size(), 20u * 3);
  for (int64_t t = 0; t < 20; ++t) {
    for (int64_t b = 0; b < 3; ++b) {
      // Pixel (5, 2) lies in chunk (0, 1, 0), whose rows start at 3, so it is local (2, 2). The
      // first argument of sample counts chunks from 1 in time, row, column order, which makes this
      // chunk 3.
      EXPECT_EQ(out[static_cast<size_t>(t * 3 + b)], sample(3, {t, {}, 2, 2, b}));
    }
  }
  // A single entry shows that one chunk was decoded, once, for the whole series.
  EXPECT_EQ(cube.decoder({0, 1, 0})->pixels, (std::vector<std::pair<int64_t, int64_t>>{{2, 2}}));
  const std::vector<float> masked = series_of(cube, std::vector<double>{4, 2});
  for (const float v : masked) EXPECT_TRUE(std::isnan(v));
}

TEST(Series, TemporalHaloFramesBlendBothChunks) {
  Cube cube(segments(2, 1));
  const std::vector<float> out = series_of(cube, std::vector<double>{4, 4});
  // Only chunk (t, 1, 1) holds the pixel; with the spatial halo its stored rows and columns
  // start at 2, so the pixel is local (2, 2). The second segment stores frames from 8.
  auto first = [](int64_t t) { return sample(4, {t, {}, 2, 2, 1}); };
  auto second = [](int64_t t) { return sample(8, {t - 8, {}, 2, 2, 1}); };
  struct Case {
    int64_t frame;
    float w1, w2;
  };
  // The second segment is stored from frame 8 with its core from 10, so frame 8 weighs (8.5 - 8) /
  // 2 = 0.25 and frame 9 0.75. The first is stored up to 12 with its core ending at 10, so frame
  // 10 weighs (12 - 10.5) / 2 = 0.75 and frame 11 0.25.
  for (const Case& c :
       {Case{0, 1, 0}, Case{7, 1, 0}, Case{8, 1.0f, 0.25f}, Case{9, 1.0f, 0.75f},
        Case{10, 0.75f, 1.0f}, Case{11, 0.25f, 1.0f}, Case{12, 0, 1}, Case{19, 0, 1}}) {
    // A weight of 0 in the table means that the segment does not store the frame.
    const float want = c.w2 == 0 ? first(c.frame)
                       : c.w1 == 0
                           ? second(c.frame)
                           : (c.w1 * first(c.frame) + c.w2 * second(c.frame)) / (c.w1 + c.w2);
    EXPECT_FLOAT_EQ(out[static_cast<size_t>(c.frame * 3 + 1)], want) << c.frame;
  }
  // A pixel in a spatial halo takes every chunk that stores it, weighted along time only:
  // (3, 4) lies in chunk (0, 0, 1) as local (3, 2) and in chunk (0, 1, 1) as local (1, 2).
  const std::vector<float> seam = series_of(cube, std::vector<double>{3, 4});
  // Frame 0 is in the temporal core of both chunks, so both weigh 1 and the result is their plain
  // mean.
  EXPECT_FLOAT_EQ(seam[1], (sample(2, {0, {}, 3, 2, 1}) + sample(4, {0, {}, 1, 2, 1})) / 2);
}

TEST(Series, FrameOneChunkMasksTakesTheOtherChunkAlone) {
  testfix::Layout l = segments(2, 0);
  l.kind = testfix::SampleFnKind::kChunkConstant;
  l.nan_at = {{{1, 0, 0}, 0}};  // the second segment masks local row 0
  Cube cube(l);
  const std::vector<float> out = series_of(cube, std::vector<double>{0, 0});
  EXPECT_EQ(out[9 * 3], 1.0f);           // chunk 1 alone, not (1 * 1 + 0.75 * NaN) / 1.75
  EXPECT_TRUE(std::isnan(out[15 * 3]));  // only the masking chunk stores frame 15
}

TEST(Series, BandListPicksColumnsInOrder) {
  Cube cube(segments(0, 0));
  // Band -1 is the last of three, so band 2 is returned twice, in the first and third columns.
  const std::vector<float> out = series_of(cube, std::vector<double>{0, 0}, {}, {{2, 0, -1}});
  ASSERT_EQ(out.size(), 20u * 3);
  EXPECT_EQ(out[0], sample(1, {0, {}, 0, 0, 2}));
  EXPECT_EQ(out[1], sample(1, {0, {}, 0, 0, 0}));
  EXPECT_EQ(out[2], sample(1, {0, {}, 0, 0, 2}));
  // An empty list is a series without bands: nothing is decoded.
  const size_t decoded = cube.decoder({0, 0, 0})->pixels.size();
  // An empty list differs from an absent one, which would select the full set of bands.
  EXPECT_EQ(series_of(cube, std::vector<double>{0, 0}, {}, std::vector<int64_t>{}).size(), 0u);
  EXPECT_EQ(cube.decoder({0, 0, 0})->pixels.size(), decoded);
  // The axis is 1 because a series is laid out as frames by bands.
  EXPECT_EQ(message_of<IndexError>([&] {
              series_of(cube, std::vector<double>{0, 0}, {}, {{3}});
            }),
            "index 3 is out of bounds for axis 1 with size 3");
  EXPECT_EQ(cube.decoders.released, cube.decoders.acquired);
}

TEST(Series, LatlngAndRowcolOfOnePixelAgree) {
  testfix::Layout l = segments(2, 1);
  l.meta_keys = R"("transform": {"a": 10, "b": 0, "c": 100, "d": 0, "e": -10, "f": 900})";
  Cube cube(l);
  // Column (140 - 100) / 10 = 4 and row (850 - 900) / -10 = 5, so both calls read pixel (5, 4).
  EXPECT_TRUE(testfix::same_floats(series_of(cube, {}, std::vector<double>{140, 850}),
                                   series_of(cube, std::vector<double>{5, 4})));
}

TEST(Series, PixelNoChunkHoldsIsAllNanWithoutFill) {
  testfix::Layout l = segments(0, 0);
  l.meta_keys = R"("missing_fill": -9)";
  // Both temporal segments of the top-left tile are gone, so pixel (1, 1) has no chunk at all. The
  // other point, row 60, is outside the six rows.
  l.absent = {{0, 0, 0}, {1, 0, 0}};
  Cube cube(l);
  for (const auto& rc : {std::vector<double>{1, 1}, std::vector<double>{60, 2}}) {
    const std::vector<float> out = series_of(cube, rc);
    ASSERT_EQ(out.size(), 60u);
    for (const float v : out) EXPECT_TRUE(std::isnan(v));
  }
  EXPECT_EQ(cube.decoders.acquired, 0);
}

TEST(Series, UnmeasuredBandsGetTheMissingFill) {
  testfix::Layout l = segments(0, 0);
  l.frames = 3;
  l.tile_t = 0;
  // Sensor 1 took frames 0 and 2 and has no swir band; sensor 2 took frame 1 and has all three.
  l.meta_keys =
      R"("bands": [{"name": "red"}, {"name": "nir"}, {"name": "swir"}], "missing_fill": -9,
         "time": {"values": ["2024-01-01", "2024-01-02", "2024-01-03"], "sensor_id": [1, 2, 1]},
         "sensors": [{"id": 1, "name": "a", "bands": ["red", "nir"]},
                     {"id": 2, "name": "b", "bands": ["red", "nir", "swir"]}])";
  Cube cube(l);
  const std::vector<float> out = series_of(cube, std::vector<double>{0, 0}, {}, {{2, 1}});
  // With bands {2, 1} a frame fills two slots, swir first. Slots 0 and 4 are therefore swir at
  // frames 0 and 2, which get the fill, and slot 2 is the measured swir of frame 1.
  EXPECT_EQ(out[0], -9.0f);
  EXPECT_EQ(out[2], sample(1, {1, {}, 0, 0, 2}));
  EXPECT_EQ(out[4], -9.0f);
  for (const size_t i : {1u, 3u, 5u}) EXPECT_NE(out[i], -9.0f);
}

TEST(Series, RefusesBadSelectorsAndInconsistentChunks) {
  Cube cube(segments(0, 0));
  EXPECT_EQ(message_of<ValueError>([&] { series_of(cube, {}); }),
            "Provide exactly one of rowcol= or latlng=.");
  EXPECT_EQ(message_of<CoordinateError>([&] {
              series_of(cube, {}, std::vector<double>{1, 2});
            }),
            "dataset has no transform; latlng= unavailable");

  // A manifest whose temporal halo the chunks do not store.
  testfix::Layout l = segments(0, 0);
  Cube stored(l);
  // Set after the chunks were built: the manifest now puts chunk (0, 0, 0) at frames [0, 11),
  // while its decoder still has 10.
  stored.manifest().t_overlap = 1;
  EXPECT_EQ(message_of<ValueError>([&] {
              series_of(stored, std::vector<double>{0, 0});
            }),
            "chunk (0, 0, 0) holds 10 frames at pixel (0, 0) where its manifest extent stores "
            "11; the container is inconsistent");
  // The error is thrown while a decoder is held, so this shows that unwinding gives the hold back.
  EXPECT_EQ(stored.decoders.released, stored.decoders.acquired);
}

}  // namespace
}  // namespace zema::dataset
