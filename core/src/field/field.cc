#include "zema/field/field.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "zema/field/kernels.h"

namespace zema::field {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

uint64_t splitmix64(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Upper bound on the bytes of per-group MLP gradient buffers.
constexpr size_t kGroupBufferBytes = size_t{256} << 20;
constexpr size_t kMaxGroups = 64;
// Large grid levels whose gradients are taken at the same time.
constexpr size_t kGridLanes = 3;
// MLP gradient values summed over the group buffers by one task.
constexpr size_t kReduceSpan = size_t{1} << 14;

}  // namespace

Field::Field(FieldConfig config)
    : config_(std::move(config)),
      spatial_(config_.spatial),
      mlp_(config_.decoder_in_dim(), config_.decoder_hidden, config_.n_hidden_layers,
           config_.output_dim()) {
  if (!config_.disable_temporal) temporal_.emplace(config_.temporal);
  mlp_offset_ = spatial_.n_params() + (temporal_ ? temporal_->n_params() : 0);
  n_params_ = mlp_offset_ + mlp_.n_params();
}

void Field::initialize(std::span<float> params, uint64_t seed) const {
  auto uniform = [seed](size_t k) {
    uint64_t h = splitmix64(seed + (static_cast<uint64_t>(k) + 1) * 0x9E3779B97F4A7C15ull);
    return static_cast<float>(h >> 40) * 0x1.0p-24f;
  };
  tbb::parallel_for(tbb::blocked_range<size_t>(0, mlp_offset_, 1 << 16), [&](const auto& r) {
    for (size_t k = r.begin(); k < r.end(); ++k) params[k] = (2.0f * uniform(k) - 1.0f) * 1e-4f;
  });
  for (int m = 0; m < mlp_.n_matrices(); ++m) {
    const size_t begin = mlp_offset_ + mlp_.offset(m);
    const size_t count = mlp_.rows(m) * mlp_.cols(m);
    const float bound =
        std::sqrt(6.0f / static_cast<float>(mlp_.rows(m) + mlp_.cols(m)));
    for (size_t k = begin; k < begin + count; ++k) {
      params[k] = (2.0f * uniform(k) - 1.0f) * bound;
    }
  }
}

std::vector<float> Field::transposed_mlp(std::span<const float> params) const {
  std::vector<float> wt(mlp_.n_params());
  mlp_.transpose(params.subspan(mlp_offset_, mlp_.n_params()), wt);
  return wt;
}

namespace {

// Grid features of rows [r0, r0 + rows) into x (rows x padded_in, pad columns 1.0).
void encode(const Field& f, const float* coords, size_t rows, std::span<const float> params,
            float* x) {
  const Mlp& mlp = f.mlp();
  const size_t pin = static_cast<size_t>(mlp.padded_in());
  GridInput in{.coords = coords};
  in.columns = {0, 1, 2};
  f.spatial().forward(rows, in, params.subspan(0, f.spatial().n_params()), x, pin);
  if (const HashGrid* t = f.temporal()) {
    const float s = f.config().spatial_scale;
    in.scale = {s, s, 1.0f};
    t->forward(rows, in, params.subspan(f.temporal_offset(), t->n_params()),
               x + f.spatial().n_output_dims(), pin);
  }
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = static_cast<size_t>(mlp.in_dim()); c < pin; ++c) x[r * pin + c] = 1.0f;
  }
}

// rows x f floats of src (row stride ss) to dst, rows contiguous. A level's group is a fixed
// size, so the copy of a row is one move instead of a call.
template <size_t kF>
void stage_rows_of(size_t rows, const float* src, size_t ss, float* dst) {
  for (size_t r = 0; r < rows; ++r) std::memcpy(dst + r * kF, src + r * ss, kF * sizeof(float));
}

void stage_rows(size_t rows, const float* src, size_t ss, float* dst, size_t f) {
  switch (f) {
    case 1: return stage_rows_of<1>(rows, src, ss, dst);
    case 2: return stage_rows_of<2>(rows, src, ss, dst);
    case 4: return stage_rows_of<4>(rows, src, ss, dst);
    case 8: return stage_rows_of<8>(rows, src, ss, dst);
  }
  for (size_t r = 0; r < rows; ++r) std::copy_n(src + r * ss, f, dst + r * f);
}

