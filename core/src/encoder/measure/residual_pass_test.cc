/*
 * Checks the residual passes against a second, plain statement of the same rule. Cube builds noisy
 * references around WaveModel, Reference restates the layout by itself, and expected_of walks it
 * value by value to get the corrections, sums and counts that expect_matches compares. The same
 * cube is then run through different block shapes, batch sizes, filters, number formats and frame
 * groups, which must not change the outcome. Further tests cover refused inputs, printed notes and
 * a model that fails midway.
 */
#include "zema/encoder/measure/residual_pass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zema/base/error.h"
#include "zema/base/float16.h"
#include "zema/base/output.h"

namespace zema::encoder {
namespace {

using ::testing::HasSubstr;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A smooth stand-in field: value j of a query row depends on (x, y, t) and j.
class WaveModel final : public Predictor {
 public:
  explicit WaveModel(int64_t width) : width_(width) {}
  // Takes three coordinates per row and gives width_ values per row. The largest batch and the
  // number of calls are recorded for tests about how the pass cuts up its work.
  void forward(std::span<const float> coords, std::span<float> out) override {
    const size_t n = coords.size() / 3;
    EXPECT_EQ(out.size(), n * static_cast<size_t>(width_));
    largest_batch = std::max(largest_batch, n);
    ++calls;
    for (size_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < width_; ++j) {
        out[i * width_ + j] = value(coords[3 * i], coords[3 * i + 1], coords[3 * i + 2], j);
      }
    }
  }
  // Static so that Cube can build its references from the same formula the model predicts with.
  // Values stay between about 0.2 and 0.8.
  static float value(float x, float y, float t, int64_t j) {
    return 0.5f + 0.3f * std::sin(7.0f * x + 3.0f * y + 2.0f * t + static_cast<float>(j));
  }
  size_t largest_batch = 0;
  int calls = 0;

 private:
  int64_t width_;
};

// A cube prepared as training does it: blocks of bh x bw pixels, padding zero and invalid,
// a block trained when one of its pixels is valid, some valid values NaN.
struct Cube {
  // Odd frame sides make blocks of two or three pixels overhang the edge, so padding is exercised.
  // The cube has 3 * 5 * 7 = 105 pixels.
  int64_t t = 3, h = 5, w = 7, c = 2, bh = 1, bw = 1;
  int64_t hb = 0, wb = 0;
  std::vector<float> values;        // grid rows x (bh*bw*c)
  std::vector<uint8_t> train_mask;  // per grid position
  std::vector<uint8_t> pixel_mask;  // per unpadded pixel
  std::vector<float> xyz, time_lut;
  // The bands span 4 and 10 physical units. Small noise of up to 0.005 becomes about 0.02 and
  // 0.05, below the usual thresholds of 0.05 and 1.0, while large noise of up to 0.5 can pass
  // both.
  std::vector<float> lower{-1.0f, 10.0f}, upper{3.0f, 20.0f};

  Cube(int64_t bh_, int64_t bw_, bool gaps, unsigned seed = 7) : bh(bh_), bw(bw_) {
    // Rounds up, so partly filled blocks count. With 2 x 2 blocks the grid is 3 x 4, or 12
    // positions a frame.
    hb = (h + bh - 1) / bh;
    wb = (w + bw - 1) / bw;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    pixel_mask.assign(static_cast<size_t>(t * h * w), 1);
    if (gaps) {
      // Masks out about one pixel in five. The generator has a fixed default seed, so the pattern
      // is the same on each run.
      for (auto& m : pixel_mask) m = u(rng) > 0.2f;
    }
    const int64_t p = bh * bw, width = p * c, g = hb * wb;
    values.assign(static_cast<size_t>(t * g * width), 0.0f);
    train_mask.assign(static_cast<size_t>(t * g), 0);
    for (int64_t f = 0; f < t; ++f) {
      for (int64_t s = 0; s < g; ++s) {
        // The coordinates are block centres scaled to 0..1. They must match the xyz and time_lut
        // entries written below, or the model's error would no longer be just the noise.
        const float x = (static_cast<float>(s % wb) + 0.5f) / static_cast<float>(wb);
        const float y = (static_cast<float>(s / wb) + 0.5f) / static_cast<float>(hb);
        const float tn = static_cast<float>(f) / 2.0f;
        for (int64_t k = 0; k < p; ++k) {
          // Slots run row by row inside a block. With 2 x 2 blocks, s = 7 and k = 1 the block is
          // at row 1, column 3, so the pixel is (2, 7), just outside a frame 7 wide.
          const int64_t py = (s / wb) * bh + k / bw, px = (s % wb) * bw + k % bw;
          if (py >= h || px >= w) continue;
          if (!pixel_mask[static_cast<size_t>((f * h + py) * w + px)]) continue;
          // One valid pixel is enough, so a trained block may still hold masked or padding slots,
          // whose values stay zero and must not be measured.
          train_mask[static_cast<size_t>(f * g + s)] = 1;
          for (int64_t b = 0; b < c; ++b) {
            // Mostly close to the model, sometimes far off.
            const float noise = u(rng) < 0.15f ? (u(rng) - 0.5f) : 0.01f * (u(rng) - 0.5f);
            values[static_cast<size_t>((f * g + s) * width + k * c + b)] =
                WaveModel::value(x, y, tn, k * c + b) + noise;
          }
        }
      }
    }
    for (int64_t s = 0; s < g; ++s) {
      xyz.push_back((static_cast<float>(s % wb) + 0.5f) / static_cast<float>(wb));
      xyz.push_back((static_cast<float>(s / wb) + 0.5f) / static_cast<float>(hb));
    }
    for (int64_t f = 0; f < t; ++f) time_lut.push_back(static_cast<float>(f) / 2.0f);
  }

