/*
 * Tests the trainer, its sample pools, the batch gatherer and the residual filter on small inputs
 * with known results. Most trainer tests run two trainers, or a trainer and a separate Adam, from
 * equal weights and compare the outcome bit for bit. FailingTrainer throws from the update hook to
 * show which failures leave the trainer usable and which block it until the weights are set again.
 * Pool tests check row order, decoding and how often each sample is drawn.
 */
#include "zema/field/trainer.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "zema/base/error.h"
#include "zema/base/threads.h"
#include "zema/field/batch_gather.h"
#include "zema/field/decoder.h"
#include "zema/field/kernels.h"
#include "zema/field/residual_filter.h"

namespace zema::field {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Two bands, so each row of three coordinates needs two targets in the tests that use this.
const char* kConfig = R"({"n_bands": 2, "xy_hash_size": 8, "xy_base_resolution": 8,
  "xy_n_levels": 3, "xy_per_level_scale": 2.0, "xy_features_per_level": 2,
  "t_hash_size": 8, "t_base_resolution": 4, "t_n_levels": 2, "t_per_level_scale": 2.0,
  "t_features_per_level": 2, "decoder_hidden": 16, "n_hidden_layers": 1})";

TEST(Trainer, StreamingStepIsTheSameStepAndLossIsOptional) {
  Trainer a(kConfig), b(kConfig);
  a.initialize_weights(1);
  b.initialize_weights(1);
  std::vector<float> coords = {0.1f, 0.2f, 0.3f, 0.7f, 0.4f, 0.9f};
  std::vector<float> targets = {0.5f, 0.1f, 0.2f, 0.8f};
  const double loss = a.train_step(coords, targets, 1e-2);
  EXPECT_FALSE(b.train_step_streaming(coords, targets, 1e-2, false).has_value());
  EXPECT_TRUE(std::equal(a.weights().begin(), a.weights().end(), b.weights().begin()));
  // A second step also compares the moments left by the first: a difference there would lead to
  // different weights later.
  EXPECT_DOUBLE_EQ(*a.train_step_streaming(coords, targets, 1e-2, true),
                   *b.train_step_streaming(coords, targets, 1e-2, true));
  EXPECT_GT(loss, 0.0);
  EXPECT_EQ(a.step(), 2u);

  auto profile = a.profile_train_step(coords, targets, 1e-2);
  EXPECT_GT(profile[0], 0.0);
  // Slot 11 is the whole step and slot 10 its Adam part, so the total cannot be smaller.
  EXPECT_GE(profile[11], profile[10]);
  EXPECT_EQ(a.step(), 3u);
}

// The step hands each block of the gradient to Adam while other levels are still summed (the
// profiled step updates after the whole gradient); its weights must be those of Adam run over
// the whole gradient afterwards, block for block, whatever the threads. The tables (dense levels sharing a block, hashed levels over several,
// blocks across the grids and the MLP) put block edges inside and between levels.
// Tables over several of the trainer's Adam blocks, and a batch for them.
const char* kManyBlocks = R"({"n_bands": 3, "xy_hash_size": 17, "xy_base_resolution": 24,
  "xy_n_levels": 6, "xy_per_level_scale": 2.0, "xy_features_per_level": 2,
  "t_hash_size": 15, "t_base_resolution": 6, "t_n_levels": 4, "t_per_level_scale": 1.7,
  "t_features_per_level": 4, "decoder_hidden": 16, "n_hidden_layers": 1})";
constexpr size_t kBlock = size_t{1} << 16;  // the trainer's fixed Adam blocks

struct Batch {
  std::vector<float> coords, targets;
};
// Fills 3000 rows with repeatable values in [0, 1): coordinate 3 is fmod(1.11, 1), about 0.11.
// Three targets per row match the three bands of kManyBlocks.
Batch many_block_batch() {
  const size_t n = 3000;
  Batch b{std::vector<float>(n * 3), std::vector<float>(n * 3)};
  for (size_t k = 0; k < b.coords.size(); ++k) b.coords[k] = std::fmod(0.37f * k, 1.0f);
  for (size_t k = 0; k < b.targets.size(); ++k) b.targets[k] = std::fmod(0.61f * k, 1.0f);
  return b;
}

