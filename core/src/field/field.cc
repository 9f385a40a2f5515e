#include "zema/field/field.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <tuple>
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

double Field::loss(std::span<const float> coords, std::span<const float> targets,
                   std::span<const float> loss_weights, std::span<const float> params,
                   std::span<const float> wt, std::span<float> grads, FieldTimings* timings,
                   std::span<float> row_errors, LossWorkspace* workspace,
                   const GradientBlocks* blocks) const {
  const size_t n = coords.size() / 3;
  const size_t pin = static_cast<size_t>(mlp_.padded_in());
  const size_t pout = static_cast<size_t>(mlp_.padded_out());
  const size_t w = static_cast<size_t>(mlp_.width());
  const size_t od = static_cast<size_t>(output_dim());
  const bool want_grads = !grads.empty();

  auto row_valid = [&](size_t r) {
    const float* t = targets.data() + r * od;
    for (size_t j = 0; j < od; ++j) {
      if (!std::isfinite(t[j])) return false;
    }
    return true;
  };
  // Integer count: the same for any split.
  size_t n_valid = 0;
  {
    std::vector<size_t> counts((n + kChunkRows - 1) / kChunkRows, 0);
    tbb::parallel_for(size_t{0}, counts.size(), [&](size_t c) {
      size_t end = std::min(n, (c + 1) * kChunkRows);
      for (size_t r = c * kChunkRows; r < end; ++r) counts[c] += row_valid(r) ? 1 : 0;
    });
    for (size_t c : counts) n_valid += c;
  }
  std::vector<float> lw(od, 1.0f);
  if (!loss_weights.empty()) std::copy_n(loss_weights.data(), od, lw.begin());
  const double denom = static_cast<double>(std::max<size_t>(n_valid, 1)) * static_cast<double>(od);
  const float grad_scale = static_cast<float>(2.0 / denom);

  const size_t n_chunks = (n + kChunkRows - 1) / kChunkRows;
  const size_t mlp_n = mlp_.n_params();
  // The same grouping with and without gradients, so both report the same loss bit for bit.
  const size_t n_groups =
      std::min({kMaxGroups, std::max<size_t>(n_chunks, 1),
                std::max<size_t>(1, kGroupBufferBytes / (mlp_n * sizeof(float)))});
  std::vector<double> group_loss(n_groups, 0.0);
  LossWorkspace local;
  LossWorkspace& ws = workspace != nullptr ? *workspace : local;
  std::vector<float>& group_grads = ws.group_grads;
  if (want_grads) {
    // Every element is written below (group buffers are accumulated, so zero them).
    group_grads.assign(n_groups * mlp_n, 0.0f);
  }
  // Where each grid level's input gradient goes. The MLP's input gradient is staged level by
  // level (n rows of that level's features, contiguous), so each level's gradient pass reads its
  // own 16 bytes a row instead of a cache line of every input-gradient row.
  struct LevelStage { size_t col, features, base; };
  std::vector<LevelStage> stages;
  {
    size_t col = 0;
    for (const HashGrid* grid : {&spatial_, temporal()}) {
      if (grid == nullptr) continue;
      const size_t f = static_cast<size_t>(grid->config().features_per_level);
      for (size_t l = 0; l < grid->levels().size(); ++l, col += f) {
        stages.push_back({col, f, col * n});
      }
    }
  }
  const size_t in_dim = static_cast<size_t>(mlp_.in_dim());
  if (want_grads && ws.staged.size() < n * in_dim) ws.staged.resize(n * in_dim);
  // The MLP runs over tiles of a chunk's rows (activations in L1 and L2 between layers). Its
  // weight gradients add each tile's rows in row order onto the last tile's sums, so the
  // bytes are those of the chunk-wide pass.
  const size_t tile = kTrainTileRows;
  struct Phase { double hash = 0, fwd = 0, loss = 0, input_grad = 0, weight_grad = 0; };
  std::vector<Phase> phases(n_groups);

  const auto t_fused = Clock::now();
  tbb::parallel_for(size_t{0}, n_groups, [&](size_t g) {
    const size_t c0 = n_chunks * g / n_groups, c1 = n_chunks * (g + 1) / n_groups;
    std::vector<float> x(kChunkRows * pin), y(tile * pout), dy(tile * pout, 0.0f);
    std::vector<float> acts(mlp_.activation_floats(tile)), scratch(2 * tile * w);
    std::vector<float> tile_dx(want_grads ? tile * pin : 0);
    std::span<float> gg = want_grads ? std::span<float>(group_grads).subspan(g * mlp_n, mlp_n)
                                     : std::span<float>();
    auto mlp_params = params.subspan(mlp_offset_, mlp_n);
    double sum = 0.0;
    Phase& ph = phases[g];
    for (size_t c = c0; c < c1; ++c) {
      const size_t r0 = c * kChunkRows, rows = std::min(kChunkRows, n - r0);
      auto t0 = Clock::now();
      encode(*this, coords.data() + r0 * 3, rows, params, x.data());
      auto t1 = Clock::now();
      ph.hash += std::chrono::duration<double, std::milli>(t1 - t0).count();
      for (size_t q0 = 0; q0 < rows; q0 += tile) {
        const size_t tr = std::min(tile, rows - q0), tr0 = r0 + q0;
        const float* tx = x.data() + q0 * pin;
        auto u0 = Clock::now();
        mlp_.forward_train(tr, tx, wt, y.data(), acts.data());
        auto u1 = Clock::now();
        for (size_t r = 0; r < tr; ++r) {
          const size_t gr = tr0 + r;
          float* d = dy.data() + r * pout;
          if (!row_valid(gr)) {
            std::fill_n(d, pout, 0.0f);
            if (!row_errors.empty()) row_errors[gr] = NAN;
            continue;
          }
          const float* t = targets.data() + gr * od;
          const float* p = y.data() + r * pout;
          double row = 0.0;
          for (size_t j = 0; j < od; ++j) {
            const float diff = p[j] - t[j];
            row += static_cast<double>(lw[j]) * static_cast<double>(diff) * diff;
            d[j] = grad_scale * lw[j] * diff;
          }
          std::fill(d + od, d + pout, 0.0f);
          sum += row;
          if (!row_errors.empty()) row_errors[gr] = static_cast<float>(row);
        }
        auto u2 = Clock::now();
        if (want_grads) {
          mlp_.backward(tr, tx, acts.data(), dy.data(), mlp_params, gg, tile_dx.data(),
                        scratch.data());
          for (const LevelStage& st : stages) {
            stage_rows(tr, tile_dx.data() + st.col, pin,
                       ws.staged.data() + st.base + tr0 * st.features, st.features);
          }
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
    group_loss[g] = sum;
  });
  const double fused_ms = ms_since(t_fused);

  double total = 0.0;
  for (double s : group_loss) total += s;
  const double loss_value = n_valid == 0 ? 0.0 : total / denom;
  if (!want_grads) return loss_value;

  // Grid gradients. A level takes one task (it scatters in row order onto the zeroed gradient),
  // or every core (backward_level_parallel, which overwrites its part). Both give each entry
  // its terms in row order.
  const auto t_grid = Clock::now();
  GridInput in_xy{.coords = coords.data()};
  GridInput in_t = in_xy;
  in_t.scale = {config_.spatial_scale, config_.spatial_scale, 1.0f};
  struct Level {
    const HashGrid* grid; size_t level; const GridInput* in; const float* d; size_t stride;
    std::span<float> grads;
  };
  // A level reads its gradient of row r at d + r * stride + level * features: its staged rows
  // (d set back by level * features, which stays inside the buffer since a level's stage
  // starts at least that far in).
  auto level_input = [&](size_t global, size_t level) -> std::pair<const float*, size_t> {
    const LevelStage& st = stages[global];
    if (n == 0) return {nullptr, pin};  // never read
    return {ws.staged.data() + st.base - level * st.features, st.features};
  };
  std::vector<Level> all;
  const size_t n_xy = spatial_.levels().size();
  if (temporal_) {
    auto t_grads = grads.subspan(temporal_offset(), temporal_->n_params());
    for (size_t l = 0; l < temporal_->levels().size(); ++l) {
      auto [d, stride] = level_input(n_xy + l, l);
      all.push_back({&*temporal_, l, &in_t, d, stride, t_grads});
    }
  }
  auto xy_grads = grads.subspan(0, spatial_.n_params());
  for (size_t l = 0; l < n_xy; ++l) {
    auto [d, stride] = level_input(l, l);
    all.push_back({&spatial_, l, &in_xy, d, stride, xy_grads});
  }
  // The region pass costs about a fifth more work and twice the memory traffic of a level's
  // serial scatter (measured), so it pays only where one task per level leaves cores idle. The
  // bytes are the same either way.
  const bool spread = all.size() < static_cast<size_t>(tbb::this_task_arena::max_concurrency());
  const bool zeroed = ws.grid_grads_zero;
  ws.grid_grads_zero = false;  // the buffer takes this call's gradient below
  if (!zeroed) {
    // One sweep on every core zeroes both grids, so a level's task only adds (zeroing a large
    // level inside its task kept one core busy for as long as its scatter).
    constexpr size_t kZeroBlock = size_t{1} << 16;
    tbb::parallel_for(size_t{0}, (mlp_offset_ + kZeroBlock - 1) / kZeroBlock, [&](size_t b) {
      const size_t begin = b * kZeroBlock;
      std::fill_n(grads.data() + begin, std::min(kZeroBlock, mlp_offset_ - begin), 0.0f);
    });
  }
  // With a caller's update, each block of the gradient counts the pieces (grid levels, the
  // MLP) it overlaps; the piece that brings a block to zero hands it over. A block's values are
  // final by then, so the update sees the bytes it would see after the whole pass.
  const size_t ub = blocks != nullptr ? blocks->block : 0;
  std::vector<std::atomic<uint32_t>> pending(ub != 0 ? (n_params_ + ub - 1) / ub : 0);
  auto piece_blocks = [&](size_t begin, size_t count) {
    return std::pair<size_t, size_t>{begin / ub, (begin + count - 1) / ub + 1};
  };
  auto level_range = [&](const Level& lv) {
    const size_t f = static_cast<size_t>(lv.grid->config().features_per_level);
    const GridLevel& g = lv.grid->levels()[lv.level];
    return std::pair<size_t, size_t>{
        static_cast<size_t>(lv.grads.data() - grads.data()) + g.offset * f, g.entries * f};
  };
  if (ub != 0) {
    for (const Level& lv : all) {
      auto [b0, b1] = std::apply(piece_blocks, level_range(lv));
      for (size_t b = b0; b < b1; ++b) pending[b].fetch_add(1, std::memory_order_relaxed);
    }
    for (size_t k0 = 0; k0 < mlp_n; k0 += kReduceSpan) {
      auto [b0, b1] = piece_blocks(mlp_offset_ + k0, std::min(kReduceSpan, mlp_n - k0));
      for (size_t b = b0; b < b1; ++b) pending[b].fetch_add(1, std::memory_order_relaxed);
    }
  }
  auto piece_done = [&](size_t begin, size_t count) {
    if (ub == 0 || count == 0) return;
    auto [b0, b1] = piece_blocks(begin, count);
    std::vector<size_t> ready;
    for (size_t b = b0; b < b1; ++b) {
      if (pending[b].fetch_sub(1, std::memory_order_acq_rel) == 1) ready.push_back(b);
    }
    // A large level's blocks go to every idle core.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, ready.size(), 4), [&](const auto& r) {
      for (size_t i = r.begin(); i < r.end(); ++i) {
        const size_t begin_b = ready[i] * ub;
        blocks->ready(begin_b, std::min(ub, n_params_ - begin_b));
      }
    });
  };
  std::atomic<size_t> levels_left{all.size()};
  std::atomic<int64_t> scatter_end_ns{0};
  auto level_done = [&](const Level& lv) {
    if (levels_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      scatter_end_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               Clock::now() - t_grid).count(), std::memory_order_relaxed);
    }
    std::apply(piece_done, level_range(lv));
  };

  tbb::task_group tasks;
  // MLP gradient: group buffers summed in group order, beside the grid levels, one task per
  // span of values (a nested loop would let its thread take a grid level while it waits, and
  // the MLP's update would wait with it).
  float* mg = grads.data() + mlp_offset_;
  std::vector<double> red_ms((mlp_n + kReduceSpan - 1) / kReduceSpan, 0.0);
  for (size_t s0 = 0; s0 < mlp_n; s0 += kReduceSpan) {
    tasks.run([&, s0] {
      const auto t_red = Clock::now();
      const size_t s1 = std::min(mlp_n, s0 + kReduceSpan);
      constexpr size_t kLanes = 256;
      for (size_t k0 = s0; k0 < s1; k0 += kLanes) {
        const size_t len = std::min(kLanes, s1 - k0);
        float acc[kLanes] = {};
        for (size_t g = 0; g < n_groups; ++g) {
          const float* src = group_grads.data() + g * mlp_n + k0;
          for (size_t j = 0; j < len; ++j) acc[j] += src[j];
        }
        std::copy_n(acc, len, mg + k0);
      }
      red_ms[s0 / kReduceSpan] = ms_since(t_red);
      piece_done(mlp_offset_ + s0, s1 - s0);
    });
  }
  // Longest levels first (a space-time level has twice the corners; a finer level has the
  // larger table), so the short ones fill the cores at the end. The order changes no sum.
  std::vector<Level> order = all;
  auto cost = [](const Level& lv) {
    return std::pair<int, uint32_t>{lv.grid->n_dims(), lv.grid->levels()[lv.level].entries};
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](const Level& a, const Level& b) { return cost(a) > cost(b); });
  std::vector<Level> large;
  for (const Level& lv : order) {
    if (spread && lv.grid->level_regions(lv.level) > 1) {
      large.push_back(lv);
      continue;
    }
    tasks.run([&, lv] {
      lv.grid->add_level_gradient(lv.level, n, *lv.in, lv.d, lv.stride, lv.grads);
      level_done(lv);
    });
  }
  // A few lanes of large levels at once, each with its own buffers: a level's pass waits for its
  // slowest block, and the other lanes' blocks fill that wait.
  const size_t lanes = std::min(kGridLanes, large.size());
  if (ws.grid.size() < lanes) ws.grid.resize(lanes);
  for (size_t k = 0; k < lanes; ++k) {
    tasks.run([&, k] {
      for (size_t i = k; i < large.size(); i += lanes) {
        const Level& lv = large[i];
        lv.grid->backward_level_parallel(lv.level, n, *lv.in, lv.d, lv.stride, lv.grads,
                                        ws.grid[k]);
        level_done(lv);
      }
    });
  }
  tasks.wait();
  const double grid_ms =
      all.empty() ? 0.0 : static_cast<double>(scatter_end_ns.load()) / 1e6;

  if (timings != nullptr) {
    Phase sum_ph;
    for (const Phase& p : phases) {
      sum_ph.hash += p.hash;
      sum_ph.fwd += p.fwd;
      sum_ph.loss += p.loss;
      sum_ph.input_grad += p.input_grad;
      sum_ph.weight_grad += p.weight_grad;
    }
    const double busy =
        sum_ph.hash + sum_ph.fwd + sum_ph.loss + sum_ph.input_grad + sum_ph.weight_grad;
    const double k = busy > 0 ? fused_ms / busy : 0.0;
    timings->hash_forward_ms = sum_ph.hash * k;
    timings->mlp_forward_ms = sum_ph.fwd * k;
    timings->loss_ms = sum_ph.loss * k;
    timings->mlp_input_gradient_ms = sum_ph.input_grad * k;
    timings->hash_gradient_ms = grid_ms;
    double red_sum = 0.0;
    for (double t : red_ms) red_sum += t;
    timings->mlp_gradient_ms = sum_ph.weight_grad * k + red_sum;
  }
  return loss_value;
}

}  // namespace zema::field
