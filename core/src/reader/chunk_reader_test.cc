/*
 * Drives a ChunkReader with fakes whose outputs can be worked out by hand, so a wrong coordinate,
 * slot or order shows up in the numbers. A reader is built with begin_load, then set_geometry,
 * then set_model; a query is then planned, its buffer sized from the plan's band count, and run
 * with the same options. Windows, points and time series are checked against each other, and the
 * real CPU decoder is used to compare two routes of de-normalisation byte for byte. The remaining
 * tests cover the refusals and the free functions for times, geometry, model configuration and
 * memory size.
 */
#include "zema/reader/chunk_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zema/base/error.h"
#include "zema/engine/native_device.h"
#include "zema/field/decoder.h"

namespace zema::reader {
namespace {

// A field whose value tells where it was asked: output j of query (x, y, t) is
// x + 10 y + 100 t + 1000 j. The native flavour places window cells at their centres.
class FakeField final : public FieldSource {
 public:
  FakeField(int64_t out_dim, bool native) : out_dim_(out_dim), native_(native) {}
  int64_t output_dim() const override { return out_dim_; }
  bool native() const override { return native_; }
  void forward(std::span<const float> coords, std::span<float> out) override {
    ++forward_calls;
    const size_t n = coords.size() / 3;
    // ASSERT_EQ returns from this function on failure, so a buffer of the wrong size is never
    // written past its end. The same guard opens forward_window.
    ASSERT_EQ(out.size(), n * out_dim_);
    for (size_t i = 0; i < n; ++i)
      fill(coords[i * 3], coords[i * 3 + 1], coords[i * 3 + 2], &out[i * out_dim_]);
  }
  void forward_window(const engine::WindowQuery& q, std::span<float> out) override {
    ++window_calls;
    ASSERT_EQ(out.size(), static_cast<size_t>(q.n * out_dim_));
    for (int64_t i = 0; i < q.n; ++i) {
      // Cells run row by row: i % width is the column and i / width the row, both added to the
      // window's offset. With off_c 1, width 2, div_w 3 and i = 3, the column is 2 and x is 2.5 /
      // 3.
      const float x =
          static_cast<float>((q.off_c + i % q.width) + 0.5) / static_cast<float>(q.div_w);
      const float y =
          static_cast<float>((q.off_r + i / q.width) + 0.5) / static_cast<float>(q.div_h);
      fill(x, y, static_cast<float>(q.t_val), &out[i * out_dim_]);
    }
  }
  std::string device() const override { return "wgpu"; }
  std::string last_device() const override { return last; }

  int forward_calls = 0, window_calls = 0;
  // Differs from device() on purpose, so a test can tell whether the reader reports the decoder's
  // set-up device or the one that served the last query.
  std::string last = "cpu";

 private:
  // With x, y and t within 0 to 1 the first three terms stay at or below 111, so the thousands
  // name the output j alone. For x = y = 0.5, t = 0.25 and j = 1 the value is 0.5 + 5 + 25 + 1000
  // = 1030.5.
  void fill(float x, float y, float t, float* o) const {
    for (int64_t j = 0; j < out_dim_; ++j) o[j] = x + 10 * y + 100 * t + 1000.0f * j;
  }
  int64_t out_dim_;
  bool native_;
};

// Adds 0.5 everywhere; pixel (0, 0) is no data in every frame.
class FakeCorrections final : public Corrections {
 public:
  bool has_mask() const override { return true; }
  void add_residuals_window(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                            std::span<float> out) override {
    for (float& v : out) v += 0.5f;
  }
  // Point i owns the floats from i * stride, and only the first `bands` of them are touched. With
  // stride 10 and 2 bands, point 1 changes out[10] and out[11].
  void add_residuals_points(int64_t, std::span<const int64_t> rows, std::span<const int64_t>,
                            int64_t bands, float* out, int64_t stride) override {
    for (size_t i = 0; i < rows.size(); ++i) {
      for (int64_t k = 0; k < bands; ++k) out[i * stride + k] += 0.5f;
    }
  }
  void add_residuals_pixel_series(int64_t, int64_t, int64_t, std::span<float> out) override {
    for (float& v : out) v += 0.5f;
  }
  bool residual_frame(int64_t, int64_t, std::span<float> out) override {
    std::fill(out.begin(), out.end(), 0.5f);
    return true;
  }
  void mask_window(int64_t, int64_t r0, int64_t c0, int64_t, int64_t w, int64_t bands,
                   std::span<float> out) override {
    // Only a window that starts at (0, 0) can hold that pixel, and it is then the first one in the
    // buffer, so its bands are out[0] to out[bands - 1].
    if (r0 == 0 && c0 == 0) {
      for (int64_t k = 0; k < bands; ++k) out[k] = NAN;
    }
    (void)w;
  }
  void mask_points(int64_t, std::span<const int64_t> rows, std::span<const int64_t> cols,
                   int64_t bands, float* out, int64_t stride) override {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] == 0 && cols[i] == 0) {
        for (int64_t k = 0; k < bands; ++k) out[i * stride + k] = NAN;
      }
    }
  }
  void mask_pixel_series(int64_t row, int64_t col, int64_t, std::span<float> out) override {
    if (row == 0 && col == 0) std::fill(out.begin(), out.end(), NAN);
  }
};

