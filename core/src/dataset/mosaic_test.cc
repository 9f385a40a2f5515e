/*
 * Tests the mosaic from its small helpers up to whole renders, using a fake source whose chunks
 * answer with the formula field_value, so expected numbers can be computed independently. The
 * early tests cover flags, device names, time parsing and metadata, followed by chunk times and
 * grid coordinates. Rendering is then checked for seams, masks, residuals, reader release and
 * refused bounds, and on a large grid against a plain loop. The last group covers the mask and
 * residual composites, where most setups edit the fake's chunks or corrections before calling the
 * code under test.
 */
#include "zema/dataset/mosaic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "dataset/mosaic_fixture.h"
#include "zema/base/error.h"
#include "zema/dataset/mosaic_masks.h"

namespace zema::dataset {
namespace {

using mosaicfix::field_value;
using mosaicfix::Key;
using mosaicfix::Layout;
using mosaicfix::Mosaic;

std::vector<int64_t> iota(int64_t lo, int64_t hi) {
  std::vector<int64_t> v(static_cast<size_t>(hi - lo));
  std::iota(v.begin(), v.end(), lo);
  return v;
}

// Renders through the mosaic's own view. A request names a frame by t_idx or, with that set to
// nullopt, a time by t_norm; the default is frame 0.
std::vector<float> render(Mosaic& m, std::vector<int64_t> rows, std::vector<int64_t> cols,
                          std::optional<int64_t> t_idx = 0, bool retain = true,
                          std::optional<double> t_norm = std::nullopt) {
  // Filled with -1 so that a cell the renderer fails to write is not mistaken for a NaN or a zero.
  std::vector<float> out(rows.size() * cols.size() * m.meta().n_bands(), -1.0f);
  RenderRequest r{t_norm, t_idx, rows, cols};
  r.retain_readers = retain;
  render_decimated_into(m.view(), m, r, out);
  return out;
}

// ---- construction ----

TEST(MosaicFlags, MaskedChunksDecideStaticness) {
  using F = format::ChunkFlags;
  const F none{}, stat{false, true, true}, dyn{false, true, false}, resid{true, false, false};
  struct Case {
    std::vector<std::optional<F>> chunks;
    MosaicFlags want;
  };
  // Chunks without a mask have no say in staticness: none beside stat stays static, while a single
  // dyn makes the whole mosaic non-static. With no mask at all the result is not static, and a
  // nullopt entry adds nothing.
  const Case cases[] = {
      {{none, stat, none}, {false, true, true}},
      {{none, dyn, stat}, {false, true, false}},
      {{none, none}, {false, false, false}},
      {{none, resid, std::nullopt}, {true, false, false}},
      {{std::nullopt}, {false, false, false}},
  };
  for (const Case& c : cases) {
    const MosaicFlags f = aggregate_flags(c.chunks);
    EXPECT_EQ(f.has_residuals, c.want.has_residuals);
    EXPECT_EQ(f.has_mask, c.want.has_mask);
    EXPECT_EQ(f.mask_is_static, c.want.mask_is_static);
  }
}

TEST(MosaicDevice, ModesMapExactly) {
  EXPECT_EQ(mosaic_device("native_wgpu"), "gpu");
  EXPECT_EQ(mosaic_device("native_cuda"), "gpu");
  EXPECT_EQ(mosaic_device("tcnn_cuda"), "cuda");
  EXPECT_EQ(mosaic_device("native_cpu"), "cpu");
  // Matching is case-sensitive, so the upper-case spelling falls back to cpu, as an absent mode
  // does.
  EXPECT_EQ(mosaic_device("TCNN_CUDA"), "cpu");
  EXPECT_EQ(mosaic_device(std::nullopt), "cpu");
}

TEST(MosaicTime, ParseRule) {
  const format::TimePoint z = parse_mosaic_time("2021-03-04 10:00:00Z");
  EXPECT_EQ(z, format::parse_iso_datetime("2021-03-04T10:00:00+00:00"));
  EXPECT_EQ(parse_mosaic_time("2021-03-04"), format::parse_iso_datetime("2021-03-04T00:00:00"));
  // A three-digit fraction equals its six-digit form; a one-digit fraction is refused below,
  // together with an unpadded month and an offset without a colon.
  EXPECT_EQ(parse_mosaic_time("2021-03-04T10:00:00.500"),
            parse_mosaic_time("2021-03-04T10:00:00.500000"));
  for (const char* bad : {"2021-03-04T10:00:00.5", "2021-3-4", "2021-03-04T10:00+0100", "x"}) {
    EXPECT_THROW(parse_mosaic_time(bad), ValueError) << bad;
  }
}

// The extra keys are spliced in just before the closing brace, so a non-empty argument must begin
// with a comma.
format::Meta meta_with(const std::string& keys) {
  return format::Meta::from_json(R"({"format": "zema", "version": "0.9.0", "shape": [3, 4, 5, 2], )"
                                 R"("axes": ["time", "y", "x", "band"], "dtype": "float32")" +
                                 keys + "}");
}

TEST(MosaicMeta, KeysInOrderWithNormalisedTimes) {
  const format::Meta m =
      meta_with(R"(, "time": {"values": ["2021-01-01", "2021-01-11", "2021-01-21"]})");
  const Json j = composite_meta(m);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // ElementsAre compares positions too, so reordering the keys fails the test even when every key
  // is present.
  EXPECT_THAT(keys, ::testing::ElementsAre(
                        "shape", "height", "width", "n_bands", "dtype", "timestamps",
                        "global_start_date", "global_end_date", "crs", "transform", "trans_matrix",
                        "scale_factor", "data_range", "use_log", "block_size", "norm_mode",
                        "local_xyz_params", "local_planar_params", "bounds", "t_norms"));
  EXPECT_EQ(j["shape"], Json::array({3, 4, 5, 2}));
  EXPECT_EQ(j["global_start_date"], "2021-01-01");
  EXPECT_EQ(j["global_end_date"], "2021-01-21");
  // The middle date is 10 days into a span of 20, hence 0.5.
  EXPECT_EQ(j["t_norms"], Json::array({0.0, 0.5, 1.0}));
  EXPECT_TRUE(j["transform"].is_null());
  EXPECT_EQ(j["scale_factor"], 1.0);
}

TEST(MosaicMeta, OneBadTimestampOrNoTimeGivesNoTimes) {
  const Json bad =
      composite_meta(meta_with(R"(, "time": {"values": ["2021-01-01", "soon", "2021-01-21"]})"));
  // One unreadable value empties the whole list; the two readable dates do not keep their entries.
  EXPECT_EQ(bad["t_norms"], Json::array());
  const Json none = composite_meta(meta_with(""));
  EXPECT_EQ(none["timestamps"], Json::array());
  EXPECT_TRUE(none["global_start_date"].is_null());
  EXPECT_EQ(none["t_norms"], Json::array());
}

// ---- chunk times ----

TEST(MosaicChunkTime, FramesAndNormalisedTimes) {
  mosaicfix::FakeChunk c;
  // With neither a frame nor a normalised time the chunk is asked at 0.
  EXPECT_EQ(chunk_t_val(c, std::nullopt, std::nullopt, {0, 5}, nullptr), 0.0);
  c.geo.t_norms = std::vector<double>{0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
  // Frame 12 in a range starting at 10 is local frame 2, whose stored time is 0.2. The frame wins
  // over the 0.9 given beside it.
  EXPECT_EQ(chunk_t_val(c, 12, 0.9, {10, 20}, nullptr), 0.2);
  c.geo.t_norms.reset();
  // Without stored times the local frame is divided by the frame count less one: (25 - 10) / (10 -
  // 1). The result is not clamped to 1.
  EXPECT_DOUBLE_EQ(chunk_t_val(c, 25, std::nullopt, {10, 20}, nullptr), 15.0 / 9.0);
  // A single-frame range has no span to divide by and gives 0.
  EXPECT_EQ(chunk_t_val(c, 7, std::nullopt, {7, 8}, nullptr), 0.0);

  format::TimeInfo span;
  span.global_start = "2020-01-01T00:00:00Z";
  span.global_end = "2020-01-11T00:00:00Z";
  c.seg_start = std::string("2020-01-01T00:00:00Z");
  c.seg_end = std::string("2020-01-11T00:00:00Z");
  // The chunk's segment equals the global span of ten days, so the time passes through unchanged.
  EXPECT_DOUBLE_EQ(chunk_t_val(c, std::nullopt, 0.5, {0, 1}, &span), 0.5);
  c.seg_end = std::string("2020-01-06T00:00:00Z");
  // Half of ten days is day 5, which is the very end of a segment covering the first five days,
  // hence 1.
  EXPECT_DOUBLE_EQ(chunk_t_val(c, std::nullopt, 0.5, {0, 1}, &span), 1.0);
  c.seg_end = c.seg_start;  // a zero span divides by 1 second
  // Day 5 lies 5 * 86400 = 432000 seconds after the segment's start, divided by 1.
  EXPECT_DOUBLE_EQ(chunk_t_val(c, std::nullopt, 0.5, {0, 1}, &span), 432000.0);
  span.global_start = nullptr;
  // Without a global start no conversion is possible and the given time is returned as it is,
  // whereas an unreadable start throws.
  EXPECT_EQ(chunk_t_val(c, std::nullopt, 0.5, {0, 1}, &span), 0.5);
  span.global_start = "yesterday";
  EXPECT_THROW(chunk_t_val(c, std::nullopt, 0.5, {0, 1}, &span), ValueError);
}

// ---- grid coordinates ----

TEST(MosaicGrid, NativeBlockCentresAndClipping) {
  reader::ChunkGeometry g = mosaicfix::pixel_geometry(1, 5, 4, 1);
  const std::vector<int64_t> rows = {4, 7}, cols = {1};
  // The request lists rows, columns, time, block height and block width. Height 5 in blocks of 2
  // makes three block rows, and row 4 falls in the last of them.
  const std::vector<float> c = native_grid_coords(g, {rows, cols, 0.25, 2, 1});
  EXPECT_FLOAT_EQ(c[1], static_cast<float>(2.5 / 3.0));  // block row 2 of 3
  EXPECT_FLOAT_EQ(c[0], static_cast<float>(1.5 / 4.0));
  EXPECT_EQ(c[2], 0.25f);
  EXPECT_EQ(c[4], 1.0f);  // beyond the chunk: clipped
  g.norm_mode_3 = false;
  g.norm_mode = 2;
  try {
    native_grid_coords(g, {rows, cols, 0.0, 1, 1});
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "native viewer render supports norm_mode=3 only");
  }
}

// One parameter set for the torch coordinates. The length of want also fixes the expected number
// of spatial columns, and name becomes the test's suffix.
struct TorchCase {
  const char* name;
  std::optional<int64_t> mode;
  bool planar, xyz;
  std::vector<float> want;  // spatial coordinates of pixel (0, 0)
};

class MosaicTorchCoords : public ::testing::TestWithParam<TorchCase> {};

TEST_P(MosaicTorchCoords, PixelZero) {
  const TorchCase& tc = GetParam();
  reader::ChunkGeometry g = mosaicfix::pixel_geometry(1, 4, 4, 1);
  g.norm_mode = tc.mode;
  g.norm_mode_3 = tc.mode == 3;
  // The centre of pixel (0, 0) lies at longitude 0, latitude 0.
  g.transform = Json::array({2.0, 0.0, -1.0, 0.0, -2.0, 1.0});
  // At longitude 0 and latitude 0 this gives (0 - 0.5) / 2 = -0.25, clamped to 0, and (0 + 1) / 4
  // = 0.25.
  if (tc.planar) {
    g.local_planar_params =
        Json{{"lon_min", 0.5}, {"lon_span", 2.0}, {"lat_min", -1.0}, {"lat_span", 4.0}};
  }
  // Longitude 0, latitude 0 is the point (1, 0, 0) on the unit sphere, which these limits turn
  // into 1 / 2 = 0.5, 1 / 4 = 0.25 and 0.5 / 1 = 0.5.
  if (tc.xyz) {
    g.local_xyz_params = Json{{"x_min", 0.0},  {"x_span", 2.0}, {"y_min", -1.0},
                              {"y_span", 4.0}, {"z_min", -0.5}, {"z_span", 1.0}};
  }
  const std::vector<int64_t> zero = {0};
  int64_t columns = 0;
  const std::vector<float> c = tcnn_grid_coords(g, {zero, zero, 0.75, 1, 1}, columns);
  ASSERT_EQ(columns, static_cast<int64_t>(tc.want.size()) + 1);
  for (size_t k = 0; k < tc.want.size(); ++k) EXPECT_NEAR(c[k], tc.want[k], 1e-6) << k;
  EXPECT_EQ(c.back(), 0.75f);
}

// The pixel case is 0.5 / 4 = 0.125 on both axes. The two sphere cases without local limits map
// (1, 0, 0) to (1, 0.5, 0.5), which shows that mode 1 falls back to the global scaling.
INSTANTIATE_TEST_SUITE_P(
    Modes, MosaicTorchCoords,
    ::testing::Values(TorchCase{"pixel", 3, false, false, {0.125f, 0.125f}},
                      TorchCase{"planar_west_clamps", 2, true, false, {0.0f, 0.25f}},
                      TorchCase{"sphere", 0, false, false, {1.0f, 0.5f, 0.5f}},
                      TorchCase{"local_sphere_without_params", 1, false, false, {1.0f, 0.5f, 0.5f}},
                      TorchCase{"local_sphere", 1, false, true, {0.5f, 0.25f, 0.5f}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MosaicGrid, TorchModesNeedTheirParameters) {
  reader::ChunkGeometry g = mosaicfix::pixel_geometry(1, 4, 4, 1);
  g.norm_mode.reset();  // absent counts as planar
  g.norm_mode_3 = false;
  const std::vector<int64_t> zero = {0};
  int64_t columns = 0;
  // The transform is checked first, so its absence is reported although the planar parameters are
  // missing as well; supplying it brings up the next error.
  EXPECT_THROW(tcnn_grid_coords(g, {zero, zero, 0, 1, 1}, columns), RuntimeError);
  g.transform = Json::array({1.0, 0.0, 0.0, 0.0, -1.0, 0.0});
  try {
    tcnn_grid_coords(g, {zero, zero, 0, 1, 1}, columns);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "local_planar_params are required for norm_mode=2");
  }
  // lon_min is present, so the lookup fails at lon_span, the next key read.
  g.local_planar_params = Json{{"lon_min", 0.0}};
  EXPECT_THROW(tcnn_grid_coords(g, {zero, zero, 0, 1, 1}, columns), KeyError);
}

TEST(MosaicGrid, BlockCellsAndPhysicalUnits) {
  mosaicfix::FakeChunk c;
  c.number = 1;
  c.geo = mosaicfix::pixel_geometry(1, 5, 6, 2);
  c.geo.block_h = c.geo.block_w = 2;
  // The limits 1 and 3 turn a model value v into v * (3 - 1) + 1, the 2v + 1 expected below.
  c.geo.denorm = reader::Denorm{false, 1.0, 3.0, {}, {}, false};
  const std::vector<int64_t> rows = {4, 1, 1}, cols = {3, 0};
  std::vector<float> out(rows.size() * cols.size() * 2);
  decode_grid(c, {rows, cols, 0.0, 2, 2}, out);
  EXPECT_EQ(c.forward_sizes, std::vector<int64_t>{6});  // one call, a query per pixel
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = 0; j < cols.size(); ++j) {
      for (int b = 0; b < 2; ++b) {
        // The expectation uses the pixel's own row and column, so picking the wrong cell of a
        // block, or swapping rows and columns, would show. Row 1 is requested twice to cover
        // repeated queries.
        EXPECT_FLOAT_EQ(out[(i * 2 + j) * 2 + b], 2.0f * field_value(1, rows[i], cols[j], b, 0) + 1)
            << rows[i] << "," << cols[j];
      }
    }
  }
  c.number = 0;
  // With use_log the linear scaling comes first and expm1 is applied to its result.
  c.geo.denorm->use_log = true;
  std::vector<float> one(2);
  const std::vector<int64_t> zero = {0};
  decode_grid(c, {zero, zero, 0.0, 2, 2}, one);
  EXPECT_FLOAT_EQ(one[1], std::expm1(2.0f * field_value(0, 0, 0, 1, 0) + 1.0f));
}

// Grids large enough to be built on several cores, rows unsorted and repeated, columns past
// the chunk: every query as the plain formula gives it, bit for bit.
TEST(MosaicGrid, LargeGridsMatchThePlainFormula) {
  const reader::ChunkGeometry g = mosaicfix::pixel_geometry(1, 300, 500, 1);
  std::vector<int64_t> rows = iota(0, 300), cols = iota(0, 500);
  std::reverse(rows.begin(), rows.end());
  // Makes 303 rows by 501 columns. At 8192 queries a task the grain is 8192 / 501 = 16 rows, so
  // the grid can be split many times.
  rows.insert(rows.end(), {7, 7, 299});
  cols.push_back(600);
  for (auto [bh, bw] : {std::pair<int64_t, int64_t>{1, 1}, {2, 3}}) {
    const GridRequest r{rows, cols, 0.75, bh, bw};
    const std::vector<float> native = native_grid_coords(g, r);
    int64_t columns = 0;
    const std::vector<float> torch = tcnn_grid_coords(g, r, columns);
    ASSERT_EQ(columns, 3);
    ASSERT_EQ(native.size(), rows.size() * cols.size() * 3);
    ASSERT_EQ(torch.size(), native.size());
    // Blocks of 2x3 give 150 block rows and (500 + 2) / 3 = 167 block columns, the last one
    // partial.
    const double hb = static_cast<double>((300 + bh - 1) / bh);
    const double wb = static_cast<double>((500 + bw - 1) / bw);
    size_t k = 0;
    for (int64_t row : rows) {
      for (int64_t col : cols) {
        // Plain integer division is enough here because no requested index is negative.
        const double x = (static_cast<double>(col / bw) + 0.5) / wb;
        const double y = (static_cast<double>(row / bh) + 0.5) / hb;
        // Compared exactly: the native path computes in double and rounds once at the end, so this
        // formula must do the same.
        ASSERT_EQ(native[k], static_cast<float>(std::min(x, 1.0))) << row << "," << col;
        ASSERT_EQ(native[k + 1], static_cast<float>(std::min(y, 1.0))) << row << "," << col;
        ASSERT_EQ(native[k + 2], 0.75f);
        // The torch formula stays in float32 at every step; a double intermediate could differ in
        // the last bit and fail the exact comparison.
        const float tx =
            std::min((static_cast<float>(col / bw) + 0.5f) / static_cast<float>(wb), 1.0f);
        const float ty =
            std::min((static_cast<float>(row / bh) + 0.5f) / static_cast<float>(hb), 1.0f);
        ASSERT_EQ(torch[k], tx) << row << "," << col;
        ASSERT_EQ(torch[k + 1], ty) << row << "," << col;
        ASSERT_EQ(torch[k + 2], 0.75f);
        k += 3;
      }
    }
  }
}

TEST(MosaicGrid, TorchBatchesAtTheLimit) {
  mosaicfix::FakeChunk c;
  c.backend_name = "tcnn";
  c.geo = mosaicfix::pixel_geometry(1, 3, kTorchBatch, 1);
  // One column more than a batch holds, so the last query has to go out in a second call. That
  // column lies past the chunk's width, which only clips its coordinate.
  const std::vector<int64_t> rows = {0}, cols = iota(0, kTorchBatch + 1);
  std::vector<float> out(cols.size());
  decode_grid(c, {rows, cols, 0.0, 1, 1}, out);
  EXPECT_EQ(c.forward_sizes, (std::vector<int64_t>{kTorchBatch, 1}));
  EXPECT_EQ(c.columns_seen, (std::vector<int64_t>{3, 3}));
}

TEST(MosaicGrid, UnsupportedBackendIsNamed) {
  Mosaic m(Layout{});
  // The quotes are part of the name, so it does not equal the plain backend name, and the message
  // must repeat it unaltered.
  m.chunk_of({0, 0, 0}).backend_name = "'native_cpu'";
  try {
    render(m, {0}, {0});
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Unsupported viewer decode backend: 'native_cpu'");
  }
}

// ---- rendering ----

TEST(MosaicRender, EmptyAndOutsideRequests) {
  Mosaic m(Layout{});
  EXPECT_TRUE(render(m, {}, {0, 1}).empty());
  // Three rows by two columns by two bands make 12 values. Only row 2, column 3 lies inside the
  // dataset, and its values are the last two.
  const std::vector<float> out = render(m, {-1, 8, 2}, {9, 3});
  for (size_t k = 0; k < 10; ++k) EXPECT_TRUE(std::isnan(out[k])) << k;  // rows -1, 8; col 9
  EXPECT_FLOAT_EQ(out[(2 * 2 + 1) * 2], field_value(1, 2, 3, 0, 0.0f));
  EXPECT_THAT(m.loads, ::testing::ElementsAre(Key{0, 0, 0}));  // the only chunk asked for
  // Frame 5 lies outside the mosaic's time range, which yields NaN rather than an error.
  const std::vector<float> later = render(m, {2}, {3}, /*t_idx=*/5);
  EXPECT_TRUE(std::isnan(later[0]));
}

TEST(MosaicRender, RepeatedIndicesAndChunkTimes) {
  Layout l;
  l.frames = 3;
  Mosaic m(l);
  const std::vector<float> out = render(m, {5, 5}, {6}, 2);
  // Chunk 4 at local (1, 2), frame 2 of 3 without stored times: 2 / 2.
  EXPECT_FLOAT_EQ(out[0], field_value(4, 1, 2, 0, 1.0f));
  // With two bands, values 0 and 1 belong to the first cell and 2 and 3 to its repeat.
  EXPECT_EQ(out[0], out[2]);
  EXPECT_EQ(out[1], out[3]);
}

TEST(MosaicRender, SeamsAreFeatheredMeans) {
  Layout l;
  l.overlap = 2;
  Mosaic m(l);
  // Row 1 is held only by the upper chunks, as the lower ones start at row 2, so at most two
  // chunks meet in a cell.
  const std::vector<int64_t> rows = {1}, cols = iota(0, 8);
  const std::vector<float> out = render(m, rows, cols);
  for (int64_t col = 0; col < 8; ++col) {
    // Chunk 1 holds columns [0, 6) with core [0, 4); chunk 2 holds [2, 8) with core [4, 8).
    double sum = 0, wsum = 0;
    if (col < 6) {
      const double w = feather_weight(col, 0, 4, 0, 6) * feather_weight(1, 0, 4, 0, 6);
      // Weights are narrowed to float32 before use, but the sums here are double, so the
      // comparison allows a tolerance.
      sum += static_cast<float>(w) * field_value(1, 1, col, 0, 0);
      wsum += static_cast<float>(w);
    }
    if (col >= 2) {
      const double w = feather_weight(col, 4, 8, 2, 8) * feather_weight(1, 0, 4, 0, 6);
      sum += static_cast<float>(w) * field_value(2, 1, col - 2, 0, 0);
      wsum += static_cast<float>(w);
    }
    EXPECT_NEAR(out[col * 2], sum / wsum, 1e-3) << col;
  }
  EXPECT_EQ(out[0], field_value(1, 1, 0, 0, 0));  // one chunk only: its value exactly
}

TEST(MosaicRender, MasksAndResidualsNeedAFrame) {
  Layout l;
  Mosaic m(l);
  auto& corr = m.corrections_of({0, 0, 0});
  corr.mask = true;
  corr.masked = {{0, 1, 1}};
  m.chunk_of({0, 0, 0}).residuals = true;
  corr.residual[{0, 2, 2}] = 0.5f;
  const std::vector<float> out = render(m, {1, 2}, {1, 2});
  // A masked pixel is NaN in every band, not just the first.
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
  EXPECT_FLOAT_EQ(out[(1 * 2 + 1) * 2], field_value(1, 2, 2, 0, 0) + 0.5f);
  EXPECT_FLOAT_EQ(out[(0 * 2 + 1) * 2], field_value(1, 1, 2, 0, 0));
  // Asked by normalised time instead of frame, the same pixels come back unmasked and without the
  // residual, since corrections are stored per frame.
  const std::vector<float> by_time = render(m, {1, 2}, {1, 2}, std::nullopt, true, 0.0);
  EXPECT_FALSE(std::isnan(by_time[0]));
  EXPECT_FLOAT_EQ(by_time[(1 * 2 + 1) * 2], field_value(1, 2, 2, 0, 0));
}

TEST(MosaicRender, MaskedPixelTakesTheNeighboursValue) {
  Layout l;
  l.overlap = 2;
  Mosaic m(l);
  auto& corr = m.corrections_of({0, 0, 0});
  corr.mask = true;
  corr.masked = {{0, 1, 4}};  // global column 4, in chunk 2's core
  const std::vector<int64_t> rows = {1}, cols = {4};
  const std::vector<float> out = render(m, rows, cols);
  // The masked chunk contributes neither value nor weight, so the result is the neighbour's value
  // alone instead of a mean. Global column 4 is its local column 2.
  EXPECT_FLOAT_EQ(out[0], field_value(2, 1, 2, 0, 0));
}

TEST(MosaicRender, ReleasedReadersEachOnce) {
  Mosaic m(Layout{});
  // Rows 0 to 7 with columns 0 and 7 touch all four chunks, so each must be reset once and none
  // may stay cached.
  const std::vector<float> out = render(m, iota(0, 8), {0, 7}, 0, /*retain=*/false);
  EXPECT_TRUE(m.cached.empty());
  EXPECT_THAT(m.resets, ::testing::UnorderedElementsAre(Key{0, 0, 0}, Key{0, 0, 1}, Key{0, 1, 0},
                                                        Key{0, 1, 1}));
  EXPECT_FALSE(std::isnan(out.back()));
}

TEST(MosaicRender, TemporalMarginNumbersFramesFromTheSupport) {
  Layout l;
  l.frames = 6;
  l.tile_t = 3;
  l.t_overlap = 1;
  Mosaic m(l);
  // With tiles of 3 frames and a margin of 1, this chunk's core is [3, 6) and its support [2, 6),
  // hence four stored times. Global frame 4 is support frame 2, with time 0.5.
  m.chunk_of({1, 0, 0}).geo.t_norms = std::vector<double>{0.0, 0.25, 0.5, 0.75};
  auto& corr = m.corrections_of({1, 0, 0});
  corr.mask = true;
  corr.masked = {{2, 0, 0}};  // support frame 2 = global frame 4
  const std::vector<float> out = render(m, {0, 1}, {0}, 4);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_FLOAT_EQ(out[2], field_value(5, 1, 0, 0, 0.5f));
}

TEST(MosaicRender, HostileBoundsAreRefused) {
  Mosaic m(Layout{});
  // Stretches one chunk far beyond the dataset's 8 pixels on that axis; rendering must throw even
  // though the request is a single pixel.
  m.manifest().chunks[1].bounds[1].end = 40;
  EXPECT_THROW(render(m, {0}, {0}), ValueError);
}

TEST(MosaicRender, MaskErrorsReachTheCaller) {
  Mosaic m(Layout{});
  m.corrections_of({0, 0, 0}).mask = true;
  m.chunk_of({0, 0, 0}).geo.height = 2;  // fewer rows than the manifest's support window
  // Row 3 is inside the manifest's window but past the two rows the chunk now claims, so the mask
  // lookup must throw, and the error must get out of the renderer.
  EXPECT_THROW(render(m, {3}, {0}), ValueError);
  EXPECT_NO_THROW(render(m, {3}, {0}, std::nullopt, true, 0.5));  // no frame: no mask
}

// The renderer against a plain loop over the chunks (each chunk's values straight from the
// fake's formula, masked, corrected, then placed or blended cell by cell), on a request large
// enough to be decoded and combined on several cores: the same bytes.
class MosaicRenderAtScale : public ::testing::TestWithParam<int64_t> {};

TEST_P(MosaicRenderAtScale, SameBytesAsAPlainLoop) {
  // One frame of 260x300 with 3 bands in tiles of 100x120, so three by three chunks with partial
  // ones at the far edges. The test parameter is the spatial overlap.
  Layout l{1, 260, 300, 3, 0, 100, 120, GetParam(), 0, {}};
  Mosaic m(l);
  auto& corr = m.corrections_of({0, 1, 1});
  corr.mask = true;
  // Positions are local to the chunk's support window, so the overlap parameter changes which
  // global pixels they fall on.
  corr.masked = {{0, 5, 5}, {0, 0, 0}, {0, 50, 60}};
  m.chunk_of({0, 1, 1}).residuals = true;
  corr.residual[{0, 7, 8}] = 0.5f;
  corr.residual[{0, 7, 9}] = -0.25f;
  std::vector<int64_t> rows, cols;
  for (int64_t y = 261; y >= -2; y -= 1) rows.push_back(y);  // every row, reversed, and outside
  for (int64_t x = 0; x < 300; x += 2) cols.push_back(x);
  // Adds repeated, unsorted, last and outside columns. With 264 rows and 154 columns the request
  // has 40656 cells.
  cols.insert(cols.end(), {3, 3, 299, 305});
  const int64_t bands = l.bands;
  const auto n_c = static_cast<int64_t>(cols.size());
  const std::vector<float> got = render(m, rows, cols);

  const size_t cells = rows.size() * cols.size();
  // Cells no chunk covers, or whose chunks are all masked there, keep this NaN.
  std::vector<float> want(cells * bands, NAN), acc(cells * bands, 0.0f), wsum(cells, 0.0f);
  const bool blend = l.overlap > 0;
  for (const format::ChunkEntry& e : m.manifest().chunks) {
    const ChunkExtent ext = checked_extent(m.view(), e);
    const mosaicfix::FakeChunk& c = m.chunk_of(e.id);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] < ext.stored_y.lo || rows[i] >= ext.stored_y.hi) continue;
      const int64_t lr = rows[i] - ext.stored_y.lo;
      for (size_t j = 0; j < cols.size(); ++j) {
        if (cols[j] < ext.stored_x.lo || cols[j] >= ext.stored_x.hi) continue;
        const int64_t lc = cols[j] - ext.stored_x.lo;
        std::vector<float> v(bands);
        for (int64_t b = 0; b < bands; ++b) {
          v[b] = field_value(c.number, lr, lc, b, 0.0f);
          if (c.corr) v[b] = c.corr->is_masked(0, lr, lc) ? NAN : v[b] + c.corr->res(0, lr, lc);
        }
        const size_t cell = i * cols.size() + j;
        // Without overlap a cell has one chunk, so its value is copied as it is, NaN included.
        if (!blend) {
          std::copy(v.begin(), v.end(), want.begin() + cell * bands);
          continue;
        }
        if (std::isnan(v[0])) continue;
        const auto w = static_cast<float>(feather_weight(rows[i], ext.core_y.lo, ext.core_y.hi,
                                                         ext.stored_y.lo, ext.stored_y.hi) *
                                          feather_weight(cols[j], ext.core_x.lo, ext.core_x.hi,
                                                         ext.stored_x.lo, ext.stored_x.hi));
        // Float sums depend on the order of their terms, and several chunks can meet in one cell,
        // so the exact comparison also ties the renderer to an equivalent order of chunks and to
        // weights narrowed to float32.
        for (int64_t b = 0; b < bands; ++b) acc[cell * bands + b] += w * v[b];
        wsum[cell] += w;
      }
    }
  }
  if (blend) {
    for (size_t cell = 0; cell < cells; ++cell) {
      if (!(wsum[cell] > 0.0f)) continue;
      for (int64_t b = 0; b < bands; ++b)
        want[cell * bands + b] = acc[cell * bands + b] / wsum[cell];
    }
  }
  ASSERT_EQ(got.size(), want.size());
  size_t differ = 0;
  for (size_t k = 0; k < got.size(); ++k) {
    // NaN compares unequal to itself, so cells expected to be NaN need their own test.
    const bool same = std::isnan(want[k]) ? std::isnan(got[k]) : got[k] == want[k];
    // Counts every difference but reports only the first five, which keeps a broad failure
    // readable.
    if (!same && differ++ < 5)
      ADD_FAILURE() << "value " << k << " (row " << rows[k / bands / n_c] << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Overlaps, MosaicRenderAtScale, ::testing::Values(0, 5),
                         [](const auto& info) { return "overlap" + std::to_string(info.param); });

