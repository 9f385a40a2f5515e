/*
 * Checks the batch producer on its own first, then the training loop that drives it, on a small
 * synthetic cube whose every value can be recomputed. The producer tests follow one cycle:
 * `start`, `next` to borrow a filled buffer, `give_back` to return it, and a null pointer once the
 * planned steps are used up. `position_of` turns batch rows back into cube positions, so the order
 * of sampling can be checked without looking inside the producer. The loop tests run
 * `train_host_streaming` against a scripted trainer provider that counts calls and injects
 * failures, and several end by checking that no engine thread is left.
 */
#include "zema/encoder/train/host_streaming.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_trainer.h"
#include "testing/test_util.h"
#include "testing/trainer_setup.h"
#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/base/progress.h"

namespace zema::encoder {
namespace {

using engine::Device;

// Threads the engine started that are still alive.
int zema_threads() { return testutil::threads_left("zema-"); }

// A cube of `frames` frames of 4 x 4 cells with two smooth bands, every third cell invalid.
struct Cube {
  // Must stay 16: the coordinates below assume a 4 x 4 grid, and `mse` divides positions by a
  // literal 16.
  int64_t frames, spatial = 16;
  std::vector<float> values, xy, times;
  std::vector<uint32_t> valid;
  explicit Cube(int64_t f) : frames(f) {
    for (int64_t s = 0; s < spatial; ++s) {
      // Cell centres in the unit square, x then y: cell 6 is column 2, row 1, so (0.625, 0.375).
      xy.push_back((s % 4 + 0.5f) / 4.0f);
      xy.push_back((s / 4 + 0.5f) / 4.0f);
    }
    // Times run from 0 to 1, so three frames give 0, 0.5 and 1; a lone frame takes 0 because the
    // division would be 0 / 0.
    for (int64_t t = 0; t < frames; ++t) times.push_back(frames > 1 ? t / float(frames - 1) : 0.f);
    for (int64_t p = 0; p < frames * spatial; ++p) {
      const float x = xy[2 * (p % spatial)], y = xy[2 * (p % spatial) + 1], t = times[p / spatial];
      values.push_back(0.5f + 0.3f * std::sin(3 * x) * std::cos(2 * y) + 0.1f * t);
      values.push_back(0.4f + 0.2f * x * y);
      // Pushed in ascending order, which lets a test compare a sorted pass with this list
      // directly. Two frames give 22 valid positions, three give 32.
      if (p % 3 != 2) valid.push_back(static_cast<uint32_t>(p));
    }
  }
  // Hands out a raw pointer into `values`, so the cube must outlive whatever uses the tables, and
  // its vectors must not grow meanwhile.
  GatherTables tables() const {
    return {{values.data(), frames * spatial, 2, ValueType::kFloat32}, xy, times, spatial};
  }
  PositionList positions() const { return PositionList::of(std::span<const uint32_t>(valid)); }
};

HostBatchPlan plan_for(const Cube& c, int64_t batch, int64_t total, int64_t workers = 1) {
  HostBatchPlan p;
  p.batch_size = batch;
  p.total_steps = total;
  const int64_t count = static_cast<int64_t>(c.valid.size());
  // Rounds up so that a pass covers the whole list: 32 valid samples in batches of 7 give (32 + 6)
  // / 7 = 5 steps. The floor of 1 covers an empty list.
  p.steps_per_pass = std::max<int64_t>(1, (count + batch - 1) / batch);
  p.prep_workers = workers;
  p.buffer_count = 2;
  return p;
}

// The position of batch row r, read back from its coordinates.
uint32_t position_of(const Cube& c, const BatchBuffers& b, int64_t r) {
  // A linear scan with exact float comparison, so it works only while batches carry table values
  // bit for bit. The first band is compared as well as the coordinates, which catches a target
  // gathered from another row.
  for (int64_t p = 0; p < c.frames * c.spatial; ++p) {
    const int64_t s = p % c.spatial;
    if (c.xy[2 * s] == b.coords()[3 * r] && c.xy[2 * s + 1] == b.coords()[3 * r + 1] &&
        c.times[p / c.spatial] == b.coords()[3 * r + 2] && c.values[2 * p] == b.target(r, 0)) {
      return static_cast<uint32_t>(p);
    }
  }
  ADD_FAILURE() << "row " << r << " matches no sample";
  return 0;
}

TEST(HostBatchProducerTest, ABatchNoMemoryHoldsIsRefusedBeforeItsBuffers) {
  const Cube c(2);
  HostBatchPlan p = plan_for(c, int64_t{1} << 40, 10);
  // Construction alone has to throw; `start` is never reached. A sample takes 3 coordinates and 2
  // targets of 4 bytes, so 20 bytes, and 2 buffers x 2^40 samples x 20 bytes is the 43980465111040
  // in the message.
  const std::string message =
      testutil::message_of<ValueError>([&] { HostBatchProducer(c.tables(), c.positions(), p); });
  // Only the beginning is compared, because what follows "but" depends on the machine.
  EXPECT_EQ(message.rfind("a training batch of 1099511627776 samples (2 buffers of 20 bytes a "
                          "sample) needs 40960.0 GiB (43980465111040 bytes) of memory, but ",
                          0),
            0u)
      << message;
  // Past 64 bits the figure saturates rather than wraps to a small one.
  EXPECT_THROW(require_batch_memory(int64_t{1} << 62, 1 << 20, false, 3), ValueError);
  EXPECT_NO_THROW(require_batch_memory(4096, 2, true, 3));
}

TEST(HostBatchProducerTest, EveryPassVisitsEveryValidSampleOnce) {
  const Cube cube(3);  // 48 positions, 32 valid
  for (int64_t workers : {1, 3}) {
    const int64_t batch = 7, passes = 3;  // 5 steps per pass, the last runs past the count
    HostBatchPlan plan = plan_for(cube, batch, 5 * passes, workers);
    HostBatchProducer producer(cube.tables(), cube.positions(), plan);
    producer.start();
    std::vector<std::vector<uint32_t>> pass_orders(passes);
    for (int64_t step = 0; step < plan.total_steps; ++step) {
      BatchBuffers* b = producer.next();
      ASSERT_NE(b, nullptr);
      for (int64_t r = 0; r < batch; ++r) {
        pass_orders[step / 5].push_back(position_of(cube, *b, r));
      }
      // The plan has just two buffers, so a loop that kept them would starve the producer and hang
      // in `next`.
      producer.give_back(b);
    }
    EXPECT_EQ(producer.next(), nullptr);
    for (auto& order : pass_orders) {
      // 5 steps of 7 rows make 35 rows for 32 samples. The first 32, once sorted, must equal the
      // ascending valid list, which rules out both a repeat and a gap.
      std::vector<uint32_t> first(order.begin(), order.begin() + 32);
      std::sort(first.begin(), first.end());
      EXPECT_EQ(first, cube.valid);
      // The three samples past the count repeat the start of the same pass.
      EXPECT_EQ(std::vector<uint32_t>(order.begin() + 32, order.end()),
                std::vector<uint32_t>(order.begin(), order.begin() + 3));
    }
    EXPECT_NE(pass_orders[0], pass_orders[1]);  // each pass has its own stride and offset
  }
}

TEST(HostBatchProducerTest, TheFusedGatherGivesTheSameBatches) {
  const Cube cube(2);
  std::vector<std::vector<float>> host, fused;
  for (bool use_fused : {false, true}) {
    // 22 valid samples in batches of 5 make 5 steps per pass, so 9 steps also cross into a second
    // pass.
    HostBatchPlan plan = plan_for(cube, 5, 9, 2);
    plan.fused_gather = use_fused;
    HostBatchProducer producer(cube.tables(), cube.positions(), plan);
    producer.start();
    auto& out = use_fused ? fused : host;
    while (BatchBuffers* b = producer.next()) {
      out.emplace_back(b->coords().begin(), b->coords().end());
      for (int64_t r = 0; r < 5; ++r) out.back().push_back(b->target(r, 1));
      producer.give_back(b);
    }
  }
  EXPECT_EQ(host.size(), 9u);
  EXPECT_EQ(host, fused);
}

TEST(HostBatchProducerTest, ASamplerTakesEffectExactlyAtItsStep) {
  const Cube cube(2);
  HostBatchPlan plan = plan_for(cube, 6, 40);
  plan.importance = true;
  plan.importance_warmup_steps = 20;
  // Longer than the whole run, so the sampler for step 20 is the only one the producer has to wait
  // for.
  plan.importance_refresh_steps = 100;
  HostBatchProducer producer(cube.tables(), cube.positions(), plan);
  producer.start();
  // Uses up the warmup, steps 0 to 19, which need no sampler.
  for (int i = 0; i < 20; ++i) producer.give_back(producer.next());
  // Only the sample with index 4 (position 6) has weight. The sampler goes out only once the
  // training thread has waited for step 20's batch in vain: a producer that ran ahead of its
  // sampler would have delivered that batch instead.
  std::vector<float> w(cube.valid.size(), 0.0f);
  // The running sums become 0, 0, 0, 0, 1, 1 and so on, so a draw above 0 first meets a sum as
  // large as itself at index 4.
  w[4] = 1.0f;
  int waits = 0;
  // The callback runs while `next` waits, possibly more than once; the counter makes sure the
  // sampler is published on the first wait only.
  BatchBuffers* b = producer.next([&] {
    if (waits++ == 0) {
      producer.publish_sampler(std::make_shared<const SamplerRecord>(sampler_from_weights(w)), 20);
    }
  });
  EXPECT_GE(waits, 1);
  for (int i = 20; i < 40; ++i) {
    // Step 20's batch is already in `b` from the waiting call above.
    if (i > 20) b = producer.next();
    ASSERT_NE(b, nullptr);
    for (int64_t r = 0; r < 6; ++r) EXPECT_EQ(position_of(cube, *b, r), 6u);
    producer.give_back(b);
  }
  EXPECT_EQ(producer.next(), nullptr);
}

TEST(HostBatchProducerTest, AFailureArrivesAfterTheBatchesBeforeIt) {
  Cube cube(2);
  // 23 listed samples in batches of 4 make 6 steps per pass, so the bad position comes up early in
  // a run of 1000 steps.
  cube.valid.push_back(1000);  // a position beyond the value table
  HostBatchPlan plan = plan_for(cube, 4, 1000);
  plan.buffer_count = 3;
  HostBatchProducer producer(cube.tables(), cube.positions(), plan);
  producer.start();
  int batches = 0;
  try {
    while (BatchBuffers* b = producer.next()) {
      ++batches;
      producer.give_back(b);
    }
    ADD_FAILURE() << "no failure arrived";
  } catch (const IndexError& e) {
    EXPECT_NE(std::string(e.what()).find("out of bounds"), std::string::npos);
  }
  EXPECT_LT(batches, 1000);
  producer.stop();
  EXPECT_EQ(zema_threads(), 0);
}

TEST(HostBatchProducerTest, StopEndsAWaitingProducerAndJoinsEveryThread) {
  const Cube cube(2);
  {
    // The step count is far too large to finish, so the threads can end only through `stop` or the
    // destructor.
    HostBatchProducer producer(cube.tables(), cube.positions(), plan_for(cube, 4, 1000000, 3));
    producer.start();
    // Both buffers held here: the producer can only wait for one to come back.
    ASSERT_NE(producer.next(), nullptr);
    ASSERT_NE(producer.next(), nullptr);
    // Linux keeps 15 characters of a thread name, hence the cut-off text.
    EXPECT_EQ(testutil::listed_threads("zema-native-bat").size(), 1u);
    producer.stop();
    EXPECT_EQ(zema_threads(), 0);
  }
  // A producer never started, and one dropped while running, leave nothing either.
  { HostBatchProducer idle(cube.tables(), cube.positions(), plan_for(cube, 4, 10)); }
  {
    HostBatchProducer running(cube.tables(), cube.positions(), plan_for(cube, 4, 1000000, 2));
    running.start();
  }
  EXPECT_EQ(zema_threads(), 0);
}

// ---- the training loop ----

class HostStreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_output_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The hooks outlive a test while their lambdas capture the fixture or locals of the test body,
  // so they are cleared before those can be called again.
  void TearDown() override {
    set_output_sink({});
    set_cancel_check({});
  }
  // The fixed seed gives each trainer the same starting weights, which the repeated-run test
  // depends on.
  std::unique_ptr<engine::EngineTrainer> trainer(Device d) {
    const Json config = testing::small_model_config(2);
    auto t = std::make_unique<engine::EngineTrainer>(config, d, provider_);
    t->initialize_weights(42);
    return t;
  }
  HostStreamingOptions options(int64_t total, int64_t batch = 16) {
    HostStreamingOptions o;
    o.lr = 0.01;
    // Counted in steps and independent of the pass length: 32 samples in batches of 16 make a pass
    // of 2 steps, so an epoch spans 10 passes.
    o.epoch_length = 20;
    o.early_stop.enabled = false;
    o.plan = plan_for(cube_, batch, total, 2);
    return o;
  }
  HostStreamingTables tables() const {
    return {cube_.tables(), cube_.tables().values, cube_.positions()};
  }
  // Mean over samples and outputs together, so 64 squared differences for the three-frame cube. It
  // runs the model's `forward`, which matters to tests that count those calls.
  double mse(engine::EngineTrainer& t) {
    std::vector<float> coords, targets, pred;
    for (uint32_t p : cube_.valid) {
      const int64_t s = p % cube_.spatial;
      coords.insert(coords.end(), {cube_.xy[2 * s], cube_.xy[2 * s + 1], cube_.times[p / 16]});
      targets.insert(targets.end(), {cube_.values[2 * p], cube_.values[2 * p + 1]});
    }
    pred.resize(targets.size());
    t.forward(coords, pred);
    double sum = 0;
    for (size_t i = 0; i < pred.size(); ++i) sum += (pred[i] - targets[i]) * (pred[i] - targets[i]);
    return sum / pred.size();
  }

