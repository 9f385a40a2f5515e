/*
 * Pins down the arithmetic that sets up encoder training: learning rates, loss reads, early
 * stopping, batch caps, resident pool budgets and resumed steps. The functions take plain numbers
 * and read their overrides from environment variables, so expected values are worked out by hand
 * and no trainer is built. Tests that touch those settings hold an EnvGuard for their whole body.
 * Within such a test a setting stays in force until it is set again, so the order of the blocks
 * matters.
 */
#include "zema/encoder/train/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zema/base/error.h"

namespace zema::encoder {
namespace {

// Sets variables for one test and restores them after.
class EnvGuard {
 public:
  // Saves before clearing, so a test starts from the defaults whatever the shell had set. An unset
  // variable is saved as nullopt, which keeps it apart from one set to an empty value.
  EnvGuard() {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  ~EnvGuard() {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i])
        setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kNames[i]);
    }
  }
  // A name missing from kNames would be set but not restored, so a new setting needs an entry
  // there first.
  void set(const char* name, const char* value) { setenv(name, value, 1); }

 private:
  static constexpr const char* kNames[] = {"ZEMAKIT_NATIVE_BATCH_CAP",
                                           "ZEMAKIT_NATIVE_BATCH_FRACTION",
                                           "ZEMAKIT_NATIVE_BATCH_MAX",
                                           "ZEMAKIT_NATIVE_WORKLOAD_CAP",
                                           "ZEMAKIT_NATIVE_RESIDENT_POOL",
                                           "ZEMAKIT_NATIVE_RESIDENT_POOL_FRACTION",
                                           "ZEMAKIT_NATIVE_RESIDENT_POOL_MAX_MB",
                                           "ZEMAKIT_NATIVE_PERSISTENT_MAX_MB"};
  std::vector<std::optional<std::string>> saved_;
};

TEST(ScheduleTest, HalfCosineFromPeakToFloor) {
  EXPECT_DOUBLE_EQ(cosine_learning_rate(0.01, 0, 2005), 0.01);
  // Halfway through, the cosine term is 0.5, so the rate lies midway between the peak 0.01 and the
  // floor 1e-4: 0.00505.
  EXPECT_DOUBLE_EQ(cosine_learning_rate(0.01, 1000, 2000), 1e-4 + (0.01 - 1e-4) * 0.5);
  // The last step has index 2004 of 2005, so the rate ends just above the floor, by about 6e-9.
  const double last = cosine_learning_rate(0.01, 2004, 2005);
  EXPECT_GT(last, 1e-4);
  EXPECT_LT(last, 1.0001e-4);
  // A peak below the floor of 1e-4 stays constant instead of rising to it.
  for (int64_t s : {0, 7, 1999}) EXPECT_DOUBLE_EQ(cosine_learning_rate(5e-5, s, 2000), 5e-5);
  EXPECT_DOUBLE_EQ(cosine_learning_rate(0.01, 0, 0), 0.01);  // no division by zero
}

TEST(ScheduleTest, LossIsReadOnHundredthsEpochEndsAndTheLastStep) {
  // 2005 steps with epochs of 20: reads at 20, 40, ..., 100, ..., 2000 and 2005.
  std::vector<int64_t> read;
  for (int64_t s = 1; s <= 2005; ++s) {
    if (reads_loss(s, 20, 2005)) read.push_back(s);
  }
  // 100 multiples of 20 up to 2000, which already include the hundredths, plus the last step.
  EXPECT_EQ(read.size(), 101u);
  EXPECT_EQ(read.front(), 20);
  EXPECT_EQ(read[read.size() - 2], 2000);
  EXPECT_EQ(read.back(), 2005);
  EXPECT_TRUE(reads_loss(300, 7, 10000));
  EXPECT_FALSE(reads_loss(302, 7, 10000));
}