  int64_t width() const { return bh * bw * c; }

  // Reference is defined further down, so the method is declared here with the struct keyword and
  // its body follows that definition.
  struct Reference reference(std::vector<float> thr, bool with_pixel_mask = true) const;

  // The values are passed as a pointer into this cube, so the cube must outlive the returned
  // inputs.
  ResidualPassInputs inputs(std::vector<float> thr, bool with_pixel_mask = true) const {
    ResidualPassInputs in;
    in.values = {values.data(), t * hb * wb, width(), ValueType::kFloat32};
    in.train_mask = train_mask;
    in.queries = {xyz, 2, time_lut};
    in.frames = t;
    in.grid_height = hb;
    in.grid_width = wb;
    in.bands = c;
    in.cube_frames = t;
    in.slots = {.block_rows = bh,
                .block_cols = bw,
                .height = h,
                .width = w,
                .grid_width = wb,
                .pixel_mask = pixel_mask,
                .has_pixel_mask = with_pixel_mask};
    in.denorm = Denormalization::from_ranges(lower, upper, bh * bw, false);
    in.thresholds = std::move(thr);
    // Set for every block shape. Larger blocks still miss the fast path, because they have more
    // than one slot per position.
    in.masks_same_shape = true;
    return in;
  }
};

// The cube as the rule reads it, in the terms of the layout alone: grid position
// (frame f, spatial s) is the block at block row s / Wb and block column s % Wb, Wb = ceil(W /
// bw); its row holds bh x bw pixels in row-major order, bands innermost; a normalised value v
// of band c is lower[c] + v * (upper[c] - lower[c]) in physical units, then expm1 of that
// for log data.
struct Reference {
  int64_t frames = 0, height = 0, width = 0, bh = 1, bw = 1, bands = 1;
  std::span<const float> values;
  std::span<const uint8_t> train_mask;
  std::span<const uint8_t> pixel_mask;  // empty: every pixel inside the frame is valid
  std::span<const float> xyz, time_lut;
  std::vector<float> lower, upper;
  bool use_log = false;
  std::vector<float> thresholds;

