// Threaded host streaming: native training fed from the prepared in-memory tables. A producer
// thread chooses each step's samples (a coprime-stride walk that visits every valid sample
// once per pass, or draws from the published importance sampler), gathers them on its own
// worker pool into one of a fixed set of buffer pairs and hands the pair to the training
// thread through a bounded queue; the training thread trains on it and hands it back.
//
// Ownership: the producer owns its buffers, queues, thread and workers; a buffer pair belongs
// to one side at a time. Only the training thread (the caller of train_host_streaming, or of
// next/give_back/publish_sampler) touches the trainer. stop() wakes every wait at once and
// joins the thread; no thread outlives the producer. A failure inside the producer reaches the
// training thread as the original exception, after the batches queued before it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zema/base/handoff_queue.h"
#include "zema/encoder/train/batch_fill.h"
#include "zema/encoder/train/importance_sampler.h"
#include "zema/encoder/train/schedule.h"
#include "zema/engine/engine_trainer.h"

namespace zema::encoder {

// Throws require_memory's ValueError, naming the batch size and its remedy, when
// `buffer_count` BatchBuffers of `rows` samples and `cols` target columns would not fit in
// the memory this process can still allocate. A batch draws its samples with replacement, so
// its size is bounded by nothing else; every maker of batch buffers asks here first.
void require_batch_memory(int64_t rows, int64_t cols, bool half_targets, int64_t buffer_count);

// One reusable host batch: coordinate rows (x, y, t) and target rows, float32 or float16
// packed two halves per word (a zero half after an odd count), allocated once.
class BatchBuffers {
 public:
  BatchBuffers(int64_t rows, int64_t cols, bool half_targets);
  int64_t rows() const { return rows_; }
  BatchOut out();
  std::span<const float> coords() const { return coords_; }
  engine::StreamTargets targets() const;
  // Target (r, c) as float, for tests and checks.
  float target(int64_t r, int64_t c) const;

 private:
  int64_t rows_, cols_;
  bool half_;
  std::vector<float> coords_;
  std::vector<float> targets_;
  std::vector<uint32_t> words_;
};

struct HostBatchPlan {
  int64_t batch_size = 1;
  int64_t total_steps = 0;
  // The step the run starts at: 0, or where an earlier path of the same run stopped, so
  // the schedule and the sample walk go on from there.
  int64_t first_step = 0;
  int64_t steps_per_pass = 1;  // max(1, ceil(valid_count / batch_size))
  int64_t prep_workers = 1;    // gather workers (1: the producer thread gathers alone)
  int64_t buffer_count = 3;    // buffer pairs, and the capacity of both queues
  bool half_targets = false;   // float16 host targets
  // The engine's fused gather instead of the host gather. REQUIRES: no importance sampling,
  // uint32 positions, float32 values and targets.
  bool fused_gather = false;
  // Importance sampling: a new sampler takes effect at step `importance_warmup_steps` and
  // every `importance_refresh_steps` after it (at first_step too when that is later than the
  // warm-up). The producer selects no batch of such a step before its sampler is published,
  // so a run draws the same samples every time, however the threads are timed.
  bool importance = false;
  int64_t importance_warmup_steps = 0;
  int64_t importance_refresh_steps = 1;
  uint64_t seed = 42;
};

// Whether a new sampler takes effect at `step` under `plan`.
bool sampler_due(const HostBatchPlan& plan, int64_t step);

class HostBatchProducer {
 public:
  // The tables must outlive the producer. REQUIRES: valid_positions.size >= 1.
  HostBatchProducer(GatherTables tables, PositionList valid_positions, HostBatchPlan plan);
  ~HostBatchProducer();
  HostBatchProducer(const HostBatchProducer&) = delete;
  HostBatchProducer& operator=(const HostBatchProducer&) = delete;

  // Starts the thread "zema-native-batch-prefetch" (the system shows its first 15 characters).
  void start();
  // The next filled batch, nullptr after the last. Rethrows the producer's failure. While it
  // waits it calls `while_waiting` every 0.1 s (the cancel check), whose throw passes through.
  BatchBuffers* next(const std::function<void()>& while_waiting = {});
  // Returns a pair taken with next().
  void give_back(BatchBuffers* batch);
  // The sampler of the batches from `step` on (a step where sampler_due holds); batches of
  // earlier steps keep their samples.
  void publish_sampler(std::shared_ptr<const SamplerRecord> sampler, int64_t step);
  // Stops the producer and joins its thread and workers. Idempotent.
  void stop();

 private:
  struct Item {
    BatchBuffers* batch = nullptr;
    std::exception_ptr error;  // set: the producer failed
  };                           // neither set: the end marker
  void produce();
  void produce_steps();

  const GatherTables tables_;
  const PositionList positions_;
  const HostBatchPlan plan_;
  std::vector<std::unique_ptr<BatchBuffers>> buffers_;
  std::shared_ptr<StopSignal> stop_;
  HandoffQueue<Item> pending_;
  HandoffQueue<BatchBuffers*> free_;
  std::mutex sampler_mu_;
  std::condition_variable sampler_cv_;
  std::shared_ptr<const SamplerRecord> sampler_;
  int64_t sampler_step_ = -1;  // the step the published sampler takes effect at
  std::thread thread_;
};

struct HostStreamingOptions {
  double lr = 0.01;
  int64_t epoch_length = 1;  // steps per epoch: max(1, total_steps / epochs)
  EarlyStopOptions early_stop;
  double importance_alpha = 1.0;      // the sampler's error exponent (the schedule is the plan's)
  std::optional<double> rrmse_scale;  // set: the postfix shows the relative error
  HostBatchPlan plan;
};

struct HostStreamingTables {
  GatherTables batches;       // the value table batches are gathered from (maybe the mirror)
  ValueTable sampler_values;  // the prepared values the importance sampler measures against
  PositionList valid_positions;
};

// ValueError when the training values do not have one column per model output, so a batch
// of the wrong width never reaches the engine.
void check_training_columns(const engine::EngineTrainer& model, int64_t columns);

// Runs the host-streaming loop from plan.first_step to plan.total_steps, an early stop or an
// error, with the progress bar "Training native_<device>"; true when a step ran. A cancel
// (check_cancel) between steps ends the run with its error and leaves the weights of the last
// finished step. When the trainer moves to the CPU during the run a warning says so, once. The
// producer is stopped and joined before this returns or throws.
bool train_host_streaming(engine::EngineTrainer& model, const HostStreamingTables& tables,
                          const HostStreamingOptions& options);

}  // namespace zema::encoder
