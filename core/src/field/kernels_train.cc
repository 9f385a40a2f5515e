// Highway kernels of the training MLP; this file is compiled once per target by foreach_target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "../src/field/kernels_train.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "gemm_tile-inl.h"

#include <cstddef>
#include <utility>

#include "zema/field/kernels.h"

HWY_BEFORE_NAMESPACE();
namespace zema::field {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::CappedTag<float, 16>;
constexpr size_t kLanes = hn::MaxLanes(D());
constexpr size_t kVecsPer16 = 16 / kLanes;

// With 32 registers of 16 floats a tile spans up to 80 columns (five vectors), so one broadcast
// of L feeds four or five FMAs instead of two: about 24 accumulators, the rest for R. Narrower
// targets keep 16-column tiles of 12 accumulators. Every C value still sums its P terms in
// order with one FMA each, so no shape changes a result.
constexpr bool kWide = kLanes >= 16;
constexpr size_t RowsFor(size_t vecs) {
  if (!kWide) return HWY_MAX(size_t{1}, 12 / vecs);
  return vecs >= 5 ? 5 : vecs == 4 ? 6 : 8;
}

template <size_t kRows, size_t kVecs, TileStore kStore>
HWY_INLINE void Tile(size_t P, const float* HWY_RESTRICT L, size_t lsi, size_t lsp,
                     const float* HWY_RESTRICT R, size_t rs, float* HWY_RESTRICT C, size_t cs,
                     bool accumulate, const float* HWY_RESTRICT M) {
  const D d;
  using Vec = hn::Vec<D>;
  Vec acc[kRows][kVecs];
  AccumulateTile<kRows, kVecs>(d, P, L, lsi, lsp, R, rs, C, cs, accumulate, acc);
  StoreTile<kStore>(d, acc, C, cs, M);
}

// All I rows of one kVecs-vector column block.
template <size_t kVecs, TileStore kStore>
HWY_INLINE void Block(size_t I, size_t P, const float* L, size_t lsi, size_t lsp,
                      const float* R, size_t rs, float* C, size_t cs, bool accumulate,
                      const float* M) {
  constexpr size_t kRows = RowsFor(kVecs);
  size_t i = 0;
  for (; i + kRows <= I; i += kRows) {
    Tile<kRows, kVecs, kStore>(P, L + i * lsi, lsi, lsp, R, rs, C + i * cs, cs, accumulate,
                               kStore == TileStore::kMask ? M + i * cs : nullptr);
  }
  // The rows left over, as one shorter tile.
  [&]<size_t... kR>(std::index_sequence<kR...>) {
    ((I - i == kR + 1 ? Tile<kR + 1, kVecs, kStore>(P, L + i * lsi, lsi, lsp, R, rs, C + i * cs,
                                                    cs, accumulate,
                                                    kStore == TileStore::kMask ? M + i * cs
                                                                               : nullptr)
                      : void()),
     ...);
  }(std::make_index_sequence<kRows - 1>());
}

template <TileStore kStore>
void Gemm(size_t I, size_t P, size_t J, const float* L, size_t lsi, size_t lsp, const float* R,
          size_t rs, float* C, size_t cs, bool accumulate, const float* M) {
  // On wide targets five vectors when exactly five are left (80 columns), else four while four
  // fit, then what remains; elsewhere 16 columns at a time.
  for (size_t j = 0; j < J;) {
    const float* mj = M == nullptr ? nullptr : M + j;
    auto block = [&](auto vecs) {
      Block<decltype(vecs)::value, kStore>(I, P, L, lsi, lsp, R + j, rs, C + j, cs, accumulate,
                                           mj);
      j += decltype(vecs)::value * kLanes;
    };
    if constexpr (kWide) {
      const size_t left = (J - j) / kLanes;
      if (left == 5) block(std::integral_constant<size_t, 5>());
      else if (left >= 4) block(std::integral_constant<size_t, 4>());
      else if (left == 3) block(std::integral_constant<size_t, 3>());
      else if (left == 2) block(std::integral_constant<size_t, 2>());
      else block(std::integral_constant<size_t, 1>());
    } else {
      block(std::integral_constant<size_t, kVecsPer16>());
    }
  }
}

void GemmTrainImpl(size_t I, size_t P, size_t J, const float* L, size_t lsi, size_t lsp,
                   const float* R, size_t rs, float* C, size_t cs, bool accumulate,
                   GemmStore store, const float* mask) {
  switch (store) {
    case GemmStore::kPlain:
      return Gemm<TileStore::kPlain>(I, P, J, L, lsi, lsp, R, rs, C, cs, accumulate, nullptr);
    case GemmStore::kRelu:
      return Gemm<TileStore::kRelu>(I, P, J, L, lsi, lsp, R, rs, C, cs, accumulate, nullptr);
    case GemmStore::kReluMask:
      return Gemm<TileStore::kMask>(I, P, J, L, lsi, lsp, R, rs, C, cs, accumulate, mask);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace zema::field
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zema::field {

HWY_EXPORT(GemmTrainImpl);

void gemm_train(size_t I, size_t P, size_t J, const float* L, size_t lsi, size_t lsp,
                const float* R, size_t rs, float* C, size_t cs, bool accumulate, GemmStore store,
                const float* mask) {
  HWY_DYNAMIC_DISPATCH(GemmTrainImpl)(I, P, J, L, lsi, lsp, R, rs, C, cs, accumulate, store,
                                      mask);
}

void gemm_train_scalar(size_t I, size_t P, size_t J, const float* L, size_t lsi, size_t lsp,
                       const float* R, size_t rs, float* C, size_t cs, bool accumulate,
                       GemmStore store, const float* mask) {
  gemm_bcast_scalar(I, P, J, L, lsi, lsp, R, rs, C, cs, accumulate);
  for (size_t i = 0; i < I; ++i) {
    for (size_t j = 0; j < J; ++j) {
      float& c = C[i * cs + j];
      if (store == GemmStore::kRelu) c = c > 0.0f ? c : 0.0f;
      if (store == GemmStore::kReluMask && !(mask[i * cs + j] > 0.0f)) c = 0.0f;
    }
  }
}

}  // namespace zema::field
#endif  // HWY_ONCE
