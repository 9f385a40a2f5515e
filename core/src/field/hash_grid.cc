#include "zema/field/hash_grid.h"

#include "zema/field/kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

#include <hwy/base.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace zema::field {
namespace {

constexpr uint32_t kPrimes[3] = {1u, 2654435761u, 805459861u};
constexpr float kInputLimit = 8.0f;
constexpr size_t kGrain = 512;
constexpr size_t kPrefetchRows = 64;
// The L2 of one core.
constexpr size_t kPrefetchTableBytes = size_t{1} << 20;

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
      grid_levels_lookup(r1 - r0, D, F, cols, levels, params, out + r0 * out_stride,
                         out_stride);
    }
  });
}

template <int F>
inline bool row_has_gradient(const float* g) {
  bool any = false;
  for (int f = 0; f < F; ++f) any |= g[f] != 0.0f;
  return any;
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
      if (!row_has_gradient<F>(d_out + r * d_out_stride + l * F)) continue;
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

// entry[f] += w * g[f] for f < F, each product rounded before it is added (the serial loop's
// values), four features at a time where F allows.
template <int F>
inline void add_weighted(float* entry, float w, const float* g) {
  if constexpr (F % 4 == 0) {
    typedef float V4 __attribute__((vector_size(16)));
    for (int f = 0; f < F; f += 4) {
      V4 ev, gv;
      std::memcpy(&ev, entry + f, sizeof ev);
      std::memcpy(&gv, g + f, sizeof gv);
      ev += w * gv;
      std::memcpy(entry + f, &ev, sizeof ev);
    }
  } else {
    for (int f = 0; f < F; ++f) entry[f] += w * g[f];
  }
}

// backward_level_serial's sums, with corners taken in vectors (grid_level_corners) from
// positions rounded here as level_corners rounds them. A large level's table rows are
// prefetched for writing while the tile before them is added, so it keeps a tile of misses in
// flight.
template <int D, int F>
void backward_level_vector(const GridLevel& lv, size_t l, size_t n, const GridInput& in,
                           const float* d_out, size_t d_out_stride, float* grads) {
  constexpr int kC = 1 << D;
  constexpr size_t kBlock = 2048;
  constexpr size_t kTile = 32;
  float* table = grads + lv.offset * F;
  // A table that fits in L2 is left to the caches: prefetching its lines was measured to make
  // such a level two to three times slower.
  const bool prefetch = size_t{lv.entries} * F * sizeof(float) > kPrefetchTableBytes;
  float pos[D][kBlock];
  uint32_t e[2][kTile * kC];
  float w[2][kTile * kC];
  auto gradient = [&](size_t r) { return d_out + r * d_out_stride + l * F; };
  for (size_t b0 = 0; b0 < n; b0 += kBlock) {
    const size_t b1 = std::min(n, b0 + kBlock);
    for (size_t r = b0; r < b1; ++r) {
      for (int d = 0; d < D; ++d) {
        pos[d][r - b0] =
            static_cast<float>(static_cast<double>(grid_input(in, r, d)) * lv.scale + 0.5);
      }
    }
    // Corners of the tile at t0, then prefetches of the rows that carry a gradient.
    auto corners = [&](size_t t0, uint32_t* te, float* tw) {
      const size_t rows = std::min(kTile, b1 - t0);
      const float* cols[3] = {pos[0] + (t0 - b0), pos[1] + (t0 - b0), pos[D - 1] + (t0 - b0)};
      float p[D];
      for (size_t r = grid_level_corners(rows, D, cols, lv, te, tw); r < rows; ++r) {
        for (int d = 0; d < D; ++d) p[d] = grid_input(in, t0 + r, d);
        level_corners<D>(lv, p, te + r * kC, tw + r * kC);
      }
      if (!prefetch) return;
      for (size_t r = 0; r < rows; ++r) {
        if (!row_has_gradient<F>(gradient(t0 + r))) continue;
        for (int c = 0; c < kC; c += 2) {
          const float* lo = table + static_cast<size_t>(te[r * kC + c]) * F;
          const float* hi = table + static_cast<size_t>(te[r * kC + c + 1]) * F;
          __builtin_prefetch(lo, 1);
          // The corner one step up in x mostly shares the line.
          if ((reinterpret_cast<uintptr_t>(lo) >> 6) != (reinterpret_cast<uintptr_t>(hi) >> 6)) {
            __builtin_prefetch(hi, 1);
          }
        }
      }
    };
    size_t cur = 0;
    corners(b0, e[0], w[0]);
    for (size_t t0 = b0; t0 < b1; t0 += kTile) {
      if (t0 + kTile < b1) corners(t0 + kTile, e[cur ^ 1], w[cur ^ 1]);
      const size_t rows = std::min(kTile, b1 - t0);
      for (size_t r = 0; r < rows; ++r) {
        const float* g = gradient(t0 + r);
        if (!row_has_gradient<F>(g)) continue;
        for (int c = 0; c < kC; ++c) {
          add_weighted<F>(table + static_cast<size_t>(e[cur][r * kC + c]) * F, w[cur][r * kC + c],
                          g);
        }
      }
      cur ^= 1;
    }
  }
}

// Rows per block of the parallel gradient, and the bounds of a level's region count: regions
// of at least 2^12 entries and at most 2^7 of them (few output streams for the sort, a region
// of a 2^22-entry table in L2 while it is summed). Both depend on the sizes only, never on the
// threads.
constexpr size_t kGradBlockRows = 8192;
constexpr int kMinRegionShift = 12;
constexpr int kMaxRegionsLog2 = 7;

int region_shift(uint32_t entries) {
  const int bits = entries <= 1 ? 0 : std::bit_width(entries - 1);
  return std::max(kMinRegionShift, bits - kMaxRegionsLog2);
}

// One term of a level's gradient: the entry and the F products weight x output gradient,
// rounded as the serial scatter rounds them before adding.
template <int F>
struct Term {
  uint32_t entry;
  float value[F];
};

template <int D, int F>
void backward_level_parallel_impl(const GridLevel& lv, size_t l, int shift, size_t n,
                                  const GridInput& in, const float* d_out, size_t d_out_stride,
                                  float* grads, GridGradScratch& s) {
  constexpr int kC = 1 << D;
  float* table = grads + lv.offset * F;
  const size_t regions = ((lv.entries - 1) >> shift) + 1;
  const size_t n_blocks = (n + kGradBlockRows - 1) / kGradBlockRows;
  static_assert(alignof(Term<F>) <= alignof(std::max_align_t));
  if (s.terms.size() < n * kC * sizeof(Term<F>)) {
    // Byte storage from operator new: the terms are created in it implicitly.
    s.terms = std::vector<std::byte>(n * kC * sizeof(Term<F>));
  }
  if (s.bounds.size() < n_blocks * (regions + 1)) s.bounds.resize(n_blocks * (regions + 1));
  auto* terms = reinterpret_cast<Term<F>*>(s.terms.data());
  // Pass 1: each block's terms, sorted by region with a stable counting sort, so each region
  // keeps row order, and corners in order within a row.
  tbb::parallel_for(size_t{0}, n_blocks, [&](size_t b) {
    const size_t r0 = b * kGradBlockRows, r1 = std::min(n, r0 + kGradBlockRows);
    uint32_t* bnd = s.bounds.data() + b * (regions + 1);
    std::fill_n(bnd, regions + 1, 0u);
    // Per-thread staging, kept between blocks and calls so no block pays for fresh pages.
    thread_local std::vector<uint32_t> tl_entries, tl_rows, tl_cursor;
    thread_local std::vector<float> tl_weights;
    tl_entries.resize(kGradBlockRows * kC);
    tl_weights.resize(kGradBlockRows * kC);
    tl_rows.resize(kGradBlockRows);
    tl_cursor.resize(regions);
    uint32_t* HWY_RESTRICT e = tl_entries.data();
    float* HWY_RESTRICT w = tl_weights.data();
    uint32_t* HWY_RESTRICT rows = tl_rows.data();
    uint32_t* HWY_RESTRICT cursor = tl_cursor.data();
    float p[D];
    size_t m = 0;
    for (size_t r = r0; r < r1; ++r) {
      if (!row_has_gradient<F>(d_out + r * d_out_stride + l * F)) continue;
      for (int d = 0; d < D; ++d) p[d] = grid_input(in, r, d);
      level_corners<D>(lv, p, e + m * kC, w + m * kC);
      for (int c = 0; c < kC; ++c) ++bnd[(e[m * kC + c] >> shift) + 1];
      rows[m++] = static_cast<uint32_t>(r);
    }
    for (size_t q = 0; q < regions; ++q) bnd[q + 1] += bnd[q];
    std::copy_n(bnd, regions, cursor);
    Term<F>* HWY_RESTRICT out = terms + r0 * kC;
    for (size_t i = 0; i < m; ++i) {
      const float* g = d_out + rows[i] * d_out_stride + l * F;
      for (int c = 0; c < kC; ++c) {
        const uint32_t entry = e[i * kC + c];
        Term<F>& t = out[cursor[entry >> shift]++];
        t.entry = entry;
        for (int f = 0; f < F; ++f) t.value[f] = w[i * kC + c] * g[f];
      }
    }
  });
  // Pass 2: each region zeroed, then its terms added block after block.
  tbb::parallel_for(size_t{0}, regions, [&](size_t q) {
    const size_t e0 = q << shift, e1 = std::min<size_t>(lv.entries, (q + 1) << shift);
    std::fill(table + e0 * F, table + e1 * F, 0.0f);
    for (size_t b = 0; b < n_blocks; ++b) {
      const uint32_t* bnd = s.bounds.data() + b * (regions + 1);
      const Term<F>* t = terms + b * kGradBlockRows * kC;
      for (uint32_t i = bnd[q]; i < bnd[q + 1]; ++i) {
        float* entry = table + static_cast<size_t>(t[i].entry) * F;
        for (int f = 0; f < F; ++f) entry[f] += t[i].value[f];
      }
    }
  });
}

// One task per level, rows in order: the sum into each entry is the same for every thread
// count.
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
struct BackwardLevelVector {
  template <class... A>
  static void run(A&&... a) { backward_level_vector<D, F>(a...); }
};
template <int D, int F>
struct BackwardLevelParallel {
  template <class... A>
  static void run(A&&... a) { backward_level_parallel_impl<D, F>(a...); }
};

}  // namespace