struct DecodeBuffers {
  std::vector<float> x, scratch, coords;
  std::vector<float*> rows;  // where each row of a chunk goes
};

// Per-output affine terms (padded outputs too, so the MLP's epilogue takes whole vectors), so
// the store needs no modulo; empty without `affine`.
struct StoreTerms {
  std::vector<float> scale, offset;

  StoreTerms(const OutputAffine* affine, size_t pout) {
    if (affine == nullptr) return;
    const size_t bands = affine->scale.size();
    scale.resize(pout);
    offset.resize(pout);
    for (size_t j = 0; j < pout; ++j) {
      scale[j] = affine->scale[j % bands];
      offset[j] = affine->offset[j % bands];
    }
  }
  bool on() const { return !scale.empty(); }
};

// Per-thread buffers (a fresh chunk scratch would map and fault new pages every time), taken
// out while in use so a nested call on this thread gets its own.
thread_local DecodeBuffers tl_decode;

// Decodes `rows` points (coords rows x 3, rows <= kChunkRows): the grids over the whole chunk,
// then the MLP over it, row r's outputs stored (de-normalised with `terms`) at b.rows[r].
void decode_chunk(const Field& f, const float* coords, size_t rows, std::span<const float> params,
                  std::span<const float> wt, const StoreTerms& terms, DecodeBuffers& b) {
  const Mlp& mlp = f.mlp();
  const size_t pin = static_cast<size_t>(mlp.padded_in());
  const size_t pout = static_cast<size_t>(mlp.padded_out());
  const size_t w = static_cast<size_t>(mlp.width());
  b.x.resize(Field::kChunkRows * pin);
  b.scratch.resize(2 * kDecodeMlpTile * std::max(w, pout));
  encode(f, coords, rows, params, b.x.data());
  const DecodeMlp shape{.in = pin, .width = w, .layers = static_cast<size_t>(mlp.hidden_layers()),
                        .pout = pout, .od = static_cast<size_t>(f.output_dim()), .wt = wt.data(),
                        .scale = terms.on() ? terms.scale.data() : nullptr,
                        .offset = terms.on() ? terms.offset.data() : nullptr};
  mlp_decode(rows, b.x.data(), shape, b.rows.data(), b.scratch.data());
}

}  // namespace

void Field::forward(std::span<const float> coords, std::span<const float> params,
                    std::span<const float> wt, std::span<float> out,
                    const OutputAffine* affine) const {
  const size_t n = coords.size() / 3;
  const size_t pout = static_cast<size_t>(mlp_.padded_out());
  const size_t od = static_cast<size_t>(output_dim());
  // Chunks start at fixed rows: the grid kernel finishes a chunk's last rows in scalar code, so
  // chunk bounds that moved with the thread split would change results between calls.
  const size_t n_chunks = (n + kChunkRows - 1) / kChunkRows;
  const StoreTerms terms(affine, pout);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n_chunks), [&](const auto& range) {
    DecodeBuffers b = std::move(tl_decode);
    b.rows.resize(kChunkRows);
    for (size_t c = range.begin(); c < range.end(); ++c) {
      const size_t r0 = c * kChunkRows, rows = std::min(kChunkRows, n - r0);
      for (size_t r = 0; r < rows; ++r) b.rows[r] = out.data() + (r0 + r) * od;
      decode_chunk(*this, coords.data() + r0 * 3, rows, params, wt, terms, b);
    }
    tl_decode = std::move(b);
  });
}

