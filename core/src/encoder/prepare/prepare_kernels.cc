// Highway kernels of preparation; this file is compiled once per target by foreach_target.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each target, so it has to lead back to this same
// source from an include directory and must change if the file moves.
#define HWY_TARGET_INCLUDE "../src/encoder/prepare/prepare_kernels.cc"
#include "prepare_kernels.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>

HWY_BEFORE_NAMESPACE();
namespace zema::encoder {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// At most 16 lanes, so that every vector of a period (a multiple of 16) is one slot run.
template <class T>
using D = hn::CappedTag<T, 16>;

// Slots are taken kGroup vectors at a time over the whole run, so that a period of up to
// kGroup vectors reads the run once with its accumulators in registers.
constexpr size_t kGroup = 4;

// Slot j collects v[j], v[j + period], v[j + 2 * period] and so on. Results are folded into what
// mn, mx and bad already hold, so the caller seeds them with +inf, -inf and 0. With 2 bands and a
// period of 16, the even slots all belong to band 0, and the caller merges them by j % cols.
template <class T>
void ExtremesT(const T* HWY_RESTRICT v, size_t n, size_t period, T* HWY_RESTRICT mn,
               T* HWY_RESTRICT mx, T* HWY_RESTRICT bad) {
  const D<T> d;
  using V = hn::Vec<D<T>>;
  const size_t N = hn::Lanes(d);
  // The part made of whole periods: n = 40 with a period of 16 gives 32, and the last 8 values go
  // to the scalar loop.
  const size_t full = n / period * period;
  for (size_t s0 = 0; s0 < period; s0 += kGroup * N) {
    // A period of 16 with 4 lanes is 4 vectors, done in one pass; a period of 48 is 12 vectors and
    // takes three passes over the run.
    const size_t g = std::min(kGroup, (period - s0) / N);
    V a[kGroup], b[kGroup], c[kGroup];
    for (size_t u = 0; u < g; ++u) {
      a[u] = hn::LoadU(d, mn + s0 + u * N);
      b[u] = hn::LoadU(d, mx + s0 + u * N);
      c[u] = hn::LoadU(d, bad + s0 + u * N);
    }
    for (size_t i = 0; i < full; i += period) {
      for (size_t u = 0; u < g; ++u) {
        const V x = hn::LoadU(d, v + i + s0 + u * N);
        // The result of Min and Max on a NaN may depend on the target, so the caller uses the
        // extremes only when bad stayed zero.
        a[u] = hn::Min(a[u], x);
        b[u] = hn::Max(b[u], x);
        // x - x is 0 for a finite value and NaN for an infinity or NaN, and a NaN survives further
        // additions. This relies on strict floating-point rules; under fast-math the difference
        // could be folded to 0.
        c[u] = hn::Add(c[u], hn::Sub(x, x));
      }
    }
    for (size_t u = 0; u < g; ++u) {
      hn::StoreU(a[u], d, mn + s0 + u * N);
      hn::StoreU(b[u], d, mx + s0 + u * N);
      hn::StoreU(c[u], d, bad + s0 + u * N);
    }
  }
  // full is a multiple of period, so the remainder starts at slot 0 and j stays below period.
  for (size_t j = 0; full + j < n; ++j) {
    const T x = v[full + j];
    mn[j] = x < mn[j] ? x : mn[j];
    mx[j] = x > mx[j] ? x : mx[j];
    bad[j] += x - x;
  }
}

// kOp: 0 (v - lo) / den, 1 v - lo, 2 v / den.
template <int kOp, class T>
void NormalizeT(T* HWY_RESTRICT v, size_t n, size_t period, const T* HWY_RESTRICT lo,
                const T* HWY_RESTRICT den) {
  const D<T> d;
  using V = hn::Vec<D<T>>;
  const size_t N = hn::Lanes(d);
  const size_t full = n / period * period;
  for (size_t s0 = 0; s0 < period; s0 += kGroup * N) {
    const size_t g = std::min(kGroup, (period - s0) / N);
    V l[kGroup], q[kGroup];
    for (size_t u = 0; u < g; ++u) {
      // lo is null for kOp 2 and den is null for kOp 1, so the choice must come before the load;
      // the filler vector never enters the result.
      l[u] = kOp == 2 ? hn::Zero(d) : hn::LoadU(d, lo + s0 + u * N);
      q[u] = kOp == 1 ? hn::Set(d, T(1)) : hn::LoadU(d, den + s0 + u * N);
    }
    for (size_t i = 0; i < full; i += period) {
      for (size_t u = 0; u < g; ++u) {
        // Groups cover separate slots, so although the run is read once per group, each element is
        // changed only once.
        T* p = v + i + s0 + u * N;
        const V x = hn::LoadU(d, p);
        if constexpr (kOp == 0) hn::StoreU(hn::Div(hn::Sub(x, l[u]), q[u]), d, p);
        if constexpr (kOp == 1) hn::StoreU(hn::Sub(x, l[u]), d, p);
        if constexpr (kOp == 2) hn::StoreU(hn::Div(x, q[u]), d, p);
      }
    }
  }
  // Must compute the same as the vector loop, or the last rows of a chunk would be scaled
  // differently from the others.
  for (size_t j = 0; full + j < n; ++j) {
    T& x = v[full + j];
    if constexpr (kOp == 0) x = (x - lo[j]) / den[j];
    if constexpr (kOp == 1) x = x - lo[j];
    if constexpr (kOp == 2) x = x / den[j];
  }
}

// HWY_EXPORT takes the name of a plain function, so the templates are wrapped once per element
// type.
void ExtremesF(const float* v, size_t n, size_t period, float* mn, float* mx, float* bad) {
  ExtremesT(v, n, period, mn, mx, bad);
}
void ExtremesD(const double* v, size_t n, size_t period, double* mn, double* mx, double* bad) {
  ExtremesT(v, n, period, mn, mx, bad);
}
void NormalizeF(float* v, size_t n, size_t period, const float* lo, const float* den) {
  NormalizeT<0>(v, n, period, lo, den);
}
void NormalizeD(double* v, size_t n, size_t period, const double* lo, const double* den) {
  NormalizeT<0>(v, n, period, lo, den);
}
// Subtraction and division are separate for float16 data, whose difference is rounded to half
// before it is divided.
void SubtractF(float* v, size_t n, size_t period, const float* lo) {
  NormalizeT<1>(v, n, period, lo, static_cast<const float*>(nullptr));
}
void DivideF(float* v, size_t n, size_t period, const float* den) {
  NormalizeT<2>(v, n, period, static_cast<const float*>(nullptr), den);
}

}  // namespace HWY_NAMESPACE
}  // namespace zema::encoder
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zema::encoder {

// Builds the table of per-target versions that HWY_DYNAMIC_DISPATCH looks up under the same name,
// so a new kernel needs an export here as well as a wrapper below.
HWY_EXPORT(ExtremesF);
HWY_EXPORT(ExtremesD);
HWY_EXPORT(NormalizeF);
HWY_EXPORT(NormalizeD);
HWY_EXPORT(SubtractF);
HWY_EXPORT(DivideF);

// Overloaded for float and double so that the templated callers can use one name for both compute
// types.
void pattern_extremes(const float* v, size_t n, size_t period, float* mn, float* mx, float* bad) {
  HWY_DYNAMIC_DISPATCH(ExtremesF)(v, n, period, mn, mx, bad);
}
void pattern_extremes(const double* v, size_t n, size_t period, double* mn, double* mx,
                      double* bad) {
  HWY_DYNAMIC_DISPATCH(ExtremesD)(v, n, period, mn, mx, bad);
}
void pattern_normalize(float* v, size_t n, size_t period, const float* lo, const float* den) {
  HWY_DYNAMIC_DISPATCH(NormalizeF)(v, n, period, lo, den);
}
void pattern_normalize(double* v, size_t n, size_t period, const double* lo, const double* den) {
  HWY_DYNAMIC_DISPATCH(NormalizeD)(v, n, period, lo, den);
}
void pattern_subtract(float* v, size_t n, size_t period, const float* lo) {
  HWY_DYNAMIC_DISPATCH(SubtractF)(v, n, period, lo);
}
void pattern_divide(float* v, size_t n, size_t period, const float* den) {
  HWY_DYNAMIC_DISPATCH(DivideF)(v, n, period, den);
}

}  // namespace zema::encoder
#endif  // HWY_ONCE
