// Highway kernels of the temporal and Sobel gradients; this file is compiled once per target
// by foreach_target. Every operation rounds on its own, as numpy's do: GCC would otherwise
// fuse a multiply and an add into one FMA on the targets that have it.
#pragma GCC optimize("fp-contract=off")
#undef HWY_TARGET_INCLUDE
// Must name this very file: foreach_target.h includes it again for each further target, and a path
// that does not resolve breaks the build. Whatever must exist only once therefore sits behind the
// ONCE guard below or under HWY_ONCE at the end.
#define HWY_TARGET_INCLUDE "../src/analysis/gradients.cc"
#include "zema/analysis/gradients.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <type_traits>

#include "zema/base/error.h"

#ifndef ZEMA_ANALYSIS_GRADIENTS_ONCE
#define ZEMA_ANALYSIS_GRADIENTS_ONCE
namespace zema::analysis::detail {

// The nine weights of each kernel in the row-major order of the 3 x 3 window.
inline constexpr double kSx[9] = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
// The transpose of kSx, positive downwards. The positive weights add up to 4 and the neighbours
// lie two apart, so a slope of 1 per pixel gives 8.
inline constexpr double kSy[9] = {-1, -2, -1, 0, 0, 0, 1, 2, 1};

// numpy's sum of nine values: eight partial sums paired, then the ninth, onto a zero start.
// The vector kernels repeat it lane-wise (Sum9).
inline double numpy_sum9(const double* p) {
  // The grouping is part of the result: floating-point addition is not associative, so another
  // order changes the last bits and departs from Sum9.
  const double res = ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
  // Adding to 0.0 turns a sum of -0.0 into +0.0, so this term is not redundant.
  return 0.0 + (res + p[8]);
}

// One image row's three source rows (edges replicated) and the columns a vector may cover:
// elements [lo, hi) of a row have both neighbours inside it.
template <class T>
struct Rows {
  const T* up;
  const T* mid;
  const T* dn;
};

// Clamping the row index replicates the edges: row 0 is its own upper neighbour, the last row its
// own lower one, and in an image of height 1 all three pointers are equal. Needs height >= 1.
template <class T>
Rows<T> rows_of(const T* image, int64_t i, int64_t height, int64_t row) {
  return {image + std::max<int64_t>(i - 1, 0) * row, image + i * row,
          image + std::min<int64_t>(i + 1, height - 1) * row};
}

// gx and gy of one element e of a row, left and right neighbours at e - l and e + r.
template <class T>
void sobel_at(const Rows<T>& s, int64_t e, int64_t l, int64_t r, T* gx, T* gy) {
  // Widened before weighting, so float input is summed in double and rounded once, at the cast to
  // T. Passing 0 for l or r makes the element its own neighbour, which replicates an edge column.
  const double w[9] = {double(s.up[e - l]),  double(s.up[e]),  double(s.up[e + r]),
                       double(s.mid[e - l]), double(s.mid[e]), double(s.mid[e + r]),
                       double(s.dn[e - l]),  double(s.dn[e]),  double(s.dn[e + r])};
  double px[9], py[9];
  // Zero weights are multiplied too: NaN or infinity times 0 is NaN, and skipping those terms
  // would lose it.
  for (int k = 0; k < 9; ++k) {
    px[k] = w[k] * kSx[k];
    py[k] = w[k] * kSy[k];
  }
  gx[e] = static_cast<T>(numpy_sum9(px));
  gy[e] = static_cast<T>(numpy_sum9(py));
}

// The row elements that touch an edge column, one at a time: the first and last `channels`.
template <class T>
void sobel_edges(const Rows<T>& s, int64_t width, int64_t channels, T* gx, T* gy) {
  const int64_t row = width * channels;
  for (int64_t e = 0; e < row; ++e) {
    const int64_t j = e / channels;
    if (j != 0 && j != width - 1) {
      // One short of the last column, because the loop's ++e follows. With width 5 and 3 channels,
      // elements 0 to 2 are done, e = 3 jumps to 11, and the loop resumes with 12 to 14. Widths 1
      // and 2 have no interior and never jump.
      e = (width - 1) * channels - 1;  // skip the interior
      continue;
    }
    sobel_at(s, e, j > 0 ? channels : 0, j < width - 1 ? channels : 0, gx, gy);
  }
}

}  // namespace zema::analysis::detail
#endif

