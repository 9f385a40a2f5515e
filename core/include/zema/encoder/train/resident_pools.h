// Training from sample pools resident on the GPU. The valid samples are split into shards of
// at most the pool capacity, in a fixed spread-out order; each shard goes to the device once
// as an indexed pool (32-bit positions, targets, the per-frame time table), and every step
// then only names a strided range of the resident pool, so no host batch crosses per step.
// When all shards together exceed the persistent budget, one shard is resident at a time and
// the shards rotate. After a pool's uniform steps, device-drawn importance steps may follow.
//
// Runs on the caller's thread and starts none; the trainer is used by this call alone while
// it runs. The inputs are only read, and only during the call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zema/encoder/train/batch_fill.h"
#include "zema/encoder/train/schedule.h"
#include "zema/engine/engine_trainer.h"

namespace zema::encoder {

struct ResidentPoolInputs {
  ValueTable rows;  // the training values as prepared
  // Rows that take part, ascending; each below 2^32.
  std::span<const uint32_t> valid_positions;
  std::span<const float> time_values;  // normalised time per frame
  int64_t spatial_size = 0;            // sample positions per frame
  int64_t grid_width = 0;              // training-grid columns
};

struct ResidentPoolOptions {
  int64_t epochs = 1;
  int64_t batch_size = 1;         // samples per uniform step
  double lr = 0.01;               // peak learning rate
  int64_t resident_capacity = 1;  // most samples one pool holds; >= batch_size
  EarlyStopOptions early_stop;
  bool importance_sampling = false;   // allows the correction steps
  double imp_warmup_frac = 0.1;       // share of the epochs before correction steps start
  double imp_alpha = 1.0;             // importance exponent handed to the device
  int64_t imp_refresh_epochs = 5;     // epochs between distribution refreshes
  int64_t pool_bytes_per_sample = 0;  // device bytes per sample, for the printed sizes only
  std::optional<double> rrmse_scale;  // turns a loss into a relative error on the bar
  bool rotate_pools = false;          // one shard resident at a time
  bool float16_targets = false;       // targets travel as half-precision pairs
};

// How far a run got. Kept up to date while the run goes, so that a caller that catches an
// error from the run knows which part of the schedule is done and can continue from there
// instead of starting over on weights that are already partly trained.
struct ResidentProgress {
  int64_t completed_steps = 0;  // optimizer steps applied, uniform and correction alike
  int64_t total_steps = 0;      // steps of the whole plan (0 until planned)
  int64_t epochs_done = 0;      // epochs fully finished, early-stopping bookkeeping included
};

// Trains `trainer` from resident pools as described above; true when at least one optimizer
// step ran. ValueError "ZEMAKIT_IMPORTANCE_EXTRA_FRAC must be non-negative" (importance on)
// before anything is printed or sent; errors of the trainer propagate unchanged, with the
// pools uploaded so far left resident and `progress` telling how far the run got.
// REQUIRES: inputs.valid_positions not empty; options.batch_size, epochs >= 1.
bool fit_resident_pools(engine::EngineTrainer& trainer, const ResidentPoolInputs& inputs,
                        const ResidentPoolOptions& options, ResidentProgress& progress);

// The plan's numbers, exposed for the tests and the printed lines.
struct ResidentPlan {
  int64_t pool_capacity = 0;
  int64_t batches_per_pass = 0;  // A
  int64_t passes_per_epoch = 0;  // P
  int64_t uniform_steps = 0;     // U = A * P, per epoch
  int64_t importance_start = 0;  // E0, the first epoch with correction steps
  double extra_frac = 0.0;       // f
  std::vector<int64_t> pool_sizes;
  int64_t corrections_per_pass = 0;  // K
  int64_t total_steps = 0;
};
ResidentPlan plan_resident_pools(int64_t valid_count, const ResidentPoolOptions& options);

}  // namespace zema::encoder
