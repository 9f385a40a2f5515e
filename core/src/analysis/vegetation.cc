// Highway kernels of the spectral indices; this file is compiled once per target by
// foreach_target. Products, sums and quotients round one by one, as numpy's do: GCC would
// otherwise fuse a multiply and an add into one FMA on the targets that have it.
#pragma GCC optimize("fp-contract=off")
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each target, so it must keep naming this very file
// and resolve from the include directories. If the file moves, the path moves with it.
#define HWY_TARGET_INCLUDE "../src/analysis/vegetation.cc"
#include "zema/analysis/vegetation.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "zema/base/error.h"

#ifndef ZEMA_ANALYSIS_VEGETATION_BANDS
#define ZEMA_ANALYSIS_VEGETATION_BANDS
namespace zema::analysis::detail {

// One input band: a plane walked element by element, or one value repeated (a scalar band).
template <class T>
struct Band {
  // Borrowed from the caller's span, so a Band must not outlive the values it was built from.
  const T* p;
  bool scalar;
  // A scalar band holds one readable value, so each index has to map to p[0]; p[i] would run past
  // its end.
  T operator[](size_t i) const { return scalar ? p[0] : p[i]; }
};

// Infinities and NaN both come out as a quiet NaN, so a caller tests for one kind of invalid
// pixel. For nir = -1e-8 and red = 0 the double denominator is exactly 0, and the quotient -inf
// becomes NaN.
template <class T>
T finite_or_nan(T q) {
  return std::isfinite(q) ? q : std::numeric_limits<T>::quiet_NaN();
}

// The formulas once, for the scalar loops and the vector kernels' tails.
template <class T>
T normalised_difference_at(T a, T b) {
  // The bands are summed before epsilon is added, and the vector kernel keeps this grouping to
  // match bit for bit. Two zero bands give 0 / 1e-8 = 0 rather than 0 / 0.
  return finite_or_nan((a - b) / ((a + b) + static_cast<T>(kIndexEpsilon)));
}
// The EVI's constants in the element type, folded terms included.
template <class T>
struct EviTerms {
  T g, c1, c2, l;
  // Presence is kept apart from the values because 0 is a legitimate folded term; a field below
  // counts only when its flag is set.
  bool has_num, has_c1_red, has_nir_c1_red, has_c2_blue;
  T num, c1_red, nir_c1_red, c2_blue;
  // Folded terms arrive in double and are rounded to T once, here. For float, 7.5 * 0.13 rounded
  // this way can differ in the last bit from 7.5f * 0.13f. The zeros from value_or are
  // placeholders that evi_at and Evi ignore.
  EviTerms(const EviCoefficients& k, const EviFolded& f)
      : g(static_cast<T>(k.g)),
        c1(static_cast<T>(k.c1)),
        c2(static_cast<T>(k.c2)),
        l(static_cast<T>(k.l)),
        has_num(f.num.has_value()),
        has_c1_red(f.c1_red.has_value()),
        has_nir_c1_red(f.nir_c1_red.has_value()),
        has_c2_blue(f.c2_blue.has_value()),
        num(static_cast<T>(f.num.value_or(0))),
        c1_red(static_cast<T>(f.c1_red.value_or(0))),
        nir_c1_red(static_cast<T>(f.nir_c1_red.value_or(0))),
        c2_blue(static_cast<T>(f.c2_blue.value_or(0))) {}
};

template <class T>
T evi_at(T blue, T red, T nir, const EviTerms<T>& k) {
  const T num = k.has_num ? k.num : k.g * (nir - red);
  const T c1r = k.has_c1_red ? k.c1_red : k.c1 * red;
  // A folded nir_c1_red stands for the whole sum, so c1r no longer matters once it is present.
  const T head = k.has_nir_c1_red ? k.nir_c1_red : nir + c1r;
  const T c2b = k.has_c2_blue ? k.c2_blue : k.c2 * blue;
  // Each step rounds, so regrouping these sums could change the last bit and part this loop from
  // the vector kernel.
  const T den = ((head - c2b) + k.l) + static_cast<T>(kIndexEpsilon);
  return finite_or_nan(num / den);
}

}  // namespace zema::analysis::detail
#endif