HWY_BEFORE_NAMESPACE();
namespace zema::analysis {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using detail::Rows;

// Loads and stores in double lanes, whatever the element type.
template <class D, class T>
HWY_INLINE hn::Vec<D> LoadWide(D d, const T* HWY_RESTRICT p) {
  if constexpr (std::is_same_v<T, double>) {
    return hn::LoadU(d, p);
  } else {
    // A tag with as many lanes as d but of type T, so that one load fills exactly one vector of
    // doubles.
    const hn::Rebind<T, D> dn;
    return hn::PromoteTo(d, hn::LoadU(dn, p));
  }
}
// x86's conversion rounds as a C cast does; the emulated targets clamp infinities to the
// largest float, so they narrow lane by lane.
template <class D, class T>
HWY_INLINE void StoreNarrow(D d, hn::Vec<D> v, T* HWY_RESTRICT p) {
  if constexpr (std::is_same_v<T, double>) {
    hn::StoreU(v, d, p);
  } else {
#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128
    // Store, unlike StoreU, needs an aligned address, hence HWY_ALIGN.
    HWY_ALIGN double wide[hn::MaxLanes(d)];
    hn::Store(v, d, wide);
    for (size_t k = 0; k < hn::Lanes(d); ++k) p[k] = static_cast<T>(wide[k]);
#else
    const hn::Rebind<T, D> dn;
    hn::StoreU(hn::DemoteTo(dn, v), dn, p);
#endif
  }
}

// Must keep the exact pairing of numpy_sum9: edge and tail elements go through that one, and both
// have to round alike within a row.
template <class D, class V>
HWY_INLINE V Sum9(D d, const V* p) {
  const V res = hn::Add(hn::Add(hn::Add(p[0], p[1]), hn::Add(p[2], p[3])),
                        hn::Add(hn::Add(p[4], p[5]), hn::Add(p[6], p[7])));
  return hn::Add(hn::Zero(d), hn::Add(res, p[8]));
}

template <class T>
HWY_INLINE void SobelRows(const T* HWY_RESTRICT image, int64_t height, int64_t width,
                          int64_t channels, int64_t first, int64_t last, T* HWY_RESTRICT gx,
                          T* HWY_RESTRICT gy) {
  // Lanes are counted in doubles even for float images, since the sums run in double.
  const hn::ScalableTag<double> d;
  using V = hn::Vec<decltype(d)>;
  const auto n = static_cast<int64_t>(hn::Lanes(d));
  const int64_t row = width * channels, c = channels;
  V kx[9], ky[9];
  for (int k = 0; k < 9; ++k) {
    kx[k] = hn::Set(d, detail::kSx[k]);
    ky[k] = hn::Set(d, detail::kSy[k]);
  }
  for (int64_t i = first; i < last; ++i) {
    const Rows<T> s = detail::rows_of(image, i, height, row);
    T* ox = gx + i * row;
    T* oy = gy + i * row;
    detail::sobel_edges(s, width, channels, ox, oy);
    int64_t e = c;
    // Element e + n - 1 still needs its right neighbour c further on, hence the bound row - c.
    // With width 19, 3 channels and 4 lanes, the interior is 3 to 53: twelve vectors cover 3 to 50
    // and the scalar loop below finishes 51 to 53. The neighbours are read from the image while gx
    // and gy are written, so the outputs must not overlap it.
    for (; e + n <= row - c; e += n) {
      const V w[9] = {LoadWide(d, s.up + e - c),  LoadWide(d, s.up + e),  LoadWide(d, s.up + e + c),
                      LoadWide(d, s.mid + e - c), LoadWide(d, s.mid + e), LoadWide(d, s.mid + e + c),
                      LoadWide(d, s.dn + e - c),  LoadWide(d, s.dn + e),  LoadWide(d, s.dn + e + c)};
      V px[9], py[9];
      for (int k = 0; k < 9; ++k) {
        px[k] = hn::Mul(w[k], kx[k]);
        py[k] = hn::Mul(w[k], ky[k]);
      }
      StoreNarrow(d, Sum9(d, px), ox + e);
      StoreNarrow(d, Sum9(d, py), oy + e);
    }
    for (; e < row - c; ++e) detail::sobel_at(s, e, c, c, ox, oy);
  }
}

template <class T>
HWY_INLINE void TemporalFrames(const T* HWY_RESTRICT data, int64_t frames, int64_t slice,
                               int64_t first, int64_t last, T* HWY_RESTRICT out) {
  // Unlike the Sobel kernel, this one works in T throughout: float differences are rounded as
  // float.
  const hn::ScalableTag<T> d;
  const auto n = static_cast<int64_t>(hn::Lanes(d));
  const auto two = hn::Set(d, T(2));
  for (int64_t t = first; t < last; ++t) {
    // Inside: (next - previous) / 2; at an end: the one-sided difference.
    const bool inside = t > 0 && t < frames - 1;
    // Clamping the two frame indices gives the one-sided differences at the ends. For 1, 3, 7 the
    // results are 3 - 1 = 2, (7 - 1) / 2 = 3 and 7 - 3 = 4. It relies on frames >= 2, which
    // check_series enforces before any kernel runs.
    const T* next = data + (t == frames - 1 ? t : t + 1) * slice;
    const T* prev = data + (t == 0 ? 0 : t - 1) * slice;
    T* o = out + t * slice;
    int64_t k = 0;
    if (inside) {
      for (; k + n <= slice; k += n) {
        hn::StoreU(hn::Div(hn::Sub(hn::LoadU(d, next + k), hn::LoadU(d, prev + k)), two), d,
                   o + k);
      }
      for (; k < slice; ++k) o[k] = (next[k] - prev[k]) / T(2);
    } else {
      for (; k + n <= slice; k += n) {
        hn::StoreU(hn::Sub(hn::LoadU(d, next + k), hn::LoadU(d, prev + k)), d, o + k);
      }
      for (; k < slice; ++k) o[k] = next[k] - prev[k];
    }
  }
}

// Plain functions with one name per element type, because HWY_EXPORT builds its table from a
// function name and the kernels above are templates.
void SobelF32(const float* image, int64_t height, int64_t width, int64_t channels, int64_t first,
              int64_t last, float* gx, float* gy) {
  SobelRows(image, height, width, channels, first, last, gx, gy);
}
void SobelF64(const double* image, int64_t height, int64_t width, int64_t channels,
              int64_t first, int64_t last, double* gx, double* gy) {
  SobelRows(image, height, width, channels, first, last, gx, gy);
}
void TemporalF32(const float* data, int64_t frames, int64_t slice, int64_t first, int64_t last,
                 float* out) {
  TemporalFrames(data, frames, slice, first, last, out);
}
void TemporalF64(const double* data, int64_t frames, int64_t slice, int64_t first, int64_t last,
                 double* out) {
  TemporalFrames(data, frames, slice, first, last, out);
}

}  // namespace HWY_NAMESPACE
}  // namespace zema::analysis
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zema::analysis {

// Builds the table of per-target function pointers from which HWY_DYNAMIC_DISPATCH picks one for
// the running CPU. It belongs in the single HWY_ONCE pass, after every target has been compiled.
HWY_EXPORT(SobelF32);
HWY_EXPORT(SobelF64);
HWY_EXPORT(TemporalF32);
HWY_EXPORT(TemporalF64);

namespace {

// f(first, last) over [0, count) units of `unit` values each, in tasks of some 16 K values.
template <class F>
void over_units(int64_t count, int64_t unit, F&& f) {
  constexpr int64_t kTaskValues = int64_t{1} << 14;
  // Units per task, at least one. Rows of 301 values give 16384 / 301 = 54, so 300 rows are split;
  // units of 20011 values give 0, raised to 1. The inner max avoids a division by zero for empty
  // units.
  const int64_t grain = std::max<int64_t>(1, kTaskValues / std::max<int64_t>(unit, 1));
  if (count <= grain) {
    f(int64_t{0}, count);
    return;
  }
  // Tasks need no locking: each writes only the rows or frames of its own range and merely reads
  // the shared input.
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, count, grain),
                    [&](const tbb::blocked_range<int64_t>& r) { f(r.begin(), r.end()); });
}

