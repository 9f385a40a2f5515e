#include "zema/field/hash_grid.h"

#include "zema/field/kernels.h"

#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace zema::field {
namespace {

constexpr uint32_t kPrimes[3] = {1u, 2654435761u, 805459861u};
constexpr float kInputLimit = 8.0f;
constexpr size_t kGrain = 512;
constexpr size_t kPrefetchRows = 64;

inline float grid_input(const GridInput& in, size_t row, int d) {
  float v = in.coords[row * in.stride + static_cast<size_t>(in.columns[d])] * in.scale[d];
  if (!std::isfinite(v)) return 0.0f;
  return std::clamp(v, -kInputLimit, kInputLimit);
}

// Table entries and weights of the 2^D corners of one point at one level.
template <int D>
inline void level_corners(const GridLevel& lv, const float* p, uint32_t* entries,
                          float* weights) {
  uint32_t g[D];
  float w[D];
  for (int d = 0; d < D; ++d) {
    // fmaf and floorf are library calls on baseline x86-64; the double product is exact and
    // |pos| < 2^28 fits int32, so these are the same values without the calls.
    const float pos = static_cast<float>(static_cast<double>(p[d]) * lv.scale + 0.5);
    int32_t i = static_cast<int32_t>(pos);
    i -= pos < static_cast<float>(i) ? 1 : 0;
    g[d] = static_cast<uint32_t>(i);
    w[d] = pos - static_cast<float>(i);
  }
  const uint32_t res = lv.resolution;
  for (int c = 0; c < (1 << D); ++c) {
    float weight = 1.0f;
    uint32_t idx = 0;
    if (lv.dense) {
      uint32_t stride = 1;
      for (int d = 0; d < D; ++d) {
        uint32_t gd = g[d] + ((c >> d) & 1);
        weight *= ((c >> d) & 1) ? w[d] : 1.0f - w[d];
        idx += gd * stride;
        stride *= res;
      }
      if (idx >= lv.entries) idx %= lv.entries;
    } else {
      for (int d = 0; d < D; ++d) {
        uint32_t gd = g[d] + ((c >> d) & 1);
        weight *= ((c >> d) & 1) ? w[d] : 1.0f - w[d];
        idx ^= gd * kPrimes[d];
      }
      idx &= lv.entries - 1;  // hashed levels hold the whole table, a power of two
    }
    entries[c] = idx;
    weights[c] = weight;
  }
}

template <int D, int F>
void forward_impl(const std::vector<GridLevel>& levels, size_t n, const GridInput& in,
                  const float* params, float* out, size_t out_stride) {
  // Blocks start at fixed rows so the kernel's scalar tail falls on the same rows every call.
  constexpr size_t kBlock = kGrain * 2;
  const size_t n_blocks = (n + kBlock - 1) / kBlock;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n_blocks), [&](const auto& range) {
    // Inputs are sanitised once per row (not per level), column by column for the kernel.
    float pts[D][kBlock];
    const float* cols[3] = {pts[0], pts[1], pts[D - 1]};
    for (size_t b = range.begin(); b < range.end(); ++b) {
      const size_t r0 = b * kBlock, r1 = std::min(n, r0 + kBlock);
      for (size_t r = r0; r < r1; ++r) {
        for (int d = 0; d < D; ++d) pts[d][r - r0] = grid_input(in, r, d);
      }
      for (size_t l = 0; l < levels.size(); ++l) {
        const GridLevel& lv = levels[l];
        grid_level_lookup(r1 - r0, D, F, cols, lv, params + lv.offset * F,
                          out + r0 * out_stride + l * F, out_stride);
      }
    }
  });
}