  int64_t grid_width() const { return (width + bw - 1) / bw; }
  int64_t grid_height() const { return (height + bh - 1) / bh; }
  // The pixels of block s of frame f that are inside the frame and valid, as flat indices
  // (f * H + y) * W + x, in slot order, with their slot numbers.
  std::vector<std::pair<int64_t, int64_t>> pixels(int64_t f, int64_t s) const {
    std::vector<std::pair<int64_t, int64_t>> out;
    // For frame 0 and block 7 of a 2 x 2 layout, top is 2 and left is 6. Column 7 is outside the
    // frame, so slot 0 gives pixel 20 and slot 2 gives pixel 27.
    const int64_t top = (s / grid_width()) * bh, left = (s % grid_width()) * bw;
    for (int64_t dy = 0; dy < bh; ++dy) {
      for (int64_t dx = 0; dx < bw; ++dx) {
        const int64_t y = top + dy, x = left + dx;
        if (y >= height || x >= width) continue;
        const int64_t pixel = (f * height + y) * width + x;
        if (!pixel_mask.empty() && !pixel_mask[static_cast<size_t>(pixel)]) continue;
        out.emplace_back(dy * bw + dx, pixel);
      }
    }
    return out;
  }
};

// The spans view this cube's vectors, so the result must not outlive the cube, and later edits to
// the values show through it.
Reference Cube::reference(std::vector<float> thr, bool with_pixel_mask) const {
  Reference r;
  r.frames = t;
  r.height = h;
  r.width = w;
  r.bh = bh;
  r.bw = bw;
  r.bands = c;
  r.values = values;
  r.train_mask = train_mask;
  // Left empty without a mask, which pixels reads as every pixel inside the frame being valid.
  if (with_pixel_mask) r.pixel_mask = pixel_mask;
  r.xyz = xyz;
  r.time_lut = time_lut;
  r.lower = lower;
  r.upper = upper;
  r.thresholds = std::move(thr);
  return r;
}

// The rule written out value by value: every trained grid position, every valid slot, every
// finite residual; corrections keyed by value index.
struct Expected {
  std::map<int64_t, float> corrections;
  ErrorSums before, after;
  int64_t n_valid = 0;
};

// Shares only the model with the code under test. It queries one position at a time and does its
// own layout arithmetic, so a slip in batching or indexing shows up as a difference.
Expected expected_of(const Reference& ref, Predictor& model) {
  const int64_t g = ref.grid_height() * ref.grid_width(), w = ref.bh * ref.bw * ref.bands;
  Expected e{{}, ErrorSums(ref.bands), ErrorSums(ref.bands), 0};
  const auto physical = [&](float v, int64_t c) {
    const float x = ref.lower[c] + v * (ref.upper[c] - ref.lower[c]);
    return ref.use_log ? std::expm1(x) : x;
  };
  const auto add = [](ErrorSums& sums, int64_t c, double a) {
    sums.sq[c] += a * a;
    sums.abs[c] += a;
    sums.max[c] = std::max(sums.max[c], a);
  };
  for (int64_t pos = 0; pos < ref.frames * g; ++pos) {
    if (!ref.train_mask[pos]) continue;
    const int64_t f = pos / g, s = pos % g;
    std::vector<float> q = {ref.xyz[2 * s], ref.xyz[2 * s + 1], ref.time_lut[f]};
    std::vector<float> pred(w);
    model.forward(q, pred);
    for (const auto& [k, pixel] : ref.pixels(f, s)) {
      // Counted before the finite check, so a slot holding NaN is still valid here. The streaming
      // tests have to allow for that.
      ++e.n_valid;
      for (int64_t c = 0; c < ref.bands; ++c) {
        const int64_t j = k * ref.bands + c;
        // Subtracts in float and widens afterwards. Corrections are compared exactly, so the order
        // of conversion and subtraction matters.
        const float r = physical(ref.values[pos * w + j], c) - physical(pred[j], c);
        if (!std::isfinite(r)) continue;
        const double a = std::fabs(static_cast<double>(r));
        add(e.before, c, a);
        // The negated comparison makes a residual equal to its threshold a correction.
        if (!(std::fabs(r) < ref.thresholds[c])) {
          // The key is the flat value index in the unpadded cube: pixel 20, band 1 of 2 gives 20 *
          // 2 + 1 = 41.
          e.corrections[pixel * ref.bands + c] = r;
        } else {
          // Corrected values drop out of the second set of sums, which describes just the errors
          // that remain.
          add(e.after, c, a);
        }
      }
    }
  }
  return e;
}

// The sums may be added up in another order, so they get a small relative tolerance. A maximum
// does not depend on order and must match exactly.
void expect_sums_near(const ErrorSums& got, const ErrorSums& want) {
  for (size_t c = 0; c < want.bands(); ++c) {
    EXPECT_NEAR(got.sq[c], want.sq[c], 1e-9 * (1 + want.sq[c]));
    EXPECT_NEAR(got.abs[c], want.abs[c], 1e-9 * (1 + want.abs[c]));
    EXPECT_EQ(got.max[c], want.max[c]);
  }
}

// Compares through a map because blocks do not yield value indices in ascending order. The emplace
// result reveals an index that was corrected twice, which the map alone would hide.
void expect_matches(const ResidualResult& got, const Expected& want) {
  ASSERT_EQ(got.positions.size(), got.values.size());
  std::map<int64_t, float> corrections;
  for (size_t i = 0; i < got.positions.size(); ++i) {
    EXPECT_TRUE(corrections.emplace(got.positions[i], got.values[i]).second)
        << "value index " << got.positions[i] << " corrected twice";
  }
  EXPECT_EQ(corrections, want.corrections);
  EXPECT_EQ(got.n_valid, want.n_valid);
  expect_sums_near(got.before, want.before);
  expect_sums_near(got.after, want.after);
}

// Sets a variable for one scope and then unsets it, whatever it held before. The name is kept as a
// pointer, so it must outlive the object, as a literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

struct BlockCase {
  int64_t bh, bw;
};

class ResidualPassBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ResidualPassBlocks, MatchesTheRuleValueByValue) {
  const Cube cube(GetParam().bh, GetParam().bw, /*gaps=*/true);
  WaveModel model(cube.width());
  ResidualPassInputs in = cube.inputs({0.05f, 1.0f});
  const ResidualResult got = residual_pass(in, model);
  const Expected want = expected_of(cube.reference({0.05f, 1.0f}), model);
  // Guards against a comparison of two nearly empty results, which would prove little.
  EXPECT_GT(want.corrections.size(), 10u);
  expect_matches(got, want);
  // Padding slots and masked pixels never become corrections.
  for (int64_t v : got.positions) {
    // Dividing by the band count drops the band and leaves the pixel index.
    EXPECT_TRUE(cube.pixel_mask[static_cast<size_t>(v / cube.c)]);
  }
}

