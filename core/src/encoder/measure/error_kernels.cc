// Highway kernel of the error scans; this file is compiled once per target by foreach_target.
// Products and sums round separately, as numpy's do: GCC would otherwise fuse a multiply and
// an add into one FMA on the targets that have it.
#pragma GCC optimize("fp-contract=off")
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for the further targets, so it must keep naming this
// same file as seen from the include directories.
#define HWY_TARGET_INCLUDE "../src/encoder/measure/error_kernels.cc"
#include "zema/encoder/measure/error_kernels.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>

// From here to HWY_AFTER_NAMESPACE the code is built with the current target's instruction set,
// inside a namespace of its own, so the copies don't clash at link time.
HWY_BEFORE_NAMESPACE();
namespace zema::encoder {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// One row-aligned run; the last partial vector goes through small buffers, so nothing is
// read or written past either end.
HWY_INLINE void RunResiduals(const float* HWY_RESTRICT ref, const float* HWY_RESTRICT pred,
                             size_t count, const float* HWY_RESTRICT offset,
                             const float* HWY_RESTRICT scale, size_t tile,
                             float* HWY_RESTRICT out) {
  const hn::ScalableTag<float> d;
  const size_t n = hn::Lanes(d);
  // Loads a full vector of offsets and scales from phase t, so the tile must hold a whole number
  // of vectors.
  auto one = [&](const float* r, const float* p, size_t t, float* o) {
    const auto off = hn::LoadU(d, offset + t);
    const auto sc = hn::LoadU(d, scale + t);
    // Both sides are converted before the subtraction. The offset would cancel in (r - p) * sc,
    // but that rounds differently and would no longer equal the scalar loop.
    const auto a = hn::Add(hn::Mul(hn::LoadU(d, r), sc), off);
    const auto b = hn::Add(hn::Mul(hn::LoadU(d, p), sc), off);
    hn::StoreU(hn::Sub(a, b), d, o);
  };
  size_t e = 0, t = 0;
  for (; e + n <= count; e += n) {
    one(ref + e, pred + e, t, out + e);
    t += n;
    // The equality test suffices only because tile is a multiple of n: with tile 40 and 8 lanes, t
    // runs 0, 8, ..., 32 and then wraps.
    if (t == tile) t = 0;
  }
  // With count 37 and 8 lanes, e stops at 32 and 5 values remain. The zero-filled lanes are
  // computed too, but only rest results are copied out.
  if (e < count) {
    constexpr size_t kMax = HWY_MAX_BYTES / sizeof(float);
    HWY_ALIGN float r[kMax] = {}, p[kMax] = {}, o[kMax];
    const size_t rest = count - e;
    std::copy(ref + e, ref + count, r);
    std::copy(pred + e, pred + count, p);
    one(r, p, t, o);
    std::copy(o, o + rest, out + e);
  }
}

void ResidualsImpl(const float* HWY_RESTRICT ref, const float* HWY_RESTRICT pred, size_t count,
                   const float* HWY_RESTRICT offset, const float* HWY_RESTRICT scale, size_t tile,
                   float* HWY_RESTRICT out) {
  RunResiduals(ref, pred, count, offset, scale, tile, out);
}

void GatheredImpl(const float* HWY_RESTRICT values, const int64_t* HWY_RESTRICT grid, size_t rows,
                  size_t width, const float* HWY_RESTRICT pred, const float* HWY_RESTRICT offset,
                  const float* HWY_RESTRICT scale, size_t tile, float* HWY_RESTRICT out) {
  for (size_t i = 0; i < rows;) {
    // Consecutive table rows are handled as one run, so partial vectors occur per run and not per
    // row. Grid 4, 5, 6, 9 gives a run of three rows and a run of one.
    size_t j = i + 1;
    while (j < rows && grid[j] == grid[j - 1] + 1) ++j;
    // Every run starts at tile phase 0, which is right because runs begin at column 0. The tile
    // must therefore be a multiple of width.
    RunResiduals(values + static_cast<size_t>(grid[i]) * width, pred + i * width, (j - i) * width,
                 offset, scale, tile, out + i * width);
    i = j;
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace zema::encoder
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zema::encoder {

// The dispatch tables and public functions must be defined a single time, hence the HWY_ONCE guard
// around them.
HWY_EXPORT(ResidualsImpl);
HWY_EXPORT(GatheredImpl);

void residual_values(const float* ref, const float* pred, size_t count, const float* offset,
                     const float* scale, size_t tile, float* out) {
  HWY_DYNAMIC_DISPATCH(ResidualsImpl)(ref, pred, count, offset, scale, tile, out);
}

// Wraps the phase after each value, so unlike the vector kernel it puts no demand on tile beyond
// being at least 1.
void residual_values_scalar(const float* ref, const float* pred, size_t count, const float* offset,
                            const float* scale, size_t tile, float* out) {
  for (size_t e = 0, t = 0; e < count; ++e) {
    out[e] = (ref[e] * scale[t] + offset[t]) - (pred[e] * scale[t] + offset[t]);
    if (++t == tile) t = 0;
  }
}

void gathered_residual_values(const float* values, const int64_t* grid, size_t rows, size_t width,
                              const float* pred, const float* offset, const float* scale,
                              size_t tile, float* out) {
  HWY_DYNAMIC_DISPATCH(GatheredImpl)(values, grid, rows, width, pred, offset, scale, tile, out);
}

void gathered_residual_values_scalar(const float* values, const int64_t* grid, size_t rows,
                                     size_t width, const float* pred, const float* offset,
                                     const float* scale, size_t tile, float* out) {
  for (size_t i = 0; i < rows; ++i) {
    residual_values_scalar(values + static_cast<size_t>(grid[i]) * width, pred + i * width, width,
                           offset, scale, tile, out + i * width);
  }
}

}  // namespace zema::encoder
#endif  // HWY_ONCE
