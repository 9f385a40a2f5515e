/*
 * Trains a model from tables in host memory while a second thread prepares the batches. Buffers
 * circulate: the producer takes a free one, fills it and queues it, and the training loop consumes
 * it and gives it back, so the buffer count bounds how far the producer runs ahead. Positions come
 * from a shuffled walk over the valid samples or, after warmup, from an importance sampler. The
 * training loop builds that sampler at agreed steps, and the producer waits for it there.
 */
#include "zema/encoder/train/host_streaming.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "zema/base/error.h"
#include "zema/base/float16.h"
#include "zema/base/output.h"
#include "zema/base/progress.h"
#include "zema/base/resources.h"
#include "zema/encoder/train/pool_draws.h"
#include "zema/engine/target_words.h"
#include "zema/field/batch_gather.h"

namespace zema::encoder {

// ---- BatchBuffers ----

void require_batch_memory(int64_t rows, int64_t cols, bool half_targets, int64_t buffer_count) {
  // In doubles: the product of figures from a configuration may pass 64 bits.
  const double per_row = 3.0 * sizeof(float) + static_cast<double>(cols) * (half_targets ? 2 : 4);
  // With 2 float columns a sample takes 12 + 8 = 20 bytes, so 3 buffers of 1024 samples need
  // 61,440.
  const double bytes = static_cast<double>(std::max<int64_t>(buffer_count, 1)) *
                       static_cast<double>(rows) * per_row;
  // Converting a double beyond the 64-bit range is undefined, so sizes near 2^64 (about 1.84e19)
  // are replaced by the largest value.
  require_memory(fmt::format("a training batch of {} samples ({} buffers of {} bytes a sample)",
                             rows, buffer_count, per_row),
                 bytes >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(bytes),
                 "lower batch_size (train.batch_size of the configuration)");
}

// Only one target store is sized: packed 32-bit words holding two halves each, or plain floats.
BatchBuffers::BatchBuffers(int64_t rows, int64_t cols, bool half_targets)
    : rows_(rows), cols_(cols), half_(half_targets), coords_(static_cast<size_t>(rows * 3)) {
  const auto values = static_cast<uint64_t>(rows * cols);
  if (half_) {
    words_.assign(engine::half_word_count(values), 0u);
  } else {
    targets_.resize(values);
  }
}

// The pointers refer to this object's vectors. Half rows follow each other without padding, so
// with an odd column count a row can start in the middle of a word.
BatchOut BatchBuffers::out() {
  std::byte* t = half_ ? reinterpret_cast<std::byte*>(words_.data())
                       : reinterpret_cast<std::byte*>(targets_.data());
  return {coords_.data(),
          3,
          t,
          cols_ * (half_ ? 2 : 4),
          half_ ? ValueType::kFloat16 : ValueType::kFloat32,
          rows_};
}

engine::StreamTargets BatchBuffers::targets() const {
  if (half_) return std::span<const uint32_t>(words_);
  return std::span<const float>(targets_);
}

float BatchBuffers::target(int64_t r, int64_t c) const {
  const size_t i = static_cast<size_t>(r * cols_ + c);
  if (!half_) return targets_[i];
  // Even values sit in the low 16 bits, odd ones in the high. With 3 columns, row 1 column 0 is
  // value 3: word 1, high half. This matches the bytewise fill on a little-endian machine.
  return half_to_float(static_cast<uint16_t>(words_[i / 2] >> (16 * (i % 2))));
}

// ---- HostBatchProducer ----

HostBatchProducer::HostBatchProducer(GatherTables tables, PositionList valid_positions,
                                     HostBatchPlan plan)
    : tables_(tables),
      positions_(valid_positions),
      plan_(plan),
      stop_(std::make_shared<StopSignal>()),
      pending_(static_cast<size_t>(plan.buffer_count), stop_),
      free_(static_cast<size_t>(plan.buffer_count), stop_) {
  // The shuffled walk takes indices modulo this size, so it must not be 0.
  if (positions_.size <= 0) throw ValueError("host streaming needs at least one valid sample");
  // The fused path casts the raw tables to uint32 and float and never looks at a sampler, so any
  // other plan has to be stopped here.
  if (plan_.fused_gather && (plan_.importance || positions_.wide ||
                             tables_.values.type != ValueType::kFloat32 || plan_.half_targets)) {
    throw ValueError(
        "the fused gather takes uint32 positions and float32 values and targets, without "
        "importance sampling");
  }
  // Must precede the loop below, which allocates the buffers.
  require_batch_memory(plan_.batch_size, tables_.values.cols, plan_.half_targets,
                       plan_.buffer_count);
  for (int64_t i = 0; i < plan_.buffer_count; ++i) {
    buffers_.push_back(
        std::make_unique<BatchBuffers>(plan_.batch_size, tables_.values.cols, plan_.half_targets));
    // All buffers start out free; from here on only pointers move between the two queues.
    free_.push_owned(buffers_.back().get());
  }
}

// The thread uses the members, so it is joined before they are destroyed.
HostBatchProducer::~HostBatchProducer() { stop(); }

void HostBatchProducer::start() {
  thread_ = std::thread([this] {
    name_this_thread("zema-native-batch-prefetch");
    produce();
  });
}

void HostBatchProducer::stop() {
  // The empty lock between raising the signal and notifying matters. The producer may have tested
  // its wait condition but not yet be asleep; without the lock the notification could fall into
  // that gap and the join would hang.
  stop_->raise();
  { std::lock_guard<std::mutex> lock(sampler_mu_); }
  sampler_cv_.notify_all();
  // Makes a second call harmless: the training loop stops the producer and the destructor does so
  // again.
  if (thread_.joinable()) thread_.join();
}

// The producer waits for exactly this step, so it must be one for which sampler_due holds. A
// record it is still drawing from stays alive through its own shared pointer.
void HostBatchProducer::publish_sampler(std::shared_ptr<const SamplerRecord> sampler,
                                        int64_t step) {
  {
    std::lock_guard<std::mutex> lock(sampler_mu_);
    sampler_ = std::move(sampler);
    sampler_step_ = step;
  }
  sampler_cv_.notify_all();
}

// Asked by both threads with the same plan. They must agree: if only the producer saw a step as
// due, it would wait for a sampler that never comes.
bool sampler_due(const HostBatchPlan& plan, int64_t step) {
  if (!plan.importance || step < plan.first_step) return false;
  const int64_t warmup = plan.importance_warmup_steps;
  // A run resumed after warmup has no sampler yet, so it needs one at once. With warmup 100 and
  // refresh 50, resuming at 120 builds at 120, then at 150 and 200.
  if (step == plan.first_step && warmup < step) return true;
  return step >= warmup &&
         (step - warmup) % std::max<int64_t>(1, plan.importance_refresh_steps) == 0;
}

// Blocks until the producer delivers, waking every 100 ms to run the callback, which may throw to
// abandon the wait. Returns null once the producer has ended, and rethrows its failure on the
// caller's thread.
BatchBuffers* HostBatchProducer::next(const std::function<void()>& while_waiting) {
  for (;;) {
    std::optional<Item> item = pending_.pop_for(std::chrono::milliseconds(100));
    if (!item) {
      if (while_waiting) while_waiting();
      continue;
    }
    if (item->batch != nullptr) return item->batch;
    if (item->error) std::rethrow_exception(item->error);
    return nullptr;
  }
}

// The producer will overwrite the batch, so the caller must be done with it. A batch kept back
// shrinks the circulation until the producer stalls.
void HostBatchProducer::give_back(BatchBuffers* batch) { free_.push_owned(batch); }

void HostBatchProducer::produce() {
  try {
    produce_steps();  // its worker pool is joined before a failure gets here
  } catch (...) {
    // An exception leaving the thread function would end the process, so it travels through the
    // queue. The empty item after it marks the end.
    pending_.push(Item{nullptr, std::current_exception()});
  }
  pending_.push(Item{});
}

void HostBatchProducer::produce_steps() {
  const int64_t batch = plan_.batch_size;
  const uint64_t count = static_cast<uint64_t>(positions_.size);
  PoolRng rng(plan_.seed);
  // No pass has index -1, so the first step draws a stride and offset even when a run resumes in
  // the middle of a pass.
  int64_t pass_index = -1;
  uint64_t stride = 1, offset = 0;
  std::unique_ptr<WorkerPool> workers;
  std::unique_ptr<field::BatchGather> fused;
  if (plan_.fused_gather) {
    fused = std::make_unique<field::BatchGather>(static_cast<int>(plan_.prep_workers));
  } else if (plan_.prep_workers > 1) {
    // With 4 preparation workers the pool is created with 3, while fill_batch still cuts 4 ranges.
    // With one worker there is no pool and this thread fills alone.
    workers =
        std::make_unique<WorkerPool>(static_cast<int>(plan_.prep_workers - 1), "zema-batch-gather");
  }
  std::vector<uint64_t> selected(static_cast<size_t>(batch));
  std::vector<int64_t> order(static_cast<size_t>(batch));
  const UniformDraws draw = [&rng](std::span<double> out) {
    for (double& u : out) u = rng.real();
  };
  const size_t cols = static_cast<size_t>(tables_.values.cols);
  for (int64_t step = plan_.first_step; step < plan_.total_steps; ++step) {
    const int64_t pass = step / plan_.steps_per_pass;
    if (pass != pass_index) {
      pass_index = pass;
      // A stride that shares no factor with the count visits each sample once before repeating.
      // With count 10, stride 3 and offset 4 the walk is 4, 7, 0, 3, 6, 9, 2, 5, 8, 1. Each pass
      // gets a new stride and offset.
      stride = static_cast<uint64_t>(coprime_stride(rng, static_cast<int64_t>(count)));
      offset = static_cast<uint64_t>(rng.integer(0, static_cast<int64_t>(count)));
    }
    // Where this batch starts in the walk: step 7 with 3 steps a pass and batches of 4 is the
    // second batch of pass 2, so it starts at 4.
    const uint64_t first =
        static_cast<uint64_t>(step % plan_.steps_per_pass) * static_cast<uint64_t>(batch);
    if (fused) {
      // Waits for a free buffer; an empty result means stop was raised, which ends production
      // without an error.
      BatchBuffers* b = free_.pop().value_or(nullptr);
      if (b == nullptr) return;
      const BatchOut out = b->out();
      // Takes the walk's parameters instead of a finished position list, so selecting and copying
      // happen together.
      fused->fill({static_cast<const uint32_t*>(positions_.data), count},
                  {static_cast<const float*>(tables_.values.data),
                   static_cast<size_t>(tables_.values.rows) * cols},
                  cols, tables_.spatial_coords, tables_.time_values,
                  static_cast<uint64_t>(tables_.spatial_size), first, stride, offset,
                  {out.coords, static_cast<size_t>(batch * 3)},
                  {reinterpret_cast<float*>(out.targets), static_cast<size_t>(batch) * cols});
      if (!pending_.push(Item{b, nullptr})) {
        free_.push_owned(b);
        return;
      }
      continue;
    }
    std::shared_ptr<const SamplerRecord> sampler;
    {
      std::unique_lock<std::mutex> lock(sampler_mu_);
      if (sampler_due(plan_, step)) {
        // Running ahead ends here until the trainer reaches this step and publishes. Which sampler
        // draws a batch therefore depends on the step number, not on thread timing.
        sampler_cv_.wait(lock, [&] { return sampler_step_ == step || stop_->raised(); });
        if (stop_->raised()) return;
      }
      // Copied under the lock and used after it. It is null until the first publication, which
      // selects the shuffled walk; between refreshes the last sampler is reused.
      sampler = sampler_;
    }
    if (sampler) {
      sample_hierarchical_cdf(SamplerView::of(*sampler), positions_.size, draw, order);
      // The sampler draws indices into the valid positions, which still have to be mapped to table
      // positions.
      for (int64_t i = 0; i < batch; ++i) selected[i] = positions_[order[i]];
    } else {
      // Unsigned arithmetic: wraps modulo 2^64 only beyond 2^32 samples plus a batch.
      for (int64_t i = 0; i < batch; ++i) {
        const uint64_t k = (offset + (first + static_cast<uint64_t>(i)) * stride) % count;
        selected[i] = positions_[static_cast<int64_t>(k)];
      }
    }
    BatchBuffers* b = free_.pop().value_or(nullptr);
    if (b == nullptr) return;
    fill_batch(tables_, PositionList::of(std::span<const uint64_t>(selected)), b->out(),
               workers.get(), plan_.prep_workers);
    // A refused push means the run is stopping, so the buffer goes back to the free queue.
    if (!pending_.push(Item{b, nullptr})) {
      free_.push_owned(b);
      return;
    }
  }
}

// ---- the training loop ----

void check_training_columns(const engine::EngineTrainer& model, int64_t columns) {
  const int64_t outputs = model.output_dim();
  if (columns != outputs) {
    throw ValueError(fmt::format(
        "the training values have {} columns per sample but the model outputs {} values; "
        "prepare the data with the block size and bands of the model",
        columns, outputs));
  }
}

// Returns whether at least one step was trained: false when first_step is already at the total or
// no batch arrived. The tables must stay alive throughout, since the producer thread reads them.
bool train_host_streaming(engine::EngineTrainer& model, const HostStreamingTables& tables,
                          const HostStreamingOptions& o) {
  check_training_columns(model, tables.batches.values.cols);
  const HostBatchPlan& plan = o.plan;
  const int64_t total = plan.total_steps;
  if (plan.importance) {
    print_line(fmt::format(
        "Native importance sampling: warmup={} steps, error^{:g}, refresh={} steps",
        plan.importance_warmup_steps, o.importance_alpha, plan.importance_refresh_steps));
  }
  // Kept so that a later move from the GPU to the CPU can be noticed; the warning is printed once.
  const engine::Device start_device = model.device();
  std::unique_ptr<Progress> bar =
      make_progress(std::string("Training native_") + engine::device_name(start_device), total);
  if (plan.first_step > 0) bar->update(plan.first_step);
  HostBatchProducer producer(tables.batches, tables.valid_positions, plan);
  producer.start();

  bool warned = false;
  const auto warn_on_fallback = [&] {
    if (warned || !engine::is_gpu(start_device) || engine::is_gpu(model.device())) return;
    warned = true;
    print_line(fmt::format("Warning: native training continues on the CPU ({}).",
                           model.fallback_reason().value_or("GPU trainer unavailable")));
  };
  // The sampler may read its values from another table, but shares the coordinates and times of
  // the batches.
  const GatherTables sampler_tables{tables.sampler_values, tables.batches.spatial_coords,
                                    tables.batches.time_values, tables.batches.spatial_size};
  EarlyStop early(o.early_stop);
  const int64_t epoch_length = std::max<int64_t>(1, o.epoch_length);
  double loss_sum = 0.0;
  int64_t loss_count = 0;
  std::optional<double> last_loss;
  int64_t step = plan.first_step;
  const std::function<void()> cancel = [] { check_cancel(); };
  while (step < total) {
    check_cancel();
    // Has to come before next(): the producer is waiting for this sampler, and asking for the
    // batch first would block both threads.
    if (sampler_due(plan, step)) {
      producer.publish_sampler(
          std::make_shared<const SamplerRecord>(build_importance_sampler(
              model, sampler_tables, tables.valid_positions, plan.batch_size, o.importance_alpha)),
          step);
      warn_on_fallback();
    }
    const double lr = cosine_learning_rate(o.lr, step, total);
    BatchBuffers* batch = producer.next(cancel);
    if (batch == nullptr) break;
    const int64_t s = step + 1;
    std::optional<double> loss;
    try {
      // The loss is returned only for some steps, as reads_loss decides from the one-based step,
      // so it is optional.
      loss = model.train_step_streaming(batch->coords(), batch->targets(), lr,
                                        reads_loss(s, epoch_length, total));
    } catch (...) {
      producer.give_back(batch);
      throw;
    }
    // Not earlier, because the producer may refill the buffer at once. The handler above returns
    // it on failure too.
    producer.give_back(batch);
    step = s;
    warn_on_fallback();
    if (loss) {
      loss_sum += *loss;
      ++loss_count;
      last_loss = loss;
    }
    bar->update(1);
    if (step % 100 == 0 && last_loss) {
      const double l = *last_loss;
      if (o.rrmse_scale) {
        // With loss 0.0004 and scale 0.25 the root of 0.0001 is 0.01, shown as 1.00%. The max
        // keeps a negative product from becoming NaN.
        bar->set_postfix(fmt::format("loss={:.2e}, rrmse={:.2f}%", l,
                                     100.0 * std::sqrt(std::max(0.0, l * *o.rrmse_scale))));
      } else {
        bar->set_postfix(fmt::format("loss={:.2e}, lr={:.2e}", l, lr));
      }
    }
    if (step % epoch_length == 0) {
      // Averages only the losses that were read; the max avoids dividing by zero.
      const double epoch_loss = loss_sum / static_cast<double>(std::max<int64_t>(1, loss_count));
      loss_sum = 0.0;
      loss_count = 0;
      // Epochs count from step 0 of the whole run, so step 200 with epochs of 100 ends epoch 2,
      // resumed or not.
      if (early.end_epoch(step / epoch_length, epoch_loss)) break;
    }
  }
  // After an early stop the producer may be waiting for a buffer or a sampler; this wakes and
  // joins it.
  producer.stop();
  return step > plan.first_step;
}

}  // namespace zema::encoder
