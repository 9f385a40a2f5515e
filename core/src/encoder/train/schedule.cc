/*
 * Turns workload sizes, trainer limits and environment settings into batch sizes, step counts,
 * learning rates and stop decisions. Apart from EarlyStop, which carries its average and best
 * value between epochs, the functions keep no state and read their variables anew on each call.
 * Explicit settings out of range throw ValueError instead of being clamped. The pool choice draws
 * on the two byte limits computed here, and its capacity is rounded the way the resident pool plan
 * needs.
 */
#include "zema/encoder/train/schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "zema/base/env.h"
#include "zema/base/error.h"

namespace zema::encoder {
namespace {

// A variable set to an empty string counts as set.
bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

// The reason is kept just when the batch changed, so callers can build it unconditionally.
BatchDecision decided(int64_t requested, int64_t batch, std::string reason) {
  if (batch == requested) return {batch, std::nullopt};
  return {batch, std::move(reason)};
}

}  // namespace

// An lr below 1e-4 is its own floor, which makes the cosine schedule constant.
double min_learning_rate(double lr) { return std::min(lr, 1e-4); }

// Falls from lr to the floor: for lr = 0.01 the midpoint is 0.00505. Keep completed_steps within
// total_steps, as the cosine climbs again beyond it. max avoids dividing by zero.
double cosine_learning_rate(double lr, int64_t completed_steps, int64_t total_steps) {
  const double floor = min_learning_rate(lr);
  const double progress =
      static_cast<double>(completed_steps) / static_cast<double>(std::max<int64_t>(1, total_steps));
  return floor + ((lr - floor) * (1.0 + std::cos(std::numbers::pi * progress))) * 0.5;
}

// step_number counts from 1 and epoch_length must not be 0. With length 7 and total 20, reads fall
// on 7, 14 and 20.
bool reads_loss(int64_t step_number, int64_t epoch_length, int64_t total_steps) {
  return step_number % 100 == 0 || step_number % epoch_length == 0 || step_number == total_steps;
}

// Call once per epoch, counting from 1; true means stop.
bool EarlyStop::end_epoch(int64_t epoch, double epoch_loss) {
  if (!options_.enabled) return false;
  const double a = options_.ema_alpha;
  // The first loss starts the average. With alpha 0.3, an average of 1.0 and a loss of 0.5 give
  // 0.85.
  average_ = average_ ? a * epoch_loss + (1.0 - a) * *average_ : epoch_loss;
  if (options_.warmup_tracks_low && static_cast<double>(epoch) < options_.warmup_epochs) {
    // Here any lower average becomes the best, without the margin required below.
    best_ = std::min(best_, *average_);
    return false;
  }
  // With best 1.0 and margin 0.01 the average must fall below 0.99. A smaller gain leaves best_
  // alone, so slow gains can add up to an improvement.
  if (*average_ < best_ * (1.0 - options_.min_delta_rel)) {
    best_ = *average_;
    bad_ = 0;
    return false;
  }
  if (static_cast<double>(epoch) >= options_.warmup_epochs) {
    ++bad_;
    if (static_cast<double>(bad_) >= options_.patience) return true;
  }
  return false;
}

int64_t floor_multiple(int64_t value, int64_t multiple) {
  if (value <= 0) return 1;
  if (multiple <= 1) return value;
  // 10000 by 4096 gives 8192. A value below the multiple is returned as is, 3000 staying 3000, so
  // the result is never 0.
  return std::max((value / multiple) * multiple, std::min(value, multiple));
}

std::string format_mb(int64_t byte_count) {
  return fmt::format("{:.0f} MB", static_cast<double>(byte_count) / 1048576.0);
}

BatchDecision training_batch_size(const TrainerLimits& trainer, int64_t requested) {
  if (requested <= 0) throw ValueError("batch_size must be positive");
  // Comes before the device check, so an explicit cap holds on every device and replaces the
  // automatic one.
  if (env_is_set("ZEMAKIT_NATIVE_BATCH_CAP")) {
    const int64_t cap = env_int("ZEMAKIT_NATIVE_BATCH_CAP", 0);
    if (cap <= 0) throw ValueError("ZEMAKIT_NATIVE_BATCH_CAP must be positive");
    return decided(requested, std::min(requested, cap), fmt::format("env cap={}", cap));
  }
  // CPU and CUDA trainers, and a WGPU trainer that moved to the CPU, get no automatic cap.
  if (trainer.device != "wgpu") return {requested, std::nullopt};
  const int64_t storage = trainer.storage_limit_bytes;
  if (storage <= 0) {
    return decided(requested, std::min<int64_t>(requested, 8192), "fallback portable WGPU cap");
  }
  const double fraction = env_real("ZEMAKIT_NATIVE_BATCH_FRACTION", 0.75);
  // Written as a negation so that NaN is refused too.
  if (!(fraction > 0.0 && fraction <= 1.0)) {
    throw ValueError("ZEMAKIT_NATIVE_BATCH_FRACTION must be in (0, 1]");
  }
  int64_t scratch = trainer.training_scratch_bytes_per_query;
  if (scratch <= 0) scratch = 2048 * 4;
  // 1 GiB at 0.75 with 8192 bytes per query fits 98304 queries. That is already a multiple of 4096
  // and below the 262144 maximum, so it becomes the cap.
  const double fit =
      std::floor(static_cast<double>(storage) * fraction / static_cast<double>(scratch));
  const int64_t storage_cap = std::max<int64_t>(1, static_cast<int64_t>(fit));
  const int64_t perf_default = storage >= (int64_t{1} << 30) ? 262144 : 192512;
  const int64_t perf_max = env_int("ZEMAKIT_NATIVE_BATCH_MAX", perf_default);
  if (perf_max <= 0) throw ValueError("ZEMAKIT_NATIVE_BATCH_MAX must be positive");
  const int64_t auto_cap = std::min(floor_multiple(storage_cap, 4096), perf_max);
  return decided(
      requested, std::min(requested, auto_cap),
      fmt::format("auto WGPU cap={} from storage limit {} at {:.0f}%, performance max={}", auto_cap,
                  format_mb(storage), fraction * 100.0, perf_max));
}

BatchDecision workload_batch_size(int64_t batch_size, int64_t sample_count, int64_t epochs,
                                  int64_t min_steps) {
  const std::string on = env_word("ZEMAKIT_NATIVE_WORKLOAD_CAP").value_or("");
  // Off unless switched on by one of these words; the batch then passes through unchanged.
  if (on != "1" && on != "true" && on != "yes" && on != "on") return {batch_size, std::nullopt};
  if (sample_count <= 0 || epochs <= 0 || min_steps <= 0) return {batch_size, std::nullopt};
  // samples * epochs / min_steps rounded up, without overflow for any 64-bit counts.
  const __int128 work = static_cast<__int128>(sample_count) * epochs;
  // 1000000 samples, 10 epochs and 2000 steps give 5000: 200 batches per epoch. Rounding down to a
  // multiple afterwards can only add steps.
  const __int128 target = std::max<__int128>(1, (work + min_steps - 1) / min_steps);
  const int64_t clamped = target > INT64_MAX ? INT64_MAX : static_cast<int64_t>(target);
  const int64_t cap = floor_multiple(clamped, kBatchMultiple);
  return decided(batch_size, std::min(batch_size, cap),
                 fmt::format("workload cap={} for {} epochs/{} min steps", cap, epochs, min_steps));
}

bool resident_pools_enabled() {
  // unset or blank: on
  const std::string v = env_word("ZEMAKIT_NATIVE_RESIDENT_POOL").value_or("");
  // An unrecognised word leaves the pools on.
  return !(v == "0" || v == "false" || v == "no" || v == "off");
}

int64_t resident_budget_bytes(int64_t storage_limit, double default_fraction,
                              double default_max_mb) {
  const double fraction = env_real("ZEMAKIT_NATIVE_RESIDENT_POOL_FRACTION", default_fraction);
  if (!(fraction > 0.0 && fraction <= 1.0)) {
    throw ValueError("ZEMAKIT_NATIVE_RESIDENT_POOL_FRACTION must be in (0, 1]");
  }
  const double max_mb = env_real("ZEMAKIT_NATIVE_RESIDENT_POOL_MAX_MB", default_max_mb);
  if (!(max_mb > 0.0 && std::isfinite(max_mb))) {
    throw ValueError("ZEMAKIT_NATIVE_RESIDENT_POOL_MAX_MB must be a positive number of MiB");
  }
  const double by_storage = std::trunc(static_cast<double>(storage_limit) * fraction);
  const double by_cap = std::trunc(max_mb * 1048576.0);
  // The smaller limit wins: 1 GiB at 0.75 is 768 MiB, below a cap of 1536.
  return static_cast<int64_t>(std::min(by_storage, by_cap));
}

int64_t persistent_limit_bytes() {
  const double max_mb = env_real("ZEMAKIT_NATIVE_PERSISTENT_MAX_MB", 8192.0);
  if (!(max_mb > 0.0 && std::isfinite(max_mb))) {
    throw ValueError("ZEMAKIT_NATIVE_PERSISTENT_MAX_MB must be a positive number of MiB");
  }
  // The bound keeps the cast within int64 for any finite setting.
  return static_cast<int64_t>(std::min(std::trunc(max_mb * 1048576.0), 9.0e18));
}

FitSchedule fit_schedule(int64_t valid_count, int64_t batch_size, int64_t epochs,
                         int64_t min_steps) {
  if (batch_size <= 0 || epochs <= 0) {
    throw ValueError("batch_size and epochs must be positive");
  }
  FitSchedule s;
  s.steps_per_pass = std::max<int64_t>(1, (valid_count + batch_size - 1) / batch_size);
  s.total_steps = std::max(min_steps, epochs * s.steps_per_pass);
  // 80 samples, batch 16, 3 epochs and 100 minimum steps give 5 per pass, 100 in total and epochs
  // of 33. The last step misses that grid, which is why reads_loss tests total_steps separately.
  s.epoch_length = std::max<int64_t>(1, s.total_steps / epochs);
  return s;
}

ResidentChoice choose_resident_pools(const ResidentRequest& r) {
  ResidentChoice p;
  const int64_t budget = resident_budget_bytes(r.storage_limit_bytes, 0.75, 1536.0);
  // Two channels of 4 bytes come to 20 bytes a sample.
  p.bytes_per_sample = 4 + r.channels * r.target_bytes + 8;
  const int64_t persistent_limit = persistent_limit_bytes();
  const int64_t persistent = r.valid_count * p.bytes_per_sample + r.time_bytes;
  int64_t capacity = std::min(budget / p.bytes_per_sample, r.valid_count);
  if (capacity >= r.batch_size && r.narrow_positions) {
    if (capacity < r.valid_count) {
      // Whole batches per pool keep the planned and the actual batch counts equal: 50 at batch 16
      // becomes 48.
      capacity = std::max(r.batch_size, (capacity / r.batch_size) * r.batch_size);
    }
    p.use = true;
    p.capacity = capacity;
    // Rotation is chosen when all samples together exceed the persistent limit, even though one
    // pool fits the budget.
    p.rotate_pools = persistent > persistent_limit;
  } else if (persistent > persistent_limit) {
    p.note = fmt::format(
        "Native persistent pools exceed budget ({} > {:.0f} MB); using threaded host streaming.",
        format_mb(persistent), static_cast<double>(persistent_limit) / 1048576.0);
  } else if (!r.narrow_positions) {
    p.note =
        "Native indexed persistent pools require uint32 sample indices; using threaded host "
        "streaming.";
  }
  return p;
}

// Carries progress over as a share: 50 of 200 steps resumes at 250 of 1000. Missing or
// non-positive counts start at 0, and the share is capped at 1.
int64_t resumed_step(std::optional<int64_t> completed, std::optional<int64_t> total,
                     int64_t total_steps) {
  if (!completed || !total || *total <= 0 || *completed <= 0) return 0;
  const double share = std::min(1.0, static_cast<double>(*completed) / static_cast<double>(*total));
  return static_cast<int64_t>(share * static_cast<double>(total_steps));
}

}  // namespace zema::encoder