// On 5 x 7 frames, 1 x 1 blocks need no padding, 1 x 2 blocks pad only the width, and 2 x 2 and 3
// x 2 blocks pad both sides. Only the 1 x 1 case can take the fast path.
INSTANTIATE_TEST_SUITE_P(Layouts, ResidualPassBlocks,
                         ::testing::Values(BlockCase{1, 1}, BlockCase{2, 2}, BlockCase{1, 2},
                                           BlockCase{3, 2}));

// Runs one cube four ways: with the engine filter, with no filter, with the fast path switched
// off, and with the filter set but switched off. Each must match the same expected result.
TEST(ResidualPass, EveryBranchOfTheFastPathAgreesAndNaNIsNeverACorrection) {
  Cube cube(1, 1, /*gaps=*/true);
  cube.values[5] = kNaN;  // a valid value that is not finite
  // An infinite reference gives an infinite residual, which must stay out of both the corrections
  // and the sums, as NaN does. Index 11 is grid position 5, band 1.
  cube.values[11] = std::numeric_limits<float>::infinity();
  WaveModel model(cube.width());
  std::unique_ptr<ResidualFilter> engine = engine_residual_filter();
  ResidualPassInputs in = cube.inputs({0.05f, 1.0f});
  ASSERT_TRUE(takes_fast_path(in));
  const Expected want = expected_of(cube.reference({0.05f, 1.0f}), model);

  in.filter = engine.get();
  const ResidualResult engine_branch = residual_pass(in, model);
  in.filter = nullptr;
  const ResidualResult host_branch = residual_pass(in, model);
  ResidualResult block_path;
  {
    // The inner scope ends the setting before the next run, so the two switches are tested one at
    // a time.
    ScopedEnv off("ZEMAKIT_RESIDUAL_FAST_PATH", "0");
    ASSERT_FALSE(takes_fast_path(in));
    block_path = residual_pass(in, model);
  }
  ResidualResult native_off;
  {
    // With this switch off, the filter is ignored although it is set, and the batches go through
    // the scan's own thresholds.
    ScopedEnv off("ZEMAKIT_RESIDUAL_NATIVE", "0");
    in.filter = engine.get();
    native_off = residual_pass(in, model);
  }
  for (const ResidualResult* r :
       std::vector<const ResidualResult*>{&engine_branch, &host_branch, &block_path, &native_off}) {
    expect_matches(*r, want);
  }
  // 1x1 blocks give ascending value indices on every branch.
  EXPECT_TRUE(std::is_sorted(host_branch.positions.begin(), host_branch.positions.end()));
  // Compares the order as well as the content: pieces filtered in parallel must be joined in the
  // order of the plain scan.
  EXPECT_EQ(engine_branch.positions, host_branch.positions);
  for (int64_t v : engine_branch.positions) EXPECT_NE(v, 5);
}

TEST(ResidualPass, FastPathNeedsAMatchingPixelMask) {
  const Cube cube(1, 1, /*gaps=*/true);
  ResidualPassInputs in = cube.inputs({0.05f, 1.0f});
  EXPECT_TRUE(takes_fast_path(in));
  EXPECT_FALSE(takes_fast_path(cube.inputs({0.05f, 1.0f}, /*with_pixel_mask=*/false)));
  std::vector<uint8_t> other = cube.pixel_mask;
  // Flips one flag, so the sizes still agree and only the comparison of the flags can refuse the
  // fast path.
  other[0] = !other[0];
  in.slots.pixel_mask = other;
  EXPECT_FALSE(takes_fast_path(in));
  in = cube.inputs({0.05f, 1.0f});
  // The masks are equal byte for byte here, so the refusal rests on the shape flag alone.
  in.masks_same_shape = false;
  EXPECT_FALSE(takes_fast_path(in));
}