// Functions from here to HWY_AFTER_NAMESPACE are compiled with the instruction set of the current
// target, so the kernels must stay between the two macros.
HWY_BEFORE_NAMESPACE();
namespace zema::analysis {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using detail::Band;

// The vector counterpart of Band's operator[]: a scalar band fills all lanes with its one value.
// Loads are unaligned because neither the caller's span nor a block start promises alignment. For
// a full band, i plus the lane count must stay within the plane.
template <class D, class T>
HWY_INLINE hn::Vec<D> Get(D d, const Band<T>& b, size_t i) {
  return b.scalar ? hn::Set(d, b.p[0]) : hn::LoadU(d, b.p + i);
}

template <class D, class V>
HWY_INLINE V FiniteOrNaN(D d, V q) {
  using T = hn::TFromD<D>;
  // The choice is made lane by lane, so one bad pixel leaves its neighbours in the vector
  // untouched.
  return hn::IfThenElse(hn::IsFinite(q), q, hn::Set(d, std::numeric_limits<T>::quiet_NaN()));
}

// Writes out[begin, end) only, so calls on disjoint ranges can run at once. HWY_RESTRICT promises
// the compiler that out overlaps no input band.
template <class T>
HWY_INLINE void NormalisedDifference(const Band<T>& a, const Band<T>& b, T* HWY_RESTRICT out,
                                     size_t begin, size_t end) {
  const hn::ScalableTag<T> d;
  const size_t n = hn::Lanes(d);
  const auto eps = hn::Set(d, static_cast<T>(kIndexEpsilon));
  size_t i = begin;
  // Only whole vectors are taken here. With 8 lanes and a range of 37, this loop covers 0 to 31
  // and the scalar tail 32 to 36.
  for (; i + n <= end; i += n) {
    const auto x = Get(d, a, i), y = Get(d, b, i);
    const auto q = hn::Div(hn::Sub(x, y), hn::Add(hn::Add(x, y), eps));
    hn::StoreU(FiniteOrNaN(d, q), d, out + i);
  }
  // The tail uses the shared scalar formula, so a pixel's value does not depend on the lane count
  // or on where a block ends.
  for (; i < end; ++i) out[i] = detail::normalised_difference_at(a[i], b[i]);
}

// Same evaluation order as evi_at, which also finishes the tail; a change to one must be made in
// the other or their results drift apart.
template <class T>
HWY_INLINE void Evi(const Band<T>& blue, const Band<T>& red, const Band<T>& nir,
                    const detail::EviTerms<T>& k, T* HWY_RESTRICT out, size_t begin, size_t end) {
  const hn::ScalableTag<T> d;
  const size_t n = hn::Lanes(d);
  const auto vg = hn::Set(d, k.g), vc1 = hn::Set(d, k.c1), vc2 = hn::Set(d, k.c2);
  const auto vl = hn::Set(d, k.l), eps = hn::Set(d, static_cast<T>(kIndexEpsilon));
  // Set even when the matching flag is off; the vector then holds 0 and is never selected.
  const auto fnum = hn::Set(d, k.num), fc1r = hn::Set(d, k.c1_red);
  const auto fhead = hn::Set(d, k.nir_c1_red), fc2b = hn::Set(d, k.c2_blue);
  size_t i = begin;
  for (; i + n <= end; i += n) {
    const auto b = Get(d, blue, i), r = Get(d, red, i), v = Get(d, nir, i);
    // The flags hold for the whole plane, so a plain bool picks between vectors and no lane mask
    // is needed.
    const auto num = k.has_num ? fnum : hn::Mul(vg, hn::Sub(v, r));
    const auto c1r = k.has_c1_red ? fc1r : hn::Mul(vc1, r);
    const auto head = k.has_nir_c1_red ? fhead : hn::Add(v, c1r);
    const auto c2b = k.has_c2_blue ? fc2b : hn::Mul(vc2, b);
    const auto den = hn::Add(hn::Add(hn::Sub(head, c2b), vl), eps);
    hn::StoreU(FiniteOrNaN(d, hn::Div(num, den)), d, out + i);
  }
  for (; i < end; ++i) out[i] = detail::evi_at(blue[i], red[i], nir[i], k);
}

// Plain functions with a fixed element type give HWY_EXPORT one name per kernel to put in its
// table.
void NdF32(const Band<float>& a, const Band<float>& b, float* out, size_t begin, size_t end) {
  NormalisedDifference(a, b, out, begin, end);
}
void NdF64(const Band<double>& a, const Band<double>& b, double* out, size_t begin, size_t end) {
  NormalisedDifference(a, b, out, begin, end);
}
void EviF32(const Band<float>& blue, const Band<float>& red, const Band<float>& nir,
            const detail::EviTerms<float>& k, float* out, size_t begin, size_t end) {
  Evi(blue, red, nir, k, out, begin, end);
}
void EviF64(const Band<double>& blue, const Band<double>& red, const Band<double>& nir,
            const detail::EviTerms<double>& k, double* out, size_t begin, size_t end) {
  Evi(blue, red, nir, k, out, begin, end);
}

}  // namespace HWY_NAMESPACE
}  // namespace zema::analysis
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zema::analysis {

// Each table holds one pointer per compiled target, and HWY_DYNAMIC_DISPATCH picks from it at run
// time. HWY_ONCE keeps the tables and all that follows to a single pass, which avoids duplicate
// definitions.
HWY_EXPORT(NdF32);
HWY_EXPORT(NdF64);
HWY_EXPORT(EviF32);
HWY_EXPORT(EviF64);

namespace {

using detail::Band;

// Accepts n values or exactly one and throws ValueError otherwise, with the band's name in the
// message. An empty band passes only when n is 0.
template <class T>
Band<T> band(std::span<const T> values, size_t n, const char* name) {
  if (values.size() != n && values.size() != 1) {
    throw ValueError(std::string(name) + " holds " + std::to_string(values.size()) +
                     " values where " + std::to_string(n) +
                     " (or one for the whole plane) were expected");
  }
  // For n = 1 a single value counts as a full band, which reads the same element.
  return {values.data(), values.size() != n};
}

// f(begin, end) over [0, n) in blocks of a few cache-sized runs, on TBB's threads when the
// plane is large enough to pay for them.
template <class F>
void over_blocks(size_t n, F&& f) {
  // 32768 elements per block; planes of up to 65536 run as one call on the calling thread.
  constexpr size_t kBlock = size_t{1} << 15;
  if (n <= 2 * kBlock) {
    f(size_t{0}, n);
    return;
  }
  // The block count rounds up and min trims the last one: 200003 elements make 7 blocks, the last
  // from 196608 to 200003. Ranges do not overlap, so threads never write the same element.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, (n + kBlock - 1) / kBlock),
                    [&](const tbb::blocked_range<size_t>& r) {
                      f(r.begin() * kBlock, std::min(n, r.end() * kBlock));
                    });
}

// Computes (a - b) / (a + b + epsilon). Both bands are checked before any work starts, so a size
// error leaves out unwritten.
void nd(std::span<const float> a, std::span<const float> b, std::span<float> out,
        const char* a_name, const char* b_name) {
  const Band<float> x = band(a, out.size(), a_name), y = band(b, out.size(), b_name);
  over_blocks(out.size(), [&](size_t lo, size_t hi) {
    HWY_DYNAMIC_DISPATCH(NdF32)(x, y, out.data(), lo, hi);
  });
}
void nd(std::span<const double> a, std::span<const double> b, std::span<double> out,
        const char* a_name, const char* b_name) {
  const Band<double> x = band(a, out.size(), a_name), y = band(b, out.size(), b_name);
  over_blocks(out.size(), [&](size_t lo, size_t hi) {
    HWY_DYNAMIC_DISPATCH(NdF64)(x, y, out.data(), lo, hi);
  });
}

// The same formula and size rules as nd, without vectors, dispatch or threads, which makes it a
// reference for the kernels.
template <class T>
void nd_scalar(std::span<const T> a, std::span<const T> b, std::span<T> out) {
  const Band<T> x = band(a, out.size(), "a"), y = band(b, out.size(), "b");
  for (size_t i = 0; i < out.size(); ++i) out[i] = detail::normalised_difference_at(x[i], y[i]);
}

// Plain counterpart of compute_evi, sharing its band checks and EviTerms so that only the
// execution differs.
template <class T>
void evi_loop(std::span<const T> blue, std::span<const T> red, std::span<const T> nir,
              const EviCoefficients& k, const EviFolded& f, std::span<T> out) {
  const size_t n = out.size();
  const Band<T> b = band(blue, n, "blue"), r = band(red, n, "red"), v = band(nir, n, "nir");
  const detail::EviTerms<T> terms(k, f);
  for (size_t i = 0; i < n; ++i) out[i] = detail::evi_at(b[i], r[i], v[i], terms);
}

}  // namespace

