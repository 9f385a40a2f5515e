// The pieces of a training run that every native training path shares: the half-cosine
// learning-rate schedule, the rule for which steps read their loss back from the device, the
// early-stopping record over a moving average of the epoch loss, and the batch-size
// decisions taken before the first step. Pure functions of their arguments and, where named,
// of the ZEMAKIT_* environment (read at every call); EarlyStop is a plain value used by one
// thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace zema::encoder {

// ---- learning rate ----

// The floor of the schedule: min(lr, 1e-4), so a peak at or below 1e-4 stays constant.
double min_learning_rate(double lr);

// The rate of the step that follows `completed_steps` finished steps of `total_steps`:
// min + (lr - min) * (1 + cos(pi * completed / max(1, total))) / 2. The first step gets lr.
double cosine_learning_rate(double lr, int64_t completed_steps, int64_t total_steps);

// ---- loss read-back ----

// Whether step number `step_number` (counted from 1) reads its loss back: every 100th step,
// every step that ends an epoch of `epoch_length` steps, and the last step.
// REQUIRES: epoch_length >= 1.
bool reads_loss(int64_t step_number, int64_t epoch_length, int64_t total_steps);

// ---- early stopping ----

struct EarlyStopOptions {
  bool enabled = true;          // false: every epoch end is a no-op
  double patience = 10;         // counted bad epochs that stop the run
  double min_delta_rel = 1e-4;  // an average must beat best * (1 - this) to count as progress
  double warmup_epochs = 5;     // epochs numbered below this never count as bad
  double ema_alpha = 0.3;       // weight of the newest epoch loss in the moving average
  // true (the torch back end's rule): during warm-up the best average follows every new low,
  // without min_delta_rel and leaving the bad count alone; false: only progress counts there.
  bool warmup_tracks_low = false;
};

// The moving-average record. Epochs are numbered from 1 (the first epoch end is epoch 1).
class EarlyStop {
 public:
  explicit EarlyStop(EarlyStopOptions options) : options_(options) {}

  // Takes the mean loss of epoch `epoch`; true when training must stop now. An improvement
  // resets the bad count also during warm-up; warm-up only keeps bad epochs from counting.
  bool end_epoch(int64_t epoch, double epoch_loss);

  std::optional<double> average() const { return average_; }
  double best() const { return best_; }
  int64_t bad_epochs() const { return bad_; }

 private:
  EarlyStopOptions options_;
  std::optional<double> average_;
  double best_ = std::numeric_limits<double>::infinity();
  int64_t bad_ = 0;
};

// ---- batch size ----

// A batch size and why it differs from the one asked for; `reason` is empty exactly when the
// size did not change.
struct BatchDecision {
  int64_t size = 0;
  std::optional<std::string> reason;
};

// What the device-cap decision asks of a trainer; the fields are what the trainer reports
// (an absent device means "not a WGPU trainer").
struct TrainerLimits {
  std::optional<std::string> device;
  int64_t storage_limit_bytes = 0;               // 0: not reported
  int64_t training_scratch_bytes_per_query = 0;  // 0: not reported (8192 assumed)
};

// The step a batch lowered to fit its workload is rounded down to.
inline constexpr int64_t kBatchMultiple = 1024;
// The fewest steps a fit takes, however few its epochs and samples.
inline constexpr int64_t kMinSteps = 2005;

// value <= 0 gives 1; multiple <= 1 gives value; else value rounded down to a multiple, but a
// value below the multiple stays. Never 0.
int64_t floor_multiple(int64_t value, int64_t multiple);

// Whole mebibytes, ties to even, followed by " MB" (1572864 -> "2 MB").
std::string format_mb(int64_t byte_count);

// Caps `requested` by ZEMAKIT_NATIVE_BATCH_CAP on any device, else by the WGPU storage limit
// (ZEMAKIT_NATIVE_BATCH_FRACTION, ZEMAKIT_NATIVE_BATCH_MAX). ValueError "batch_size must be
// positive" for requested <= 0, before any variable is read; the variables' own errors after.
BatchDecision training_batch_size(const TrainerLimits& trainer, int64_t requested);

// With ZEMAKIT_NATIVE_WORKLOAD_CAP on, lowers `batch_size` so that `epochs` passes over
// `sample_count` samples take about `min_steps` steps. Raises nothing: counts that are not
// positive leave the batch unchanged.
BatchDecision workload_batch_size(int64_t batch_size, int64_t sample_count, int64_t epochs,
                                  int64_t min_steps = kMinSteps);

// ---- resident-pool budget ----

// ZEMAKIT_NATIVE_RESIDENT_POOL: on unless "0", "false", "no" or "off" (stripped, any case).
bool resident_pools_enabled();

// The device bytes resident pools may take: min(storage_limit * fraction, max_mb MiB), each
// truncated, with fraction = ZEMAKIT_NATIVE_RESIDENT_POOL_FRACTION and max_mb =
// ZEMAKIT_NATIVE_RESIDENT_POOL_MAX_MB (the defaults are the caller's, read in that order).
// ValueError naming the variable unless 0 < fraction <= 1 and max_mb > 0.
int64_t resident_budget_bytes(int64_t storage_limit, double default_fraction,
                              double default_max_mb);

// ZEMAKIT_NATIVE_PERSISTENT_MAX_MB (default 8192, must be positive), in bytes, truncated.
int64_t persistent_limit_bytes();

// ---- an in-memory fit ----

// The step budget of `epochs` passes over `valid_count` samples in batches of `batch_size`:
// at least `min_steps` steps, epochs of total / epochs steps.
struct FitSchedule {
  int64_t steps_per_pass = 1;
  int64_t total_steps = 1;
  int64_t epoch_length = 1;
};
FitSchedule fit_schedule(int64_t valid_count, int64_t batch_size, int64_t epochs,
                         int64_t min_steps = kMinSteps);

struct ResidentRequest {
  int64_t storage_limit_bytes = 0;  // the trainer's device storage
  int64_t valid_count = 0;          // samples to train
  int64_t channels = 0;             // targets per sample
  int64_t target_bytes = 4;         // 2 for float16 targets
  int64_t time_bytes = 0;           // the time table, kept resident beside the pools
  int64_t batch_size = 1;
  bool narrow_positions = true;  // every sample index fits 32 bits
};

// Whether an in-memory fit on a GPU trains from resident pools, and how: the pools hold
// `capacity` samples (a whole number of batches when they cannot hold every sample) of
// `bytes_per_sample` each, rotated when every sample at once would pass the persistent limit.
// Otherwise `note` says why host streaming is used (nullopt when there is nothing to say).
// Reads the resident budget settings, with their errors.
struct ResidentChoice {
  bool use = false;
  int64_t capacity = 0;
  int64_t bytes_per_sample = 0;
  bool rotate_pools = false;
  std::optional<std::string> note;
};
ResidentChoice choose_resident_pools(const ResidentRequest& r);

// The step host streaming goes on from after a resident run stopped at `completed` of its
// `total` steps: the same share of `total_steps`. 0 when the run did not say how far it got.
int64_t resumed_step(std::optional<int64_t> completed, std::optional<int64_t> total,
                     int64_t total_steps);

}  // namespace zema::encoder