TEST(ScheduleTest, EarlyStopCountsBadEpochsAfterWarmup) {
  struct Case {
    EarlyStopOptions options;
    std::vector<double> losses;
    int stops_at;  // 1-based epoch whose end stops, 0 for never
  };
  const std::vector<Case> cases = {
      // Patience 1, no warm-up: the second, flat epoch stops.
      {{true, 1, 1e-4, 0, 0.3}, {1.0, 1.0, 0.5}, 2},
      // Warm-up 3 keeps epochs 1 and 2 from counting; 3 is the first bad one.
      {{true, 1, 1e-4, 3, 1.0}, {1.0, 2.0, 2.0, 2.0}, 3},
      // Steady improvement never stops.
      {{true, 1, 1e-4, 0, 1.0}, {4.0, 3.0, 2.0, 1.0}, 0},
      // An improvement resets the count: bad, good, bad with patience 2 does not stop.
      {{true, 2, 1e-4, 0, 1.0}, {1.0, 1.5, 0.5, 0.6}, 0},
      // Disabled: nothing stops it.
      {{false, 1, 1e-4, 0, 1.0}, {1.0, 1.0, 1.0}, 0},
      // The moving average damps one bad epoch: 1, then 0.3*1.2 + 0.7*1 = 1.06 is bad.
      {{true, 1, 1e-4, 0, 0.3}, {1.0, 1.2}, 2},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EarlyStop stop(cases[i].options);
    int stopped = 0;
    for (size_t e = 0; e < cases[i].losses.size() && !stopped; ++e) {
      if (stop.end_epoch(static_cast<int64_t>(e + 1), cases[i].losses[e])) stopped = int(e + 1);
    }
    EXPECT_EQ(stopped, cases[i].stops_at) << "case " << i;
  }
  // During warm-up a low below best * (1 - min_delta) is progress either way; a smaller one
  // becomes the best only when warm-up tracks every low, which makes epoch 3 bad here.
  for (const bool tracks : {false, true}) {
    // With best 1.0 the bar for progress is 0.9 and 0.88 clears it; with best lowered to 0.95 the
    // bar is 0.855 and 0.88 counts as bad. The weight 1.0 makes the average equal to the latest
    // loss.
    EarlyStop stop({true, 1, 0.1, 3, 1.0, tracks});
    EXPECT_FALSE(stop.end_epoch(1, 1.0));
    EXPECT_FALSE(stop.end_epoch(2, 0.95));
    EXPECT_DOUBLE_EQ(stop.best(), tracks ? 0.95 : 1.0);
    EXPECT_EQ(stop.end_epoch(3, 0.88), tracks) << tracks;
  }
  // The average moves to 1.3 while the best stays at 1.0; patience 10 and warm-up 5 keep a stop
  // out of the picture.
  EarlyStop ema({true, 10, 1e-4, 5, 0.3});
  ema.end_epoch(1, 1.0);
  ema.end_epoch(2, 2.0);
  EXPECT_DOUBLE_EQ(*ema.average(), 0.3 * 2.0 + 0.7 * 1.0);
  EXPECT_DOUBLE_EQ(ema.best(), 1.0);
}

TEST(ScheduleTest, FloorMultipleAndFormatMb) {
  // Values round down to the multiple, but one below it is kept as it is, and zero or less becomes
  // 1.
  const std::vector<std::array<int64_t, 3>> floors = {
      {5000, 4096, 4096}, {4097, 4096, 4096}, {8192, 4096, 8192}, {4095, 4096, 4095},
      {3000, 4096, 3000}, {0, 4096, 1},       {-5, 10, 1},        {12345, 1, 12345}};
  for (const auto& [v, m, want] : floors) EXPECT_EQ(floor_multiple(v, m), want) << v << " " << m;
  // Halves round to the even neighbour: 0.5 MB prints as 0, 1.5 as 2 and 2.5 as 2.
  const std::vector<std::pair<int64_t, std::string>> mbs = {
      {1610612736, "1536 MB"}, {2147483648, "2048 MB"}, {0, "0 MB"},
      {524288, "0 MB"},        {1572864, "2 MB"},       {2621440, "2 MB"}};
  for (const auto& [bytes, want] : mbs) EXPECT_EQ(format_mb(bytes), want);
}