void Field::forward_window(const WindowGrid& q, std::span<const float> params,
                           std::span<const float> wt, std::span<float> out,
                           const OutputAffine* affine) const {
  if (q.n <= 0) return;
  const size_t n = static_cast<size_t>(q.n), width = static_cast<size_t>(q.width);
  const size_t pout = static_cast<size_t>(mlp_.padded_out());
  const size_t od = static_cast<size_t>(output_dim());
  const size_t rows = (n + width - 1) / width;
  const size_t cols = std::min(width, n);  // a row wider than n holds n queries
  static_assert(kWindowTileColumns <= kChunkRows);
  // Strips of equal width; a tile holds at most a chunk, so narrow windows get taller tiles.
  const size_t tiles_x = (cols + kWindowTileColumns - 1) / kWindowTileColumns;
  const size_t tw = (cols + tiles_x - 1) / tiles_x, th = kChunkRows / tw;
  const size_t tiles_y = (rows + th - 1) / th;
  const StoreTerms terms(affine, pout);
  // Tile k lies in strip k div tiles_y, so a thread's run of tiles goes down a strip and each
  // tile meets the corners of the one above it still in cache. Every point is decoded on its
  // own, so the order changes no value.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, tiles_x * tiles_y), [&](const auto& range) {
    DecodeBuffers b = std::move(tl_decode);
    b.coords.resize(kChunkRows * 3);
    b.rows.resize(kChunkRows);
    for (size_t k = range.begin(); k < range.end(); ++k) {
      const size_t c0 = k / tiles_y * tw, c1 = std::min(cols, c0 + tw);
      const size_t r0 = k % tiles_y * th, r1 = std::min(rows, r0 + th);
      size_t m = 0;
      for (size_t r = r0; r < r1; ++r) {
        const float y = std::clamp(
            (static_cast<float>(q.off_r + static_cast<int64_t>(r)) + 0.5f) / q.div_h, 0.0f, 1.0f);
        for (size_t c = c0; c < c1 && r * width + c < n; ++c, ++m) {
          float* p = b.coords.data() + m * 3;
          p[0] = std::clamp(
              (static_cast<float>(q.off_c + static_cast<int64_t>(c)) + 0.5f) / q.div_w, 0.0f,
              1.0f);
          p[1] = y;
          p[2] = q.t;
          b.rows[m] = out.data() + (r * width + c) * od;
        }
      }
      if (m == 0) continue;  // a tile past the end of a short last row
      decode_chunk(*this, b.coords.data(), m, params, wt, terms, b);
    }
    tl_decode = std::move(b);
  });
}

void Field::forward_mlp(std::span<const float> features, std::span<const float> wt,
                        std::span<float> out) const {
  const size_t in = static_cast<size_t>(mlp_.in_dim());
  const size_t n = features.size() / in;
  const size_t pin = static_cast<size_t>(mlp_.padded_in());
  const size_t pout = static_cast<size_t>(mlp_.padded_out());
  const size_t w = static_cast<size_t>(mlp_.width());
  const size_t od = static_cast<size_t>(output_dim());
  const size_t n_chunks = (n + kChunkRows - 1) / kChunkRows;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n_chunks), [&](const auto& range) {
    DecodeBuffers b = std::move(tl_decode);
    b.x.resize(kChunkRows * pin);
    b.rows.resize(kChunkRows);
    b.scratch.resize(2 * kChunkRows * std::max(w, pout));
    for (size_t c = range.begin(); c < range.end(); ++c) {
      const size_t r0 = c * kChunkRows, rows = std::min(kChunkRows, n - r0);
      for (size_t r = 0; r < rows; ++r) {
        std::copy_n(features.data() + (r0 + r) * in, in, b.x.data() + r * pin);
        std::fill(b.x.data() + r * pin + in, b.x.data() + (r + 1) * pin, 1.0f);
        b.rows[r] = out.data() + (r0 + r) * od;
      }
      const DecodeMlp shape{.in = pin, .width = w,
                            .layers = static_cast<size_t>(mlp_.hidden_layers()), .pout = pout,
                            .od = od, .wt = wt.data()};
      mlp_decode(rows, b.x.data(), shape, b.rows.data(), b.scratch.data());
    }
    tl_decode = std::move(b);
  });
}

