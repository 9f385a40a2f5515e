/*
 * Runs the pool planner and the fit against a fake device and checks which samples, rates and loss
 * reads come out. The recording trainer mirrors the device's pool list and turns each uniform step
 * back into sample positions. PoolRun ties it to a small synthetic cube, and options() gives
 * settings without early stopping, so a test switches on just what it examines. Expected counts
 * are taken from plan_resident_pools or worked out by hand. Printed lines are captured, which also
 * keeps the test output quiet.
 */
#include "zema/encoder/train/resident_pools.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "testing/fake_trainer.h"
#include "testing/test_util.h"
#include "testing/trainer_setup.h"
#include "zema/base/output.h"

namespace zema::encoder {
namespace {

using engine::Device;
using engine::EngineTrainer;
using testing::TrainerScript;

Json small_config() { return testing::small_model_config(2, 8, 2); }

// A GPU trainer that remembers which sample positions every pool step trained on, with the
// pools as the device holds them (append, select, clear).
class RecordingTrainer : public testing::FakeTrainer {
 public:
  using FakeTrainer::FakeTrainer;

  int64_t append_indexed_training_pool(std::span<const uint32_t> positions,
                                       std::span<const uint32_t> words, bool float16,
                                       std::span<const float> times, int64_t spatial_size,
                                       int64_t grid_width) override {
    // Appended in call order, so an index here matches the index later passed to
    // select_training_pool.
    pools.emplace_back(positions.begin(), positions.end());
    ++uploads;
    return FakeTrainer::append_indexed_training_pool(positions, words, float16, times, spatial_size,
                                                     grid_width);
  }
  int64_t select_training_pool(int64_t index) override {
    selected = index;
    return FakeTrainer::select_training_pool(index);
  }
  void clear_training_pools() override {
    // Drops the pools but keeps uploads, steps and rates, which cover the whole run across
    // rotations.
    pools.clear();
    selected = 0;
    FakeTrainer::clear_training_pools();
  }
  double train_step_from_pool_range(int64_t start, int64_t stride, int64_t n, double lr) override {
    // Recorded before the base call, so a step whose base call throws is still in the record.
    record(start, stride, n, lr, true);
    return FakeTrainer::train_step_from_pool_range(start, stride, n, lr);
  }
  void train_step_from_pool_range_async(int64_t start, int64_t stride, int64_t n,
                                        double lr) override {
    record(start, stride, n, lr, false);
    FakeTrainer::train_step_from_pool_range_async(start, stride, n, lr);
  }
  void train_step_from_pool_async(int64_t n, double lr, bool importance) override {
    // The call passes no positions, so a correction leaves just its rate and count. That is why
    // rates can be longer than steps and reads.
    rates.push_back(lr);
    corrections += importance ? 1 : 0;
    FakeTrainer::train_step_from_pool_async(n, lr, importance);
  }

  std::vector<std::vector<uint32_t>> pools;
  int64_t selected = 0;
  int uploads = 0;
  int corrections = 0;
  std::vector<std::vector<uint32_t>> steps;  // sample positions of each uniform step
  std::vector<bool> reads;                   // whether that step read its loss
  std::vector<double> rates;                 // learning rate of every step, in order