std::string sizes_text(int64_t a, int64_t b) {
  return std::to_string(a) + " x " + std::to_string(b);
}

template <class T>
void check_series(std::span<const T> data, int64_t frames, int64_t slice, std::span<T> out) {
  // Tested before the sizes, so a series that is too short gets the IndexError even when its
  // buffers do not fit either.
  if (frames < 2) {
    throw IndexError("index 1 is out of bounds for axis 0 with size " + std::to_string(frames) +
                     "; a gradient along time needs at least two frames on the first axis");
  }
  // A slice of 0 passes when both buffers are empty, and the kernels then write nothing.
  if (slice < 0 || data.size() != static_cast<size_t>(frames * slice) ||
      out.size() != data.size()) {
    throw ValueError("a series of " + sizes_text(frames, slice) + " values needs that many in and out; got " +
                     std::to_string(data.size()) + " and " + std::to_string(out.size()));
  }
}

template <class T>
void check_image(std::span<const T> image, int64_t height, int64_t width, int64_t channels,
                 std::span<T> gx, std::span<T> gy) {
  if (height < 1 || width < 1) {
    throw ValueError("can't extend empty axis " + std::string(height < 1 ? "0" : "1") +
                     " using modes other than 'constant' or 'empty'; the image has " +
                     sizes_text(height, width) + " pixels and needs at least one of each");
  }
  // A negative channel count is taken as 0 here, so the message never asks for a negative number
  // of values; the test below still refuses it.
  const int64_t n = height * width * std::max<int64_t>(channels, 0);
  if (channels < 0 || image.size() != static_cast<size_t>(n) ||
      gx.size() != image.size() || gy.size() != image.size()) {
    throw ValueError("an image of " + sizes_text(height, width) + " pixels and " +
                     std::to_string(channels) + " channels needs " + std::to_string(n) +
                     " values in and out; got " + std::to_string(image.size()) + ", " +
                     std::to_string(gx.size()) + " and " + std::to_string(gy.size()));
  }
}