// Parameters come as red, nir but the formula needs nir first: red 0.1 and nir 0.5 give about
// 0.667, and swapping them would flip the sign.
void compute_ndvi(std::span<const float> red, std::span<const float> nir, std::span<float> out) {
  nd(nir, red, out, "nir", "red");
}
void compute_ndvi(std::span<const double> red, std::span<const double> nir, std::span<double> out) {
  nd(nir, red, out, "nir", "red");
}

void compute_evi(std::span<const float> blue, std::span<const float> red,
                 std::span<const float> nir, const EviCoefficients& k, std::span<float> out,
                 const EviFolded& folded) {
  const size_t n = out.size();
  const Band<float> b = band(blue, n, "blue"), r = band(red, n, "red"), v = band(nir, n, "nir");
  // Converted once per call and then only read, so all blocks share it by reference.
  const detail::EviTerms<float> terms(k, folded);
  over_blocks(n, [&](size_t lo, size_t hi) {
    HWY_DYNAMIC_DISPATCH(EviF32)(b, r, v, terms, out.data(), lo, hi);
  });
}
void compute_evi(std::span<const double> blue, std::span<const double> red,
                 std::span<const double> nir, const EviCoefficients& k, std::span<double> out,
                 const EviFolded& folded) {
  const size_t n = out.size();
  const Band<double> b = band(blue, n, "blue"), r = band(red, n, "red"), v = band(nir, n, "nir");
  const detail::EviTerms<double> terms(k, folded);
  over_blocks(n, [&](size_t lo, size_t hi) {
    HWY_DYNAMIC_DISPATCH(EviF64)(b, r, v, terms, out.data(), lo, hi);
  });
}