TEST(ScheduleTest, TrainingBatchSizeFollowsTheDevice) {
  EnvGuard env;
  struct Case {
    TrainerLimits trainer;
    int64_t requested;
    int64_t size;
    std::optional<std::string> reason;
  };
  // 75% of 2,147,483,648 bytes is 1,610,612,736; at 16,384 bytes a query that gives 98,304,
  // already a multiple of 4096.
  const TrainerLimits big{"wgpu", 2147483648, 16384};
  // In these cases a reason comes with a reduced size alone. 128 MB at 75% and 65,536 bytes a
  // query gives 1536, which is below 4096 and so is not rounded; a storage limit of 0 falls back
  // to 8192.
  const std::vector<Case> cases = {
      {big, 524288, 98304,
       "auto WGPU cap=98304 from storage limit 2048 MB at 75%, performance max=262144"},
      {big, 65536, 65536, std::nullopt},
      {{"wgpu", 536870912, 0},
       524288,
       49152,
       "auto WGPU cap=49152 from storage limit 512 MB at 75%, performance max=192512"},
      {{"wgpu", 134217728, 65536},
       524288,
       1536,
       "auto WGPU cap=1536 from storage limit 128 MB at 75%, performance max=192512"},
      {{"wgpu", 0, 0}, 524288, 8192, "fallback portable WGPU cap"},
      {{"wgpu", 0, 0}, 4096, 4096, std::nullopt},
      {{"cpu", 1 << 30, 0}, 524288, 524288, std::nullopt},
      {{std::nullopt, 0, 0}, 524288, 524288, std::nullopt},
  };
  for (const Case& c : cases) {
    const BatchDecision d = training_batch_size(c.trainer, c.requested);
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.reason, c.reason);
  }
  env.set("ZEMAKIT_NATIVE_BATCH_FRACTION", "0.333");
  EXPECT_NE(training_batch_size(big, 524288).reason->find(" at 33%,"), std::string::npos);
  for (const char* bad : {"0", "1.5", "nan"}) {
    env.set("ZEMAKIT_NATIVE_BATCH_FRACTION", bad);
    EXPECT_THROW(training_batch_size(big, 524288), ValueError) << bad;
    // Not read off the WGPU path.
    EXPECT_EQ(training_batch_size({"cpu", 1 << 30, 0}, 524288).size, 524288);
  }
  // The fraction is made valid again so that the throw below comes from the maximum alone.
  env.set("ZEMAKIT_NATIVE_BATCH_FRACTION", "0.75");
  env.set("ZEMAKIT_NATIVE_BATCH_MAX", "0");
  EXPECT_THROW(training_batch_size(big, 524288), ValueError);
  // The invalid maximum of 0 is still set, yet the explicit cap goes through.
  env.set("ZEMAKIT_NATIVE_BATCH_CAP", "100000");  // overrides on any device
  for (const char* device : {"cpu", "cuda", "wgpu"}) {
    const BatchDecision d = training_batch_size({device, 0, 0}, 524288);
    EXPECT_EQ(d.size, 100000);
    EXPECT_EQ(d.reason, "env cap=100000");
  }
  for (const char* bad : {"0", "-1", "", "abc"}) {
    env.set("ZEMAKIT_NATIVE_BATCH_CAP", bad);
    EXPECT_THROW(training_batch_size(big, 524288), ValueError) << bad;
  }
  try {
    // The cap still holds abc at this point, so the message shows that the requested size is
    // checked before the cap is parsed.
    training_batch_size(big, 0);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "batch_size must be positive");
  }
}

TEST(ScheduleTest, WorkloadCapIsOffUnlessSwitchedOn) {
  EnvGuard env;
  EXPECT_EQ(workload_batch_size(524288, 1000000, 100).size, 524288);
  for (const char* off : {"2", "enabled", "0"}) {
    env.set("ZEMAKIT_NATIVE_WORKLOAD_CAP", off);
    EXPECT_FALSE(workload_batch_size(524288, 1000000, 100).reason) << off;
  }
  // This switch needs a word that turns it on; surrounding blanks and case are ignored.
  env.set("ZEMAKIT_NATIVE_WORKLOAD_CAP", "  Yes ");
  // 1,000,000 pixels over 100 epochs are 100,000,000 draws; divided by 2005 steps that is 49,875,
  // rounded down to 12 * 4096 = 49,152.
  BatchDecision d = workload_batch_size(524288, 1000000, 100);
  EXPECT_EQ(d.size, 49152);
  EXPECT_EQ(d.reason, "workload cap=49152 for 100 epochs/2005 min steps");
  EXPECT_FALSE(workload_batch_size(524288, 100000000, 100).reason);
  // 1000 draws cannot fill 2005 steps, so the quotient is 0 and the cap is held at 1.
  d = workload_batch_size(524288, 1000, 1);
  EXPECT_EQ(d.size, 1);
  EXPECT_EQ(d.reason, "workload cap=1 for 1 epochs/2005 min steps");
  EXPECT_EQ(workload_batch_size(512, 0, 1).size, 512);
  EXPECT_EQ(workload_batch_size(512, 10, -1).size, 512);
}

TEST(ScheduleTest, ResidentBudgetIsTheSmallerBoundAndItsSettingsAreBounded) {
  EnvGuard env;
  EXPECT_TRUE(resident_pools_enabled());
  for (const char* off : {" Off ", "0", "no", "FALSE"}) {
    env.set("ZEMAKIT_NATIVE_RESIDENT_POOL", off);
    EXPECT_FALSE(resident_pools_enabled()) << off;
  }
  // Here a value that is not an off word leaves the pools on, the reverse of the workload switch,
  // where 2 left the cap off.
  env.set("ZEMAKIT_NATIVE_RESIDENT_POOL", "2");
  EXPECT_TRUE(resident_pools_enabled());
  // 0.75 of 1 GiB is below 1536 MiB; 0.5 of 4 GiB is above 512 MiB.
  EXPECT_EQ(resident_budget_bytes(int64_t{1} << 30, 0.75, 1536.0), 805306368);
  EXPECT_EQ(resident_budget_bytes(int64_t{4} << 30, 0.5, 512.0), int64_t{512} << 20);
  EXPECT_EQ(resident_budget_bytes(0, 0.75, 1536.0), 0);
  EXPECT_EQ(persistent_limit_bytes(), int64_t{8192} << 20);
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"ZEMAKIT_NATIVE_RESIDENT_POOL_FRACTION", "0"},
      {"ZEMAKIT_NATIVE_RESIDENT_POOL_FRACTION", "1.01"},
      {"ZEMAKIT_NATIVE_RESIDENT_POOL_MAX_MB", "-1"},
      {"ZEMAKIT_NATIVE_RESIDENT_POOL_MAX_MB", "inf"},
  };
  for (const auto& [name, value] : bad) {
    // The inner guard clears the settings for one pair and puts them back, so a bad value does not
    // reach the next pair.
    EnvGuard one;
    setenv(name, value, 1);
    EXPECT_THROW(resident_budget_bytes(int64_t{1} << 30, 0.75, 1536.0), ValueError) << name;
  }
  env.set("ZEMAKIT_NATIVE_PERSISTENT_MAX_MB", "nan");
  EXPECT_THROW(persistent_limit_bytes(), ValueError);
}