template <class T>
void temporal_scalar(std::span<const T> data, int64_t frames, int64_t slice, std::span<T> out) {
  check_series(data, frames, slice, out);
  const T* p = data.data();
  T* o = out.data();
  // With two frames this loop does not run, and both assignments in the last loop compute the same
  // difference, frame 1 minus frame 0.
  for (int64_t t = 1; t + 1 < frames; ++t) {
    for (int64_t k = 0; k < slice; ++k) {
      o[t * slice + k] = (p[(t + 1) * slice + k] - p[(t - 1) * slice + k]) / T(2);
    }
  }
  for (int64_t k = 0; k < slice; ++k) {
    o[k] = p[slice + k] - p[k];
    o[(frames - 1) * slice + k] = p[(frames - 1) * slice + k] - p[(frames - 2) * slice + k];
  }
}

template <class T>
void sobel_scalar(std::span<const T> image, int64_t height, int64_t width, int64_t channels,
                  std::span<T> gx, std::span<T> gy) {
  check_image(image, height, width, channels, gx, gy);
  const int64_t row = width * channels;
  for (int64_t i = 0; i < height; ++i) {
    const auto s = detail::rows_of(image.data(), i, height, row);
    // Every element takes the general path through sobel_at, without the split into edges, vectors
    // and tail that SobelRows makes. That keeps it a plain reference for the vector kernels.
    for (int64_t e = 0; e < row; ++e) {
      const int64_t j = e / channels;
      detail::sobel_at(s, e, j > 0 ? channels : 0, j < width - 1 ? channels : 0,
                       gx.data() + i * row, gy.data() + i * row);
    }
  }
}

}  // namespace