TEST(Trainer, StepUpdatesAsAdamAfterTheWholeGradient) {
  const char* config = kManyBlocks;
  const auto [coords, targets] = many_block_batch();
  const int cores = static_cast<int>(usable_cpus());
  for (int threads : {1, 4, cores}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<size_t>(threads));
    // step is the trainer under test. ref supplies gradients only, while p, m and v hold the
    // weights and moments of the reference Adam.
    Trainer step(config), ref(config);
    step.initialize_weights(5);
    // More than four full blocks, so there are at least five to hand out while the gradient is
    // still being summed.
    ASSERT_GT(step.weight_count(), 4 * kBlock);
    std::vector<float> p(step.weights().begin(), step.weights().end());
    std::vector<float> g(p.size()), m(p.size(), 0.0f), v(p.size(), 0.0f);
    for (int t = 1; t <= 3; ++t) {  // later steps start from the gradient Adam cleared
      const float lr = 1e-2f;
      if (t == 2) step.profile_train_step(coords, targets, lr);  // Adam after the gradient
      else step.train_step(coords, targets, lr);
      // Gives ref the weights reached so far, so its gradient is taken at the same point as the
      // step's. This also resets ref's own moments, which are not used here.
      ref.load_weights(p);
      ref.loss_and_gradients(coords, targets, g);
      const double b1 = 0.9f, b2 = 0.99f;  // the float constants, widened as the trainer does
      const float step_size = static_cast<float>(lr * std::sqrt(1.0 - std::pow(b2, t)) /
                                                 (1.0 - std::pow(b1, t)));
      // Uses the trainer's block edges, because the kernel's scalar tail must fall on the same
      // elements for the bits to agree.
      for (size_t b = 0; b < p.size(); b += kBlock) {
        adam_update(p.data() + b, g.data() + b, m.data() + b, v.data() + b,
                    std::min(kBlock, p.size() - b), 0.9f, 0.99f, 1e-15f, step_size);
      }
      ASSERT_EQ(0, std::memcmp(p.data(), step.weights().data(), p.size() * sizeof(float)))
          << threads << " threads, step " << t;
    }
  }
}

// Once armed, fails the step that hands its `fail_at`-th gradient block to Adam (counting
// from 0 at arming).
class FailingTrainer : public Trainer {
 public:
  FailingTrainer() : Trainer(kManyBlocks) {}
  // Restarts the count, so fail_at is relative to this call. With -1 no block fails, since the
  // count starts at 0 and rises.
  void arm(int fail_at) {
    handed_ = 0;
    fail_at_ = fail_at;
  }

 protected:
  void before_update(size_t, size_t) override {
    // fetch_add gives each call its own number, so a single block fails even when several threads
    // arrive together.
    if (handed_.fetch_add(1) == fail_at_) throw std::bad_alloc();
  }

 private:
  std::atomic<int> handed_{0};
  std::atomic<int> fail_at_{-1};
};

enum class StepKind { kPlain, kStreaming, kPool, kProfiled };
struct FailCase {
  StepKind kind;
  int fail_at;
  bool one_thread;  // else every core
  bool left_mixed;  // some blocks were updated before the failure
};

// Runs one step of the given kind and returns its loss. The pool kind takes rows 0 to 2999 in
// order, the same batch as the others, and needs the pool to be uploaded first.
double run_step(Trainer& t, StepKind kind, const Batch& b) {
  switch (kind) {
    case StepKind::kPlain: return t.train_step(b.coords, b.targets, 1e-2);
    case StepKind::kStreaming: return *t.train_step_streaming(b.coords, b.targets, 1e-2, true);
    case StepKind::kPool: return t.train_step_from_pool_range(0, 1, 3000, 1e-2);
    case StepKind::kProfiled: return t.profile_train_step(b.coords, b.targets, 1e-2)[0];
  }
  return 0.0;
}

class TrainerStepFailure : public ::testing::TestWithParam<FailCase> {};