// Frames are spread evenly over 0 to 1: T = 5 gives 0, 0.25, 0.5, 0.75, 1. A single frame gets 0
// because the division would be 0 / 0. The range 0 to 1 leaves decoded values as they are, and
// norm_mode 3 is the one that window and series queries accept.
Json meta_for(int64_t T, int64_t H, int64_t W, int64_t C) {
  Json t = Json::array();
  for (int64_t i = 0; i < T; ++i) t.push_back(T == 1 ? 0.0 : double(i) / double(T - 1));
  return Json{
      {"shape", {T, H, W, C}}, {"t_norms", t}, {"norm_mode", 3}, {"data_range", {0.0, 1.0}}};
}

// The field is shared with the reader, so a test can read its call counters after the queries have
// run.
struct Fixture {
  std::shared_ptr<FakeField> field;
  ChunkReader reader{Backend::kNative, "wgpu"};
};

// The geometry goes in before the model because set_model compares the field's width with it. That
// width is one output per band and block pixel: 2 bands in 2 x 3 blocks need 12. If `meta` is
// given it replaces the generated metadata, and H and W no longer matter.
Fixture loaded(bool native, int64_t H, int64_t W, int64_t bh, int64_t bw, int64_t C = 2,
               Json meta = nullptr) {
  Fixture f;
  f.reader = ChunkReader(native ? Backend::kNative : Backend::kTcnn, native ? "wgpu" : "cuda");
  if (meta.is_null()) meta = meta_for(5, H, W, C);
  Json cfg{{"n_bands", C}, {"block_size", {bh, bw}}};
  f.reader.begin_load();
  f.reader.set_geometry(parse_chunk_geometry(meta, cfg));
  f.field = std::make_shared<FakeField>(C * bh * bw, native);
  f.reader.set_model(f.field);
  return f;
}

// Plans and runs one window at frame t. The result is row-major with the bands of a pixel side by
// side, so band k of window pixel (r, c) is at (r * w + c) * bands + k.
std::vector<float> window(ChunkReader& r, int64_t t, int64_t r0, int64_t c0, int64_t h, int64_t w,
                          QueryOptions o = {}) {
  const WindowPlan p = r.plan_window("native_cpu", t, std::nullopt, r0, c0, h, w, o);
  std::vector<float> out(static_cast<size_t>(h * w * p.bands));
  r.run_window(p, o, out);
  return out;
}

// Same two steps for a list of pixels; the result keeps the order of the list, with the bands of
// each point side by side.
std::vector<float> points(ChunkReader& r, std::vector<int64_t> rows, std::vector<int64_t> cols,
                          int64_t t, QueryOptions o = {}) {
  const PointsPlan p = r.plan_points(rows, cols, t, std::nullopt, o);
  std::vector<float> out(rows.size() * static_cast<size_t>(p.bands));
  r.run_points(p, o, out);
  return out;
}

// ---- windows agree with points on every back end and block size ----

struct Shape {
  bool native;
  int64_t H, W, bh, bw;
};

class WindowMatchesPoints : public ::testing::TestWithParam<Shape> {};