namespace {

// Milliseconds each phase of one group of the fused pass took, summed over its tiles.
struct PhaseTimes {
  double hash = 0, fwd = 0, loss = 0, input_grad = 0, weight_grad = 0;
};

// Where a grid level's share of the MLP's input gradient lives: column `col` of the MLP's
// input, `features` wide, staged as n contiguous rows from `base` of the workspace.
struct LevelStage {
  size_t col, features, base;
};

// One grid level's gradient: it reads row r's output gradient at d + r * stride +
// level * features and writes its part of its grid's gradient `grads`.
struct LevelTask {
  const HashGrid* grid;
  size_t level;
  const GridInput* in;
  const float* d;
  size_t stride;
  std::span<float> grads;
};

// Hands a caller's update each block of the gradient once every piece that writes into it
// (a grid level, a span of the MLP's) is done: each block counts the pieces it overlaps, and
// the piece that brings the count to zero hands it over. A block's values are final by then,
// so the update sees the bytes it would see after the whole pass.
class BlockHandoff {
 public:
  BlockHandoff(const GradientBlocks* blocks, size_t n_params)
      : blocks_(blocks),
        ub_(blocks != nullptr ? blocks->block : 0),
        n_params_(n_params),
        pending_(ub_ != 0 ? (n_params + ub_ - 1) / ub_ : 0) {}

  // A piece that will write [begin, begin + count).
  void expect(size_t begin, size_t count) {
    if (ub_ == 0) return;
    auto [b0, b1] = span_blocks(begin, count);
    for (size_t b = b0; b < b1; ++b) pending_[b].fetch_add(1, std::memory_order_relaxed);
  }

  // That piece is written; from any thread.
  void done(size_t begin, size_t count) {
    if (ub_ == 0 || count == 0) return;
    auto [b0, b1] = span_blocks(begin, count);
    std::vector<size_t> ready;
    for (size_t b = b0; b < b1; ++b) {
      if (pending_[b].fetch_sub(1, std::memory_order_acq_rel) == 1) ready.push_back(b);
    }
    // A large level's blocks go to every idle core.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, ready.size(), 4), [&](const auto& r) {
      for (size_t i = r.begin(); i < r.end(); ++i) {
        const size_t begin_b = ready[i] * ub_;
        blocks_->ready(begin_b, std::min(ub_, n_params_ - begin_b));
      }
    });
  }

 private:
  std::pair<size_t, size_t> span_blocks(size_t begin, size_t count) const {
    return {begin / ub_, (begin + count - 1) / ub_ + 1};
  }

  const GradientBlocks* blocks_;
  size_t ub_, n_params_;
  std::vector<std::atomic<uint32_t>> pending_;
};

// One call of Field::loss: its inputs, what it derives from them, and its phases in the
// order loss runs them. The fused pass runs per group of chunks: encode a chunk, then per
// tile of it the MLP forward, the loss and output gradient, and the MLP backward with the
// grids' input gradient staged. Then the grid gradients and the MLP gradient's sum over the
// groups run beside each other.
class LossPass {
 public:
  LossPass(const Field& f, std::span<const float> coords, std::span<const float> targets,
           std::span<const float> loss_weights, std::span<const float> params,
           std::span<const float> wt, std::span<float> grads, std::span<float> row_errors,
           LossWorkspace& ws)
      : f_(f),
        mlp_(f.mlp()),
        coords_(coords),
        targets_(targets),
        params_(params),
        wt_(wt),
        grads_(grads),
        row_errors_(row_errors),
        ws_(ws),
        n_(coords.size() / 3),
        pin_(static_cast<size_t>(mlp_.padded_in())),
        pout_(static_cast<size_t>(mlp_.padded_out())),
        width_(static_cast<size_t>(mlp_.width())),
        od_(static_cast<size_t>(f.output_dim())),
        want_grads_(!grads.empty()),
        n_chunks_((n_ + Field::kChunkRows - 1) / Field::kChunkRows),
        mlp_n_(mlp_.n_params()),
        // The same grouping with and without gradients, so both report the same loss bit for
        // bit.
        n_groups_(std::min({kMaxGroups, std::max<size_t>(n_chunks_, 1),
                            std::max<size_t>(1, kGroupBufferBytes / (mlp_n_ * sizeof(float)))})),
        lw_(od_, 1.0f),
        group_loss_(n_groups_, 0.0),
        phases_(n_groups_) {
    n_valid_ = count_valid_rows();
    if (!loss_weights.empty()) std::copy_n(loss_weights.data(), od_, lw_.begin());
    denom_ = static_cast<double>(std::max<size_t>(n_valid_, 1)) * static_cast<double>(od_);
    grad_scale_ = static_cast<float>(2.0 / denom_);
    if (want_grads_) {
      // Every element is written below (group buffers are accumulated, so zero them).
      ws_.group_grads.assign(n_groups_ * mlp_n_, 0.0f);
    }
    stage_levels();
  }

