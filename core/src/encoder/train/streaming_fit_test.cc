/*
 * Runs fit_streaming end to end on a small synthetic raster whose gaps are known by formula, so
 * that every training row can be traced back to the pixels it came from. A fake reader lays the
 * requested frames out as block rows, and a recording device keeps copies of what the fit sends
 * it. StreamRun builds matching model, geometry and options for one block size, and its checker
 * turns recorded coordinates back into frame and block indices. Further tests cover failed reads,
 * rejected settings and the drawing of pool frames.
 */
#include "zema/encoder/train/streaming_fit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_trainer.h"
#include "testing/test_util.h"
#include "testing/trainer_setup.h"
#include "zema/base/output.h"

namespace zema::encoder {
namespace {

using engine::Device;
using engine::EngineTrainer;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// 10 frames of 5 x 7 pixels, one band; frame 3 is missing entirely, pixel (1, 2) is never
// observed and one pixel in seven of the others is missing.
struct Frames {
  int64_t frames = 10, height = 5, width = 7;
  // Both 35 and 7 are multiples of 7, so the last test depends on x alone: column 0 is missing in
  // every frame. With 1x1 blocks an observed frame keeps 35 - 5 - 1 = 29 rows, while 1x2 and 2x2
  // blocks lose no row in it, because each block there still covers an observed pixel.
  bool missing(int64_t f, int64_t y, int64_t x) const {
    return f == 3 || (y == 1 && x == 2) || (f * 35 + y * 7 + x) % 7 == 0;
  }
  // Observed values run from above 0.2 to 0.67 (y = 4, x = 6, f = 9), so none can be mistaken for
  // the 0.0 that fills padding.
  float value(int64_t f, int64_t y, int64_t x) const {
    if (missing(f, y, x)) return kNaN;
    return 0.2f + 0.05f * static_cast<float>(y) + 0.03f * static_cast<float>(x) +
           0.01f * static_cast<float>(f);
  }
};

// Reads Frames in the training layout of block (bh, bw); read number `fail_at` (from 1) fails.
class FakeReader : public PoolReader {
 public:
  FakeReader(Frames frames, int64_t bh, int64_t bw) : f_(frames), bh_(bh), bw_(bw) {}
  // Frames are laid out in the order of time_indices, not sorted by time. Missing pixels stay NaN
  // here, which leaves it to the fit to drop or clean them.
  void read_pool(std::span<const int64_t> time_indices, std::vector<float>& rows,
                 WorkerPool&) override {
    // The counter goes up before the comparison, so the first read is number 1 and the default
    // fail_at of 0 never matches. A failed read is counted too.
    if (++reads == fail_at) throw OSError("cannot read sst of store.zarr");
    const FrameBlockShape s{
        static_cast<int64_t>(time_indices.size()), f_.height, f_.width, 1, bh_, bw_};
    std::vector<float> frames;
    for (int64_t f : time_indices) {
      for (int64_t y = 0; y < f_.height; ++y) {
        for (int64_t x = 0; x < f_.width; ++x) frames.push_back(f_.value(f, y, x));
      }
    }
    // block_layout checks the size of its output but does not set it, so the buffer must have its
    // full size first.
    rows.resize(static_cast<size_t>(s.rows() * s.columns()));
    block_layout(frames, s, rows);
  }
  int reads = 0;
  int fail_at = 0;