// ---- masks and residuals ----

class MosaicMasks : public ::testing::Test {
 protected:
  // 2 x 2 chunks of 4 x 4 with the lower right one missing; chunk (0, 0, 1) has no mask.
  MosaicMasks() : m(Layout{2, 8, 8, 2, 0, 4, 4, 0, 0, {{0, 1, 1}}}) {
    // Chunk (0, 0, 0) is masked at frame 1 only, so frame 0 can serve as the contrast. Its
    // residual is at frame 1 too.
    auto& a = m.corrections_of({0, 0, 0});
    a.mask = true;
    a.masked = {{1, 0, 0}, {1, 3, 3}};
    m.chunk_of({0, 0, 0}).residuals = true;
    a.residual[{1, 2, 1}] = 0.5f;
    auto& c = m.corrections_of({0, 1, 0});
    c.mask = true;
    // A static mask is listed once, under frame 0, yet has to apply to frame 1 as well.
    c.static_mask = true;
    c.masked = {{0, 1, 1}};
  }
  Mosaic m;
};

TEST_F(MosaicMasks, WholeFrame) {
  std::vector<uint8_t> out(64);
  composite_mask_into(m.view(), m, 1, out);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3 * 8 + 3], 1);
  EXPECT_EQ(out[5 * 8 + 1], 1);  // the static mask at every frame
  EXPECT_EQ(out[0 * 8 + 5], 0);  // unmasked chunk
  EXPECT_EQ(out[6 * 8 + 6], 1);  // missing chunk
  // Three masked pixels plus the 4x4 pixels of the missing chunk.
  EXPECT_EQ(std::count(out.begin(), out.end(), 1), 3 + 16);
}