TEST_P(WindowMatchesPoints, EveryPixel) {
  const Shape s = GetParam();
  Fixture f = loaded(s.native, s.H, s.W, s.bh, s.bw);
  QueryOptions o;
  o.chunk_size = 3;  // several batches on the torch back end
  // The origin (1, 2) differs in row and column, so swapped offsets would change the values. With
  // 2 x 2 blocks it also starts in the second row of a block, and a 5 x 5 chunk ends in blocks
  // that are only partly filled.
  const std::vector<float> win = window(f.reader, 2, 1, 2, s.H - 1, s.W - 2, o);
  std::vector<int64_t> rows, cols;
  // The points are listed row by row to match the window's layout. The comparison below is exact,
  // so both routes have to reach the same float coordinates, not just close ones.
  for (int64_t r = 1; r < s.H; ++r) {
    for (int64_t c = 2; c < s.W; ++c) {
      rows.push_back(r);
      cols.push_back(c);
    }
  }
  EXPECT_EQ(win, points(f.reader, rows, cols, 2, o));
}

INSTANTIATE_TEST_SUITE_P(Reader, WindowMatchesPoints,
                         ::testing::Values(Shape{true, 4, 5, 1, 1}, Shape{false, 4, 5, 1, 1},
                                           Shape{true, 5, 5, 2, 2}, Shape{false, 5, 5, 2, 2},
                                           Shape{true, 5, 7, 2, 3}));

TEST(Reader, BlockWindowTakesEachPixelsSlot) {
  // 5 x 5 chunk, 2 x 2 blocks: the window (3, 3, 2, 2) decodes block rows and columns 1 and 2.
  Fixture f = loaded(true, 5, 5, 2, 2, 1);
  const std::vector<float> win = window(f.reader, 0, 3, 3, 2, 2);
  // One call has to cover the whole rectangle of blocks that the window touches, not one call per
  // block or pixel.
  ASSERT_EQ(f.field->window_calls, 1);
  // The divisor 3 is the number of blocks along a side of 5 pixels, rounded up. For pixel (3, 4)
  // the block is (1, 2) and the slot 1 * 2 + 0 = 2, so x = 2.5 / 3, y = 1.5 / 3 and the value is
  // about 0.833 + 5 + 2000. Frame 0 adds nothing for t.
  auto expect = [](int64_t r, int64_t c) {
    const float x = (float(c / 2) + 0.5f) / 3.0f, y = (float(r / 2) + 0.5f) / 3.0f;
    return x + 10 * y + 1000.0f * ((r % 2) * 2 + (c % 2));
  };
  EXPECT_FLOAT_EQ(win[0], expect(3, 3));
  EXPECT_FLOAT_EQ(win[1], expect(3, 4));
  EXPECT_FLOAT_EQ(win[2], expect(4, 3));
  EXPECT_FLOAT_EQ(win[3], expect(4, 4));
}

TEST(Reader, SeriesEqualsWindowsAtThatPixel) {
  for (const bool native : {true, false}) {
    Fixture f = loaded(native, 5, 5, 2, 2);
    std::vector<float> series(5 * 2);
    // A pixel series has no plan object: the check takes the row and column and raises the index
    // errors, and the run call then takes the same arguments again.
    f.reader.check_pixel_series("native_cpu", 3, 2, {});
    f.reader.run_pixel_series(3, 2, {}, series);
    for (int64_t t = 0; t < 5; ++t) {
      const std::vector<float> one = window(f.reader, t, 3, 2, 1, 1);
      // The series holds all bands of frame 0, then of frame 1, and so on. A small tolerance is
      // allowed here, unlike the exact comparison of windows with points.
      EXPECT_NEAR(series[t * 2], one[0], 1e-4) << native;
      EXPECT_NEAR(series[t * 2 + 1], one[1], 1e-4) << native;
    }
  }
}

TEST(Reader, PointSeriesEqualsPointsTimes) {
  Fixture f = loaded(true, 4, 4, 1, 1);
  const std::vector<int64_t> rows{0, 3, 2}, cols{1, 0, 3};
  const PointsPlan series = f.reader.plan_point_series(rows, cols, {});
  // Naming every frame explicitly has to give the same result as the series plan, which takes all
  // frames of the chunk by itself.
  const PointsPlan times = f.reader.plan_points_times(rows, cols, {0, 1, 2, 3, 4}, {});
  std::vector<float> a(3 * 5 * 2), b(3 * 5 * 2);
  f.reader.run_points(series, {}, a);
  f.reader.run_points(times, {}, b);
  EXPECT_EQ(a, b);
  for (int64_t t = 0; t < 5; ++t) {
    const std::vector<float> one = points(f.reader, rows, cols, t);
    for (size_t i = 0; i < 3; ++i) {
      // Results are grouped by point, then frame, then band. With 5 frames and 2 bands, point 2 at
      // frame 4 starts at (2 * 5 + 4) * 2 = 28, the last pair of the 30 floats.
      EXPECT_EQ(one[i * 2], a[(i * 5 + t) * 2]);
      EXPECT_EQ(one[i * 2 + 1], a[(i * 5 + t) * 2 + 1]);
    }
  }
}

