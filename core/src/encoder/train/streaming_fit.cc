/*
 * Trains on pools of frames read in the background. One thread draws frames, reads them and lists
 * the trainable rows; fit_streaming takes the pools in turn and either uploads sampled rows to the
 * GPU or starts a producer thread that gathers batches into reusable buffers. Pools and buffers
 * circulate through bounded queues: whoever takes one must hand it back, or the other side runs
 * out. Failures on either thread travel through the queue and are rethrown on the training thread.
 * Row lists and tables are views, so the pool behind them must stay in place while they are used.
 */
#include "zema/encoder/train/streaming_fit.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "zema/base/env.h"
#include "zema/base/error.h"
#include "zema/base/float16.h"
#include "zema/base/handoff_queue.h"
#include "zema/base/output.h"
#include "zema/base/progress.h"
#include "zema/base/worker_pool.h"
#include "zema/encoder/thread_policy.h"
#include "zema/encoder/train/batch_fill.h"
#include "zema/encoder/train/host_streaming.h"
#include "zema/encoder/train/importance_sampler.h"
#include "zema/encoder/train/stream_tuning.h"
#include "zema/engine/stream_path.h"

namespace zema::encoder {
namespace {

using engine::Device;
using engine::EngineTrainer;

// Fixed seeds make the draws repeat from run to run. The last two have the number of completed
// steps added, so that successive pools do not replay the same sequence.
constexpr uint64_t kLoaderSeed = 711;
constexpr uint64_t kProducerSeed = 17000;
constexpr uint64_t kResidentSeed = 29000;
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

// Rounds up without forming a + b - 1, which could overflow; meant for a >= 0 and b > 0. 2005 over
// 20 gives 101.
int64_t ceil_div(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// One pool: its frames, its training rows and which of them may be trained.
struct Pool {
  std::vector<int64_t> time_indices;
  std::vector<float> rows;
  // One of the two lists is in use, chosen by wide; the other may still hold entries from an
  // earlier pool, since pools are reused.
  std::vector<uint32_t> valid32;
  std::vector<uint64_t> valid64;
  bool wide = false;

  PositionList valid() const {
    return wide ? PositionList::of(std::span<const uint64_t>(valid64))
                : PositionList::of(std::span<const uint32_t>(valid32));
  }
};

// The loader thread and its two queues: filled pools towards the training thread (room for
// one) and emptied pools back (two exist, so at most two pools are held at a time).
class PoolLoader {
 public:
  // The reader, geometry and options are kept as references, so all three must outlive the loader.
  PoolLoader(PoolReader& reader, const StreamingGeometry& g, const StreamingOptions& o)
      : reader_(reader), g_(g), o_(o) {
    free_.push_owned(std::make_unique<Pool>());
    free_.push_owned(std::make_unique<Pool>());
  }
  ~PoolLoader() { stop(); }

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    // Both queues share the signal, so a loader blocked on either can leave before the join. A
    // second call finds nothing to join, which lets the destructor follow an explicit stop.
    stop_->raise();
    if (thread_.joinable()) thread_.join();
  }

  // The next pool, or nullptr after the last; rethrows the loader's failure.
  std::unique_ptr<Pool> next() {
    for (;;) {
      std::optional<Item> item = pools_.pop_for(kWaitSlice);
      if (!item) {
        check_cancel();
        continue;
      }
      if (item->error) std::rethrow_exception(item->error);
      return std::move(item->pool);
    }
  }
  // Without this the loader would run out after two pools and next() would wait until cancelled.
  void recycle(std::unique_ptr<Pool> pool) { free_.push_owned(std::move(pool)); }

 private:
  struct Item {
    std::unique_ptr<Pool> pool;
    std::exception_ptr error;
  };  // neither: the end

  void run() {
    name_this_thread("zema-native-stream-io");
    PoolRng rng(kLoaderSeed);
    std::optional<WorkerPool> workers;
    const FrameBlockShape base{0,        g_.source_height, g_.source_width,
                               g_.bands, g_.block_h,       g_.block_w};
    try {
      // The workers start inside the try block so that a failure to create threads reaches the
      // training thread too.
      workers.emplace(static_cast<int>(loader_threads() - 1), "zema-native-stream-io");
      // The loop has no last pool of its own: it goes on until it is stopped or fails, and the
      // training loop decides how many pools are needed.
      while (!stop_->raised()) {
        std::optional<std::unique_ptr<Pool>> slot = free_.pop();
        if (!slot) break;
        Pool& p = **slot;
        p.time_indices = draw_pool_frames(rng, g_.frame_count, o_.chunk_size_t, o_.chunks_in_pool);
        reader_.read_pool(p.time_indices, p.rows, *workers);
        if (stop_->raised()) break;
        FrameBlockShape shape = base;
        shape.frames = static_cast<int64_t>(p.time_indices.size());
        // Up to 4,294,967,295 rows the largest index still fits 32 bits, and the list takes half
        // the memory.
        p.wide = shape.rows() > int64_t{UINT32_MAX};
        if (p.wide) {
          valid_pool_rows(p.rows, shape, p.valid64, &*workers);
        } else {
          valid_pool_rows(p.rows, shape, p.valid32, &*workers);
        }
        if (!pools_.push(Item{std::move(*slot), nullptr})) break;
      }
    } catch (...) {
      pools_.push(Item{nullptr, std::current_exception()});
    }
    workers.reset();  // joined before the end marker goes out
    pools_.push(Item{});
  }

  // The loader's threads: its own and up to three workers for the pool transforms.
  static int64_t loader_threads() { return processor_threads(4); }

  PoolReader& reader_;
  const StreamingGeometry& g_;
  const StreamingOptions& o_;
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  HandoffQueue<Item> pools_{1, stop_};
  HandoffQueue<std::unique_ptr<Pool>> free_{2, stop_};
  std::thread thread_;
};

// The batch producer of one host-fed pool: draws each step's rows (uniform over the valid
// rows, or from the pool's importance sampler), gathers them into a free buffer pair on its
// workers and queues it.
class PoolBatchProducer {
 public:
  // Tables and valid are views and the buffers stay the caller's, so all of them must remain in
  // place until stop() has joined the thread.
  PoolBatchProducer(GatherTables tables, PositionList valid,
                    std::shared_ptr<const SamplerRecord> sampler, int64_t batch_size, int64_t steps,
                    int64_t workers, uint64_t seed,
                    const std::vector<std::unique_ptr<BatchBuffers>>& buffers)
      : tables_(tables),
        valid_(valid),
        sampler_(std::move(sampler)),
        batch_(batch_size),
        steps_(steps),
        workers_(workers),
        seed_(seed),
        pending_(buffers.size(), stop_),
        free_(buffers.size(), stop_) {
    for (const auto& b : buffers) free_.push_owned(b.get());
  }
  ~PoolBatchProducer() { stop(); }

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_->raise();
    if (thread_.joinable()) thread_.join();
  }