// A failed step either changed nothing, or left weights that belong to no step: then every
// step and every read of the weights is refused, naming the cause, until the weights are set
// again, after which training is that of a new trainer.
TEST_P(TrainerStepFailure, LeavesTheTrainerAsItWasOrRefusesItUntilReloaded) {
  const FailCase c = GetParam();
  const int cores = static_cast<int>(usable_cpus());
  // One thread makes "fails on the first block" mean that nothing was updated. With more threads,
  // another block could be written while the first one throws.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                            static_cast<size_t>(c.one_thread ? 1 : cores));
  const Batch batch = many_block_batch();
  FailingTrainer failing;
  Trainer fresh(kManyBlocks);
  for (Trainer* t : {static_cast<Trainer*>(&failing), &fresh}) {
    t->initialize_weights(7);
    t->upload_training_pool(batch.coords, batch.targets);
    // After this step the moments are nonzero and the gradient buffer has been through Adam, so
    // the failure meets the state of a running training.
    run_step(*t, c.kind, batch);  // the failure comes on Adam's second step
  }
  const std::vector<float> before(fresh.weights().begin(), fresh.weights().end());
  failing.arm(c.fail_at);
  EXPECT_THROW(run_step(failing, c.kind, batch), std::bad_alloc);
  // The failed step is not counted; only the one before arming is.
  EXPECT_EQ(failing.step(), 1u);
  // Disarmed, so a later refusal comes from the trainer's own check and not from the hook.
  failing.arm(-1);

  if (c.left_mixed) {
    std::vector<float> out(failing.weight_count()), values(3000 * 3), grads(out.size());
    // Covers the step variants, the copy and the view of the weights, and the three calls that
    // evaluate them. Each must throw before it does any work.
    const std::vector<std::function<void()>> refused = {
        [&] { failing.train_step(batch.coords, batch.targets, 1e-2); },
        [&] { failing.train_step_streaming(batch.coords, batch.targets, 1e-2, false); },
        [&] { failing.profile_train_step(batch.coords, batch.targets, 1e-2); },
        [&] { failing.train_step_from_pool(64, 1e-2, false); },
        [&] { failing.train_step_from_pool_range(0, 1, 64, 1e-2); },
        [&] { failing.copy_weights(out); },
        [&] { failing.weights(); },
        [&] { failing.forward(batch.coords, values); },
        [&] { failing.mse_loss(batch.coords, batch.targets); },
        [&] { failing.loss_and_gradients(batch.coords, batch.targets, grads); },
    };
    for (size_t k = 0; k < refused.size(); ++k) {
      try {
        refused[k]();
        ADD_FAILURE() << "call " << k << " was not refused";
      } catch (const RuntimeError& e) {
        // One step had finished, so the failed one is step 2, and the text of the original
        // exception is passed on.
        EXPECT_THAT(e.what(), HasSubstr("training step 2 failed after updating some of them "
                                        "(std::bad_alloc)"));
        EXPECT_THAT(e.what(), HasSubstr("call load_weights or initialize_weights"));
      }
    }
    EXPECT_EQ(failing.step(), 1u);
    failing.load_weights(before);
    // fresh is reloaded as well, because loading clears the moments and the step count; otherwise
    // it would keep those of its first step and the two would drift apart.
    fresh.load_weights(before);
  } else {
    // Nothing was updated, so the weights must be readable and unchanged, and no reload is needed
    // before the next step.
    ASSERT_EQ(0, std::memcmp(before.data(), failing.weights().data(),
                             before.size() * sizeof(float)));
  }
  // The gradient buffer the failure left behind does not leak into the next step.
  for (Trainer* t : {static_cast<Trainer*>(&failing), &fresh}) run_step(*t, c.kind, batch);
  EXPECT_EQ(0, std::memcmp(fresh.weights().data(), failing.weights().data(),
                           before.size() * sizeof(float)));
  // Both end at 1 after a reload and at 2 without one.
  EXPECT_EQ(failing.step(), fresh.step());
}

// With fail_at 2, the blocks numbered 0 and 1 have passed the hook, so they are updated and the
// trainer is left mixed whatever the thread count. The cases with fail_at 0 use one thread.
INSTANTIATE_TEST_SUITE_P(
    Steps, TrainerStepFailure,
    ::testing::Values(FailCase{StepKind::kPlain, 0, true, false},
                      FailCase{StepKind::kPlain, 2, false, true},
                      FailCase{StepKind::kStreaming, 3, false, true},
                      FailCase{StepKind::kPool, 0, true, false},
                      FailCase{StepKind::kPool, 2, false, true},
                      FailCase{StepKind::kProfiled, 0, true, false},
                      FailCase{StepKind::kProfiled, 2, false, true}));