TEST_F(MosaicMasks, Decimated) {
  const std::vector<int64_t> rows = {0, 5, 6}, cols = {0, 1, 6};
  // Filled with 7 so that zeros prove the function wrote every cell, even when no frame is given.
  std::vector<uint8_t> out(9, 7);
  composite_mask_decimated_into(m.view(), m, std::nullopt, rows, cols, out);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), 9);
  EXPECT_TRUE(m.loads.empty());
  composite_mask_decimated_into(m.view(), m, 1, rows, cols, out);
  // Row 0, column 0 and row 5, column 1 are masked. Row 6, column 6 lies in the missing chunk and
  // reads 0, the opposite of the whole-frame mask.
  EXPECT_THAT(out, ::testing::ElementsAre(1, 0, 0, 0, 1, 0, 0, 0, 0));
}

TEST_F(MosaicMasks, PixelSeries) {
  std::vector<uint8_t> out(2);
  composite_pixel_mask_series_into(m.view(), m, 3, 3, out);
  // Pixel (3, 3) is masked at frame 1 only, pixel (1, 6) lies in the chunk without a mask, and
  // pixel (6, 6) in the missing chunk is masked at both frames.
  EXPECT_THAT(out, ::testing::ElementsAre(0, 1));
  composite_pixel_mask_series_into(m.view(), m, 1, 6, out);
  EXPECT_THAT(out, ::testing::ElementsAre(0, 0));
  composite_pixel_mask_series_into(m.view(), m, 6, 6, out);
  EXPECT_THAT(out, ::testing::ElementsAre(1, 1));
}