  // The next batch, nullptr after the last; rethrows the producer's failure.
  BatchBuffers* next() {
    for (;;) {
      std::optional<Item> item = pending_.pop_for(kWaitSlice);
      if (!item) {
        check_cancel();
        continue;
      }
      if (item->error) std::rethrow_exception(item->error);
      return item->batch;
    }
  }
  void give_back(BatchBuffers* b) { free_.push_owned(b); }

 private:
  struct Item {
    BatchBuffers* batch = nullptr;
    std::exception_ptr error;
  };

  void run() {
    name_this_thread("zema-native-stream-batches");
    try {
      // The producer thread counts as one of the workers, hence one thread fewer in the pool; a
      // single worker needs no extra thread.
      WorkerPool pool(static_cast<int>(std::max<int64_t>(workers_, 1) - 1),
                      "zema-native-stream-gather");
      PoolRng rng(seed_);
      std::vector<int64_t> order(static_cast<size_t>(batch_));
      std::vector<uint64_t> selected(static_cast<size_t>(batch_));
      const UniformDraws draw = [&rng](std::span<double> out) {
        for (double& u : out) u = rng.real();
      };
      // The random draws happen here, on one thread and in step order, so the rows chosen do not
      // depend on the number of workers.
      for (int64_t s = 0; s < steps_; ++s) {
        if (sampler_) {
          sample_hierarchical_cdf(SamplerView::of(*sampler_), valid_.size, draw, order);
        } else {
          for (int64_t& k : order) k = rng.integer(0, valid_.size);
        }
        // order holds positions in the valid list, not pool rows. With valid rows 4, 9 and 12,
        // position 1 selects row 9.
        for (size_t i = 0; i < order.size(); ++i) selected[i] = valid_[order[i]];
        // Waits while all buffers are queued or in training, which bounds the memory; an empty
        // result means stop.
        std::optional<BatchBuffers*> buffers = free_.pop();
        if (!buffers) break;
        fill_batch(tables_, PositionList::of(std::span<const uint64_t>(selected)),
                   (*buffers)->out(), &pool, workers_);
        if (!pending_.push(Item{*buffers, nullptr})) {
          free_.push_owned(*buffers);
          break;
        }
      }
    } catch (...) {
      pending_.push(Item{nullptr, std::current_exception()});
    }
    pending_.push(Item{});
  }