TEST(Trainer, RefusesMismatchedArraysAndBadSettings) {
  Trainer t(kConfig);
  // Six coordinates are two rows, which need four targets for two bands, so three are refused.
  std::vector<float> coords(6), targets(3);
  EXPECT_THROW(t.train_step(coords, targets, 1e-2), ValueError);
  targets.resize(4);
  // The shapes match now, so it is the rate that is refused.
  EXPECT_THROW(t.train_step(coords, targets, NAN), ValueError);
  const float three[3] = {1, 1, 1};
  try {
    t.set_loss_weights(three);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "loss weights have 3 values, expected 2");
  }
  const float negative[2] = {1, -1};
  EXPECT_THROW(t.set_loss_weights(negative), ValueError);
  // None of the refused calls may count as a step.
  EXPECT_EQ(t.step(), 0u);
}

TEST(Trainer, AbsurdSizesAreRefusedBeforeAnyAllocation) {
  // 2^38 parameters would fail to allocate; the size check must come first.
  const char* absurd = R"({"xy_hash_size": 30, "xy_base_resolution": 1048576, "xy_n_levels": 32,
    "xy_per_level_scale": 1.0, "xy_features_per_level": 8, "disable_temporal": true,
    "decoder_hidden": 64, "n_hidden_layers": 2})";
  EXPECT_THROW(Trainer{absurd}, ValueError);
  EXPECT_THROW(Decoder{absurd}, ValueError);
}

TEST(TrainerPools, RangeStepTrainsTheStridedRowsOfThePool) {
  Trainer pooled(kConfig), direct(kConfig);
  pooled.initialize_weights(3);
  direct.initialize_weights(3);
  std::vector<float> coords, targets;
  for (int i = 0; i < 10; ++i) {
    coords.insert(coords.end(), {0.1f * i, 0.05f * i, 0.5f});
    targets.insert(targets.end(), {0.01f * i, 1.0f - 0.02f * i});
  }
  EXPECT_EQ(pooled.upload_training_pool(coords, targets), 10u);
  EXPECT_EQ(pooled.resident_training_pool_count(), 1u);
  // start 7, stride 3, batch 4: rows 7, 0, 3, 6.
  std::vector<float> bc, bt;
  // Rows follow (7 + 3 * k) % 10: 7, then 10, 13 and 16, which wrap to 0, 3 and 6. The same rows
  // are copied by hand for the direct trainer.
  for (int k : {7, 0, 3, 6}) {
    bc.insert(bc.end(), coords.begin() + k * 3, coords.begin() + k * 3 + 3);
    bt.insert(bt.end(), targets.begin() + k * 2, targets.begin() + k * 2 + 2);
  }
  EXPECT_DOUBLE_EQ(pooled.train_step_from_pool_range(7, 3, 4, 1e-2),
                   direct.train_step(bc, bt, 1e-2));
  EXPECT_TRUE(std::equal(pooled.weights().begin(), pooled.weights().end(),
                         direct.weights().begin()));
  pooled.clear_training_pools();
  EXPECT_EQ(pooled.resident_training_pool_total(), 0u);
  // With no pool left there is nothing to draw from, and the step must say so instead of training.
  EXPECT_THROW(pooled.train_step_from_pool(4, 1e-2, false), RuntimeError);
}

TEST(TrainerPools, IndexedPoolGeneratesPixelCentresAndReadsHalfTargets) {
  TrainingPools pools(3);
  // Two frames of a 4 x 2 (width x height) grid; positions 5 (frame 0) and 9 (frame 1).
  std::vector<uint32_t> positions = {5, 9};
  // Six halves: 1, 2, 0.5 | -1, 0, 4 packed two per word, low half first.
  std::vector<uint32_t> words = {0x4000u << 16 | 0x3C00u, 0xBC00u << 16 | 0x3800u,
                                 0x4400u << 16 | 0x0000u};
  std::vector<float> times = {0.25f, 0.75f};
  EXPECT_EQ(pools.append_indexed(positions, words, true, times, 8, 4), 1u);
  std::vector<float> c, t;
  std::vector<uint32_t> rows;
  pools.gather_range(0, 1, 2, c, t, rows);
  // With 8 pixels per frame and width 4, position 5 is frame 0, row 1, column 1. Position 9 is
  // frame 1, row 0, column 1. Centres add 0.5 before dividing by the width or height.
  EXPECT_THAT(c, ElementsAre(1.5f / 4, 1.5f / 2, 0.25f, 1.5f / 4, 0.5f / 2, 0.75f));
  // With three outputs, the second row starts in the high half of the middle word, so rows need
  // not begin on a word.
  EXPECT_THAT(t, ElementsAre(1.0f, 2.0f, 0.5f, -1.0f, 0.0f, 4.0f));

  // Without float16 each word holds the bits of one float, so one row takes three words.
  std::vector<uint32_t> f32 = {std::bit_cast<uint32_t>(0.5f), 0, 0};
  std::vector<uint32_t> one = {3};
  EXPECT_EQ(pools.append_indexed(one, f32, false, times, 8, 4), 2u);
  EXPECT_EQ(pools.select(1), 1u);
  // Two pools give the indices 0 and 1, so 2 is the first one out of range.
  EXPECT_THROW(pools.select(2), IndexError);
  // Two frames of 8 pixels end at position 15.
  std::vector<uint32_t> beyond = {16};
  EXPECT_THROW(pools.append_indexed(beyond, f32, false, times, 8, 4), ValueError);
}