 private:
  Frames f_;
  int64_t bh_, bw_;
};

// Remembers the rows of every batch and resident upload.
class RecordingTrainer : public testing::FakeTrainer {
 public:
  using FakeTrainer::FakeTrainer;
  // The spans do not own their data, so the values are copied before the call is passed on. Both
  // host-fed step methods append to the same list.
  std::optional<double> train_step_streaming(std::span<const float> coords,
                                             std::span<const float> targets, double lr,
                                             bool read) override {
    batches.push_back({{coords.begin(), coords.end()}, {targets.begin(), targets.end()}});
    return FakeTrainer::train_step_streaming(coords, targets, lr, read);
  }
  double train_step(std::span<const float> coords, std::span<const float> targets,
                    double lr) override {
    batches.push_back({{coords.begin(), coords.end()}, {targets.begin(), targets.end()}});
    return FakeTrainer::train_step(coords, targets, lr);
  }
  int64_t upload_training_pool(std::span<const float> coords,
                               std::span<const float> targets) override {
    uploads.push_back({{coords.begin(), coords.end()}, {targets.begin(), targets.end()}});
    return FakeTrainer::upload_training_pool(coords, targets);
  }
  // Only counted, since the rows themselves were recorded at upload. The asynchronous variant
  // shares the counter, so pool_steps is the sum of both.
  double train_step_from_pool(int64_t n, double lr, bool importance) override {
    ++pool_steps;
    return FakeTrainer::train_step_from_pool(n, lr, importance);
  }
  void train_step_from_pool_async(int64_t n, double lr, bool importance) override {
    ++pool_steps;
    FakeTrainer::train_step_from_pool_async(n, lr, importance);
  }
  // One batch: coords holds x, y, t for each row in turn, targets holds bh * bw values for each
  // row.
  struct Rows {
    std::vector<float> coords, targets;
  };
  std::vector<Rows> batches, uploads;
  int pool_steps = 0;
};

using RecordingProvider = testing::RecordingProvider<RecordingTrainer>;

// The block here must agree with the one in the geometry, because the fit refuses a model whose
// output count differs from the width of a row.
Json config(int64_t bh, int64_t bw) {
  Json c = testing::small_model_config(1, 8, 2);
  c["block_size"] = {bh, bw};
  return c;
}

// Threads of the streaming path still alive (the system keeps 15 characters of a name).
int streaming_threads() { return testutil::threads_left("zema-native-str"); }

// Collects output lines while it lives. The sink captures this, so the object must stay in place.
// Tests declare it before StreamRun, so it is destroyed after the run and still receives lines
// written during teardown.
class Quiet {
 public:
  Quiet() {
    set_output_sink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Quiet() { set_output_sink({}); }
  std::vector<std::string> lines;
};

// Member order matters: reader is built from frames, and the vectors behind the geometry must be
// filled before it is set. The geometry's time_values is a view of times, so times must not change
// size afterwards.
struct StreamRun {
  Frames frames;
  int64_t bh, bw;
  std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
  std::unique_ptr<EngineTrainer> trainer;
  FakeReader reader;
  FrameBlockShape shape;
  std::vector<float> xyz, times;
  StreamingGeometry geometry;
  StreamingOptions options;

  // The shape describes a single frame, which is enough to get the grid size.
  StreamRun(Device device, int64_t bh_, int64_t bw_)
      : bh(bh_), bw(bw_), reader(frames, bh_, bw_), shape{1, frames.height, frames.width,
                                                          1, bh_,           bw_} {
    trainer = std::make_unique<EngineTrainer>(config(bh, bw), device, provider);
    trainer->initialize_weights(42);
    // Block centres in row-major order, the order in which block_layout numbers the rows of a
    // frame. They are fractions of the grid, not of the pixels: with 2x2 blocks the grid is 3 x 4
    // and block (2, 3) gets x = 3.5 / 4 = 0.875, although half of it lies outside the raster.
    for (int64_t r = 0; r < shape.grid_h(); ++r) {
      for (int64_t c = 0; c < shape.grid_w(); ++c) {
        xyz.push_back((static_cast<float>(c) + 0.5f) / static_cast<float>(shape.grid_w()));
        xyz.push_back((static_cast<float>(r) + 0.5f) / static_cast<float>(shape.grid_h()));
      }
    }
    // Sixteenths are exact in float, so a frame index can be recovered from its time.
    for (int64_t f = 0; f < frames.frames; ++f) times.push_back(static_cast<float>(f) / 16.0f);
    geometry = {frames.frames,  frames.height,  frames.width, 1,    bh, bw,
                shape.grid_h(), shape.grid_w(), xyz,          times};
    // Two chunks of two frames make pools of at most 4 frames, so the 10 frames cannot fit in one
    // pool. Early stopping is off to keep step counts predictable.
    options.epochs = 2;
    options.batch_size = 8;
    options.early_stop.enabled = false;
    options.chunk_size_t = 2;
    options.chunks_in_pool = 2;
    options.pool_reuse = 3;
  }
  RecordingTrainer& device() { return *provider->last; }
  bool fit() { return fit_streaming(*trainer, reader, geometry, options); }