  // The fused pass over every group; returns the loss.
  double forward_and_mlp_backward() {
    const auto t_fused = Clock::now();
    tbb::parallel_for(size_t{0}, n_groups_, [&](size_t g) { run_group(g); });
    fused_ms_ = ms_since(t_fused);
    double total = 0.0;
    for (double s : group_loss_) total += s;
    return n_valid_ == 0 ? 0.0 : total / denom_;
  }

  // The grid gradients and the MLP's summed over the groups, every block of them handed to
  // `blocks` as it becomes final. REQUIRES: gradients wanted, after forward_and_mlp_backward.
  void gradients(const GradientBlocks* blocks);

  void report(FieldTimings& timings) const;

 private:
  bool row_valid(size_t r) const {
    const float* t = targets_.data() + r * od_;
    for (size_t j = 0; j < od_; ++j) {
      if (!std::isfinite(t[j])) return false;
    }
    return true;
  }

  // Integer count: the same for any split.
  size_t count_valid_rows() const {
    std::vector<size_t> counts(n_chunks_, 0);
    tbb::parallel_for(size_t{0}, counts.size(), [&](size_t c) {
      const size_t end = std::min(n_, (c + 1) * Field::kChunkRows);
      for (size_t r = c * Field::kChunkRows; r < end; ++r) counts[c] += row_valid(r) ? 1 : 0;
    });
    size_t n_valid = 0;
    for (size_t c : counts) n_valid += c;
    return n_valid;
  }

  // The MLP's input gradient is staged level by level (n rows of that level's features,
  // contiguous), so each level's gradient pass reads its own 16 bytes a row instead of a cache
  // line of every input-gradient row.
  void stage_levels() {
    size_t col = 0;
    for (const HashGrid* grid : {&f_.spatial(), f_.temporal()}) {
      if (grid == nullptr) continue;
      const size_t features = static_cast<size_t>(grid->config().features_per_level);
      for (size_t l = 0; l < grid->levels().size(); ++l, col += features) {
        stages_.push_back({col, features, col * n_});
      }
    }
    const size_t in_dim = static_cast<size_t>(mlp_.in_dim());
    if (want_grads_ && ws_.staged.size() < n_ * in_dim) ws_.staged.resize(n_ * in_dim);
  }

  // Group g's chunks. The MLP runs over tiles of a chunk's rows (activations in L1 and L2
  // between layers). Its weight gradients add each tile's rows in row order onto the last
  // tile's sums, so the bytes are those of the chunk-wide pass.
  void run_group(size_t g) {
    constexpr size_t kTile = Field::kTrainTileRows;
    const size_t c0 = n_chunks_ * g / n_groups_, c1 = n_chunks_ * (g + 1) / n_groups_;
    std::vector<float> x(Field::kChunkRows * pin_), y(kTile * pout_), dy(kTile * pout_, 0.0f);
    std::vector<float> acts(mlp_.activation_floats(kTile)), scratch(2 * kTile * width_);
    std::vector<float> tile_dx(want_grads_ ? kTile * pin_ : 0);
    std::span<float> gg = want_grads_
                              ? std::span<float>(ws_.group_grads).subspan(g * mlp_n_, mlp_n_)
                              : std::span<float>();
    double sum = 0.0;
    PhaseTimes& ph = phases_[g];
    for (size_t c = c0; c < c1; ++c) {
      const size_t r0 = c * Field::kChunkRows, rows = std::min(Field::kChunkRows, n_ - r0);
      auto t0 = Clock::now();
      encode(f_, coords_.data() + r0 * 3, rows, params_, x.data());
      auto t1 = Clock::now();
      ph.hash += std::chrono::duration<double, std::milli>(t1 - t0).count();
      for (size_t q0 = 0; q0 < rows; q0 += kTile) {
        const size_t tr = std::min(kTile, rows - q0), tr0 = r0 + q0;
        const float* tx = x.data() + q0 * pin_;
        auto u0 = Clock::now();
        mlp_.forward_train(tr, tx, wt_, y.data(), acts.data());
        auto u1 = Clock::now();
        add_loss_and_output_gradient(tr0, tr, y.data(), dy.data(), sum);
        auto u2 = Clock::now();
        if (want_grads_) {
          backward_mlp(tr0, tr, tx, acts.data(), dy.data(), gg, tile_dx.data(), scratch.data());
        }
        auto u3 = Clock::now();
        ph.fwd += std::chrono::duration<double, std::milli>(u1 - u0).count();
        ph.loss += std::chrono::duration<double, std::milli>(u2 - u1).count();
        // Backward's two halves cost about the same; split its time evenly.
        const double bw = std::chrono::duration<double, std::milli>(u3 - u2).count();
        ph.input_grad += bw / 2;
        ph.weight_grad += bw / 2;
      }
    }
    group_loss_[g] = sum;
  }

