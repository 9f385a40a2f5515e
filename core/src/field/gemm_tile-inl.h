// The register tile every MLP product shares, once per Highway target (included by the
// kernel files that foreach_target compiles for each target).
#if defined(ZEMA_FIELD_GEMM_TILE_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ZEMA_FIELD_GEMM_TILE_INL_H_
#undef ZEMA_FIELD_GEMM_TILE_INL_H_
#else
#define ZEMA_FIELD_GEMM_TILE_INL_H_
#endif

#include <hwy/highway.h>

#include <cstddef>

HWY_BEFORE_NAMESPACE();
namespace zema::field {
namespace HWY_NAMESPACE {

// acc[r][v] = (C's tile when accumulating, else 0) + the sum over p < P, in order, of
// L[r * lsi + p * lsp] * R[p * rs + v * lanes ...], one fused multiply-add a term: the tile's
// shape never changes a value.
template <size_t kRows, size_t kVecs, class D>
HWY_INLINE void AccumulateTile(D d, size_t P, const float* HWY_RESTRICT L, size_t lsi,
                               size_t lsp, const float* HWY_RESTRICT R, size_t rs,
                               const float* HWY_RESTRICT C, size_t cs, bool accumulate,
                               hwy::HWY_NAMESPACE::Vec<D> (&acc)[kRows][kVecs]) {
  namespace hn = hwy::HWY_NAMESPACE;
  using Vec = hn::Vec<D>;
  constexpr size_t kLanes = hn::MaxLanes(D());
  for (size_t r = 0; r < kRows; ++r) {
    for (size_t v = 0; v < kVecs; ++v) {
      acc[r][v] = accumulate ? hn::LoadU(d, C + r * cs + v * kLanes) : hn::Zero(d);
    }
  }
  for (size_t p = 0; p < P; ++p) {
    Vec rv[kVecs];
    for (size_t v = 0; v < kVecs; ++v) rv[v] = hn::LoadU(d, R + p * rs + v * kLanes);
    const float* lp = L + p * lsp;
    for (size_t r = 0; r < kRows; ++r) {
      const Vec b = hn::Set(d, lp[r * lsi]);
      for (size_t v = 0; v < kVecs; ++v) acc[r][v] = hn::MulAdd(b, rv[v], acc[r][v]);
    }
  }
}

// How a product stores its tile: as summed, through ReLU (a hidden layer's activation), or kept
// where M (the layer's activation, same stride) is positive and 0 elsewhere (ReLU's backward).
enum class TileStore { kPlain, kRelu, kMask };

template <TileStore kStore, size_t kRows, size_t kVecs, class D>
HWY_INLINE void StoreTile(D d, const hwy::HWY_NAMESPACE::Vec<D> (&acc)[kRows][kVecs],
                          float* HWY_RESTRICT C, size_t cs, const float* HWY_RESTRICT M = nullptr) {
  namespace hn = hwy::HWY_NAMESPACE;
  constexpr size_t kLanes = hn::MaxLanes(D());
  const auto zero = hn::Zero(d);
  for (size_t r = 0; r < kRows; ++r) {
    for (size_t v = 0; v < kVecs; ++v) {
      auto out = acc[r][v];
      if constexpr (kStore == TileStore::kRelu) out = hn::Max(out, zero);
      if constexpr (kStore == TileStore::kMask) {
        out = hn::IfThenElseZero(hn::Gt(hn::LoadU(d, M + r * cs + v * kLanes), zero), out);
      }
      hn::StoreU(out, d, C + r * cs + v * kLanes);
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace zema::field
HWY_AFTER_NAMESPACE();

#endif  // ZEMA_FIELD_GEMM_TILE_INL_H_