  const GatherTables tables_;
  const PositionList valid_;
  const std::shared_ptr<const SamplerRecord> sampler_;
  const int64_t batch_, steps_, workers_;
  const uint64_t seed_;
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  HandoffQueue<Item> pending_;
  HandoffQueue<BatchBuffers*> free_;
  std::thread thread_;
};

// Compares the model, the stored grid and the source before a thread is started; fit_streaming
// later indexes the time table by frame number without a check. Coordinates must match exactly,
// two for each grid cell, so a 4x5 grid needs 40 values. The time table may be longer than the
// frame count but not shorter.
void check_geometry(const EngineTrainer& trainer, const StreamingGeometry& g,
                    int64_t channel_count) {
  const int64_t outputs = trainer.output_dim();
  if (outputs != channel_count) {
    throw ValueError(fmt::format(
        "the model outputs {} values per query but a streamed training row holds {} ({} band(s) "
        "x block {}x{})",
        outputs, channel_count, g.bands, g.block_h, g.block_w));
  }
  const FrameBlockShape shape{1, g.source_height, g.source_width, g.bands, g.block_h, g.block_w};
  if (shape.grid_h() != g.grid_h || shape.grid_w() != g.grid_w) {
    throw ValueError(fmt::format(
        "the training grid is {}x{} but the source's {}x{} frames give {}x{} blocks; prepare "
        "the training data again",
        g.grid_h, g.grid_w, g.source_height, g.source_width, shape.grid_h(), shape.grid_w()));
  }
  const int64_t spatial = g.grid_h * g.grid_w;
  if (static_cast<int64_t>(g.spatial_coords.size()) != spatial * 2) {
    throw ValueError(fmt::format("xyz_cache holds {} values, expected {} rows of 2",
                                 g.spatial_coords.size(), spatial));
  }
  if (static_cast<int64_t>(g.time_values.size()) < g.frame_count) {
    throw ValueError(
        fmt::format("time_lut has {} entries for {} frames", g.time_values.size(), g.frame_count));
  }
}

// Makes `count` rows drawn uniformly (with replacement) from the valid rows of a pool the
// trainer's resident pool. One streaming pool is resident at a time: the engine may add an
// upload to the pools it holds, and the earlier ones are never trained again.
void upload_resident_rows(EngineTrainer& trainer, const GatherTables& tables, PositionList valid,
                          int64_t count, uint64_t seed, double alpha) {
  PoolRng rng(seed);
  std::vector<uint64_t> chosen(static_cast<size_t>(count));
  for (uint64_t& r : chosen) r = valid[rng.integer(0, valid.size)];
  const int64_t cols = tables.values.cols;
  std::vector<float> coords(chosen.size() * 3);
  std::vector<float> targets(chosen.size() * static_cast<size_t>(cols));
  const BatchOut out{
      coords.data(),       3,    reinterpret_cast<std::byte*>(targets.data()), cols * 4,
      ValueType::kFloat32, count};
  fill_batch(tables, PositionList::of(std::span<const uint64_t>(chosen)), out, nullptr, 1);
  trainer.clear_training_pools();
  trainer.upload_training_pool(coords, targets);
  trainer.set_training_pool_importance_alpha(alpha);
}

}  // namespace