template <int D, int F>
void backward_level_serial(const GridLevel& lv, size_t l, size_t n, const GridInput& in,
                           const float* d_out, size_t d_out_stride, float* grads) {
  constexpr int kC = 1 << D;
  float* table = grads + lv.offset * F;
  float p[D];
  uint32_t e[kPrefetchRows * kC];
  float w[kPrefetchRows * kC];
  uint32_t rows[kPrefetchRows];
  for (size_t b0 = 0; b0 < n; b0 += kPrefetchRows) {
    const size_t b1 = std::min(n, b0 + kPrefetchRows);
    // Corners of a block first, with prefetches, then the scatter in row order.
    size_t m = 0;
    for (size_t r = b0; r < b1; ++r) {
      const float* g = d_out + r * d_out_stride + l * F;
      bool any = false;
      for (int f = 0; f < F; ++f) any |= g[f] != 0.0f;
      if (!any) continue;
      for (int d = 0; d < D; ++d) p[d] = grid_input(in, r, d);
      level_corners<D>(lv, p, e + m * kC, w + m * kC);
      for (int c = 0; c < kC; ++c) __builtin_prefetch(table + static_cast<size_t>(e[m * kC + c]) * F, 1);
      rows[m++] = static_cast<uint32_t>(r);
    }
    for (size_t i = 0; i < m; ++i) {
      const float* g = d_out + rows[i] * d_out_stride + l * F;
      for (int c = 0; c < kC; ++c) {
        float* entry = table + static_cast<size_t>(e[i * kC + c]) * F;
        for (int f = 0; f < F; ++f) entry[f] += w[i * kC + c] * g[f];
      }
    }
  }
}

// One task per level, rows in order: the sum into each entry is the same for every thread
// count. (A bucketed parallel scatter was measured slower: it moves every contribution through
// memory twice, and the levels already outnumber the cores.)
template <int D, int F>
void backward_impl(const std::vector<GridLevel>& levels, size_t n, const GridInput& in,
                   const float* d_out, size_t d_out_stride, float* grads) {
  tbb::parallel_for(size_t{0}, levels.size(), [&](size_t l) {
    backward_level_serial<D, F>(levels[l], l, n, in, d_out, d_out_stride, grads);
  }, tbb::simple_partitioner());
}

template <template <int, int> class Fn, class... Args>
void dispatch(int dims, int features, Args&&... args) {
  if (dims == 2) {
    switch (features) {
      case 1: return Fn<2, 1>::run(args...);
      case 2: return Fn<2, 2>::run(args...);
      case 4: return Fn<2, 4>::run(args...);
      default: return Fn<2, 8>::run(args...);
    }
  }
  switch (features) {
    case 1: return Fn<3, 1>::run(args...);
    case 2: return Fn<3, 2>::run(args...);
    case 4: return Fn<3, 4>::run(args...);
    default: return Fn<3, 8>::run(args...);
  }
}

template <int D, int F>
struct Forward {
  template <class... A>
  static void run(A&&... a) { forward_impl<D, F>(a...); }
};
template <int D, int F>
struct Backward {
  template <class... A>
  static void run(A&&... a) { backward_impl<D, F>(a...); }
};
template <int D, int F>
struct BackwardLevel {
  template <class... A>
  static void run(A&&... a) { backward_level_serial<D, F>(a...); }
};

}  // namespace

HashGrid::HashGrid(const GridConfig& grid) : config_(grid), levels_(grid_levels(grid)) {
  uint64_t entries = 0;
  for (const GridLevel& lv : levels_) entries += lv.entries;
  n_params_ = static_cast<size_t>(entries) * static_cast<size_t>(grid.features_per_level);
}

void HashGrid::forward(size_t n, const GridInput& in, std::span<const float> params, float* out,
                       size_t out_stride) const {
  dispatch<Forward>(config_.n_dims, config_.features_per_level, levels_, n, in, params.data(),
                    out, out_stride);
}

void HashGrid::backward(size_t n, const GridInput& in, const float* d_out, size_t d_out_stride,
                        std::span<float> grads) const {
  dispatch<Backward>(config_.n_dims, config_.features_per_level, levels_, n, in, d_out,
                     d_out_stride, grads.data());
}

void HashGrid::backward_level(size_t level, size_t n, const GridInput& in, const float* d_out,
                              size_t d_out_stride, std::span<float> grads) const {
  const GridLevel& lv = levels_[level];
  const size_t f = static_cast<size_t>(config_.features_per_level);
  std::fill_n(grads.data() + lv.offset * f, static_cast<size_t>(lv.entries) * f, 0.0f);
  dispatch<BackwardLevel>(config_.n_dims, config_.features_per_level, lv, level, n, in, d_out,
                          d_out_stride, grads.data());
}

}  // namespace zema::field
