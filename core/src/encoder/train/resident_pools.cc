/*
 * Plans and runs training from pools of samples held in device memory. The plan is arithmetic over
 * the sample count and options; the fit then uploads shards of the valid positions, walks each in
 * strided batches and, after warm-up, adds importance-weighted steps per shard. Both must count
 * steps alike, because the learning rate and the progress bar run towards the planned total. One
 * seeded generator supplies the upload order first and the walks after it, so adding or moving a
 * draw changes the later ones. Progress is written in place and stays readable after a throw.
 */
#include "zema/encoder/train/resident_pools.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "zema/base/env.h"
#include "zema/base/error.h"
#include "zema/base/float16.h"
#include "zema/base/output.h"
#include "zema/base/progress.h"
#include "zema/encoder/train/pool_draws.h"
#include "zema/engine/device.h"
#include "zema/engine/target_words.h"

namespace zema::encoder {
namespace {

// Fixed, so equal inputs give equal upload orders and walks from run to run.
constexpr uint64_t kSeed = 29071;

// For a >= 0 and b > 0. Testing the remainder instead of adding b - 1 avoids overflow near the top
// of int64: 80 by 16 gives 5, 81 by 16 gives 6.
int64_t ceil_div(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// 1234567 -> "1,234,567".
std::string with_commas(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits is left: for 1234567 at i = 1 (6 left) and
    // i = 4 (3 left). i > 0 keeps 123 from becoming ",123".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// Half-precision or float32 words of the rows at `indices`, as an indexed pool takes them.
std::vector<uint32_t> target_words(const ValueTable& rows, std::span<const uint32_t> indices,
                                   bool float16) {
  const size_t c = static_cast<size_t>(rows.cols);
  const size_t n = indices.size() * c;
  std::vector<uint32_t> words;
  if (rows.type == ValueType::kFloat16) {
    const auto* halves = static_cast<const uint16_t*>(rows.data);
    std::vector<uint16_t> picked(n);
    for (size_t r = 0; r < indices.size(); ++r) {
      std::copy_n(halves + indices[r] * c, c, picked.data() + r * c);
    }
    // Halves that stay halves are packed without conversion; otherwise each is widened to a float
    // whose bits fill one word.
    if (float16) {
      words.resize(engine::half_word_count(n));
      engine::pack_half_words(picked, words);
    } else {
      words.resize(n);
      for (size_t i = 0; i < n; ++i) words[i] = std::bit_cast<uint32_t>(half_to_float(picked[i]));
    }
    return words;
  }
  const auto* floats = static_cast<const float*>(rows.data);
  std::vector<float> picked(n);
  for (size_t r = 0; r < indices.size(); ++r) {
    std::copy_n(floats + indices[r] * c, c, picked.data() + r * c);
  }
  if (float16) {
    words.resize(engine::half_word_count(n));
    engine::pack_float_targets_as_half_words(picked, words);
  } else {
    words.resize(n);
    std::transform(picked.begin(), picked.end(), words.begin(),
                   [](float v) { return std::bit_cast<uint32_t>(v); });
  }
  return words;
}

}  // namespace

// Example: 80 samples, batch 16, capacity 32 and 1 epoch give pools of 32, 32 and 16, 5 batches
// per pass, 401 passes and 2005 uniform steps.
ResidentPlan plan_resident_pools(int64_t valid_count, const ResidentPoolOptions& o) {
  if (o.epochs < 1 || o.batch_size < 1 || o.resident_capacity < 1) {
    throw ValueError("resident pools need positive epochs, batch_size and resident_capacity");
  }
  if (valid_count < 1) throw ValueError("resident pools need at least one valid sample");
  ResidentPlan p;
  const int64_t batch = o.batch_size;
  p.pool_capacity = std::min(o.resident_capacity, valid_count);
  // Counted over all samples, while the fit rounds up per pool. The two agree when a capacity
  // below valid_count is a multiple of the batch: 2 + 2 + 1 = 5 for pools 32, 32, 16 at batch 16.
  p.batches_per_pass = std::max<int64_t>(ceil_div(valid_count, batch), 1);
  if (valid_count < 1000000) {
    // Small sets repeat passes until the epoch holds at least s batches. With 500000 samples,
    // batch 262144 and 100 epochs, s = 21 and a pass has 2 batches, so the epoch takes 11 passes.
    const int64_t s = std::max<int64_t>(ceil_div(2005, std::max<int64_t>(o.epochs, 1)), 1);
    p.passes_per_epoch = std::max<int64_t>(ceil_div(s, p.batches_per_pass), 1);
  } else {
    p.passes_per_epoch = 1;
  }
  p.uniform_steps = p.batches_per_pass * p.passes_per_epoch;
  const double start = std::ceil(static_cast<double>(o.epochs) * o.imp_warmup_frac);
  // Clamped to [0, epochs] while still a double, so a huge fraction is never cast. The negated
  // test sends NaN to 0 as well. A result equal to epochs means no importance epoch.
  p.importance_start = !(start > 0.0)                           ? 0
                       : start >= static_cast<double>(o.epochs) ? o.epochs
                                                                : static_cast<int64_t>(start);

  double f = 0.0;
  // The variable is read just when importance sampling is on, so a bad value is ignored otherwise.
  // Infinity is refused because the step counts derived from it are cast to int64.
  if (o.importance_sampling) {
    f = env_real("ZEMAKIT_IMPORTANCE_EXTRA_FRAC", 0.125);
    if (f < 0.0) throw ValueError("ZEMAKIT_IMPORTANCE_EXTRA_FRAC must be non-negative");
    if (std::isinf(f)) throw OverflowError("cannot convert float infinity to integer");
  }
  p.extra_frac = f;

  for (int64_t left = valid_count; left > 0;) {
    const int64_t take = std::min(left, p.pool_capacity);
    p.pool_sizes.push_back(take);
    left -= take;
  }
  for (int64_t c : p.pool_sizes) {
    if (f > 0.0) {
      // Rounded up per pool, so even a one-batch pool gets a correction: pools 32, 32, 16 at batch
      // 16 and f = 0.125 give 1 + 1 + 1 = 3.
      p.corrections_per_pass +=
          static_cast<int64_t>(std::ceil(static_cast<double>(ceil_div(c, batch)) * f));
    }
  }
  const int64_t importance_epochs = std::max<int64_t>(o.epochs - p.importance_start, 0);
  p.total_steps =
      o.epochs * p.uniform_steps + importance_epochs * p.passes_per_epoch * p.corrections_per_pass;
  return p;
}

// Returns whether at least one step ran. An exception from a step or a cancel check passes
// through, with progress holding the steps finished before it.
bool fit_resident_pools(engine::EngineTrainer& trainer, const ResidentPoolInputs& in,
                        const ResidentPoolOptions& o, ResidentProgress& progress) {
  const int64_t valid_count = static_cast<int64_t>(in.valid_positions.size());
  const ResidentPlan plan = plan_resident_pools(valid_count, o);
  const int64_t n_pools = static_cast<int64_t>(plan.pool_sizes.size());
  const int64_t pool_bytes = plan.pool_capacity * o.pool_bytes_per_sample;
  const double f = plan.extra_frac;
  const int64_t batch = o.batch_size;
  // Must round exactly as the plan does for corrections_per_pass, or completed would miss
  // total_steps.
  auto correction_steps = [&](int64_t count) -> int64_t {
    if (!(f > 0.0)) return 0;
    return static_cast<int64_t>(std::ceil(static_cast<double>(ceil_div(count, batch)) * f));
  };

  const std::string description = plan.pool_capacity < valid_count
                                      ? with_commas(plan.pool_capacity) + " of " +
                                            with_commas(valid_count) + " samples per pool"
                                      : "all " + with_commas(valid_count) + " samples";
  print_line(fmt::format("Native resident GPU passes: {}, {}, {} pool(s)/pass", description,
                         format_mb(pool_bytes), n_pools));
  print_line(fmt::format("Native epoch coverage: {} complete pass(es), {} uniform steps/epoch",
                         plan.passes_per_epoch, plan.uniform_steps));
  if (f > 0.0) {
    print_line(fmt::format(
        "Native importance correction: starts after {} epoch(s), +{:.1f}% weighted steps per "
        "resident pool",
        plan.importance_start, f * 100.0));
  }
  const int64_t uniform_total = o.epochs * plan.uniform_steps;
  print_line(fmt::format("Native optimizer steps: {} uniform + {} importance", uniform_total,
                         plan.total_steps - uniform_total));

  // Reset after planning, so options the plan refuses leave the caller's progress untouched.
  progress = ResidentProgress{};
  progress.total_steps = plan.total_steps;
  PoolRng rng(kSeed);
  trainer.clear_training_pools();

  // Upload order entry m is valid_positions[(offset + m * stride) mod V]: the stride is
  // coprime with V, so the shards partition the samples and each spreads over the cube.
  const uint64_t upload_stride = static_cast<uint64_t>(coprime_stride(rng, valid_count));
  const uint64_t upload_offset = static_cast<uint64_t>(rng.integer(0, valid_count));
  // Running sums of the sizes: 32, 32, 16 start at 0, 32, 64 in the upload order.
  std::vector<int64_t> pool_offsets(n_pools, 0);
  for (int64_t i = 1; i < n_pools; ++i)
    pool_offsets[i] = pool_offsets[i - 1] + plan.pool_sizes[i - 1];
  std::vector<bool> uploaded(n_pools, false), cdf_ready(n_pools, false);
  std::optional<int64_t> resident;  // the shard in device memory, in rotating mode

  // On return shard i is the selected pool, whichever path was taken. A persistent shard keeps
  // device index i; a rotating one sits at index 0, since the others were cleared.
  auto upload_pool_shard = [&](int64_t i) {
    if (!o.rotate_pools && uploaded[i]) {
      trainer.select_training_pool(i);
      return;
    }
    if (o.rotate_pools) {
      // With a single shard, rotation therefore uploads once and reuses it on later passes.
      if (resident == i) {
        trainer.select_training_pool(0);
        return;
      }
      // Cleared before the next append, so two shards never share device memory.
      trainer.clear_training_pools();
    }
    const int64_t count = plan.pool_sizes[i];
    std::vector<uint32_t> indices(static_cast<size_t>(count));
    const uint64_t v = static_cast<uint64_t>(valid_count);
    for (int64_t j = 0; j < count; ++j) {
      const uint64_t m = static_cast<uint64_t>(pool_offsets[i] + j);
      // With V = 80, stride 3 and offset 10, the first shard takes entries 10, 13, 16 and so on.
      indices[j] = in.valid_positions[(m * upload_stride + upload_offset) % v];
    }
    {
      const std::vector<uint32_t> words = target_words(in.rows, indices, o.float16_targets);
      trainer.append_indexed_training_pool(indices, words, o.float16_targets, in.time_values,
                                           in.spatial_size, in.grid_width);
    }
    resident = i;
    uploaded[i] = true;
    // A new upload has no CDF yet, so a rotating shard rebuilds it on its next importance visit.
    cdf_ready[i] = false;
    trainer.select_training_pool(o.rotate_pools ? 0 : i);
    trainer.set_training_pool_importance_alpha(o.imp_alpha);
    print_line(fmt::format("  Persistent pool {}/{} uploaded ({} samples{})", i + 1, n_pools,
                           with_commas(count), o.rotate_pools ? ", rotating" : ""));
  };

  if (o.rotate_pools) {
    print_line(
        fmt::format("Native rotating GPU pools: one shard resident at a time, {} shard(s), {} each",
                    n_pools, format_mb(pool_bytes)));
  } else {
    // Ascending order matters: the append order gives each shard the device index it is later
    // selected by.
    for (int64_t i = 0; i < n_pools; ++i) upload_pool_shard(i);
  }

  const std::string desc = std::string("Training native_") + engine::device_name(trainer.device());
  std::unique_ptr<Progress> bar = make_progress(desc, plan.total_steps);
  EarlyStop early_stop(o.early_stop);
  // A reference, so the caller sees the current count even when a step throws.
  int64_t& completed = progress.completed_steps;
  auto learning_rate = [&] { return cosine_learning_rate(o.lr, completed, plan.total_steps); };
  auto show = [&](double loss) {
    if (o.rrmse_scale) {
      // The clamp keeps a negative product from turning into NaN. A loss of 0.01 with scale 1
      // shows 10.00%.
      const double rrmse = 100.0 * std::sqrt(std::max(0.0, loss * *o.rrmse_scale));
      bar->set_postfix(fmt::format("loss={:.2e}, rrmse={:.2f}%", loss, rrmse));
    } else {
      bar->set_postfix(fmt::format("loss={:.2e}, lr={:.2e}", loss, learning_rate()));
    }
  };

  for (int64_t epoch = 0; epoch < o.epochs; ++epoch) {
    double loss_sum = 0.0;
    int64_t loss_count = 0;
    const bool importance = epoch >= plan.importance_start && f > 0.0;
    for (int64_t pass = 0; pass < plan.passes_per_epoch; ++pass) {
      for (int64_t i = 0; i < n_pools; ++i) {
        const int64_t c = plan.pool_sizes[i];
        upload_pool_shard(i);
        // Redrawn on each visit, so passes differ in order. A stride coprime with c reaches every
        // entry once: c = 8, stride 3, offset 2 visits 2, 5, 0, 3, 6, 1, 4, 7.
        const int64_t stride = coprime_stride(rng, c);
        const int64_t offset = rng.integer(0, c);
        for (int64_t start = 0; start < c;) {
          check_cancel();
          const int64_t n = std::min(c - start, batch);
          // (offset + start * stride) mod c without overflow: start, stride < c < 2^32.
          const int64_t first =
              static_cast<int64_t>((static_cast<uint64_t>(offset) +
                                    static_cast<uint64_t>(start) * static_cast<uint64_t>(stride)) %
                                   static_cast<uint64_t>(c));
          // Reading here gives every completed epoch at least one loss for early stopping.
          const bool last_uniform =
              pass == plan.passes_per_epoch - 1 && i == n_pools - 1 && start + n >= c;
          // completed counts corrections too, so a hundredth step that falls on a correction reads
          // nothing.
          const bool read = (completed + 1) % 100 == 0 || last_uniform;
          if (read) {
            const double loss =
                trainer.train_step_from_pool_range(first, stride, n, learning_rate());
            loss_sum += loss;
            ++loss_count;
            show(loss);
          } else {
            trainer.train_step_from_pool_range_async(first, stride, n, learning_rate());
          }
          ++completed;
          bar->update(1);
          start += n;
        }
        if (importance) {
          // The test uses the absolute epoch: a persistent pool with refresh 4 and start 10 is
          // built at 10, then rebuilt at 12 and 16, on each pass of those epochs. max avoids a
          // modulo by zero.
          if (!cdf_ready[i] || epoch % std::max<int64_t>(o.imp_refresh_epochs, 1) == 0) {
            trainer.refresh_training_pool_cdf();
            cdf_ready[i] = true;
          }
          for (int64_t k = correction_steps(c); k > 0; --k) {
            check_cancel();
            // A pool smaller than a batch is asked for no more than its own size.
            trainer.train_step_from_pool_async(std::min(batch, c), learning_rate(), true);
            ++completed;
            bar->update(1);
          }
        }
      }
    }
    bool stop = false;
    if (o.early_stop.enabled && loss_count > 0) {
      // The epoch loss is the mean of the losses read, not of all steps.
      stop = early_stop.end_epoch(epoch + 1, loss_sum / static_cast<double>(loss_count));
    }
    // Set before the stop check, so the stopping epoch counts as done.
    progress.epochs_done = epoch + 1;
    if (stop) break;
  }
  return completed > 0;
}

}  // namespace zema::encoder