// ---- time rules ----

TEST(Reader, TimeRules) {
  // The gap between 0.25 and 0.75 is uneven with the others, so the nearest frame can't be found
  // by scaling the time. A time of 0.5 is 0.25 away from both frames 1 and 2, which makes the tie.
  const std::vector<double> t{0.0, 0.25, 0.75, 1.0};
  EXPECT_EQ(resolve_time(std::nullopt, 0.5, t).frame, 1);  // tie: lowest index
  EXPECT_EQ(resolve_time(std::nullopt, 0.6, t).frame, 2);
  EXPECT_DOUBLE_EQ(resolve_time(3, 0.6, t).t, 0.6);  // t_norm wins and is used as given
  EXPECT_EQ(resolve_time(3, 0.6, t).frame, 2);
  // A time outside the chunk's range is not refused; it falls to the nearest end frame. A frame
  // index has no such leeway: -1 does not count from the end, and 4 is one past the last frame.
  EXPECT_EQ(resolve_time(std::nullopt, -3.0, t).frame, 0);
  EXPECT_DOUBLE_EQ(resolve_time(2, std::nullopt, t).t, 0.75);
  EXPECT_THROW(resolve_time(std::nullopt, std::nullopt, t), ValueError);
  EXPECT_THROW(resolve_time(-1, std::nullopt, t), IndexError);
  EXPECT_THROW(resolve_time(4, std::nullopt, t), IndexError);
}

TEST(Reader, RebuildsTimesFromNaiveAndZuluTexts) {
  Json meta{{"global_start_date", "2021-01-01T00:00:00Z"},
            {"global_end_date", "2021-01-03 00:00:00"},
            {"timestamps", {"2021-01-01", "2021-01-02T00:00:00Z", "2021-01-03 00:00:00"}}};
  // The middle text is one day into a span of two, hence 0.5. The first text has no zone but must
  // equal a start date marked Z, so texts without a zone are read as UTC.
  EXPECT_EQ(rebuild_t_norms(meta), (std::vector<double>{0.0, 0.5, 1.0}));
  meta["timestamps"][1] = "yesterday";
  EXPECT_THROW(rebuild_t_norms(meta), ValueError);
  // The unreadable timestamp is still in place, so getting KeyError here shows that the missing
  // start date is noticed before the timestamps are parsed.
  meta.erase("global_start_date");
  EXPECT_THROW(rebuild_t_norms(meta), KeyError);
}

// ---- de-normalisation ----

TEST(Reader, Denorm) {
  std::vector<float> v{0.5f, 0.5f};
  Json g = meta_for(1, 1, 1, 2);
  g["data_range"] = {{0, 10}, {100, 200}};
  // Each band uses its own pair: 0.5 * (10 - 0) + 0 = 5 and 0.5 * (200 - 100) + 100 = 150.
  denorm_in_place(*parse_chunk_geometry(g, Json{{"n_bands", 2}}).denorm, 2, v);
  EXPECT_EQ(v, (std::vector<float>{5.0f, 150.0f}));

  Denorm log;
  log.lo = 0.0;
  log.hi = 2.0;
  log.use_log = true;
  // The log form scales first and then takes exp(v) - 1. The second value becomes ln 2 after
  // scaling by 2, and exp(ln 2) - 1 = 1; zero stays zero.
  std::vector<float> w{0.0f, std::log(2.0f) / 2.0f};
  denorm_in_place(log, 1, w);
  EXPECT_FLOAT_EQ(w[0], 0.0f);
  EXPECT_NEAR(w[1], 1.0f, 1e-6);
}