  Cube cube_{3};
  std::shared_ptr<testing::FakeTrainerProvider> provider_ =
      std::make_shared<testing::FakeTrainerProvider>();
  std::vector<std::string> lines_;
};

TEST_F(HostStreamingTest, TrainsToASmallLossTheSameWayTwice) {
  std::vector<std::vector<float>> weights;
  for (int run = 0; run < 2; ++run) {
    auto t = trainer(Device::kCpu);
    const double before = mse(*t);
    EXPECT_TRUE(train_host_streaming(*t, tables(), options(400)));
    EXPECT_LT(mse(*t), before / 10);
    EXPECT_LT(mse(*t), 1e-3);
    EXPECT_EQ(t->step(), 400);
    weights.push_back(t->weights());
  }
  // Exact equality: the timing of the producer's two workers must not influence the order or
  // content of batches.
  EXPECT_EQ(weights[0], weights[1]);
  EXPECT_EQ(zema_threads(), 0);
}

TEST_F(HostStreamingTest, EarlyStopEndsTheRunAtAnEpochEnd) {
  auto t = trainer(Device::kCpu);
  HostStreamingOptions o = options(2000);
  // With alpha 0.3 no second epoch can halve the average: its end is bad and stops.
  o.early_stop = {true, 1, 0.5, 0, 0.3};
  EXPECT_TRUE(train_host_streaming(*t, tables(), o));
  // Two epochs of 20 steps. Even a second epoch with zero loss would leave the average at 0.7 of
  // the first, above the 0.5 needed. Stopping early still returns true.
  EXPECT_EQ(t->step(), 40);
}

TEST_F(HostStreamingTest, ImportanceSamplingRebuildsTheSamplerOnSchedule) {
  auto t = trainer(Device::kCpu);
  HostStreamingOptions o = options(100);
  o.plan.importance = true;
  o.plan.importance_warmup_steps = 10;
  o.plan.importance_refresh_steps = 40;
  o.importance_alpha = 0.5;
  EXPECT_TRUE(train_host_streaming(*t, tables(), o));
  EXPECT_EQ(lines_.front(),
            "Native importance sampling: warmup=10 steps, error^0.5, refresh=40 steps");
  // Samplers at steps 10, 50 and 90: one forward pass over the samples each.
  EXPECT_EQ(provider_->script(Device::kCpu).count("forward"), 3);
}

TEST_F(HostStreamingTest, CancelStopsAfterTheLastFinishedStep) {
  auto t = trainer(Device::kCpu);
  int checks = 0;
  set_cancel_check([&] {
    // The loop checks once before each step, so throwing on check 25 leaves 24 finished steps.
    // Importance sampling is off here; building a sampler also checks for cancellation and would
    // shift the count.
    if (++checks == 25) throw RuntimeError("KeyboardInterrupt");
  });
  EXPECT_THROW(train_host_streaming(*t, tables(), options(1000)), RuntimeError);
  EXPECT_EQ(t->step(), 24);
  EXPECT_EQ(zema_threads(), 0);
}

TEST_F(HostStreamingTest, ATrainerErrorStopsTheProducer) {
  auto t = trainer(Device::kCpu);
  provider_->script(Device::kCpu).throw_at("train_step", ValueError("bad step"));
  EXPECT_THROW(train_host_streaming(*t, tables(), options(1000)), ValueError);
  EXPECT_EQ(zema_threads(), 0);
  // Values that are not one column per output never reach the engine.
  Cube wide(2);
  // The 64 floats of 32 rows x 2 columns, viewed as 16 rows x 4 columns, so the pointer stays in
  // bounds while the width no longer fits the model.
  const GatherTables g{{wide.values.data(), 16, 4, ValueType::kFloat32}, wide.xy, wide.times, 16};
  // Clears the scripted error, so the next ValueError can come only from the width check. The
  // count of 1 below is the earlier failed step.
  provider_->script(Device::kCpu).recover();
  EXPECT_THROW(train_host_streaming(*t, {g, g.values, wide.positions()}, options(10)), ValueError);
  EXPECT_EQ(provider_->script(Device::kCpu).count("train_step"), 1);
}

TEST_F(HostStreamingTest, AMidRunMoveToTheCpuIsReportedOnce) {
  auto t = trainer(Device::kWgpu);
  // The failure hits a streaming step; the run must still complete all its work on the CPU and
  // return true.
  provider_->script(Device::kWgpu).fail_at("train_step_streaming", "device lost");
  EXPECT_TRUE(train_host_streaming(*t, tables(), options(50)));
  EXPECT_EQ(t->device(), Device::kCpu);
  int warnings = 0;
  for (const auto& line : lines_) {
    // Selects by prefix and then compares the full line, so a warning with the wrong reason is
    // counted and also reported.
    if (line.rfind("Warning: native training continues on the CPU", 0) == 0) {
      ++warnings;
      EXPECT_EQ(
          line,
          "Warning: native training continues on the CPU (runtime WGPU failure: device lost).");
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(HostStreamingTest, HalfTargetsTravelAsPackedWords) {
  // Set before the trainer is created and removed at the end, since the environment is shared with
  // later tests in the process.
  setenv("ZEMAKIT_CUDA_STREAM_TARGET_DTYPE", "float16", 1);
  auto t = trainer(Device::kCuda);
  HostStreamingOptions o = options(30, 7);  // 7 rows x 2 outputs: an even count of halves
  o.plan.half_targets = true;
  EXPECT_TRUE(train_host_streaming(*t, tables(), o));
  EXPECT_EQ(provider_->script(Device::kCuda).count("train_step_streaming_f16"), 30);
  // 14 half floats of 16 bits, two to a 32-bit word, make 7 words.
  EXPECT_EQ(provider_->trainers.back()->last_words.size(), 7u);
  unsetenv("ZEMAKIT_CUDA_STREAM_TARGET_DTYPE");
}

}  // namespace
}  // namespace zema::encoder