void temporal_gradient(std::span<const float> data, int64_t frames, int64_t slice,
                       std::span<float> out) {
  check_series(data, frames, slice, out);
  // A unit is one frame. Tasks receive the whole series and a frame range, because frames a and b
  // - 1 also read neighbours outside that range.
  over_units(frames, slice, [&](int64_t a, int64_t b) {
    HWY_DYNAMIC_DISPATCH(TemporalF32)(data.data(), frames, slice, a, b, out.data());
  });
}
void temporal_gradient(std::span<const double> data, int64_t frames, int64_t slice,
                       std::span<double> out) {
  check_series(data, frames, slice, out);
  over_units(frames, slice, [&](int64_t a, int64_t b) {
    HWY_DYNAMIC_DISPATCH(TemporalF64)(data.data(), frames, slice, a, b, out.data());
  });
}

void sobel_gradients(std::span<const float> image, int64_t height, int64_t width,
                     int64_t channels, std::span<float> gx, std::span<float> gy) {
  // Comes before check_image, so an image without channels is accepted even when its height or
  // width is 0.
  if (channels == 0 && image.empty() && gx.empty() && gy.empty()) return;  // no channel to filter
  check_image(image, height, width, channels, gx, gy);
  // A unit is one row of width * channels values; rows just outside a task's range are still read
  // as neighbours.
  over_units(height, width * channels, [&](int64_t a, int64_t b) {
    HWY_DYNAMIC_DISPATCH(SobelF32)(image.data(), height, width, channels, a, b, gx.data(),
                                   gy.data());
  });
}
void sobel_gradients(std::span<const double> image, int64_t height, int64_t width,
                     int64_t channels, std::span<double> gx, std::span<double> gy) {
  if (channels == 0 && image.empty() && gx.empty() && gy.empty()) return;  // no channel to filter
  check_image(image, height, width, channels, gx, gy);
  over_units(height, width * channels, [&](int64_t a, int64_t b) {
    HWY_DYNAMIC_DISPATCH(SobelF64)(image.data(), height, width, channels, a, b, gx.data(),
                                   gy.data());
  });
}

void temporal_gradient_scalar(std::span<const float> data, int64_t frames, int64_t slice,
                              std::span<float> out) {
  // Runs wholly on the calling thread, with neither tasks nor target dispatch.
  temporal_scalar(data, frames, slice, out);
}
void temporal_gradient_scalar(std::span<const double> data, int64_t frames, int64_t slice,
                              std::span<double> out) {
  temporal_scalar(data, frames, slice, out);
}
void sobel_gradients_scalar(std::span<const float> image, int64_t height, int64_t width,
                            int64_t channels, std::span<float> gx, std::span<float> gy) {
  sobel_scalar(image, height, width, channels, gx, gy);
}
void sobel_gradients_scalar(std::span<const double> image, int64_t height, int64_t width,
                            int64_t channels, std::span<double> gx, std::span<double> gy) {
  sobel_scalar(image, height, width, channels, gx, gy);
}

}  // namespace zema::analysis
#endif  // HWY_ONCE