  // Every row of (x, y, t) must name a block with at least one observed pixel, and its
  // targets must be finite.
  void expect_only_valid_rows(const RecordingTrainer::Rows& rows) {
    const int64_t cols = bh * bw;
    const size_t n = rows.coords.size() / 3;
    ASSERT_EQ(rows.targets.size(), n * static_cast<size_t>(cols));
    for (size_t i = 0; i < n; ++i) {
      const float x = rows.coords[3 * i], y = rows.coords[3 * i + 1], t = rows.coords[3 * i + 2];
      // Truncation recovers the index because centres lie half a cell from either edge: 0.875 * 4
      // = 3.5 gives 3. Times fall on whole numbers instead, so they are rounded.
      const auto c = static_cast<int64_t>(x * static_cast<float>(shape.grid_w()));
      const auto r = static_cast<int64_t>(y * static_cast<float>(shape.grid_h()));
      const auto f = static_cast<int64_t>(std::lround(t * 16.0f));
      bool observed = false;
      for (int64_t a = 0; a < bh; ++a) {
        for (int64_t b = 0; b < bw; ++b) {
          const int64_t py = r * bh + a, px = c * bw + b;
          // The bounds come first because missing() knows no raster edge, and padding is no
          // observation. Block (2, 3) of size 2x2 covers y 4 to 5 and x 6 to 7, of which only
          // pixel (4, 6) exists.
          if (py < frames.height && px < frames.width && !frames.missing(f, py, px)) {
            observed = true;
          }
        }
      }
      ASSERT_TRUE(observed) << "frame " << f << " block (" << r << ", " << c << ")";
      // Applies to partly observed blocks as well: with 1x2 blocks, the first one in a row has
      // pixel 0 missing and pixel 1 observed, and the gap must have become a finite number.
      for (int64_t k = 0; k < cols; ++k) ASSERT_TRUE(std::isfinite(rows.targets[i * cols + k]));
    }
  }
};

struct LayoutCase {
  int64_t bh, bw;
};
class StreamingLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(StreamingLayouts, HostFedBatchesHoldOnlyObservedRows) {
  Quiet quiet;
  StreamRun run(Device::kCpu, GetParam().bh, GetParam().bw);
  ASSERT_TRUE(run.fit());
  auto& batches = run.device().batches;
  ASSERT_EQ(batches.size(), 2005u);  // 350 pixels / 8 per step * 2 epochs < 2005
  for (const auto& b : batches) run.expect_only_valid_rows(b);
  EXPECT_EQ(streaming_threads(), 0);
  // Checking the last line also shows that nothing is printed after the start message.
  EXPECT_EQ(quiet.lines.back(),
            "Native Streaming Start: backend=native_cpu, steps=2005, batch=8, pool reuse=3 passes");
}

// On this device rows travel once per upload and steps then draw from the resident pool, so no
// host-fed batch may appear.
TEST_P(StreamingLayouts, ResidentUploadsHoldOnlyObservedRows) {
  Quiet quiet;
  StreamRun run(Device::kWgpu, GetParam().bh, GetParam().bw);
  ASSERT_TRUE(run.fit());
  ASSERT_FALSE(run.device().uploads.empty());
  for (const auto& u : run.device().uploads) run.expect_only_valid_rows(u);
  EXPECT_TRUE(run.device().batches.empty());
  EXPECT_EQ(run.device().pool_steps, 2005);
  // One streaming pool resident at a time.
  EXPECT_EQ(run.trainer->resident_training_pool_count(), 1);
}

// A 5 x 7 frame needs no padding with 1x1 blocks, padding on both axes with 2x2, and padding in
// width only with 1x2.
INSTANTIATE_TEST_SUITE_P(Blocks, StreamingLayouts,
                         ::testing::Values(LayoutCase{1, 1}, LayoutCase{2, 2}, LayoutCase{1, 2}));

TEST(StreamingFit, AFailedReadInALaterPoolReachesTheCaller) {
  Quiet quiet;
  StreamRun run(Device::kCpu, 1, 1);
  run.reader.fail_at = 3;
  EXPECT_EQ(testutil::message_of<OSError>([&] { run.fit(); }), "cannot read sst of store.zarr");
  // The first two pools were trained: at most 4 x 35 rows each, 8 per step, 3 passes.
  const size_t steps = run.device().batches.size();
  // The exact count depends on which frames were drawn, hence a range. The least is one step per
  // pass; the most is 140 rows / 8 = 17.5, rounded up to 18 steps per pass, or 108 in all.
  EXPECT_GE(steps, 2u * 3u);
  EXPECT_LE(steps, 2u * 18u * 3u);
  EXPECT_EQ(run.trainer->step(), static_cast<int64_t>(steps));
  EXPECT_EQ(streaming_threads(), 0);
}

TEST(StreamingFit, ANoDataSourceTrainsNothing) {
  Quiet quiet;
  StreamRun run(Device::kCpu, 1, 1);
  // Supplies 35 NaN values per frame, the right size for 1x1 blocks, so the pool passes as well
  // formed yet has no valid row.
  struct Empty : PoolReader {
    void read_pool(std::span<const int64_t> t, std::vector<float>& rows, WorkerPool&) override {
      rows.assign(t.size() * 35, kNaN);
    }
  } empty;
  EXPECT_FALSE(fit_streaming(*run.trainer, empty, run.geometry, run.options));
  EXPECT_EQ(quiet.lines.back(), "Warning: No valid pixels found! Skipping training.");
  EXPECT_TRUE(run.device().batches.empty());
  EXPECT_EQ(streaming_threads(), 0);
}

TEST(StreamingFit, SettingsAndGeometryAreCheckedBeforeAThreadStarts) {
  Quiet quiet;
  StreamRun run(Device::kCpu, 1, 1);
  run.options.pool_reuse = 0;
  EXPECT_EQ(testutil::message_of<ValueError>([&] { run.fit(); }),
            "native streaming pool settings must be positive");
  // Each bad setting is repaired before the next is made, so that every message has a single
  // cause.
  run.options.pool_reuse = 1;
  run.geometry.bands = 2;
  EXPECT_EQ(testutil::message_of<ValueError>([&] { run.fit(); }),
            "the model outputs 1 values per query but a streamed training row holds 2 (2 "
            "band(s) x block 1x1)");
  run.geometry.bands = 1;
  run.geometry.time_values = std::span<const float>(run.times).first(4);
  EXPECT_EQ(testutil::message_of<ValueError>([&] { run.fit(); }),
            "time_lut has 4 entries for 10 frames");
  EXPECT_EQ(run.reader.reads, 0);
}

TEST(StreamingFit, ResidentBudgetSettingsAreBounded) {
  Quiet quiet;
  StreamRun run(Device::kWgpu, 1, 1);
  // Zero is outside the half-open range and 1.5 is above it. NaN compares false with everything,
  // so a check that only looks for values out of range would let it through.
  for (const char* value : {"0", "1.5", "nan"}) {
    setenv("ZEMAKIT_NATIVE_RESIDENT_POOL_FRACTION", value, 1);
    EXPECT_EQ(testutil::message_of<ValueError>([&] { run.fit(); }),
              "ZEMAKIT_NATIVE_RESIDENT_POOL_FRACTION must be in (0, 1]")
        << value;
    EXPECT_EQ(streaming_threads(), 0);
  }
  // The environment belongs to the whole process, so each variable is removed before it can affect
  // another check or test.
  unsetenv("ZEMAKIT_NATIVE_RESIDENT_POOL_FRACTION");
  setenv("ZEMAKIT_NATIVE_RESIDENT_POOL_MAX_MB", "inf", 1);
  EXPECT_EQ(testutil::message_of<ValueError>([&] { run.fit(); }),
            "ZEMAKIT_NATIVE_RESIDENT_POOL_MAX_MB must be a positive number of MiB");
  unsetenv("ZEMAKIT_NATIVE_RESIDENT_POOL_MAX_MB");
}

TEST(StreamingFit, PoolFrames) {
  PoolRng rng(711);
  // 50 frames in chunks of 24: 3 chunks, and a pool of 32 chunks holds all 50 frames.
  std::vector<int64_t> frames = draw_pool_frames(rng, 50, 24, 32);
  ASSERT_EQ(frames.size(), 50u);
  std::set<int64_t> distinct(frames.begin(), frames.end());
  EXPECT_EQ(distinct.size(), 50u);
  // Chunks may come in any order, but frames within one are consecutive, so a jump is allowed only
  // at a multiple of 24.
  for (size_t i = 1; i < frames.size(); ++i) {
    if (frames[i] != frames[i - 1] + 1) EXPECT_EQ(frames[i] % 24, 0) << "a chunk starts here";
  }
  // 1000 frames: 42 chunks, pools of 32 distinct chunks (768 frames, 760 with the short one).
  for (int pool = 0; pool < 5; ++pool) {
    frames = draw_pool_frames(rng, 1000, 24, 32);
    std::set<int64_t> seen(frames.begin(), frames.end());
    EXPECT_EQ(seen.size(), frames.size());
    // The last of the 42 chunks has 1000 - 41 * 24 = 16 frames, so a pool that draws it holds 31 *
    // 24 + 16 = 760.
    EXPECT_TRUE(frames.size() == 768u || frames.size() == 760u) << frames.size();
  }
  // The same seed draws the same pools.
  PoolRng a(711), b(711);
  EXPECT_EQ(draw_pool_frames(a, 1000, 24, 32), draw_pool_frames(b, 1000, 24, 32));
}

}  // namespace
}  // namespace zema::encoder