TEST(TrainerPools, ImportanceDrawsFollowTheCdf) {
  TrainingPools pools(1);
  std::vector<float> coords(4 * 3, 0.5f), targets = {0, 1, 2, 3};
  pools.upload(coords, targets);
  // The table rises only at index 2, from 0 to 1, so any draw lands there.
  std::vector<float> cdf = {0.0f, 0.0f, 1.0f, 1.0f};  // all mass on sample 2
  EXPECT_EQ(pools.update_cdf(cdf), 4u);
  std::vector<float> c, t;
  std::vector<uint32_t> rows;
  pools.gather_random(64, true, c, t, rows);
  for (uint32_t r : rows) ASSERT_EQ(r, 2u);
  pools.gather_random(256, false, c, t, rows);
  // Without importance the table is ignored: 256 uniform draws over 4 samples give about 64 each,
  // and 20 is a loose lower bound.
  EXPECT_GT(std::count(rows.begin(), rows.end(), 0u), 20);
  // Falls from 1 to 0.5, which a cumulative table must not do.
  std::vector<float> falling = {1.0f, 0.5f, 1.0f, 2.0f};
  EXPECT_THROW(pools.update_cdf(falling), ValueError);
}

TEST(TrainerPools, RefreshedCdfFollowsErrorsRaisedToAlpha) {
  TrainingPools pools(1);
  std::vector<float> coords(4 * 3, 0.5f), targets = {0, 1, 2, 3};
  pools.upload(coords, targets);
  // Sample 3 was never trained: it takes the largest error seen (4) until it is.
  const std::vector<uint32_t> rows = {0, 1, 2};
  const std::vector<float> errors = {0.0f, 1.0f, 4.0f};
  pools.record_errors(rows, errors);
  std::vector<float> c, t;
  std::vector<uint32_t> drawn;
  auto counts = [&](double alpha) {
    pools.set_alpha(alpha);
    EXPECT_EQ(pools.refresh_cdf(), 4u);
    // With 20000 independent draws a share of 0.25 varies by about 0.003, so the tolerance of 0.02
    // leaves ample room.
    pools.gather_random(20000, true, c, t, drawn);
    std::vector<double> share(4, 0.0);
    for (uint32_t r : drawn) share[r] += 1.0 / drawn.size();
    return share;
  };
  auto flat = counts(0.0);  // every weight 1: uniform
  for (double s : flat) EXPECT_NEAR(s, 0.25, 0.02);
  auto linear = counts(1.0);  // weights 0, 1, 4, 4
  EXPECT_LT(linear[0], 1e-3);
  // The weights add up to 1 + 4 + 4 = 9. With alpha 2 they add up to 1 + 16 + 16 = 33.
  EXPECT_NEAR(linear[1], 1.0 / 9, 0.02);
  EXPECT_NEAR(linear[2], 4.0 / 9, 0.02);
  auto squared = counts(2.0);  // weights 0, 1, 16, 16
  EXPECT_NEAR(squared[1], 1.0 / 33, 0.01);
  EXPECT_THROW(pools.set_alpha(-1.0), ValueError);
}