HashGrid::HashGrid(const GridConfig& grid) : config_(grid), levels_(grid_levels(grid)) {
  uint64_t entries = 0;
  for (const GridLevel& lv : levels_) {
    entries += lv.entries;
    region_shift_.push_back(region_shift(lv.entries));
  }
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
  add_level_gradient(level, n, in, d_out, d_out_stride, grads);
}

void HashGrid::add_level_gradient(size_t level, size_t n, const GridInput& in,
                                  const float* d_out, size_t d_out_stride,
                                  std::span<float> grads) const {
  dispatch<BackwardLevelVector>(config_.n_dims, config_.features_per_level, levels_[level], level,
                                n, in, d_out, d_out_stride, grads.data());
}

}  // namespace zema::field

namespace zema::field {

size_t HashGrid::level_regions(size_t level) const {
  return ((levels_[level].entries - 1) >> region_shift_[level]) + 1;
}

void HashGrid::backward_level_parallel(size_t level, size_t n, const GridInput& in,
                                       const float* d_out, size_t d_out_stride,
                                       std::span<float> grads, GridGradScratch& scratch) const {
  dispatch<BackwardLevelParallel>(config_.n_dims, config_.features_per_level, levels_[level],
                                  level, region_shift_[level], n, in, d_out, d_out_stride,
                                  grads.data(), scratch);
}

}  // namespace zema::field