TEST(ScheduleTest, FitScheduleHasAFloorOfStepsAndWholeEpochs) {
  const FitSchedule short_run = fit_schedule(1000, 300, 10);  // 4 steps a pass, 40 < 2005
  EXPECT_EQ(short_run.steps_per_pass, 4);
  EXPECT_EQ(short_run.total_steps, 2005);
  // 2005 / 10 gives 200 whole steps, so five steps remain after the tenth epoch.
  EXPECT_EQ(short_run.epoch_length, 200);
  const FitSchedule long_run = fit_schedule(1'000'000, 100, 3);
  EXPECT_EQ(long_run.total_steps, 30000);
  EXPECT_EQ(long_run.epoch_length, 10000);
  EXPECT_EQ(fit_schedule(0, 64, 1).steps_per_pass, 1);
  EXPECT_THROW(fit_schedule(10, 0, 1), ValueError);
}

TEST(ScheduleTest, ResidentChoiceFitsWholeBatchesOrSaysWhyNot) {
  EnvGuard env;
  // 4 + 2 * 4 + 8 = 20 bytes a sample; 0.75 of 20,000 bytes holds 750 samples.
  ResidentRequest r{.storage_limit_bytes = 20000,
                    .valid_count = 1000,
                    .channels = 2,
                    .target_bytes = 4,
                    .time_bytes = 40,
                    .batch_size = 200};
  ResidentChoice p = choose_resident_pools(r);
  EXPECT_TRUE(p.use);
  EXPECT_EQ(p.bytes_per_sample, 20);
  EXPECT_EQ(p.capacity, 600);  // a whole number of batches
  EXPECT_FALSE(p.rotate_pools);
  EXPECT_FALSE(p.note);

  r.valid_count = 500;  // every sample fits: the pool holds exactly them
  EXPECT_EQ(choose_resident_pools(r).capacity, 500);

  r.valid_count = 1000;
  env.set("ZEMAKIT_NATIVE_PERSISTENT_MAX_MB", "0.01");  // 10,485 bytes < 20,040
  p = choose_resident_pools(r);
  EXPECT_TRUE(p.use && p.rotate_pools);

  // One batch would need 800 * 20 = 16,000 bytes against a budget of 15,000; sizes this small
  // print as 0 MB in the note.
  r.batch_size = 800;  // not one batch fits
  p = choose_resident_pools(r);
  EXPECT_FALSE(p.use);
  EXPECT_EQ(p.note,
            "Native persistent pools exceed budget (0 MB > 0 MB); using threaded "
            "host streaming.");
  env.set("ZEMAKIT_NATIVE_PERSISTENT_MAX_MB", "8192");
  EXPECT_FALSE(choose_resident_pools(r).note);
  r.batch_size = 200;
  r.narrow_positions = false;
  p = choose_resident_pools(r);
  EXPECT_FALSE(p.use);
  EXPECT_EQ(p.note,
            "Native indexed persistent pools require uint32 sample indices; using "
            "threaded host streaming.");
}

TEST(ScheduleTest, ResumedStepKeepsTheShareOfTheSchedule) {
  // 50 of 200 steps is a quarter, and a quarter of 2005 is 501.25, cut to 501.
  EXPECT_EQ(resumed_step(50, 200, 2005), 501);
  EXPECT_EQ(resumed_step(300, 200, 2005), 2005);  // never past the end
  // Without both numbers, or with a total of 0, there is no share to carry over and the step is 0.
  EXPECT_EQ(resumed_step(std::nullopt, 200, 2005), 0);
  EXPECT_EQ(resumed_step(50, std::nullopt, 2005), 0);
  EXPECT_EQ(resumed_step(0, 200, 2005), 0);
  EXPECT_EQ(resumed_step(50, 0, 2005), 0);
}

}  // namespace
}  // namespace zema::encoder