TEST(ResidualPass, BatchSizeChangesNothingButTheCalls) {
  const Cube cube(2, 2, /*gaps=*/true);
  WaveModel model(cube.width());
  ResidualPassInputs in = cube.inputs({0.05f, 1.0f});
  // Far more than the 36 grid positions, so the whole cube is one batch.
  in.batch_size = 1048576;
  const ResidualResult big = residual_pass(in, model);
  // Seven does not divide the 12 positions of a frame, so batches cross frame borders. The 36
  // positions make 6 batches, and the corrections must still come out in the same order.
  in.batch_size = 7;
  WaveModel small_model(cube.width());
  const ResidualResult small = residual_pass(in, small_model);
  EXPECT_EQ(big.positions, small.positions);
  EXPECT_EQ(big.values, small.values);
  EXPECT_EQ(big.n_valid, small.n_valid);
  EXPECT_LE(small_model.largest_batch, 7u);
  EXPECT_GT(small_model.calls, model.calls);
}

TEST(ResidualPass, LargeBatchesAreCappedAtTheStep) {
  // A 3 x 300 x 300 grid: 270000 positions in 5 model calls of at most 65536 rows.
  std::vector<float> values(3 * 300 * 300 * 2, 0.5f);
  std::vector<uint8_t> mask(3 * 300 * 300, 1);
  std::vector<float> xyz(300 * 300 * 2, 0.5f), times{0.0f, 0.5f, 1.0f};
  ResidualPassInputs in;
  in.values = {values.data(), 3 * 300 * 300, 2, ValueType::kFloat32};
  in.train_mask = mask;
  in.queries = {xyz, 2, times};
  in.frames = 3;
  in.grid_height = in.grid_width = 300;
  in.bands = 2;
  in.cube_frames = 3;
  // No pixel mask is given, so takes_fast_path refuses and the plain scan is the one measured.
  in.slots = {.height = 300, .width = 300, .grid_width = 300};
  std::vector<float> lo{0, 0}, hi{1, 1};
  in.denorm = Denormalization::from_ranges(lo, hi, 1, false);
  in.thresholds = {0.5f, 0.5f};
  in.batch_size = 1048576;
  WaveModel model(2);
  const ResidualResult r = residual_pass(in, model);
  // Four full batches cover 262144 positions and the fifth holds the remaining 7856.
  EXPECT_EQ(model.largest_batch, 65536u);
  EXPECT_EQ(model.calls, 5);
  EXPECT_EQ(r.n_valid, 3 * 300 * 300);
}

TEST(ResidualPass, AResidualEqualToItsThresholdIsACorrection) {
  // Scale 1 and offset 0, prediction 0.25 everywhere: residuals are the references - 0.25,
  // exactly.
  class Flat final : public Predictor {
   public:
    void forward(std::span<const float>, std::span<float> out) override {
      std::fill(out.begin(), out.end(), 0.25f);
    }
  } model;
  // The second value is the largest float below 0.75, so its residual falls just short of the
  // threshold of 0.5.
  std::vector<float> values{0.75f, std::nextafter(0.75f, 0.0f), 0.25f, 0.0f};
  std::vector<uint8_t> mask(4, 1);
  std::vector<float> xyz{0.1f, 0.1f, 0.3f, 0.1f, 0.6f, 0.1f, 0.9f, 0.1f}, times{0.0f};
  ResidualPassInputs in;
  in.values = {values.data(), 4, 1, ValueType::kFloat32};
  in.train_mask = mask;
  in.queries = {xyz, 2, times};
  in.frames = 1;
  in.grid_height = 1;
  in.grid_width = 4;
  in.bands = 1;
  in.cube_frames = 1;
  // One mask serves as both train and pixel mask, which meets the fast path's condition and so
  // lets the engine filter run.
  in.slots = {.height = 1, .width = 4, .grid_width = 4, .pixel_mask = mask, .has_pixel_mask = true};
  in.masks_same_shape = true;
  std::vector<float> lo{0}, hi{1};
  in.denorm = Denormalization::from_ranges(lo, hi, 1, false);
  in.thresholds = {0.5f};
  std::unique_ptr<ResidualFilter> engine = engine_residual_filter();
  // The filter and the scan each apply the threshold in their own code, so both must treat the
  // equal case alike.
  for (ResidualFilter* filter : {engine.get(), static_cast<ResidualFilter*>(nullptr)}) {
    in.filter = filter;
    const ResidualResult r = residual_pass(in, model);
    // 0.5 is corrected; just below 0.5, 0 and -0.25 are kept.
    EXPECT_EQ(r.positions, (std::vector<int64_t>{0}));
    EXPECT_EQ(r.values, (std::vector<float>{0.5f}));
    // The corrected 0.5 no longer counts, so the largest remaining error is the one just below it.
    EXPECT_EQ(r.after.max[0], static_cast<double>(std::nextafter(0.75f, 0.0f) - 0.25f));
    EXPECT_EQ(r.before.max[0], 0.5);
  }
}

