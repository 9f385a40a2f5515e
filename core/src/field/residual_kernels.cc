// Highway kernel of residual filtering; this file is compiled once per target by
// foreach_target. Products and sums round separately: GCC would otherwise fuse a multiply and
// an add into one FMA on the targets that have it.
#pragma GCC optimize("fp-contract=off")
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "../src/field/residual_kernels.cc"
#include "zema/field/residual_kernels.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

HWY_BEFORE_NAMESPACE();
namespace zema::field {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Adds the float vector m (split into two double vectors) to the sums at `at`; with `squared`,
// its squares.
template <class DD, class V>
HWY_INLINE void AddHalves(DD dd, V lo, V hi, double* HWY_RESTRICT sq, double* HWY_RESTRICT ab,
                          double* HWY_RESTRICT mx, size_t half) {
  // lo and hi are magnitudes already, so they go into ab and mx as they are. half is the lane
  // count of one double vector, which places hi behind lo.
  hn::StoreU(hn::Add(hn::LoadU(dd, sq), hn::Mul(lo, lo)), dd, sq);
  hn::StoreU(hn::Add(hn::LoadU(dd, sq + half), hn::Mul(hi, hi)), dd, sq + half);
  hn::StoreU(hn::Add(hn::LoadU(dd, ab), lo), dd, ab);
  hn::StoreU(hn::Add(hn::LoadU(dd, ab + half), hi), dd, ab + half);
  hn::StoreU(hn::Max(hn::LoadU(dd, mx), lo), dd, mx);
  hn::StoreU(hn::Max(hn::LoadU(dd, mx + half), hi), dd, mx + half);
}

// Takes whole vectors only and reports in *done how many values it covered; the caller finishes
// the rest. In the general loop the tile must be a multiple of the lane count, because t moves by
// n and wraps on equality. A null thr skips the "after" sums and the corrections.
void AccumulateImpl(const float* HWY_RESTRICT r, size_t count, const float* HWY_RESTRICT thr,
                    size_t tile, double* HWY_RESTRICT sq, double* HWY_RESTRICT ab,
                    double* HWY_RESTRICT mx, double* HWY_RESTRICT sq_a, double* HWY_RESTRICT ab_a,
                    double* HWY_RESTRICT mx_a, float* HWY_RESTRICT finite,
                    std::vector<uint32_t>& corrected, size_t* done) {
#if HWY_TARGET == HWY_SCALAR
  // One lane has no double halves: the scalar tail does it all.
  *done = 0;
#else
  const hn::ScalableTag<float> d;
  const hn::Half<decltype(d)> dh;
  // A double is twice as wide as a float, so half a float vector fills one vector of this type.
  const hn::Rebind<double, decltype(dh)> dd;
  const hn::RebindToUnsigned<decltype(d)> du;
  using VD = hn::Vec<decltype(dd)>;
  const size_t n = hn::Lanes(d), half = n / 2;
  // Comparing a magnitude with FLT_MAX is false for infinity and for NaN, so one comparison finds
  // the finite lanes.
  const auto big = hn::Set(d, FLT_MAX);
  const auto one = hn::Set(d, 1.0f);
  const auto lanes = hn::Iota(du, 0);
  auto note_corrections = [&](hn::Mask<decltype(d)> fix, size_t e) {
    if (hn::AllFalse(d, fix)) return;
    const size_t at = corrected.size();
    // CompressStore may write a full vector even when few lanes are set, so there must be room for
    // n entries before the list is cut back to the c real ones.
    corrected.resize(at + n);
    // Lane numbers plus e give offsets into r in rising order: with e = 16 and lanes 1 and 3 set,
    // 17 and 19 are stored.
    const size_t c = hn::CompressStore(hn::Add(lanes, hn::Set(du, static_cast<uint32_t>(e))),
                                       hn::RebindMask(du, fix), du, corrected.data() + at);
    corrected.resize(at + c);
  };
  size_t e = 0;
  if (tile == n) {
    // One vector per tile: the sums stay in registers.
    VD s0 = hn::Zero(dd), s1 = s0, a0 = s0, a1 = s0, m0 = s0, m1 = s0;
    VD t0 = s0, t1 = s0, b0 = s0, b1 = s0, k0 = s0, k1 = s0;
    auto f = hn::Zero(d);
    const auto th = thr != nullptr ? hn::LoadU(d, thr) : hn::Zero(d);
    for (; e + n <= count; e += n) {
      const auto a = hn::Abs(hn::LoadU(d, r + e));
      const auto fin = hn::Le(a, big);
      // Lanes that are not finite become zero, which adds nothing to the sums and cannot raise a
      // maximum of magnitudes.
      const auto m = hn::IfThenElseZero(fin, a);
      f = hn::Add(f, hn::IfThenElseZero(fin, one));
      const VD lo = hn::PromoteTo(dd, hn::LowerHalf(dh, m));
      const VD hi = hn::PromoteTo(dd, hn::UpperHalf(dh, m));
      s0 = hn::Add(s0, hn::Mul(lo, lo));
      s1 = hn::Add(s1, hn::Mul(hi, hi));
      a0 = hn::Add(a0, lo);
      a1 = hn::Add(a1, hi);
      m0 = hn::Max(m0, lo);
      m1 = hn::Max(m1, hi);
      if (thr != nullptr) {
        // The comparison is strict, so a value equal to its threshold becomes a correction. NaN
        // compares false here too, and the AndNot with fin below keeps it off the list.
        const auto keep = hn::Lt(a, th);
        const auto k = hn::IfThenElseZero(keep, a);
        const VD klo = hn::PromoteTo(dd, hn::LowerHalf(dh, k));
        const VD khi = hn::PromoteTo(dd, hn::UpperHalf(dh, k));
        t0 = hn::Add(t0, hn::Mul(klo, klo));
        t1 = hn::Add(t1, hn::Mul(khi, khi));
        b0 = hn::Add(b0, klo);
        b1 = hn::Add(b1, khi);
        k0 = hn::Max(k0, klo);
        k1 = hn::Max(k1, khi);
        note_corrections(hn::AndNot(keep, fin), e);
      }
    }
    auto add = [&](double* p, VD lo, VD hi) {
      hn::StoreU(hn::Add(hn::LoadU(dd, p), lo), dd, p);
      hn::StoreU(hn::Add(hn::LoadU(dd, p + half), hi), dd, p + half);
    };
    auto raise = [&](double* p, VD lo, VD hi) {
      hn::StoreU(hn::Max(hn::LoadU(dd, p), lo), dd, p);
      hn::StoreU(hn::Max(hn::LoadU(dd, p + half), hi), dd, p + half);
    };
    // The registers started at zero, so adding them to cleared sums gives the same bits as summing
    // in place. Maxima are merged with Max instead, since adding them would be wrong.
    add(sq, s0, s1);
    add(ab, a0, a1);
    raise(mx, m0, m1);
    add(sq_a, t0, t1);
    add(ab_a, b0, b1);
    raise(mx_a, k0, k1);
    hn::StoreU(hn::Add(hn::LoadU(d, finite), f), d, finite);
  } else {
    // The tile spans several vectors here, so the sums live in memory and t tracks the tile entry
    // that belongs to r[e].
    size_t t = 0;
    for (; e + n <= count; e += n) {
      const auto a = hn::Abs(hn::LoadU(d, r + e));
      const auto fin = hn::Le(a, big);
      const auto m = hn::IfThenElseZero(fin, a);
      hn::StoreU(hn::Add(hn::LoadU(d, finite + t), hn::IfThenElseZero(fin, one)), d, finite + t);
      AddHalves(dd, hn::PromoteTo(dd, hn::LowerHalf(dh, m)),
                hn::PromoteTo(dd, hn::UpperHalf(dh, m)), sq + t, ab + t, mx + t, half);
      if (thr != nullptr) {
        const auto keep = hn::Lt(a, hn::LoadU(d, thr + t));
        const auto k = hn::IfThenElseZero(keep, a);
        AddHalves(dd, hn::PromoteTo(dd, hn::LowerHalf(dh, k)),
                  hn::PromoteTo(dd, hn::UpperHalf(dh, k)), sq_a + t, ab_a + t, mx_a + t, half);
        note_corrections(hn::AndNot(keep, fin), e);
      }
      t += n;
      if (t == tile) t = 0;
    }
  }
  *done = e;
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace zema::field
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zema::field {

HWY_EXPORT(AccumulateImpl);

// Zeroes the values but keeps the sizes, so one object can serve part after part. The kernels add
// to what they find, so sums from an earlier part would otherwise be counted again.
void TileSums::clear() {
  for (auto* v : {&sq, &abs, &max, &sq_after, &abs_after, &max_after}) {
    std::fill(v->begin(), v->end(), 0.0);
  }
  std::fill(finite.begin(), finite.end(), 0.0f);
}

namespace {

// Plain loop over r[start, count), used for the tail of the vector kernel and as the whole scalar
// version. The tile entry resumes at start % tile: with a tile of 16 and start 40 it begins at
// entry 8.
void accumulate_from(const float* r, size_t count, size_t start, const float* thr, TileSums& s,
                     std::vector<uint32_t>& corrected) {
  const size_t tile = s.tile();
  for (size_t e = start, t = start % tile; e < count; ++e) {
    const float x = r[e];
    if (std::isfinite(x)) {
      // Widening before squaring matches the vector path and avoids float overflow: 1e30 squared
      // does not fit a float but fits a double.
      const double a = std::fabs(static_cast<double>(x));
      s.finite[t] += 1.0f;
      s.sq[t] += a * a;
      s.abs[t] += a;
      s.max[t] = std::max(s.max[t], a);
      if (thr != nullptr) {
        // This compares as float, like the vector path, so both make the same choice at the
        // threshold.
        if (std::fabs(x) < thr[t]) {
          s.sq_after[t] += a * a;
          s.abs_after[t] += a;
          s.max_after[t] = std::max(s.max_after[t], a);
        } else {
          corrected.push_back(static_cast<uint32_t>(e));
        }
      }
    }
    if (++t == tile) t = 0;
  }
}

}  // namespace

// Adds to s and appends to corrected without clearing either. The tail runs second and its offsets
// are higher, so the appended offsets stay in rising order.
void accumulate_errors(const float* r, size_t count, const float* thresholds, TileSums& s,
                       std::vector<uint32_t>& corrected) {
  size_t done = 0;
  HWY_DYNAMIC_DISPATCH(AccumulateImpl)
  (r, count, thresholds, s.tile(), s.sq.data(), s.abs.data(), s.max.data(), s.sq_after.data(),
   s.abs_after.data(), s.max_after.data(), s.finite.data(), corrected, &done);
  accumulate_from(r, count, done, thresholds, s, corrected);
}

void accumulate_errors_scalar(const float* r, size_t count, const float* thresholds, TileSums& s,
                              std::vector<uint32_t>& corrected) {
  accumulate_from(r, count, 0, thresholds, s, corrected);
}

}  // namespace zema::field
#endif  // HWY_ONCE