  // Rows [tr0, tr0 + tr): each valid row's weighted squared error added to `sum` in row
  // order (and to row_errors), its output gradient to dy; rows left out get 0 (NaN errors).
  void add_loss_and_output_gradient(size_t tr0, size_t tr, const float* y, float* dy,
                                    double& sum) const {
    for (size_t r = 0; r < tr; ++r) {
      const size_t gr = tr0 + r;
      float* d = dy + r * pout_;
      if (!row_valid(gr)) {
        std::fill_n(d, pout_, 0.0f);
        if (!row_errors_.empty()) row_errors_[gr] = NAN;
        continue;
      }
      const float* t = targets_.data() + gr * od_;
      const float* p = y + r * pout_;
      double row = 0.0;
      for (size_t j = 0; j < od_; ++j) {
        const float diff = p[j] - t[j];
        row += static_cast<double>(lw_[j]) * static_cast<double>(diff) * diff;
        d[j] = grad_scale_ * lw_[j] * diff;
      }
      std::fill(d + od_, d + pout_, 0.0f);
      sum += row;
      if (!row_errors_.empty()) row_errors_[gr] = static_cast<float>(row);
    }
  }

  // The tile's MLP gradient added to the group's, and its input gradient staged per level.
  void backward_mlp(size_t tr0, size_t tr, const float* tx, const float* acts, const float* dy,
                    std::span<float> gg, float* tile_dx, float* scratch) const {
    mlp_.backward(tr, tx, acts, dy, params_.subspan(f_.mlp_offset(), mlp_n_), gg, tile_dx,
                  scratch);
    for (const LevelStage& st : stages_) {
      stage_rows(tr, tile_dx + st.col, pin_, ws_.staged.data() + st.base + tr0 * st.features,
                 st.features);
    }
  }

  // Every grid level with its inputs and staged rows, the space-time grid's first.
  std::vector<LevelTask> level_tasks() const {
    // A level reads its staged rows from d set back by level * features, which stays inside
    // the buffer since a level's stage starts at least that far in.
    auto level_input = [&](size_t global, size_t level) -> std::pair<const float*, size_t> {
      const LevelStage& st = stages_[global];
      if (n_ == 0) return {nullptr, pin_};  // never read
      return {ws_.staged.data() + st.base - level * st.features, st.features};
    };
    std::vector<LevelTask> all;
    const HashGrid& xy = f_.spatial();
    const size_t n_xy = xy.levels().size();
    if (const HashGrid* t = f_.temporal()) {
      auto t_grads = grads_.subspan(f_.temporal_offset(), t->n_params());
      for (size_t l = 0; l < t->levels().size(); ++l) {
        auto [d, stride] = level_input(n_xy + l, l);
        all.push_back({t, l, &in_t_, d, stride, t_grads});
      }
    }
    auto xy_grads = grads_.subspan(0, xy.n_params());
    for (size_t l = 0; l < n_xy; ++l) {
      auto [d, stride] = level_input(l, l);
      all.push_back({&xy, l, &in_xy_, d, stride, xy_grads});
    }
    return all;
  }

  // Where a level's part of the gradient lies: (first value, count).
  std::pair<size_t, size_t> level_range(const LevelTask& lv) const {
    const size_t features = static_cast<size_t>(lv.grid->config().features_per_level);
    const GridLevel& g = lv.grid->levels()[lv.level];
    return {static_cast<size_t>(lv.grads.data() - grads_.data()) + g.offset * features,
            g.entries * features};
  }