TEST(ResidualPass, LogValuesAreComparedInPhysicalUnits) {
  Cube cube(1, 1, /*gaps=*/false);
  WaveModel model(cube.width());
  ResidualPassInputs in = cube.inputs({0.05f, 1.0f});
  const std::vector<float> lo{0.0f, 0.0f}, hi{2.0f, 3.0f};
  // The cube's normalised values stay as they were; only their meaning changes. Band 1 now runs
  // from expm1(0) = 0 to expm1(3), about 19.1.
  in.denorm = Denormalization::from_ranges(lo, hi, 1, true);
  const ResidualResult r = residual_pass(in, model);
  Reference ref = cube.reference({0.05f, 1.0f});
  ref.lower = lo;
  ref.upper = hi;
  ref.use_log = true;
  expect_matches(r, expected_of(ref, model));
  // expm1 widens the errors of values above 0, so measured in log units fewer values would
  // reach the thresholds.
  in.denorm.use_log = false;
  EXPECT_LT(residual_pass(in, model).positions.size(), r.positions.size());
}

TEST(ResidualPass, HalfPrecisionReferencesAreReadInPlace) {
  const Cube cube(2, 2, /*gaps=*/true);
  std::vector<uint16_t> halves(cube.values.size());
  floats_to_halves(cube.values, halves);
  std::vector<float> widened(halves.size());
  // Narrowing rounds the values, so the expected result is computed from the halves widened again
  // and not from the original floats. Otherwise the exact comparison of corrections would fail.
  halves_to_floats(halves, widened);
  WaveModel model(cube.width());
  ResidualPassInputs in = cube.inputs({0.05f, 1.0f});
  // The pointer now leads to 16-bit data, and the type given beside it tells the pass how to read
  // it. Row and column counts are unchanged.
  in.values = {halves.data(), in.values.rows, in.values.cols, ValueType::kFloat16};
  const ResidualResult got = residual_pass(in, model);
  Reference ref = cube.reference({0.05f, 1.0f});
  ref.values = widened;
  expect_matches(got, expected_of(ref, model));
}

TEST(ResidualPassSource, RefusesWithoutAModelAndReportsAnyStorageButInt8) {
  std::vector<std::string> lines;
  // Collects printed lines so that each case can check for both the note and its absence.
  set_output_sink([&](std::string_view l) { lines.emplace_back(l); });
  struct Case {
    ResidualRequest request;
    PassSource source;
    const char* line;  // nullptr: nothing printed
  };
  const Case cases[] = {
      {{true, false, "int8", "int8"}, PassSource::kInMemory, nullptr},
      {{true, true, "int8", "int8"}, PassSource::kStreaming, nullptr},
      {{true, false, "int16", "int16"}, PassSource::kInMemory, "quantize= int16"},
      {{true, true, std::nullopt, "8"}, PassSource::kStreaming, "quantize= 8"},  // not text
  };
  for (const Case& c : cases) {
    lines.clear();
    EXPECT_EQ(residual_pass_source(c.request), c.source) << c.request.quantize_shown;
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.request.quantize_shown;
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], std::string("Native residuals currently store int8 residual payloads; "
                                      "ignoring ") +
                              c.line);
    }
  }
  lines.clear();
  try {
    // This request would also earn the storage note, so the empty output checked below proves that
    // the model check runs first.
    residual_pass_source({false, true, "int16", "int16"});
    ADD_FAILURE() << "no model was accepted";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Build and train the Native model before computing residuals.");
  }
  EXPECT_TRUE(lines.empty());  // refused before the storage note
  // The sink refers to the local vector, so it must be replaced before the test returns.
  set_output_sink({});
}