TEST_F(MosaicMasks, Residual) {
  std::vector<float> out(64 * 2, -1.0f);
  EXPECT_TRUE(composite_residual_into(m.view(), m, 1, out));
  EXPECT_EQ(out[(2 * 8 + 1) * 2 + 1], 0.5f);
  // Of 128 values, the two bands of the one corrected pixel are non-zero, which leaves 126.
  EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 126);
  // The chunk still says it has residuals, but its frame now supplies none, so the function must
  // return false.
  m.corrections_of({0, 0, 0}).residual.clear();
  EXPECT_FALSE(composite_residual_into(m.view(), m, 1, out));
}

TEST(MosaicMarginMasks, OnlyTheCoreOfASupportFrameIsPlaced) {
  Layout l;
  l.overlap = 2;
  Mosaic m(l);
  auto& b = m.corrections_of({0, 0, 1});  // support columns [2, 8), core [4, 8)
  b.mask = true;
  b.masked = {{0, 0, 0}, {0, 0, 2}};  // global columns 2 (margin) and 4 (core)
  m.chunk_of({0, 0, 1}).residuals = true;
  b.residual[{0, 0, 3}] = 2.0f;  // global column 5
  std::vector<uint8_t> mask(64);
  composite_mask_into(m.view(), m, 0, mask);
  // Column 2 is in the core of the left chunk, which has no mask, so the right chunk's masked
  // margin pixel must not reach it.
  EXPECT_EQ(mask[2], 0);
  EXPECT_EQ(mask[4], 1);
  std::vector<uint8_t> series(2);
  composite_pixel_mask_series_into(m.view(), m, 0, 4, series);
  // The mask names frame 0 alone, so the second frame of the same pixel reads 0.
  EXPECT_THAT(series, ::testing::ElementsAre(1, 0));
  std::vector<float> res(64 * 2);
  EXPECT_TRUE(composite_residual_into(m.view(), m, 0, res));
  // Local column 3 plus the support's start at 2 is global column 5.
  EXPECT_EQ(res[5 * 2], 2.0f);
  EXPECT_EQ(res[3 * 2], 0.0f);
}

}  // namespace
}  // namespace zema::dataset