// ---- the built-in reader ----

ZarrPoolReader::ZarrPoolReader(std::shared_ptr<const io::ZarrStreamingSource> source,
                               io::FrameType frame_type, std::optional<LogRange> log,
                               int64_t block_h, int64_t block_w)
    : source_(std::move(source)),
      frame_type_(frame_type),
      log_(log),
      block_h_(block_h),
      block_w_(block_w) {}

// Without blocks the frames are already training rows and are read straight into rows; with blocks
// they go to a scratch member first and are then rearranged. The log step runs on floats, before
// the blocks are formed. The scratch members are reused between calls, so a reader serves one call
// at a time.
void ZarrPoolReader::read_pool(std::span<const int64_t> time_indices, std::vector<float>& rows,
                               WorkerPool& workers) {
  const FrameBlockShape shape{static_cast<int64_t>(time_indices.size()),
                              source_->height(),
                              source_->width(),
                              source_->n_bands(),
                              block_h_,
                              block_w_};
  const size_t n = static_cast<size_t>(shape.frames * shape.height * shape.width * shape.bands);
  std::vector<float>& frames = shape.blocked() ? frames_ : rows;
  frames.resize(n);
  switch (frame_type_) {
    case io::FrameType::kFloat16:
      halves_.resize(n);
      source_->read_timesteps_into(time_indices, frame_type_, halves_.data());
      halves_to_floats(halves_, frames);
      break;
    case io::FrameType::kFloat32:
      source_->read_timesteps_into(time_indices, frame_type_, frames.data());
      break;
    case io::FrameType::kFloat64: {
      std::vector<double> wide(n);
      source_->read_timesteps_into(time_indices, frame_type_, wide.data());
      std::copy(wide.begin(), wide.end(), frames.begin());
      break;
    }
  }
  if (log_) relog_in_place(frames, log_->vmin, log_->vmax, &workers);
  if (shape.blocked()) {
    rows.resize(static_cast<size_t>(shape.rows() * shape.columns()));
    block_layout(frames_, shape, rows, &workers);
  }
}

// ---- the pool draws ----

std::vector<int64_t> draw_pool_frames(PoolRng& rng, int64_t frame_count, int64_t chunk_size_t,
                                      int64_t chunks_in_pool) {
  // Ten frames in chunks of 4 make 3 chunks, the last holding frames 8 and 9. Asking for more
  // chunks than exist takes them all. chunk_size_t must be positive, as it is the divisor.
  const int64_t chunk_count = std::max<int64_t>(1, ceil_div(frame_count, chunk_size_t));
  const int64_t take = std::min(chunks_in_pool, chunk_count);
  // A partial Fisher-Yates shuffle: `take` distinct chunks in the order drawn.
  std::vector<int64_t> chunks(static_cast<size_t>(chunk_count));
  for (int64_t c = 0; c < chunk_count; ++c) chunks[c] = c;
  std::vector<int64_t> frames;
  for (int64_t k = 0; k < take; ++k) {
    // Swapping with a position from k onwards leaves the chunks already taken alone, so none is
    // drawn twice.
    std::swap(chunks[k], chunks[rng.integer(k, chunk_count)]);
    const int64_t first = chunks[k] * chunk_size_t;
    for (int64_t f = first; f < std::min(frame_count, first + chunk_size_t); ++f) {
      frames.push_back(f);
    }
  }
  return frames;
}