TEST(ResidualThresholds, RepeatsOneValueAndRefusesWhatWouldSelectEverything) {
  const std::vector<float> one{0.005f}, three{0.1f, 0.2f, 0.3f};
  EXPECT_EQ(residual_thresholds(one, 3), (std::vector<float>{0.005f, 0.005f, 0.005f}));
  EXPECT_EQ(residual_thresholds(three, 3), three);
  const std::vector<float> two{0.1f, 0.2f};
  try {
    residual_thresholds(two, 3);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "residual threshold has 2 values for 3 bands");
  }
  // The faulty value sits in the second band, so the check has to look past the first. Infinity is
  // refused as well, although it would select nothing.
  for (float bad : {0.0f, -0.1f, kNaN, std::numeric_limits<float>::infinity()}) {
    const std::vector<float> given{0.1f, bad};
    EXPECT_THROW(residual_thresholds(given, 2), ValueError) << bad;
  }
}

TEST(ResidualPass, FramesBeyondThirtyTwoBitPositionsAreRefusedBeforeTheScan) {
  EXPECT_NO_THROW(check_frame_positions(32768, 65536, 1));  // exactly 2**31 values
  try {
    check_frame_positions(32768, 65536, 2);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("32-bit"));
  }
  // The product of these sizes does not fit in 64 bits. The height alone exceeds the limit, so the
  // check refuses before it multiplies anything.
  EXPECT_THROW(check_frame_positions(int64_t{1} << 40, int64_t{1} << 40, 4), ValueError);
  // The pass refuses such a cube before the model is called.
  Cube cube(1, 1, false);
  WaveModel model(cube.width());
  ResidualPassInputs in = cube.inputs({0.05f, 1.0f});
  // Only the frame size is raised; the grid stays 5 x 7. The refusal therefore comes from the
  // 2**32 pixels of a frame and not from the number of positions to scan.
  in.slots.height = 65536;
  in.slots.width = 65536;
  EXPECT_THROW(residual_pass(in, model), ValueError);
  EXPECT_EQ(model.calls, 0);
}

TEST(ResidualPass, BatchSizeMustBePositive) {
  const Cube cube(1, 1, false);
  WaveModel model(cube.width());
  for (int64_t bad : {0, -1}) {
    ResidualPassInputs in = cube.inputs({0.05f, 1.0f});
    // A zero here would otherwise reach the batch count as a divisor.
    in.batch_size = bad;
    EXPECT_THROW(residual_pass(in, model), ValueError);
  }
}

TEST(ResidualPass, AModelErrorStopsThePassAndPassesThrough) {
  class Failing final : public Predictor {
   public:
    void forward(std::span<const float>, std::span<float> out) override {
      // Fails on the third call, with most of the 14 batches still to come.
      if (++calls == 3) throw RuntimeError("device lost");
      std::fill(out.begin(), out.end(), 0.5f);
    }
    int calls = 0;
  };
  Cube cube(1, 1, /*gaps=*/false);
  cube.t = 3;
  ResidualPassInputs in = cube.inputs({0.05f, 1.0f});
  in.batch_size = 8;  // 105 positions in 14 batches
  std::unique_ptr<ResidualFilter> engine = engine_residual_filter();
  for (ResidualFilter* filter : {engine.get(), static_cast<ResidualFilter*>(nullptr)}) {
    in.filter = filter;
    Failing model;
    try {
      residual_pass(in, model);
      FAIL();
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "device lost");
    }
    // Exactly three calls: once the error is thrown, no later batch may reach the model, with the
    // filter or without it.
    EXPECT_EQ(model.calls, 3);
  }
}