// The engine's CPU decoder as a source. With `fuse` off it drops the de-normalisation terms
// of window queries, so the reader de-normalises on its own.
class EngineField final : public FieldSource {
 public:
  EngineField(const std::string& config, bool fuse)
      : d_(engine::native_decoder(engine::Device::kCpu, config)), fuse_(fuse) {
    // The fixed seed gives the same weights to each instance built from the same configuration.
    // The fused and the plain run could not be compared by bytes otherwise.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> w(field::Decoder(config).weight_count());
    for (float& x : w) x = u(rng);
    d_->load_weights(w);
  }
  int64_t output_dim() const override { return d_->output_dim(); }
  bool native() const override { return true; }
  void forward(std::span<const float> coords, std::span<float> out) override {
    d_->forward(coords, out);
  }
  void forward_window(const engine::WindowQuery& q, std::span<float> out) override {
    // The query is const, so the terms are cleared in a copy. The caller's flag is then not set by
    // the engine, which is how the reader learns that it still has to de-normalise.
    engine::WindowQuery plain = q;
    plain.denorm_scale = {};
    plain.denorm_offset = {};
    plain.denormalised = nullptr;
    d_->forward_window(fuse_ ? q : plain, out);
    // Read after the decoder call, because the engine reports through this flag whether it applied
    // the terms. It stays false if the reader passed no flag at all.
    fused = fuse_ && q.denormalised != nullptr && *q.denormalised;
  }
  std::string device() const override { return "cpu"; }
  std::string last_device() const override { return "cpu"; }

  bool fused = false;

 private:
  std::unique_ptr<engine::DeviceDecoder> d_;
  bool fuse_;
};

// data_range is either one pair for all bands or a list with one pair per band; both forms go into
// the metadata unchanged.
struct DenormCase {
  const char* name;
  int64_t bh, bw;
  Json data_range;
  bool use_log;
};

class EngineDenorm : public ::testing::TestWithParam<DenormCase> {};