// Green leads: green 0.6 and nir 0.2 give about 0.5.
void compute_ndwi(std::span<const float> green, std::span<const float> nir, std::span<float> out) {
  nd(green, nir, out, "green", "nir");
}
void compute_ndwi(std::span<const double> green, std::span<const double> nir,
                  std::span<double> out) {
  nd(green, nir, out, "green", "nir");
}

// Here nir leads, so nir 0.2 and swir 0.6 give about -0.5.
void compute_ndmi(std::span<const float> nir, std::span<const float> swir, std::span<float> out) {
  nd(nir, swir, out, "nir", "swir");
}
void compute_ndmi(std::span<const double> nir, std::span<const double> swir,
                  std::span<double> out) {
  nd(nir, swir, out, "nir", "swir");
}

void normalised_difference_scalar(std::span<const float> a, std::span<const float> b,
                                  std::span<float> out) {
  nd_scalar(a, b, out);
}
void normalised_difference_scalar(std::span<const double> a, std::span<const double> b,
                                  std::span<double> out) {
  nd_scalar(a, b, out);
}
// evi_loop takes the folded terms before out, the reverse of this signature.
void evi_scalar(std::span<const float> blue, std::span<const float> red,
                std::span<const float> nir, const EviCoefficients& k, std::span<float> out,
                const EviFolded& folded) {
  evi_loop(blue, red, nir, k, folded, out);
}
void evi_scalar(std::span<const double> blue, std::span<const double> red,
                std::span<const double> nir, const EviCoefficients& k, std::span<double> out,
                const EviFolded& folded) {
  evi_loop(blue, red, nir, k, folded, out);
}

}  // namespace zema::analysis
#endif  // HWY_ONCE