TEST(StreamingResidualScan, GroupsGiveTheInMemoryBlockResultAndSkipNoDataSlots) {
  // Streaming has no pixel mask: every in-frame slot is valid, and a missing value arrives
  // as NaN in the frame.
  Cube cube(2, 2, /*gaps=*/false);
  const int64_t g = cube.hb * cube.wb, w = cube.width();
  // Makes every slot of block 7 in frame 0 NaN, padding slots included.
  for (int64_t b = 0; b < w; ++b) cube.values[static_cast<size_t>(7 * w + b)] = kNaN;
  WaveModel model(w);
  ResidualPassInputs in = cube.inputs({0.05f, 1.0f}, /*with_pixel_mask=*/false);
  // Streaming scans every position, while expected_of skips untrained ones, so all positions must
  // be marked as trained for the two to agree.
  std::fill(cube.train_mask.begin(), cube.train_mask.end(), 1);
  in.train_mask = cube.train_mask;
  const Expected want =
      expected_of(cube.reference({0.05f, 1.0f}, /*with_pixel_mask=*/false), model);

  StreamingResidualScan scan({.queries = in.queries,
                              .grid_positions = g,
                              .bands = cube.c,
                              .cube_frames = cube.t,
                              .slots = in.slots,
                              .denorm = in.denorm,
                              .thresholds = in.thresholds,
                              .batch_size = 5},
                             model);
  // Groups of two frames, then one.
  scan.scan_group(0, 2, std::span<const float>(cube.values).first(static_cast<size_t>(2 * g * w)));
  // The group's data starts at its own first value, yet it is frame 2 of the cube. Numbering it
  // from 0 would query the wrong time and change the corrections.
  scan.scan_group(2, 1,
                  std::span<const float>(cube.values).subspan(static_cast<size_t>(2 * g * w)));
  const ResidualResult got = scan.finish();
  std::map<int64_t, float> corrections;
  for (size_t i = 0; i < got.positions.size(); ++i) corrections[got.positions[i]] = got.values[i];
  EXPECT_EQ(corrections, want.corrections);
  expect_sums_near(got.before, want.before);
  expect_sums_near(got.after, want.after);
  // The slots of the all-NaN block position are not measured.
  // Block 7 is block row 1, block column 3: pixels (2..3, 6..7), of which (2, 6) and (3, 6)
  // lie inside the 5 x 7 frame.
  EXPECT_EQ(got.n_valid, want.n_valid - 2);
  // One frame needs 12 * 8 = 96 values. The size check throws before the totals are used, which
  // finish has already moved out.
  EXPECT_THROW(scan.scan_group(0, 1, std::span<const float>(cube.values).first(3)), ValueError);
}

// Frames of a cube in the training layout, recording what was asked for.
class CubeFrames final : public FrameReader {
 public:
  // Here frame_values is the number of values in one frame, so frame t0 starts at t0 *
  // frame_values. Reads return views and copy nothing, so the cube must stay alive.
  CubeFrames(std::span<const float> values, int64_t frame_values)
      : values_(values), frame_values_(frame_values) {}
  std::span<const float> read(int64_t t0, int64_t count) override {
    reads.emplace_back(t0, count);
    return values_.subspan(static_cast<size_t>(t0 * frame_values_),
                           static_cast<size_t>(count * frame_values_));
  }
  std::vector<std::pair<int64_t, int64_t>> reads;

 private:
  std::span<const float> values_;
  int64_t frame_values_;
};

// The whole streaming pass reads each frame once, in groups (at least one frame each), and
// gives what the in-memory pass gives over a fully trained grid.
TEST(StreamingResidualPass, ReadsGroupsInOrderAndMatchesTheRule) {
  Cube cube(2, 2, /*gaps=*/false);
  const int64_t g = cube.hb * cube.wb, w = cube.width();
  WaveModel model(w);
  ResidualPassInputs in = cube.inputs({0.05f, 1.0f}, /*with_pixel_mask=*/false);
  std::fill(cube.train_mask.begin(), cube.train_mask.end(), 1);
  in.train_mask = cube.train_mask;
  const Expected want =
      expected_of(cube.reference({0.05f, 1.0f}, /*with_pixel_mask=*/false), model);
  using Reads = std::vector<std::pair<int64_t, int64_t>>;
  // Three frames in groups of 2 need two reads. A group size of 0 is raised to 1 and needs three.
  for (const auto& [group, reads] : {std::pair{int64_t{2}, Reads{{0, 2}, {2, 1}}},
                                     std::pair{int64_t{0}, Reads{{0, 1}, {1, 1}, {2, 1}}}}) {
    CubeFrames frames(cube.values, g * w);
    const ResidualResult got = streaming_residual_pass({.queries = in.queries,
                                                        .grid_positions = g,
                                                        .bands = cube.c,
                                                        .cube_frames = cube.t,
                                                        .slots = in.slots,
                                                        .denorm = in.denorm,
                                                        .thresholds = in.thresholds,
                                                        .batch_size = 5},
                                                       cube.t, group, frames, model);
    EXPECT_EQ(frames.reads, reads);
    std::map<int64_t, float> corrections;
    for (size_t i = 0; i < got.positions.size(); ++i) corrections[got.positions[i]] = got.values[i];
    EXPECT_EQ(corrections, want.corrections);
    // This cube has no NaN, so the count of finite slots equals the count of valid ones and needs
    // no correction.
    EXPECT_EQ(got.n_valid, want.n_valid);
  }
}

}  // namespace
}  // namespace zema::encoder