// The engine de-normalises windows as it stores them: the bytes of the reader's own pass,
// blocked or not, per band or for all bands; the log form stays the reader's.
TEST_P(EngineDenorm, WindowKeepsTheReadersBytes) {
  const DenormCase c = GetParam();
  const std::string config =
      R"({"n_bands": 2, "xy_hash_size": 9, "xy_base_resolution": 8, "xy_n_levels": 3,
          "xy_per_level_scale": 2.0, "xy_features_per_level": 2, "t_hash_size": 9,
          "t_base_resolution": 4, "t_n_levels": 2, "t_per_level_scale": 2.0,
          "t_features_per_level": 2, "spatial_scale": 0.5, "decoder_hidden": 16,
          "n_hidden_layers": 1, "block_size": [)" +
      std::to_string(c.bh) + ", " + std::to_string(c.bw) + "]}";
  Json meta = meta_for(3, 9, 11, 2);
  meta["data_range"] = c.data_range;
  meta["use_log"] = c.use_log;
  // Indexed by the bool `fuse`: read[0] holds the reader's own pass and read[1] the engine's.
  std::vector<float> read[2];
  for (const bool fuse : {false, true}) {
    ChunkReader reader(Backend::kNative, "cpu");
    reader.begin_load();
    reader.set_geometry(
        parse_chunk_geometry(meta, Json{{"n_bands", 2}, {"block_size", {c.bh, c.bw}}}));
    auto source = std::make_shared<EngineField>(config, fuse);
    reader.set_model(source);
    read[fuse] = window(reader, 1, 1, 2, 7, 9);
    // Without this check the byte comparison could pass with both runs taking the reader's own
    // route. The log case expects false even with fusing on.
    EXPECT_EQ(source->fused, fuse && !c.use_log) << c.name;
  }
  // Stops the test on unequal sizes, since memcmp reads read[0].size() floats from both buffers.
  // Comparing bytes is stricter than comparing floats: it tells 0.0 from -0.0.
  ASSERT_EQ(read[0].size(), read[1].size());
  EXPECT_EQ(0, std::memcmp(read[0].data(), read[1].data(), read[0].size() * sizeof(float)))
      << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, EngineDenorm,
    ::testing::Values(DenormCase{"all bands", 1, 1, {-3.5, 1.0e4}, false},
                      DenormCase{"per band", 1, 1, {{0, 10}, {-0.25, 200}}, false},
                      DenormCase{"per band, blocks", 2, 3, {{0, 10}, {-0.25, 200}}, false},
                      DenormCase{"log", 1, 1, {0, 2}, true}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in parameter names, so "per band,
      // blocks" becomes per_band__blocks.
      std::string n = info.param.name;
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

// ---- corrections: residuals first, then no data as NaN ----

TEST(Reader, ResidualsThenMask) {
  Fixture f = loaded(true, 3, 3, 1, 1);
  const std::vector<float> plain = window(f.reader, 1, 0, 0, 2, 2);
  f.reader.set_has_residuals(true);
  f.reader.set_corrections(std::make_shared<FakeCorrections>());
  const std::vector<float> corrected = window(f.reader, 1, 0, 0, 2, 2);
  // The first two floats are both bands of pixel (0, 0). The other three pixels of the window
  // carry the residual of 0.5 and no NaN.
  EXPECT_TRUE(std::isnan(corrected[0]) && std::isnan(corrected[1]));
  for (size_t i = 2; i < plain.size(); ++i) EXPECT_FLOAT_EQ(corrected[i], plain[i] + 0.5f);
  QueryOptions off;
  off.apply_mask = false;
  off.add_residuals = false;
  EXPECT_EQ(window(f.reader, 1, 0, 0, 2, 2, off), plain);
  f.reader.set_has_residuals(false);  // the chunk's flag gates the residuals
  // Index 2 is band 0 of pixel (0, 1), which the mask leaves alone. The corrections object is
  // still installed, so only the flag can have removed the 0.5.
  EXPECT_FLOAT_EQ(window(f.reader, 1, 0, 0, 2, 2)[2], plain[2]);
  // The points are (0, 0) and (1, 1), so pts[0] is masked and pts[2], the first band of the second
  // point, is not.
  const std::vector<float> pts = points(f.reader, {0, 1}, {0, 1}, 1);
  EXPECT_TRUE(std::isnan(pts[0]));
  EXPECT_FALSE(std::isnan(pts[2]));
}

// ---- refusals ----

TEST(Reader, Refusals) {
  Fixture f = loaded(true, 4, 4, 1, 1);
  ChunkReader& r = f.reader;
  QueryOptions bad;
  bad.chunk_size = 0;
  EXPECT_THROW(r.plan_window("native_cpu", 0, std::nullopt, 0, 0, 1, 1, bad), ValueError);
  bad.chunk_size = -5;
  EXPECT_THROW(r.plan_points({0}, {0}, 0, std::nullopt, bad), ValueError);
  // A window of 5 rows in a chunk of 4 is a ValueError, while a bad frame index is an IndexError.
  // The kinds differ by query too: row 4 is an IndexError for a pixel series but a ValueError in a
  // list of points.
  EXPECT_THROW(r.plan_window("native_cpu", 0, std::nullopt, 0, 0, 5, 1, {}), ValueError);
  EXPECT_THROW(r.plan_window("native_cpu", -1, std::nullopt, 0, 0, 1, 1, {}), IndexError);
  EXPECT_THROW(r.check_pixel_series("native_cpu", 4, 0, {}), IndexError);
  EXPECT_THROW(r.check_pixel_series("native_cpu", 0, -1, {}), IndexError);
  EXPECT_THROW(r.plan_points({0, 4}, {0, 0}, 0, std::nullopt, {}), ValueError);
  EXPECT_THROW(r.plan_points_times({0}, {0}, {5}, {}), ValueError);
  // An empty list of frames is refused and does not yield an empty result.
  EXPECT_THROW(r.plan_points_times({0}, {0}, {}, {}), ValueError);
  // An engine whose width disagrees with the configuration is refused before any query.
  EXPECT_THROW(r.set_model(std::make_shared<FakeField>(3, true)), ValueError);
  // After a reset the same reader refuses to plan until it is loaded again, with a RuntimeError
  // because the arguments themselves are fine.
  r.reset();
  EXPECT_THROW(r.plan_window("native_cpu", 0, std::nullopt, 0, 0, 1, 1, {}), RuntimeError);
}

TEST(Reader, NormModeOtherThanThreeIsRefusedByWindowsAndSeries) {
  Json meta = meta_for(2, 2, 2, 2);
  meta["norm_mode"] = 2;
  Fixture f = loaded(true, 2, 2, 1, 1, 2, meta);
  // Caught by hand because EXPECT_THROW can't look at the message; FAIL() catches the case where
  // nothing is thrown.
  try {
    f.reader.plan_window("native_cpu", 0, std::nullopt, 0, 0, 1, 1, {});
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "mode='native_cpu' supports norm_mode=3 only");
  }
  EXPECT_THROW(f.reader.check_pixel_series("native_cpu", 0, 0, {}), NotImplementedError);
  // Point queries are not tied to norm_mode 3, so the same chunk still accepts them.
  EXPECT_NO_THROW(f.reader.plan_points({0}, {0}, 0, std::nullopt, {}));
}

class HostileGeometry : public ::testing::TestWithParam<int> {};

TEST_P(HostileGeometry, IsAValueError) {
  // Each case spoils one entry of otherwise consistent metadata, so the error can be put down to
  // that entry.
  Json meta = meta_for(2, 2, 2, 2);
  Json cfg{{"n_bands", 2}};
  switch (GetParam()) {
    case 0:
      // The cast matters: shifting a plain int by 40 is undefined where int has 32 bits.
      meta["shape"] = {2, int64_t{1} << 40, 2, 2};
      break;
    case 1:
      meta["shape"] = {2, 0, 2, 2};
      break;
    case 2:
      meta["shape"] = {2, 2, 2};
      break;
    case 3:
      cfg["block_size"] = {17, 1};
      break;
    case 4:
      cfg["block_size"] = {0, 1};
      break;
    case 5:
      cfg["n_bands"] = 1 << 20;
      break;
    case 6:
      meta["data_range"] = {{0, 1}};
      break;  // one pair for two bands
  }
  EXPECT_THROW(parse_chunk_geometry(meta, cfg), ValueError);
}

// The range excludes its end, so it yields 0 to 6, one for each case of the switch. A new case
// needs a higher end, and an index without a case would leave the metadata valid and fail the
// test.
INSTANTIATE_TEST_SUITE_P(Reader, HostileGeometry, ::testing::Range(0, 7));

TEST(Reader, DeviceFollowsTheNativeDecoder) {
  Fixture f = loaded(true, 2, 2, 1, 1);
  EXPECT_EQ(f.reader.device(), "wgpu");  // the decoder's device after set-up
  window(f.reader, 0, 0, 0, 1, 1);
  EXPECT_EQ(f.reader.device(), "cpu");  // it served the query on the CPU
}

TEST(Reader, ResidentBytes) {
  // The last two arguments are simply added. Off the CPU the weights count twice: 40 + 40 + 1 + 2
  // = 83. With a shared pool only the raw bytes remain, 10 + 3 = 13; packed counts raw and weights
  // once, 10 + 40 = 50; on the CPU there is a single copy of 40.
  WeightResidence w;
  w.device = "wgpu";
  w.raw_bytes = 10;
  w.weight_bytes = 40;
  EXPECT_EQ(resident_bytes(w, 1, 2), 83u);  // kept host copy and device copy
  w.shared_pool = true;
  EXPECT_EQ(resident_bytes(w, 1, 2), 13u);
  w.shared_pool = false;
  w.packed = true;
  EXPECT_EQ(resident_bytes(w, 0, 0), 50u);
  w.packed = false;
  w.device = "cpu";
  EXPECT_EQ(resident_bytes(w, 0, 0), 40u);
}

TEST(Reader, ModelConfigRules) {
  // The first object's own spatial_dims wins, then the second object's, and 2 is used if neither
  // has it.
  EXPECT_EQ(reader_model_config(Json{{"a", 1}}, Json::object())["spatial_dims"], 2);
  EXPECT_EQ(reader_model_config(Json{{"a", 1}}, Json{{"spatial_dims", 3}})["spatial_dims"], 3);
  EXPECT_EQ(
      reader_model_config(Json{{"spatial_dims", 2}}, Json{{"spatial_dims", 3}})["spatial_dims"], 2);
  // The order is reversed for norm_mode: the second object decides, and if it has none the result
  // is 2, even though the first object says 3.
  EXPECT_EQ(native_model_config(Json{{"norm_mode", 3}}, Json::object())["norm_mode"], 2);
  EXPECT_EQ(native_model_config(Json{{"norm_mode", 1}}, Json{{"norm_mode", 3}})["norm_mode"], 3);
  // Mode names must match in full and in case; a bare back-end name is not a mode.
  EXPECT_FALSE(find_mode("tcnn"));
  EXPECT_FALSE(find_mode("NATIVE_WGPU"));
  EXPECT_EQ(find_mode("tcnn_cuda")->backend, Backend::kTcnn);
}

}  // namespace
}  // namespace zema::reader
