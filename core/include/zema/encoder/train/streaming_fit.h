// Out-of-core training: the frames stay in their source and are trained pool by pool. A pool
// is a random set of runs of consecutive frames (chunks) that a loader thread reads and puts
// into the training layout while the caller's thread trains on the previous pool. Each pool
// carries the rows that may be trained (no-data and padding rows never are). A pool that fits
// the device budget goes to the GPU once as a resident pool; otherwise a batch producer
// thread gathers every step's batch into recycled host buffers.
//
// Threads: fit_streaming runs on the caller's thread, which alone calls the trainer; it
// starts the loader ("zema-native-stream-io", one per call, with its transform workers) and a
// batch producer ("zema-native-stream-batches", one per host-fed pool, with its gather
// workers); the system shows the first 15 characters of these names. They meet only through bounded
// queues; a stop is seen at once by a waiting thread and right after a read or gather in progress.
// Every thread is joined before fit_streaming returns or throws; a failure of the loader or
// the producer is raised on the caller's thread as the error it was.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zema/base/worker_pool.h"
#include "zema/encoder/train/pool_draws.h"
#include "zema/encoder/train/schedule.h"
#include "zema/encoder/train/streaming_pool.h"
#include "zema/engine/engine_trainer.h"
#include "zema/io/zarr_source.h"

namespace zema::encoder {

// Where the loader gets its pools. read_pool runs on the loader thread, one call at a time.
class PoolReader {
 public:
  virtual ~PoolReader() = default;
  // The frames at `time_indices`, in that order, in the training layout: for every frame,
  // grid row and grid column one row of values (as streaming_pool.h lays them out), NaN
  // where the source has no value. `rows` is resized; its storage is reused across calls.
  // `workers` are the loader's own, for work split across threads.
  virtual void read_pool(std::span<const int64_t> time_indices, std::vector<float>& rows,
                         WorkerPool& workers) = 0;
};

// The log re-normalisation a dataset trained on log1p values needs.
struct LogRange {
  double vmin = 0.0, vmax = 1.0;  // the source's valid range
};

// Frames of a ZarrStreamingSource, read in `frame_type` (the compressor's element type, so
// values round as an in-memory load rounds them), then re-normalised and blocked.
class ZarrPoolReader final : public PoolReader {
 public:
  ZarrPoolReader(std::shared_ptr<const io::ZarrStreamingSource> source, io::FrameType frame_type,
                 std::optional<LogRange> log, int64_t block_h, int64_t block_w);
  void read_pool(std::span<const int64_t> time_indices, std::vector<float>& rows,
                 WorkerPool& workers) override;

 private:
  std::shared_ptr<const io::ZarrStreamingSource> source_;
  io::FrameType frame_type_;
  std::optional<LogRange> log_;
  int64_t block_h_, block_w_;
  std::vector<uint16_t> halves_;  // float16 frames as read
  std::vector<float> frames_;     // float32 frames before the block layout
};

// The layout of the training rows of every pool.
struct StreamingGeometry {
  int64_t frame_count = 0;  // frames of the source
  int64_t source_height = 0, source_width = 0, bands = 1;
  int64_t block_h = 1, block_w = 1;
  int64_t grid_h = 0, grid_w = 0;         // the training grid (spatial_size = grid_h * grid_w)
  std::span<const float> spatial_coords;  // grid_h * grid_w rows of (x, y)
  std::span<const float> time_values;     // one per source frame
};

struct StreamingOptions {
  int64_t epochs = 1;
  int64_t batch_size = 1;  // as requested; sized for the trainer here
  double lr = 0.01;
  EarlyStopOptions early_stop;
  bool importance_sampling = false;
  double imp_warmup_frac = 0.1;
  double imp_alpha = 1.0;
  int64_t imp_refresh_epochs = 5;
  int64_t chunk_size_t = 24;    // frames per chunk
  int64_t chunks_in_pool = 32;  // chunks per pool
  int64_t pool_reuse = 16;      // passes over each pool
  // Available physical memory for the float16 mirror's budget; nullopt when unknown.
  std::function<std::optional<int64_t>()> available_memory = [] { return std::nullopt; };
};

// Trains `trainer` out of core; true when at least one step ran. ValueError for settings that
// are not positive, a geometry that does not match the trainer's outputs, and the batch
// sizing's own errors, all before a thread starts.
bool fit_streaming(engine::EngineTrainer& trainer, PoolReader& reader,
                   const StreamingGeometry& geometry, const StreamingOptions& options);

// The chunks of one pool: min(chunks_in_pool, chunk_count) distinct chunks in the order
// drawn, their frames ascending, concatenated.
std::vector<int64_t> draw_pool_frames(PoolRng& rng, int64_t frame_count, int64_t chunk_size_t,
                                      int64_t chunks_in_pool);

}  // namespace zema::encoder