  // One sweep on every core zeroes both grids, so a level's task only adds (zeroing a large
  // level inside its task kept one core busy for as long as its scatter).
  void zero_grid_gradients() {
    constexpr size_t kZeroBlock = size_t{1} << 16;
    const size_t grid_n = f_.mlp_offset();
    tbb::parallel_for(size_t{0}, (grid_n + kZeroBlock - 1) / kZeroBlock, [&](size_t b) {
      const size_t begin = b * kZeroBlock;
      std::fill_n(grads_.data() + begin, std::min(kZeroBlock, grid_n - begin), 0.0f);
    });
  }

  // The MLP gradient's values [s0, s0 + kReduceSpan): the group buffers summed in group order.
  void reduce_mlp_span(size_t s0) {
    const auto t_red = Clock::now();
    const size_t s1 = std::min(mlp_n_, s0 + kReduceSpan);
    float* mg = grads_.data() + f_.mlp_offset();
    constexpr size_t kLanes = 256;
    for (size_t k0 = s0; k0 < s1; k0 += kLanes) {
      const size_t len = std::min(kLanes, s1 - k0);
      float acc[kLanes] = {};
      for (size_t g = 0; g < n_groups_; ++g) {
        const float* src = ws_.group_grads.data() + g * mlp_n_ + k0;
        for (size_t j = 0; j < len; ++j) acc[j] += src[j];
      }
      std::copy_n(acc, len, mg + k0);
    }
    red_ms_[s0 / kReduceSpan] = ms_since(t_red);
  }

  const Field& f_;
  const Mlp& mlp_;
  std::span<const float> coords_, targets_, params_, wt_;
  std::span<float> grads_, row_errors_;
  LossWorkspace& ws_;
  const size_t n_, pin_, pout_, width_, od_;
  const bool want_grads_;
  const size_t n_chunks_, mlp_n_, n_groups_;
  std::vector<float> lw_;
  size_t n_valid_ = 0;
  double denom_ = 1;
  float grad_scale_ = 0;
  std::vector<LevelStage> stages_;
  std::vector<double> group_loss_;
  std::vector<PhaseTimes> phases_;
  GridInput in_xy_{.coords = coords_.data()};
  GridInput in_t_{.coords = coords_.data(),
                  .scale = {f_.config().spatial_scale, f_.config().spatial_scale, 1.0f}};
  double fused_ms_ = 0, grid_ms_ = 0;
  std::vector<double> red_ms_;
};