TEST(Trainer, ThreadsSharingATrainerApplyEveryStep) {
  Trainer trainer(kConfig);
  trainer.initialize_weights(2);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&trainer, k] {
      for (int i = 0; i < 20; ++i) {
        // Growing sizes: each step resizes the buffers another thread's step may be using.
        const size_t n = 500 + static_cast<size_t>(i * 4 + k) * 997;
        std::vector<float> coords(3 * n, 0.25f), targets(2 * n, 0.5f), out(2 * n);
        trainer.train_step(coords, targets, 1e-3);
        trainer.forward(coords, out);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads of 20 steps each; a lost update of the counter would show as fewer than 80.
  EXPECT_EQ(trainer.step(), 80u);
}

TEST(BatchGather, FillsTheStridedPassOfTheProducer) {
  // valid_count 10, stride 3, offset 7: the first batches are (7, 0, 3, 6) and (9, 2, 5, 8).
  std::vector<uint32_t> positions = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (uint32_t& p : positions) p = p * 2 + 1;  // valid pixels 1, 3, ..., 19 of 2 frames of 10
  std::vector<float> values(20 * 2), spatial(10 * 2), times = {0.1f, 0.9f};
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  for (size_t i = 0; i < spatial.size(); ++i) spatial[i] = static_cast<float>(i) / 100.0f;
  BatchGather gather(3);
  std::vector<float> coords(4 * 3), targets(4 * 2);
  // Arguments 4, 3 and 7 are the first m, the stride and the offset, and k is (3 * m + 7) % 10.
  gather.fill(positions, values, 2, spatial, times, 10, 4, 3, 7, coords, targets);
  // m = 4..7 -> k = 9, 2, 5, 8 -> p = 19, 5, 11, 17.
  EXPECT_THAT(targets, ElementsAre(38, 39, 10, 11, 22, 23, 34, 35));
  // Position 19 is pixel 9 of frame 1, so it takes spatial values 18 and 19 and time 0.9. Position
  // 5 lies in frame 0 and takes values 10 and 11 and time 0.1.
  EXPECT_THAT(coords, ElementsAre(0.18f, 0.19f, 0.9f, 0.10f, 0.11f, 0.1f, 0.02f, 0.03f, 0.9f,
                                  0.14f, 0.15f, 0.9f));
  // Holds 10 rows of values while the positions reach 19, so the call must be refused.
  std::vector<float> short_values(10 * 2);
  std::vector<float> untouched = coords;
  EXPECT_THROW(gather.fill(positions, short_values, 2, spatial, times, 10, 0, 3, 7, coords,
                           targets),
               ValueError);
  // The refusal has to come before the first write to the output.
  EXPECT_EQ(coords, untouched);
}

TEST(ResidualFilter, SplitsCorrectionsAndSumsErrorsPerBand) {
  const std::vector<int64_t> positions = {10, 11, 12};
  // Band thresholds 0.5 and 1.0; 0.5 exactly is a correction, NaN is ignored.
  const std::vector<float> r = {0.5f, -0.25f, -0.1f, 2.0f, NAN, 0.75f};
  const std::vector<float> thr = {0.5f, 1.0f};
  ResidualFilterResult out = residual_filter_1x1(positions, r, thr);
  // Indices are position * 2 + band: 10 * 2 + 0 = 20 for the value 0.5, and 11 * 2 + 1 = 23 for
  // 2.0.
  EXPECT_THAT(out.positions, ElementsAre(20, 23));
  EXPECT_THAT(out.values, ElementsAre(0.5f, 2.0f));
  // Band 0 sums 0.25 and 0.01, and needs a tolerance because 0.1f is not exact. Band 1 sums
  // 0.0625, 4 and 0.5625, which are exact in binary.
  EXPECT_THAT(out.sq_before, ElementsAre(::testing::DoubleNear(0.26, 1e-7), 4.625));
  EXPECT_NEAR(out.abs_before[0], 0.6, 1e-7);
  EXPECT_THAT(out.max_before, ElementsAre(0.5, 2.0));
  EXPECT_NEAR(out.sq_after[0], 0.01, 1e-9);
  EXPECT_NEAR(out.sq_after[1], 0.0625 + 0.5625, 1e-9);
  EXPECT_THAT(out.max_after, ElementsAre(::testing::DoubleNear(0.1, 1e-7), 0.75));
  // Three positions with two bands need six residuals.
  const std::vector<float> too_few = {0.0f};
  EXPECT_THROW(residual_filter_1x1(positions, too_few, thr), ValueError);
}

}  // namespace
}  // namespace zema::field