 private:
  // Repeats the device's walk over the selected pool: row i is (start + i * stride) mod size. With
  // size 8, start 2, stride 3 and n = 3 the rows are 2, 5, 0. The 128-bit product cannot overflow,
  // and at() throws if the selected index holds no pool.
  void record(int64_t start, int64_t stride, int64_t n, double lr, bool read) {
    const auto& pool = pools.at(static_cast<size_t>(selected));
    std::vector<uint32_t> visited;
    for (int64_t i = 0; i < n; ++i) {
      const auto row =
          (static_cast<unsigned __int128>(start) + static_cast<unsigned __int128>(i) * stride) %
          pool.size();
      visited.push_back(pool[static_cast<size_t>(row)]);
    }
    steps.push_back(std::move(visited));
    reads.push_back(read);
    rates.push_back(lr);
  }
};

using RecordingProvider = testing::RecordingProvider<RecordingTrainer>;

// Captures printed lines while alive.
class Lines {
 public:
  Lines() {
    // The sink captures this, so the object must stay where it was built until the destructor
    // removes the sink.
    set_output_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // Installs an empty sink rather than the previous one, so two live objects must not overlap.
  ~Lines() { set_output_sink({}); }
  std::vector<std::string> lines;
};

// The default 3 frames of 40 give 120 rows. Leaving out p % 3 == 1 removes 40 and keeps 80
// positions, in ascending order.
struct Cube {
  int64_t frames = 3, spatial = 40, width = 8;
  std::vector<float> values;        // frames * spatial rows of 2
  std::vector<uint32_t> positions;  // every third row left out
  explicit Cube(int64_t frames_ = 3) : frames(frames_) {
    for (int64_t p = 0; p < frames * spatial; ++p) {
      // Row 45 is frame 1, place 5, and holds 0.3125 and 1/3. The first column stays within [0.25,
      // 0.75), the second within [0, 1).
      values.push_back(0.25f + 0.5f * static_cast<float>(p % spatial) / spatial);
      values.push_back(static_cast<float>(p / spatial) / frames);
      if (p % 3 != 1) positions.push_back(static_cast<uint32_t>(p));
    }
  }
  std::vector<float> times() const {
    std::vector<float> t;
    for (int64_t f = 0; f < frames; ++f) t.push_back(static_cast<float>(f) / frames);
    return t;
  }
};

struct PoolRun {
  std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
  std::unique_ptr<EngineTrainer> trainer;
  Cube cube;
  // Initialised from cube, so it must be declared after it.
  std::vector<float> times = cube.times();
  PoolRun() {
    trainer = std::make_unique<EngineTrainer>(small_config(), Device::kWgpu, provider);
    // The fixed seed gives every run the same starting weights, which the repeatability test
    // relies on.
    trainer->initialize_weights(7);
  }
  RecordingTrainer& device() { return *provider->last; }
  ResidentPoolInputs inputs() const {
    ResidentPoolInputs in;
    // Points into cube.values, so the inputs must not be used after this PoolRun is gone.
    in.rows = {cube.values.data(), static_cast<int64_t>(cube.values.size() / 2), 2,
               ValueType::kFloat32};
    in.valid_positions = cube.positions;
    in.time_values = times;
    in.spatial_size = cube.spatial;
    in.grid_width = cube.width;
    return in;
  }
  bool fit(const ResidentPoolOptions& o, ResidentProgress& progress) {
    return fit_resident_pools(*trainer, inputs(), o, progress);
  }
};

ResidentPoolOptions options(int64_t epochs, int64_t batch, int64_t capacity, bool rotate) {
  ResidentPoolOptions o;
  o.epochs = epochs;
  o.batch_size = batch;
  o.resident_capacity = capacity;
  o.rotate_pools = rotate;
  o.early_stop.enabled = false;
  // At 20 bytes a sample, a pool of 32 takes 640 bytes, which the printed plan rounds to 0 MB.
  o.pool_bytes_per_sample = 20;
  return o;
}

struct PassCase {
  int64_t epochs, batch, capacity;
  bool rotate;
};

// Each capacity below 80 is a multiple of its batch size, which lets the test cut the recorded
// steps into passes of batches_per_pass.
class EveryPositionOncePerPass : public ::testing::TestWithParam<PassCase> {};

TEST_P(EveryPositionOncePerPass, UniformStepsCoverTheValidSamples) {
  const PassCase c = GetParam();
  PoolRun run;
  Lines quiet;
  ResidentProgress progress;
  const ResidentPoolOptions o = options(c.epochs, c.batch, c.capacity, c.rotate);
  ASSERT_TRUE(run.fit(o, progress));
  const ResidentPlan plan = plan_resident_pools(static_cast<int64_t>(run.cube.positions.size()), o);
  auto& steps = run.device().steps;
  // Fatal on mismatch, because the loop below slices the steps by this count.
  ASSERT_EQ(static_cast<int64_t>(steps.size()), c.epochs * plan.uniform_steps);
  EXPECT_EQ(progress.completed_steps, plan.total_steps);
  EXPECT_EQ(progress.epochs_done, c.epochs);
  // For batch 7 and capacity 21 the pools are 21, 21, 21 and 17, each taking 3 batches: 12, the
  // same as 80 / 7 rounded up.
  const int64_t per_pass = plan.batches_per_pass;
  std::vector<uint32_t> expected = run.cube.positions;
  std::vector<std::vector<uint32_t>> orders;
  for (size_t first = 0; first < steps.size(); first += static_cast<size_t>(per_pass)) {
    std::vector<uint32_t> seen;
    for (size_t s = first; s < first + static_cast<size_t>(per_pass); ++s) {
      seen.insert(seen.end(), steps[s].begin(), steps[s].end());
    }
    // Stored before sorting, since the comparison of the first two passes needs the walk order.
    orders.push_back(seen);
    std::sort(seen.begin(), seen.end());
    // Equal sorted lists mean no sample was missed or visited twice within the pass, across all
    // its shards.
    ASSERT_EQ(seen, expected) << "pass starting at step " << first;
  }
  // Holds even for one epoch with one batch per pass, which repeats the pass 2005 times.
  ASSERT_GE(orders.size(), 2u);
  EXPECT_NE(orders[0], orders[1]) << "each pass walks the samples in a new order";
}

// 80 valid samples of 120 rows.
INSTANTIATE_TEST_SUITE_P(Shards, EveryPositionOncePerPass,
                         ::testing::Values(PassCase{3, 16, 1000, false},    // one pool
                                           PassCase{2, 16, 32, false},      // pools 32, 32, 16
                                           PassCase{2, 16, 32, true},       // the same, rotating
                                           PassCase{4, 7, 21, false},       // batch not dividing
                                           PassCase{1, 200, 200, false}));  // one step per pass

TEST(ResidentPools, SameRunTwiceGivesTheSameWeights) {
  std::vector<std::vector<float>> weights;
  for (int i = 0; i < 2; ++i) {
    PoolRun run;
    Lines quiet;
    ResidentProgress progress;
    // Two epochs with three rotating shards exercise both the drawn upload order and the redrawn
    // walks.
    run.fit(options(2, 16, 32, true), progress);
    weights.push_back(run.trainer->weights());
  }
  // Compared exactly: the same seed and the same steps leave no room for a tolerance.
  EXPECT_EQ(weights[0], weights[1]);
}

TEST(ResidentPools, PlanOfTheDocumentedCases) {
  struct Case {
    int64_t valid, batch, epochs, capacity;
    // Expected batches_per_pass, passes_per_epoch and uniform_steps.
    int64_t a, p, u;
    std::vector<int64_t> sizes;
  };
  // At 500000 samples the epoch wants ceil(2005 / 100) = 21 batches, so 2-batch passes repeat 11
  // times. From one million samples on there is one pass. A single sample makes one-batch passes,
  // so one epoch needs 2005 of them.
  const Case cases[] = {
      {500000, 262144, 100, 500000, 2, 11, 22, {500000}},
      {3000000, 262144, 100, 3000000, 12, 1, 12, {3000000}},
      {2500000, 250000, 10, 1000000, 10, 1, 10, {1000000, 1000000, 500000}},
      {1, 8, 1, 8, 1, 2005, 2005, {1}},
  };
  for (const Case& c : cases) {
    const ResidentPlan p =
        plan_resident_pools(c.valid, options(c.epochs, c.batch, c.capacity, false));
    EXPECT_EQ(p.batches_per_pass, c.a) << c.valid;
    EXPECT_EQ(p.passes_per_epoch, c.p) << c.valid;
    EXPECT_EQ(p.uniform_steps, c.u) << c.valid;
    EXPECT_EQ(p.pool_sizes, c.sizes) << c.valid;
    EXPECT_EQ(p.total_steps, c.epochs * c.u) << c.valid;
  }
}

TEST(ResidentPools, ImportancePlan) {
  // Cleared first, so a value inherited from the shell cannot replace the default 0.125.
  unsetenv("ZEMAKIT_IMPORTANCE_EXTRA_FRAC");
  ResidentPoolOptions o = options(100, 262144, 1000000, false);
  o.importance_sampling = true;
  o.imp_warmup_frac = 0.1;
  // One million is the first count with a single pass per epoch. It takes 4 batches, and the
  // warm-up of 100 * 0.1 leaves 90 importance epochs with one correction each: 490 steps.
  ResidentPlan p = plan_resident_pools(1000000, o);
  EXPECT_EQ(p.importance_start, 10);
  EXPECT_EQ(p.corrections_per_pass, 1);  // ceil(4 * 0.125)
  EXPECT_EQ(p.total_steps, 100 * 4 + 90 * 1);
  o.imp_warmup_frac = 1.5;
  // A warm-up longer than the run is cut to the run length, which leaves no importance epoch.
  EXPECT_EQ(plan_resident_pools(1000000, o).importance_start, 100);

  setenv("ZEMAKIT_IMPORTANCE_EXTRA_FRAC", "-0.1", 1);
  EXPECT_EQ(testutil::message_of<ValueError>([&] { plan_resident_pools(1000000, o); }),
            "ZEMAKIT_IMPORTANCE_EXTRA_FRAC must be non-negative");
  o.importance_sampling = false;  // ignored without importance sampling, even when negative
  EXPECT_EQ(plan_resident_pools(1000000, o).corrections_per_pass, 0);
  o.importance_sampling = true;
  // Zero is accepted, unlike a negative value, and turns the corrections off.
  setenv("ZEMAKIT_IMPORTANCE_EXTRA_FRAC", "0", 1);
  EXPECT_EQ(plan_resident_pools(1000000, o).corrections_per_pass, 0);
  // Removed again so that later tests in the same process see the default.
  unsetenv("ZEMAKIT_IMPORTANCE_EXTRA_FRAC");
}

TEST(ResidentPools, PrintedPlanAndRotatingUploads) {
  unsetenv("ZEMAKIT_IMPORTANCE_EXTRA_FRAC");
  PoolRun run;
  Lines out;
  ResidentProgress progress;
  ResidentPoolOptions o = options(1, 16, 32, true);
  o.importance_sampling = true;
  o.imp_warmup_frac = 0.0;
  run.fit(o, progress);
  // 80 samples in shards of 32, 32, 16; 5 batches per pass; ceil(2005 / 5) = 401 passes.
  ASSERT_GE(out.lines.size(), 6u);
  EXPECT_EQ(out.lines[0],
            "Native resident GPU passes: 32 of 80 samples per pool, 0 MB, 3 pool(s)/pass");
  EXPECT_EQ(out.lines[1], "Native epoch coverage: 401 complete pass(es), 2005 uniform steps/epoch");
  EXPECT_EQ(out.lines[2],
            "Native importance correction: starts after 0 epoch(s), +12.5% weighted steps per "
            "resident pool");
  // One correction per shard visit: 3 shards * 401 passes = 1203.
  EXPECT_EQ(out.lines[3], "Native optimizer steps: 2005 uniform + 1203 importance");
  EXPECT_EQ(out.lines[4],
            "Native rotating GPU pools: one shard resident at a time, 3 shard(s), 0 MB each");
  EXPECT_EQ(out.lines[5], "  Persistent pool 1/3 uploaded (32 samples, rotating)");
  // Five lines of plan, then one line for each upload.
  EXPECT_EQ(static_cast<int>(out.lines.size()), 5 + 401 * 3);
  // Three shards take turns in one slot, so no visit finds its shard still resident.
  EXPECT_EQ(run.device().uploads, 401 * 3);
  EXPECT_EQ(run.device().corrections, 1203);
  EXPECT_EQ(progress.completed_steps, 2005 + 1203);
}

TEST(ResidentPools, ScheduleAndLossReads) {
  PoolRun run;
  Lines quiet;
  ResidentProgress progress;
  ResidentPoolOptions o = options(5, 16, 1000, false);
  o.lr = 0.01;
  run.fit(o, progress);
  const auto& rates = run.device().rates;
  // Without importance sampling the planned total is the uniform steps alone: 5 epochs * 405 =
  // 2025.
  ASSERT_EQ(static_cast<int64_t>(rates.size()), progress.total_steps);
  // No step is complete yet, so the cosine is 1 and the rate is lr itself.
  EXPECT_EQ(rates.front(), 0.01);
  // Ascending when read backwards, so the rate never rises during the run.
  EXPECT_TRUE(std::is_sorted(rates.rbegin(), rates.rend()));
  // The last step sees 2024 of 2025 steps complete, so its rate lies about 6e-9 above the floor of
  // 1e-4 without reaching it.
  EXPECT_GT(rates.back(), 1e-4);
  EXPECT_LT(rates.back(), 1.001e-4);
  // A read every 100th step and at the last uniform step of every epoch (5 batches x 81).
  const auto& reads = run.device().reads;
  for (size_t s = 0; s < reads.size(); ++s) {
    const bool epoch_end = (s + 1) % 405 == 0;
    EXPECT_EQ(reads[s], (s + 1) % 100 == 0 || epoch_end) << "step " << s + 1;
  }
}

TEST(ResidentPools, AFailingStepLeavesTheProgressOfTheRun) {
  PoolRun run;
  Lines quiet;
  ResidentPoolOptions o = options(3, 16, 1000, false);
  // The first read step is number 100; make reads fail from the second epoch on.
  ResidentProgress progress;
  const int64_t per_epoch = plan_resident_pools(80, o).uniform_steps;
  int reads = 0;
  run.provider->script->failing["train_step_from_pool_range"] = [&] {
    // An epoch has 670 steps, with reads at 100 to 600 and at 670, seven in all. The eighth read,
    // at step 700, throws, so 699 steps are complete and one epoch is done.
    if (++reads == per_epoch / 100 + 2) throw RuntimeError("device lost");
  };
  EXPECT_EQ(testutil::message_of<RuntimeError>([&] { run.fit(o, progress); }), "device lost");
  EXPECT_EQ(progress.epochs_done, 1);
  EXPECT_GT(progress.completed_steps, per_epoch);
  EXPECT_LT(progress.completed_steps, 2 * per_epoch);
  EXPECT_EQ(progress.total_steps, 3 * per_epoch);
}

}  // namespace
}  // namespace zema::encoder

namespace zema::encoder {
namespace {

TEST(ResidentPools, EarlyStopCountsBadEpochsFromTheWarmUp) {
  // Every epoch after the first fails to improve by 99 %: with patience 1 the run ends at
  // the first bad epoch that counts, epoch + 1 >= warm-up.
  for (const auto [warmup, epochs_run] : {std::pair{0, 2}, std::pair{5, 5}}) {
    PoolRun run;
    Lines quiet;
    ResidentProgress progress;
    ResidentPoolOptions o = options(8, 16, 1000, false);
    // With warm-up 0, epoch 2 is the first bad one and ends the run. With warm-up 5, the bad
    // epochs 2 to 4 are not counted and epoch 5 is.
    o.early_stop = {true, 1, 0.99, static_cast<double>(warmup), 0.3};
    ASSERT_TRUE(run.fit(o, progress));
    const int64_t per_epoch = plan_resident_pools(80, o).uniform_steps;
    EXPECT_EQ(progress.epochs_done, epochs_run) << warmup;
    // An epoch is 51 passes of 5 batches, 255 steps, so the runs end after 510 and 1275 steps.
    // Stopping happens at epoch ends, never within one.
    EXPECT_EQ(progress.completed_steps, epochs_run * per_epoch) << warmup;
  }
}

}  // namespace
}  // namespace zema::encoder
