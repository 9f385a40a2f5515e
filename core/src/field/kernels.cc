// Highway kernels of the field; this file is compiled once per target by foreach_target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "../src/field/kernels.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "gemm_tile-inl.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "zema/field/kernels.h"

#ifndef ZEMA_FIELD_KERNELS_ONCE
#define ZEMA_FIELD_KERNELS_ONCE
namespace zema::field::detail {
// dst[j] = float(y[j] * scale[j]) + offset[j] for j < n. Out of line and compiled for the
// baseline only: a target with fused multiply-adds may not fuse the product into the sum,
// which the reader's own de-normalisation rounds apart.
HWY_NOINLINE void store_denormalised(const float* y, size_t n, const float* scale,
                                     const float* offset, float* dst);
}  // namespace zema::field::detail
#endif

HWY_BEFORE_NAMESPACE();
namespace zema::field {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::CappedTag<float, 16>;

// The register tile: kRows rows by kVecs vectors of columns, sized to the target's registers
// (12 accumulators with 16 registers, 16 with 32) so each step's loads (kVecs of R, kRows
// broadcasts of L) feed at least as many FMAs. Every C value still sums its P terms in order
// with one FMA each, so the tile's shape never changes a result.
constexpr size_t kLanes = hn::MaxLanes(D());
constexpr size_t kVecsPer16 = 16 / kLanes;
constexpr size_t kTileVecs = kLanes >= 16 ? 2 : kVecsPer16;
constexpr size_t kTileRows =
    HWY_MAX(size_t{1}, (kLanes >= 16 ? size_t{16} : size_t{12}) / kTileVecs);

template <size_t kRows, size_t kVecs>
HWY_INLINE void GemmTile(size_t P, const float* HWY_RESTRICT L, size_t lsi, size_t lsp,
                         const float* HWY_RESTRICT R, size_t rs, float* HWY_RESTRICT C,
                         size_t cs, bool accumulate, bool relu) {
  const D d;
  using Vec = hn::Vec<D>;
  Vec acc[kRows][kVecs];
  AccumulateTile<kRows, kVecs>(d, P, L, lsi, lsp, R, rs, C, cs, accumulate, acc);
  if (relu) StoreTile<TileStore::kRelu>(d, acc, C, cs);
  else StoreTile<TileStore::kPlain>(d, acc, C, cs);
}

// All column blocks of kRows rows: wide blocks while they fit, then 16-float ones.
template <size_t kRows>
HWY_INLINE void GemmRows(size_t P, size_t J, const float* L, size_t lsi, size_t lsp,
                         const float* R, size_t rs, float* C, size_t cs, bool accumulate,
                         bool relu) {
  constexpr size_t kWide = kTileVecs * kLanes;
  size_t j = 0;
  for (; j + kWide <= J; j += kWide) {
    GemmTile<kRows, kTileVecs>(P, L, lsi, lsp, R + j, rs, C + j, cs, accumulate, relu);
  }
  for (; j < J; j += 16) {
    GemmTile<kRows, kVecsPer16>(P, L, lsi, lsp, R + j, rs, C + j, cs, accumulate, relu);
  }
}

template <size_t... kR>
HWY_INLINE void GemmRowTail(size_t rows, std::index_sequence<kR...>, size_t P, size_t J,
                            const float* L, size_t lsi, size_t lsp, const float* R, size_t rs,
                            float* C, size_t cs, bool accumulate, bool relu) {
  ((rows == kR + 1 ? GemmRows<kR + 1>(P, J, L, lsi, lsp, R, rs, C, cs, accumulate, relu)
                   : void()), ...);
}

void GemmBcastImpl(size_t I, size_t P, size_t J, const float* L, size_t lsi, size_t lsp,
                   const float* R, size_t rs, float* C, size_t cs, bool accumulate, bool relu) {
  size_t i = 0;
  for (; i + kTileRows <= I; i += kTileRows) {
    GemmRows<kTileRows>(P, J, L + i * lsi, lsi, lsp, R, rs, C + i * cs, cs, accumulate, relu);
  }
  if (i < I) {
    GemmRowTail(I - i, std::make_index_sequence<kTileRows - 1>(), P, J, L + i * lsi, lsi, lsp,
                R, rs, C + i * cs, cs, accumulate, relu);
  }
}

// The decode MLP: a block of rows goes through every layer before the next block starts, so
// its activations stay in L1 and each layer's weights are read from L1 once per block. The
// block is as tall as the target's registers allow beside a 64-column tile (24 accumulators
// with 32 registers, 12 with 16); every value still sums its terms in order with one fused
// multiply-add each, so the values are gemm_bcast's.
constexpr size_t kDecodeVecs = kLanes >= 16 ? 4 : 2;
constexpr size_t kDecodeRows = 6;

// kRows rows by kVecs vectors of columns of one layer; ReLU in the store of a hidden layer.
template <size_t kRows, size_t kVecs>
HWY_INLINE void DecodeTile(size_t P, const float* HWY_RESTRICT h, size_t hs,
                           const float* HWY_RESTRICT w, size_t ws, float* HWY_RESTRICT out,
                           size_t os, bool relu) {
  const D d;
  using Vec = hn::Vec<D>;
  Vec acc[kRows][kVecs];
  AccumulateTile<kRows, kVecs>(d, P, h, hs, 1, w, ws, nullptr, 0, false, acc);
  if (relu) StoreTile<TileStore::kRelu>(d, acc, out, os);
  else StoreTile<TileStore::kPlain>(d, acc, out, os);
}

// One layer (P inputs, J outputs) of kRows rows: wide column tiles, then the last vectors.
template <size_t kRows>
HWY_INLINE void DecodeLayer(size_t P, size_t J, const float* h, size_t hs, const float* w,
                            float* out, size_t os, bool relu) {
  constexpr size_t kWide = kDecodeVecs * kLanes;
  size_t j = 0;
  for (; j + kWide <= J; j += kWide) {
    DecodeTile<kRows, kDecodeVecs>(P, h, hs, w + j, J, out + j, os, relu);
  }
  for (; j < J; j += kLanes) DecodeTile<kRows, 1>(P, h, hs, w + j, J, out + j, os, relu);
}

// One layer over `rows` rows: blocks of kDecodeRows, then the last rows.
template <size_t... kR>
HWY_INLINE void DecodeLayerTail(size_t rows, std::index_sequence<kR...>, size_t P, size_t J,
                                const float* h, size_t hs, const float* w, float* out,
                                size_t os, bool relu) {
  ((rows == kR + 1 ? DecodeLayer<kR + 1>(P, J, h, hs, w, out, os, relu) : void()), ...);
}

HWY_INLINE void DecodeLayerRows(size_t rows, size_t P, size_t J, const float* h, size_t hs,
                                const float* w, float* out, size_t os, bool relu) {
  size_t i = 0;
  for (; i + kDecodeRows <= rows; i += kDecodeRows) {
    DecodeLayer<kDecodeRows>(P, J, h + i * hs, hs, w, out + i * os, os, relu);
  }
  if (i < rows) {
    DecodeLayerTail(rows - i, std::make_index_sequence<kDecodeRows - 1>(), P, J, h + i * hs, hs,
                    w, out + i * os, os, relu);
  }
}

// A tile of rows goes through every layer before the next tile starts: a tile's activations
// stay in L1, and so does the layer's matrix over the tile's blocks of rows (the matrices of
// all layers together do not fit beside them).
void MlpDecodeImpl(size_t rows, const float* x, const DecodeMlp& s, float* const* out_rows,
                   float* scratch) {
  float* const a0 = scratch;
  float* const b0 = scratch + kDecodeMlpTile * std::max(s.width, s.pout);
  for (size_t t0 = 0; t0 < rows; t0 += kDecodeMlpTile) {
    const size_t tr = std::min(kDecodeMlpTile, rows - t0);
    float* a = a0;
    float* b = b0;
    const float* w = s.wt;
    DecodeLayerRows(tr, s.in, s.width, x + t0 * s.in, s.in, w, a, s.width, true);
    w += s.in * s.width;
    for (size_t k = 1; k < s.layers; ++k) {
      DecodeLayerRows(tr, s.width, s.width, a, s.width, w, b, s.width, true);
      std::swap(a, b);
      w += s.width * s.width;
    }
    DecodeLayerRows(tr, s.width, s.pout, a, s.width, w, b, s.pout, false);
    // The first od values of each row to their place, de-normalised where the caller asks.
    for (size_t r = 0; r < tr; ++r) {
      const float* y = b + r * s.pout;
      if (s.scale != nullptr) {
        detail::store_denormalised(y, s.od, s.scale, s.offset, out_rows[t0 + r]);
      } else {
        std::copy_n(y, s.od, out_rows[t0 + r]);
      }
    }
  }
}

void ReluImpl(float* x, size_t n) {
  const D d;
  const size_t N = hn::Lanes(d);
  const auto zero = hn::Zero(d);
  for (size_t i = 0; i < n; i += N) hn::StoreU(hn::Max(hn::LoadU(d, x + i), zero), d, x + i);
}

void ReluBackwardImpl(float* g, const float* act, size_t n) {
  const D d;
  const size_t N = hn::Lanes(d);
  const auto zero = hn::Zero(d);
  for (size_t i = 0; i < n; i += N) {
    const auto keep = hn::Gt(hn::LoadU(d, act + i), zero);
    hn::StoreU(hn::IfThenElseZero(keep, hn::LoadU(d, g + i)), d, g + i);
  }
}

void AxpyImpl(float a, const float* x, float* y, size_t n) {
  const D d;
  const size_t N = hn::Lanes(d);
  const auto va = hn::Set(d, a);
  size_t i = 0;
  for (; i + N <= n; i += N) {
    hn::StoreU(hn::MulAdd(va, hn::LoadU(d, x + i), hn::LoadU(d, y + i)), d, y + i);
  }
  for (; i < n; ++i) y[i] = std::fma(a, x[i], y[i]);
}

// kClear: the gradient is zeroed as it is read, for a caller whose next pass adds onto it.
template <bool kClear>
void Adam(float* p, float* g, float* m, float* v, size_t n, float beta1, float beta2,
          float epsilon, float step_size) {
  const D d;
  const size_t N = hn::Lanes(d);
  const auto b1 = hn::Set(d, beta1), c1 = hn::Set(d, 1.0f - beta1);
  const auto b2 = hn::Set(d, beta2), c2 = hn::Set(d, 1.0f - beta2);
  const auto eps = hn::Set(d, epsilon), lr = hn::Set(d, step_size);
  size_t i = 0;
  for (; i + N <= n; i += N) {
    const auto gi = hn::LoadU(d, g + i);
    if (kClear) hn::StoreU(hn::Zero(d), d, g + i);
    const auto mi = hn::MulAdd(c1, gi, hn::Mul(b1, hn::LoadU(d, m + i)));
    const auto vi = hn::MulAdd(hn::Mul(c2, gi), gi, hn::Mul(b2, hn::LoadU(d, v + i)));
    hn::StoreU(mi, d, m + i);
    hn::StoreU(vi, d, v + i);
    const auto upd = hn::Div(hn::Mul(lr, mi), hn::Add(hn::Sqrt(vi), eps));
    hn::StoreU(hn::Sub(hn::LoadU(d, p + i), upd), d, p + i);
  }
  for (; i < n; ++i) {
    float mi = (1.0f - beta1) * g[i] + beta1 * m[i];
    float vi = (1.0f - beta2) * g[i] * g[i] + beta2 * v[i];
    m[i] = mi;
    v[i] = vi;
    p[i] -= step_size * mi / (std::sqrt(vi) + epsilon);
    if (kClear) g[i] = 0.0f;
  }
}

void AdamImpl(float* p, const float* g, float* m, float* v, size_t n, float beta1, float beta2,
              float epsilon, float step_size) {
  // Adam<false> only reads g.
  Adam<false>(p, const_cast<float*>(g), m, v, n, beta1, beta2, epsilon, step_size);
}

void AdamClearImpl(float* p, float* g, float* m, float* v, size_t n, float beta1, float beta2,
                   float epsilon, float step_size) {
  Adam<true>(p, g, m, v, n, beta1, beta2, epsilon, step_size);
}

// One vector of points per step: corners and weights in lanes, table entries fetched with
// gathers. The points go in tiles of kBlockVecs vectors; a tile's corners are computed one tile
// ahead of its sums, and a large (memory-latency-bound) table's entries are asked for while
// the tile before them is summed.
constexpr size_t kBlockVecs = 8;
// Tables up to this size stay in a core's L2 between tiles; prefetching them only costs.
constexpr size_t kGatherPrefetchBytes = size_t{1} << 20;

// The corners of one vector of points in cells g at in-cell positions w: corner c's entry
// indices, reduced into the level, at idx + c * N and its weights at wt + c * N.
template <int kDims, class VU, class VF>
HWY_INLINE void CellCorners(const GridLevel& lv, const VU* g, const VF* w,
                            uint32_t* HWY_RESTRICT idx_out, float* HWY_RESTRICT wt) {
  constexpr int kCorners = 1 << kDims;
  const hn::ScalableTag<float> d;
  const hn::RebindToUnsigned<decltype(d)> du;
  const size_t N = hn::Lanes(d);
  const auto one = hn::Set(d, 1.0f);
  const auto res = hn::Set(du, lv.resolution);
  const auto entries = hn::Set(du, lv.entries);
  const auto mask = hn::Set(du, lv.entries - 1);
  const uint32_t primes[3] = {1u, 2654435761u, 805459861u};
  for (int c = 0; c < kCorners; ++c) {
    auto weight = one;
    auto idx = hn::Zero(du);
    auto stride = hn::Set(du, 1u);
    for (int k = 0; k < kDims; ++k) {
      const bool up = (c >> k) & 1;
      const auto gk = up ? hn::Add(g[k], hn::Set(du, 1u)) : g[k];
      weight = hn::Mul(weight, up ? w[k] : hn::Sub(one, w[k]));
      if (lv.dense) {
        idx = hn::Add(idx, hn::Mul(gk, stride));
        stride = hn::Mul(stride, res);
      } else {
        idx = hn::Xor(idx, hn::Mul(gk, hn::Set(du, primes[k])));
      }
    }
    uint32_t* o = idx_out + c * N;
    if (!lv.dense) idx = hn::And(idx, mask);
    hn::Store(idx, du, o);
    // Dense indices pass the level size past the far edge, and wrap for inputs outside
    // [0, 1]; those lanes are reduced one by one.
    if (lv.dense && !hn::AllTrue(du, hn::Lt(idx, entries))) {
      for (size_t k = 0; k < N; ++k) o[k] %= lv.entries;
    }
    hn::Store(weight, d, wt + c * N);
  }
}

// Corners and weights of the tile of points at row b0 of level `lv`; returns its vectors.
template <int kDims>
HWY_INLINE size_t TileCorners(const float* const* inputs, const GridLevel& lv, size_t b0,
                              size_t full, int32_t* HWY_RESTRICT to, float* HWY_RESTRICT tw) {
  constexpr int kCorners = 1 << kDims;
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const hn::RebindToUnsigned<decltype(d)> du;
  const size_t N = hn::Lanes(d);
  const auto scale = hn::Set(d, lv.scale), half = hn::Set(d, 0.5f);
  const size_t vecs = std::min(kBlockVecs, (full - b0) / N);
  for (size_t v = 0; v < vecs; ++v) {
    const size_t i = b0 + v * N;
    hn::Vec<decltype(du)> g[kDims];
    hn::Vec<decltype(d)> w[kDims];
    for (int k = 0; k < kDims; ++k) {
      const auto pos = hn::MulAdd(hn::LoadU(d, inputs[k] + i), scale, half);
      const auto fl = hn::Floor(pos);
      g[k] = hn::BitCast(du, hn::ConvertTo(di, fl));
      w[k] = hn::Sub(pos, fl);
    }
    // Signed and unsigned views of one int may alias.
    CellCorners<kDims>(lv, g, w, reinterpret_cast<uint32_t*>(to + v * kCorners * N),
                       tw + v * kCorners * N);
  }
  return vecs;
}

// Prefetches of vector v's corner entries, into L2: the lookup waits on the misses the cores
// can keep in flight, and L2 prefetches (measured) keep more of them than L1 ones. The corner
// one step up in x mostly shares a line with the one below it; asking for such a line twice
// costs less than the mispredicted branch that would skip it.
template <int kDims, int kF>
HWY_INLINE void PrefetchVector(size_t v, const int32_t* to, const float* table) {
  constexpr int kCorners = 1 << kDims;
  const size_t N = hn::Lanes(hn::ScalableTag<float>());
  const int32_t* o = to + v * kCorners * N;
  for (int c = 0; c < kCorners; ++c) {
    for (size_t k = 0; k < N; ++k) {
      __builtin_prefetch(table + static_cast<size_t>(o[c * N + k]) * kF, 0, 1);
    }
  }
}

// A tile's sums with one gather per feature: each feature adds the corners in order with
// one fused multiply-add each. `out` is the tile's first row.
template <int kDims, int kF>
HWY_INLINE void GatherTile(size_t vecs, const int32_t* to, const float* tw, const float* table,
                           float* out, size_t out_stride) {
  constexpr int kCorners = 1 << kDims;
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const size_t N = hn::Lanes(d);
  HWY_ALIGN float tmp[kF * hn::MaxLanes(d)];
  for (size_t v = 0; v < vecs; ++v) {
    hn::Vec<decltype(d)> acc[kF];
    for (int f = 0; f < kF; ++f) acc[f] = hn::Zero(d);
    for (int c = 0; c < kCorners; ++c) {
      const auto o = hn::Mul(hn::Load(di, to + (v * kCorners + c) * N), hn::Set(di, kF));
      const auto weight = hn::Load(d, tw + (v * kCorners + c) * N);
      for (int f = 0; f < kF; ++f) {
        acc[f] = hn::MulAdd(weight, hn::GatherIndex(d, table + f, o), acc[f]);
      }
    }
    for (int f = 0; f < kF; ++f) hn::Store(acc[f], d, tmp + f * N);
    for (size_t k = 0; k < N; ++k) {
      float* dst = out + (v * N + k) * out_stride;
      for (int f = 0; f < kF; ++f) dst[f] = tmp[f * N + k];
    }
  }
}

// The levels of a grid run as one sequence of (level, tile) steps, so the first tile of a
// level is prefetched while the last one of the level before is summed.
template <int kDims, int kF>
void GridLookup(size_t n, const float* const* inputs, const GridLevel* levels, size_t n_levels,
                const float* params, float* out, size_t out_stride) {
  constexpr int kCorners = 1 << kDims;
  const hn::ScalableTag<float> d;
  const hn::CappedTag<float, kF> df;  // one entry's features (or part of them)
  constexpr size_t kMaxN = hn::MaxLanes(d);
  const size_t N = hn::Lanes(d);
  constexpr size_t kTileSlots = kBlockVecs * kCorners * kMaxN;
  HWY_ALIGN int32_t offs[2][kTileSlots];
  HWY_ALIGN float weights[2][kTileSlots];
  const size_t full = n / N * N;
  const size_t tile_rows = kBlockVecs * N;
  const size_t tiles = (full + tile_rows - 1) / tile_rows;
  const size_t steps = tiles * n_levels;

  // Corners and weights of step s (level s / tiles); whether its table wants prefetches.
  auto corners = [&](size_t s, int32_t* HWY_RESTRICT to, float* HWY_RESTRICT tw) {
    return TileCorners<kDims>(inputs, levels[s / tiles], s % tiles * tile_rows, full, to, tw);
  };
  auto far = [&](size_t s) {
    return size_t{levels[s / tiles].entries} * kF * sizeof(float) > kGatherPrefetchBytes;
  };
  auto table_of = [&](size_t s) { return params + levels[s / tiles].offset * kF; };

  size_t cur = 0;
  size_t vecs = steps > 0 ? corners(0, offs[0], weights[0]) : 0;
  if (steps > 0 && far(0)) {
    for (size_t v = 0; v < vecs; ++v) PrefetchVector<kDims, kF>(v, offs[0], table_of(0));
  }
  for (size_t s = 0; s < steps; ++s) {
    const size_t next_vecs = s + 1 < steps ? corners(s + 1, offs[cur ^ 1], weights[cur ^ 1]) : 0;
    // The next step's rows are asked for a vector at a time between this step's sums, so the
    // misses overlap the arithmetic instead of queueing in one burst (one feature a level:
    // all of them ahead of the step's gathers).
    const float* next_table = next_vecs > 0 && far(s + 1) ? table_of(s + 1) : nullptr;
    const size_t l = s / tiles, b0 = s % tiles * tile_rows;
    const float* table = params + levels[l].offset * kF;
    float* lout = out + l * kF;
    const int32_t* to = offs[cur];
    const float* tw = weights[cur];
    if constexpr (kF > 1) {
      // A point's features are one short vector per corner: a load of the entry instead of a
      // gather lane per feature, and a store of the row instead of a scalar per feature. Each
      // feature still adds the corners in order with one fused multiply-add each.
      const size_t nf = hn::Lanes(df);
      for (size_t v = 0; v < std::max(vecs, next_vecs); ++v) {
        if (next_table != nullptr && v < next_vecs) {
          PrefetchVector<kDims, kF>(v, offs[cur ^ 1], next_table);
        }
        if (v >= vecs) continue;
        const int32_t* vo = to + v * kCorners * N;
        const float* vw = tw + v * kCorners * N;
        for (size_t k = 0; k < N; ++k) {
          float* dst = lout + (b0 + v * N + k) * out_stride;
          for (size_t f0 = 0; f0 < static_cast<size_t>(kF); f0 += nf) {
            auto acc = hn::Zero(df);
            for (int c = 0; c < kCorners; ++c) {
              const float* entry = table + static_cast<size_t>(vo[c * N + k]) * kF + f0;
              acc = hn::MulAdd(hn::Set(df, vw[c * N + k]), hn::LoadU(df, entry), acc);
            }
            hn::StoreU(acc, df, dst + f0);
          }
        }
      }
    } else {
      if (next_table != nullptr) {
        for (size_t v = 0; v < next_vecs; ++v) {
          PrefetchVector<kDims, kF>(v, offs[cur ^ 1], next_table);
        }
      }
      GatherTile<kDims, kF>(vecs, to, tw, table, lout + b0 * out_stride, out_stride);
    }
    vecs = next_vecs;
    cur ^= 1;
  }
}

// Returns the rows done; the caller finishes the tail with the scalar loop.
size_t GridLookupImpl(size_t n, int dims, int features, const float* const* inputs,
                      const GridLevel* levels, size_t n_levels, const float* params, float* out,
                      size_t out_stride) {
  const size_t done = n / hn::Lanes(hn::ScalableTag<float>()) *
                      hn::Lanes(hn::ScalableTag<float>());
#define ZEMA_GRID_CASE(D, F)                                                        \
  if (dims == D && features == F) {                                                 \
    GridLookup<D, F>(n, inputs, levels, n_levels, params, out, out_stride);         \
    return done;                                                                    \
  }
  ZEMA_GRID_CASE(2, 1) ZEMA_GRID_CASE(2, 2) ZEMA_GRID_CASE(2, 4) ZEMA_GRID_CASE(2, 8)
  ZEMA_GRID_CASE(3, 1) ZEMA_GRID_CASE(3, 2) ZEMA_GRID_CASE(3, 4) ZEMA_GRID_CASE(3, 8)
#undef ZEMA_GRID_CASE
  return 0;
}

// Corners of a level for vectors of points, for the gradient's scatter. Products only (no
// multiply feeds an add), so no target can fuse them: the values are level_corners' exactly.
template <int kDims>
void GridCorners(size_t n, const float* const* pos, const GridLevel& lv,
                 uint32_t* HWY_RESTRICT entries, float* HWY_RESTRICT weights) {
  constexpr int kCorners = 1 << kDims;
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const hn::RebindToUnsigned<decltype(d)> du;
  constexpr size_t kMaxN = hn::MaxLanes(d);
  const size_t N = hn::Lanes(d);
  HWY_ALIGN uint32_t lane_idx[kCorners * kMaxN];
  HWY_ALIGN float lane_w[kCorners * kMaxN];
  for (size_t i = 0; i + N <= n; i += N) {
    hn::Vec<decltype(du)> g[kDims];
    hn::Vec<decltype(d)> w[kDims];
    for (int k = 0; k < kDims; ++k) {
      const auto p = hn::LoadU(d, pos[k] + i);
      const auto fl = hn::Floor(p);
      g[k] = hn::BitCast(du, hn::ConvertTo(di, fl));
      w[k] = hn::Sub(p, fl);
    }
    CellCorners<kDims>(lv, g, w, lane_idx, lane_w);
    // Lanes to rows: the scatter reads a row's corners together.
    for (size_t k = 0; k < N; ++k) {
      for (int c = 0; c < kCorners; ++c) {
        entries[(i + k) * kCorners + c] = lane_idx[c * N + k];
        weights[(i + k) * kCorners + c] = lane_w[c * N + k];
      }
    }
  }
}

size_t GridCornersImpl(size_t n, int dims, const float* const* pos, const GridLevel& lv,
                       uint32_t* entries, float* weights) {
  const size_t done = n / hn::Lanes(hn::ScalableTag<float>()) *
                      hn::Lanes(hn::ScalableTag<float>());
  if (dims == 2) GridCorners<2>(n, pos, lv, entries, weights);
  else GridCorners<3>(n, pos, lv, entries, weights);
  return done;
}

const char* TargetNameImpl() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace zema::field
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zema::field {

HWY_EXPORT(GemmBcastImpl);
HWY_EXPORT(ReluImpl);
HWY_EXPORT(ReluBackwardImpl);
HWY_EXPORT(AxpyImpl);
HWY_EXPORT(AdamImpl);
HWY_EXPORT(AdamClearImpl);
HWY_EXPORT(TargetNameImpl);
HWY_EXPORT(GridLookupImpl);
HWY_EXPORT(GridCornersImpl);
HWY_EXPORT(MlpDecodeImpl);

void grid_level_lookup_scalar(size_t n, int dims, int features, const float* const* inputs,
                              const GridLevel& lv, const float* table, float* out,
                              size_t out_stride) {
  const uint32_t primes[3] = {1u, 2654435761u, 805459861u};
  for (size_t i = 0; i < n; ++i) {
    uint32_t g[3];
    float w[3];
    for (int k = 0; k < dims; ++k) {
      const float pos = std::fma(inputs[k][i], lv.scale, 0.5f);
      const float fl = std::floor(pos);
      g[k] = static_cast<uint32_t>(static_cast<int32_t>(fl));
      w[k] = pos - fl;
    }
    float acc[8] = {};
    for (int c = 0; c < (1 << dims); ++c) {
      float weight = 1.0f;
      uint32_t idx = 0, stride = 1;
      for (int k = 0; k < dims; ++k) {
        const uint32_t gk = g[k] + ((c >> k) & 1);
        weight *= ((c >> k) & 1) ? w[k] : 1.0f - w[k];
        if (lv.dense) {
          idx += gk * stride;
          stride *= lv.resolution;
        } else {
          idx ^= gk * primes[k];
        }
      }
      const size_t e = idx % lv.entries;
      // Fused like the vector kernel's MulAdd, so tail rows round as vector rows do.
      for (int f = 0; f < features; ++f) {
        acc[f] = std::fma(weight, table[e * features + f], acc[f]);
      }
    }
    for (int f = 0; f < features; ++f) out[i * out_stride + f] = acc[f];
  }
}

void grid_levels_lookup(size_t n, int dims, int features, const float* const* inputs,
                        std::span<const GridLevel> levels, const float* params, float* out,
                        size_t out_stride) {
  // Gathers take 32-bit element offsets; levels beyond them take the scalar loop, alone.
  size_t first = 0;
  auto run = [&](size_t end, bool vector) {
    if (first == end) return;
    const size_t done =
        vector ? HWY_DYNAMIC_DISPATCH(GridLookupImpl)(n, dims, features, inputs,
                                                      levels.data() + first, end - first, params,
                                                      out + first * features, out_stride)
               : 0;
    if (done < n) {
      const float* rest[3] = {inputs[0] + done, inputs[1] + done,
                              dims > 2 ? inputs[2] + done : nullptr};
      for (size_t l = first; l < end; ++l) {
        grid_level_lookup_scalar(n - done, dims, features, rest, levels[l],
                                 params + levels[l].offset * features,
                                 out + done * out_stride + l * features, out_stride);
      }
    }
    first = end;
  };
  for (size_t l = 0; l < levels.size(); ++l) {
    const bool fits = static_cast<uint64_t>(levels[l].entries) * static_cast<uint64_t>(features) <
                      (uint64_t{1} << 31);
    if (!fits) {
      run(l, true);
      run(l + 1, false);
    }
  }
  run(levels.size(), true);
}

void grid_level_lookup(size_t n, int dims, int features, const float* const* inputs,
                       const GridLevel& lv, const float* table, float* out, size_t out_stride) {
  GridLevel own = lv;
  own.offset = 0;  // `table` is the level's own
  grid_levels_lookup(n, dims, features, inputs, {&own, 1}, table, out, out_stride);
}

size_t grid_level_corners(size_t n, int dims, const float* const* pos, const GridLevel& lv,
                          uint32_t* entries, float* weights) {
  return HWY_DYNAMIC_DISPATCH(GridCornersImpl)(n, dims, pos, lv, entries, weights);
}

void gemm_bcast(size_t I, size_t P, size_t J, const float* L, size_t lsi, size_t lsp,
                const float* R, size_t rs, float* C, size_t cs, bool accumulate) {
  HWY_DYNAMIC_DISPATCH(GemmBcastImpl)(I, P, J, L, lsi, lsp, R, rs, C, cs, accumulate, false);
}

void gemm_bcast_relu(size_t I, size_t P, size_t J, const float* L, size_t lsi, size_t lsp,
                     const float* R, size_t rs, float* C, size_t cs, bool accumulate) {
  HWY_DYNAMIC_DISPATCH(GemmBcastImpl)(I, P, J, L, lsi, lsp, R, rs, C, cs, accumulate, true);
}

void gemm_bcast_scalar(size_t I, size_t P, size_t J, const float* L, size_t lsi, size_t lsp,
                       const float* R, size_t rs, float* C, size_t cs, bool accumulate) {
  for (size_t i = 0; i < I; ++i) {
    for (size_t j = 0; j < J; ++j) {
      float acc = accumulate ? C[i * cs + j] : 0.0f;
      for (size_t p = 0; p < P; ++p) acc += L[i * lsi + p * lsp] * R[p * rs + j];
      C[i * cs + j] = acc;
    }
  }
}

namespace detail {
HWY_NOINLINE void store_denormalised(const float* y, size_t n, const float* scale,
                                     const float* offset, float* dst) {
  for (size_t j = 0; j < n; ++j) {
    const float v = y[j] * scale[j];
    dst[j] = v + offset[j];
  }
}
}  // namespace detail

void mlp_decode(size_t rows, const float* x, const DecodeMlp& mlp, float* const* out_rows,
                float* scratch) {
  HWY_DYNAMIC_DISPATCH(MlpDecodeImpl)(rows, x, mlp, out_rows, scratch);
}

void mlp_decode_scalar(size_t rows, const float* x, const DecodeMlp& mlp,
                       float* const* out_rows) {
  std::vector<float> a(mlp.width), b(std::max(mlp.width, mlp.pout));
  for (size_t r = 0; r < rows; ++r) {
    const float* h = x + r * mlp.in;
    const float* w = mlp.wt;
    size_t P = mlp.in;
    for (size_t k = 0; k <= mlp.layers; ++k) {
      const bool last = k == mlp.layers;
      const size_t J = last ? mlp.pout : mlp.width;
      for (size_t j = 0; j < J; ++j) {
        float acc = 0.0f;
        for (size_t p = 0; p < P; ++p) acc = std::fma(h[p], w[p * J + j], acc);
        b[j] = last || acc > 0.0f ? acc : 0.0f;
      }
      w += P * J;
      P = mlp.width;
      std::swap(a, b);
      h = a.data();
    }
    if (mlp.scale != nullptr) {
      detail::store_denormalised(a.data(), mlp.od, mlp.scale, mlp.offset, out_rows[r]);
    } else {
      std::copy_n(a.data(), mlp.od, out_rows[r]);
    }
  }
}

void relu_inplace(float* x, size_t n) { HWY_DYNAMIC_DISPATCH(ReluImpl)(x, n); }

void relu_backward(float* d, const float* act, size_t n) {
  HWY_DYNAMIC_DISPATCH(ReluBackwardImpl)(d, act, n);
}

void axpy(float a, const float* x, float* y, size_t n) {
  HWY_DYNAMIC_DISPATCH(AxpyImpl)(a, x, y, n);
}

void adam_update(float* params, const float* grads, float* m, float* v, size_t n, float beta1,
                 float beta2, float epsilon, float step_size) {
  HWY_DYNAMIC_DISPATCH(AdamImpl)(params, grads, m, v, n, beta1, beta2, epsilon, step_size);
}

void adam_update_clear(float* params, float* grads, float* m, float* v, size_t n, float beta1,
                       float beta2, float epsilon, float step_size) {
  HWY_DYNAMIC_DISPATCH(AdamClearImpl)(params, grads, m, v, n, beta1, beta2, epsilon, step_size);
}

void adam_update_scalar(float* params, const float* grads, float* m, float* v, size_t n,
                        float beta1, float beta2, float epsilon, float step_size) {
  for (size_t i = 0; i < n; ++i) {
    float mi = (1.0f - beta1) * grads[i] + beta1 * m[i];
    float vi = (1.0f - beta2) * grads[i] * grads[i] + beta2 * v[i];
    m[i] = mi;
    v[i] = vi;
    params[i] -= step_size * mi / (std::sqrt(vi) + epsilon);
  }
}

const char* simd_target_name() { return HWY_DYNAMIC_DISPATCH(TargetNameImpl)(); }

}  // namespace zema::field
#endif  // HWY_ONCE