// ---- training ----

bool fit_streaming(EngineTrainer& trainer, PoolReader& reader, const StreamingGeometry& g,
                   const StreamingOptions& o) {
  const std::string device = engine::device_name(trainer.device());
  const BatchDecision sized =
      training_batch_size(TrainerLimits{device, trainer.storage_limit_bytes(),
                                        trainer.training_scratch_bytes_per_query()},
                          o.batch_size);
  int64_t batch = sized.size;
  if (sized.reason) {
    print_line(fmt::format("Native batch size auto-adjusted to {} (requested {}; {}).", batch,
                           o.batch_size, *sized.reason));
  }
  const int64_t spatial = g.grid_h * g.grid_w;
  const int64_t channel_count = g.bands * g.block_h * g.block_w;
  const int64_t total_pixels = g.frame_count * spatial;
  const BatchDecision workload = workload_batch_size(batch, total_pixels, o.epochs);
  if (workload.reason) {
    print_line(fmt::format("Native batch size workload-adjusted to {} (from {}; {}).",
                           workload.size, batch, *workload.reason));
    batch = workload.size;
  }
  const int64_t steps_per_epoch = std::max<int64_t>(1, ceil_div(total_pixels, batch));
  // A short run is stretched to 2005 steps, and the epoch used for reports grows with it. With 4
  // steps an epoch and 10 epochs, 40 becomes 2005 and a reporting epoch has 200 steps.
  const int64_t total_steps = std::max<int64_t>(steps_per_epoch * o.epochs, 2005);
  const int64_t reporting_steps = std::max<int64_t>(1, total_steps / o.epochs);
  const int64_t warmup_steps =
      static_cast<int64_t>(static_cast<double>(total_steps) * o.imp_warmup_frac);
  // Checked before the loader starts: draw_pool_frames divides by chunk_size_t, and a reuse of 0
  // would give pools without steps, so that completed would not advance.
  if (o.chunk_size_t <= 0 || o.chunks_in_pool <= 0 || o.pool_reuse <= 0) {
    throw ValueError("native streaming pool settings must be positive");
  }
  check_geometry(trainer, g, channel_count);
  print_line(fmt::format(
      "Native Streaming Start: backend=native_{}, steps={}, batch={}, pool reuse={} passes", device,
      total_steps, batch, o.pool_reuse));

  // The destructor stops and joins the thread on each way out of the function, including an
  // exception.
  PoolLoader loader(reader, g, o);
  loader.start();
  std::unique_ptr<Progress> bar = make_progress("Streaming native_" + device, total_steps);
  int64_t completed = 0;
  double epoch_loss = 0.0;
  int64_t epoch_count = 0;
  EarlyStop early_stop(o.early_stop);
  std::vector<uint8_t> empty_frame(static_cast<size_t>(g.frame_count), 0);
  int64_t empty_frames = 0;
  std::vector<std::unique_ptr<BatchBuffers>> buffers;  // kept across pools while they fit
  std::unique_ptr<Pool> pool;
  // A GPU trainer that moves to the CPU during the run says so, once.
  const Device start_device = trainer.device();
  bool warned = false;
  const auto warn_on_fallback = [&] {
    if (warned || !engine::is_gpu(start_device) || engine::is_gpu(trainer.device())) return;
    warned = true;
    print_line(fmt::format("Warning: native training continues on the CPU ({}).",
                           trainer.fallback_reason().value_or("GPU trainer unavailable")));
  };

  while (completed < total_steps) {
    std::unique_ptr<Pool> next = loader.next();
    if (!next) break;
    // The old pool goes back after the new one has arrived, which works because two exist. The
    // views into it went out of scope with the previous pass of the loop.
    if (pool) loader.recycle(std::move(pool));
    pool = std::move(next);
    const Pool& p = *pool;
    const int64_t frames = static_cast<int64_t>(p.time_indices.size());
    const int64_t pool_size = static_cast<int64_t>(p.rows.size()) / channel_count;
    const PositionList valid = p.valid();
    // Times are looked up by place in the pool, not by frame number: for frames 8, 9 and 0 the
    // table holds the times of 8, 9 and 0 in that order.
    std::vector<float> pool_times(static_cast<size_t>(frames));
    for (int64_t k = 0; k < frames; ++k) pool_times[k] = g.time_values[p.time_indices[k]];

    if (valid.size == 0) {
      // A pool with nothing to train; once every frame is known to be empty, nothing is.
      for (int64_t f : p.time_indices) {
        // The pool has no valid row at all, so each of its frames is empty. Random draws may bring
        // a frame back, hence the flag before the count.
        if (!empty_frame[f]) {
          empty_frame[f] = 1;
          ++empty_frames;
        }
      }
      if (empty_frames == g.frame_count) {
        print_line("Warning: No valid pixels found! Skipping training.");
        break;
      }
      continue;
    }

    const GatherTables pool_tables{
        ValueTable{p.rows.data(), pool_size, channel_count, ValueType::kFloat32}, g.spatial_coords,
        pool_times, spatial};
    bool resident = false;
    int64_t resident_count = 0;
    if (engine::is_gpu(trainer.device())) {
      // With one channel a sample takes (3 + 1 + 2) * 4 = 24 bytes, so a budget of 512 MiB holds
      // 22,369,621 samples.
      const int64_t bytes_per_sample = (3 + channel_count + 2) * 4;
      // The budget is read afresh for every pool; settings out of range are refused.
      const int64_t limit = resident_budget_bytes(trainer.storage_limit_bytes(), 0.5, 512.0);
      resident_count = std::min(limit / bytes_per_sample, valid.size);
      // If the budget or the valid rows fall short of one batch, the pool is fed from the host
      // instead.
      if (resident_count >= batch) {
        upload_resident_rows(trainer, pool_tables, valid, resident_count,
                             kResidentSeed + static_cast<uint64_t>(completed), o.imp_alpha);
        resident = true;
      }
    }

    std::shared_ptr<const SamplerRecord> sampler;
    // Decided once for the pool: one that begins before warm-up ends stays uniform for all its
    // steps. Resident pools leave the weighting to the trainer.
    if (!resident && o.importance_sampling && completed >= warmup_steps) {
      sampler = std::make_shared<const SamplerRecord>(
          build_importance_sampler(trainer, pool_tables, valid, batch, o.imp_alpha));
      warn_on_fallback();
    }
    const int64_t rows = resident ? resident_count : valid.size;
    // 1,000,000 rows in batches of 49,152 take 21 steps a pass; two passes make 42, cut to the
    // steps that remain.
    const int64_t steps_for_pool = std::min(
        std::max<int64_t>(1, ceil_div(rows, batch)) * o.pool_reuse, total_steps - completed);

    std::unique_ptr<PoolBatchProducer> producer;
    std::vector<uint16_t> mirror;
    if (!resident) {
      const bool half = trainer.device() == Device::kCuda && engine::cuda_stream_half_targets();
      const int64_t workers = stream_prep_threads();
      const int64_t buffer_count = stream_buffer_count();
      GatherTables batch_tables = pool_tables;
      // Without the mirror the batches are still delivered as halves, converted from float each
      // time.
      if (half && want_half_mirror(static_cast<int64_t>(p.rows.size()), o.available_memory)) {
        mirror.resize(p.rows.size());
        floats_to_halves(p.rows, mirror);
        batch_tables.values =
            ValueTable{mirror.data(), pool_size, channel_count, ValueType::kFloat16};
        print_line("Native CUDA host target mirror: FP16 " +
                   format_mb(static_cast<int64_t>(mirror.size()) * 2) +
                   " (avoids per-batch FP32 conversion)");
      }
      // The buffers are kept if number, batch size and target type all match; index 1 is the half
      // type. stream_buffer_count() is at least 2, so front() is not reached with an empty list.
      const bool reuse = static_cast<int64_t>(buffers.size()) == buffer_count &&
                         buffers.front()->rows() == batch &&
                         buffers.front()->targets().index() == (half ? 1u : 0u);
      if (!reuse) {
        // Old buffers are freed before the memory check and the new allocation, so the two sets do
        // not exist together.
        buffers.clear();
        require_batch_memory(batch, channel_count, half, buffer_count);
        for (int64_t b = 0; b < buffer_count; ++b) {
          buffers.push_back(std::make_unique<BatchBuffers>(batch, channel_count, half));
        }
      }
      producer = std::make_unique<PoolBatchProducer>(
          batch_tables, valid, sampler, batch, steps_for_pool, workers,
          kProducerSeed + static_cast<uint64_t>(completed), buffers);
      producer->start();
    }

    int64_t pool_steps = 0;
    bool importance_active = false;
    const int64_t refresh_interval = std::max<int64_t>(1, reporting_steps * o.imp_refresh_epochs);
    // The first refresh waits for an epoch of steps or the pool's own length, whichever is less,
    // and for the end of warm-up. From step 0 with 42 pool steps, epochs of 20 and a warm-up of
    // 30, it comes at 30.
    int64_t refresh_at =
        std::max(completed + std::min(steps_for_pool, reporting_steps), warmup_steps);
    while (completed < total_steps && pool_steps < steps_for_pool) {
      check_cancel();
      const double lr = cosine_learning_rate(o.lr, completed, total_steps);
      const int64_t step_number = completed + 1;
      const bool read = reads_loss(step_number, reporting_steps, total_steps);
      std::optional<double> loss;
      if (resident) {
        if (o.importance_sampling && completed >= refresh_at) {
          trainer.refresh_training_pool_cdf();
          importance_active = true;
          refresh_at += refresh_interval;
        }
        // The synchronous call is kept for steps whose loss is read; the others need no result and
        // use the async call.
        if (read) {
          loss = trainer.train_step_from_pool(batch, lr, importance_active);
        } else {
          trainer.train_step_from_pool_async(batch, lr, importance_active);
        }
      } else {
        BatchBuffers* b = producer->next();
        if (b == nullptr) break;
        // Hands the buffer back on scope exit, also when the training step throws, so the producer
        // does not run out of buffers.
        struct GiveBack {
          PoolBatchProducer& producer;
          BatchBuffers* b;
          ~GiveBack() { producer.give_back(b); }
        } give_back{*producer, b};
        loss = trainer.train_step_streaming(b->coords(), b->targets(), lr, read);
        warn_on_fallback();
      }
      ++completed;
      ++pool_steps;
      if (loss) {
        epoch_loss += *loss;
        ++epoch_count;
      }
      bar->update(1);
      if (completed % reporting_steps == 0) {
        const int64_t epoch = completed / reporting_steps;
        // The mean covers the steps that were read: with epochs of 200, those at 100 and 200 for
        // the first.
        const double mean = epoch_loss / static_cast<double>(std::max<int64_t>(1, epoch_count));
        epoch_loss = 0.0;
        epoch_count = 0;
        if (early_stop.end_epoch(epoch, mean)) {
          // Jumping to the total ends both loops, and the return value still reports that training
          // took place.
          completed = total_steps;
          break;
        }
      }
    }
    if (producer) producer->stop();
  }
  // False if no step ran, for instance when all frames were empty.
  return completed > 0;
}

}  // namespace zema::encoder