void LossPass::gradients(const GradientBlocks* blocks) {
  // A level takes one task (it scatters in row order onto the zeroed gradient), or every core
  // (backward_level_parallel, which overwrites its part). Both give each entry its terms in
  // row order.
  const auto t_grid = Clock::now();
  const std::vector<LevelTask> all = level_tasks();
  // The region pass costs about a fifth more work and twice the memory traffic of a level's
  // serial scatter (measured), so it pays only where one task per level leaves cores idle. The
  // bytes are the same either way.
  const bool spread = all.size() < static_cast<size_t>(tbb::this_task_arena::max_concurrency());
  const bool zeroed = ws_.grid_grads_zero;
  ws_.grid_grads_zero = false;  // the buffer takes this call's gradient below
  if (!zeroed) zero_grid_gradients();
  const size_t mlp_offset = f_.mlp_offset();
  BlockHandoff handoff(blocks, f_.n_params());
  for (const LevelTask& lv : all) {
    const auto [begin, count] = level_range(lv);
    handoff.expect(begin, count);
  }
  for (size_t k0 = 0; k0 < mlp_n_; k0 += kReduceSpan) {
    handoff.expect(mlp_offset + k0, std::min(kReduceSpan, mlp_n_ - k0));
  }
  std::atomic<size_t> levels_left{all.size()};
  std::atomic<int64_t> scatter_end_ns{0};
  auto level_done = [&](const LevelTask& lv) {
    if (levels_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      scatter_end_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               Clock::now() - t_grid).count(), std::memory_order_relaxed);
    }
    const auto [begin, count] = level_range(lv);
    handoff.done(begin, count);
  };

  tbb::task_group tasks;
  // MLP gradient: beside the grid levels, one task per span of values (a nested loop would let
  // its thread take a grid level while it waits, and the MLP's update would wait with it).
  red_ms_.assign((mlp_n_ + kReduceSpan - 1) / kReduceSpan, 0.0);
  for (size_t s0 = 0; s0 < mlp_n_; s0 += kReduceSpan) {
    tasks.run([&, s0] {
      reduce_mlp_span(s0);
      handoff.done(mlp_offset + s0, std::min(mlp_n_, s0 + kReduceSpan) - s0);
    });
  }
  // Longest levels first (a space-time level has twice the corners; a finer level has the
  // larger table), so the short ones fill the cores at the end. The order changes no sum.
  std::vector<LevelTask> order = all;
  auto cost = [](const LevelTask& lv) {
    return std::pair<int, uint32_t>{lv.grid->n_dims(), lv.grid->levels()[lv.level].entries};
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](const LevelTask& a, const LevelTask& b) { return cost(a) > cost(b); });
  std::vector<LevelTask> large;
  for (const LevelTask& lv : order) {
    if (spread && lv.grid->level_regions(lv.level) > 1) {
      large.push_back(lv);
      continue;
    }
    tasks.run([&, lv] {
      lv.grid->add_level_gradient(lv.level, n_, *lv.in, lv.d, lv.stride, lv.grads);
      level_done(lv);
    });
  }
  // A few lanes of large levels at once, each with its own buffers: a level's pass waits for its
  // slowest block, and the other lanes' blocks fill that wait.
  const size_t lanes = std::min(kGridLanes, large.size());
  if (ws_.grid.size() < lanes) ws_.grid.resize(lanes);
  for (size_t k = 0; k < lanes; ++k) {
    tasks.run([&, k] {
      for (size_t i = k; i < large.size(); i += lanes) {
        const LevelTask& lv = large[i];
        lv.grid->backward_level_parallel(lv.level, n_, *lv.in, lv.d, lv.stride, lv.grads,
                                         ws_.grid[k]);
        level_done(lv);
      }
    });
  }
  tasks.wait();
  grid_ms_ = all.empty() ? 0.0 : static_cast<double>(scatter_end_ns.load()) / 1e6;
}

// The fused pass's phases are shares of its wall time, in proportion to the time the groups
// spent in each.
void LossPass::report(FieldTimings& timings) const {
  PhaseTimes sum;
  for (const PhaseTimes& p : phases_) {
    sum.hash += p.hash;
    sum.fwd += p.fwd;
    sum.loss += p.loss;
    sum.input_grad += p.input_grad;
    sum.weight_grad += p.weight_grad;
  }
  const double busy = sum.hash + sum.fwd + sum.loss + sum.input_grad + sum.weight_grad;
  const double k = busy > 0 ? fused_ms_ / busy : 0.0;
  timings.hash_forward_ms = sum.hash * k;
  timings.mlp_forward_ms = sum.fwd * k;
  timings.loss_ms = sum.loss * k;
  timings.mlp_input_gradient_ms = sum.input_grad * k;
  timings.hash_gradient_ms = grid_ms_;
  double red_sum = 0.0;
  for (double t : red_ms_) red_sum += t;
  timings.mlp_gradient_ms = sum.weight_grad * k + red_sum;
}

}  // namespace

double Field::loss(std::span<const float> coords, std::span<const float> targets,
                   std::span<const float> loss_weights, std::span<const float> params,
                   std::span<const float> wt, std::span<float> grads, FieldTimings* timings,
                   std::span<float> row_errors, LossWorkspace* workspace,
                   const GradientBlocks* blocks) const {
  LossWorkspace local;
  LossPass pass(*this, coords, targets, loss_weights, params, wt, grads, row_errors,
                workspace != nullptr ? *workspace : local);
  const double loss_value = pass.forward_and_mlp_backward();
  if (grads.empty()) return loss_value;
  pass.gradients(blocks);
  if (timings != nullptr) pass.report(*timings);
  return loss_value;
}

}  // namespace zema::field
