/*
 * Resizes an interleaved 8-bit picture with a tent filter in two passes, across and then down,
 * using integer weights. taps prepares the source range and weights for each output position of an
 * axis, and resize_bilinear_into applies them, skipping an axis whose size stays. Values are
 * rounded to bytes between the passes, so swapping the passes could change the result.
 */
#include "zema/render/resize.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "zema/base/error.h"

namespace zema::render {

namespace {

// Leaves 22 fraction bits. A full sum of 255 * 2^22 is about 1.07 billion, which fits a signed
// 32-bit integer.
constexpr int kPrecisionBits = 32 - 8 - 2;

double triangle(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

// The taps of one axis: for each output position the first source index, the tap count and
// ksize fixed-point weights.
struct Taps {
  // Output position o owns the weights from o * ksize on; only the first count[o] of them are used
  // and the rest stay zero.
  int64_t ksize = 0;
  std::vector<int64_t> first, count;
  std::vector<int32_t> weights;
};

Taps taps(int64_t in_size, int64_t out_size) {
  const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
  // Never below one: enlarging keeps a tent that reaches one source pixel each way, while
  // shrinking widens it to cover all the pixels merged.
  const double filter_scale = std::max(scale, 1.0);
  const double support = 1.0 * filter_scale;
  Taps t;
  t.ksize = static_cast<int64_t>(std::ceil(support)) * 2 + 1;
  t.first.resize(out_size);
  t.count.resize(out_size);
  t.weights.assign(out_size * t.ksize, 0);
  std::vector<double> k(t.ksize);
  for (int64_t o = 0; o < out_size; ++o) {
    // Pixel centres lie at half positions. For 4 pixels to 2, output 0 has its centre at 1.0 and a
    // support of 2, so it reads pixels 0 to 2 with tent values 0.75, 0.75 and 0.25.
    const double center = (static_cast<double>(o) + 0.5) * scale;
    const double ss = 1.0 / filter_scale;
    // Truncation toward zero, as the cast of the original arithmetic does.
    const int64_t lo = std::max<int64_t>(0, static_cast<int>(center - support + 0.5));
    const int64_t hi = std::min<int64_t>(in_size, static_cast<int>(center + support + 0.5));
    const int64_t n = std::max<int64_t>(0, hi - lo);
    double ww = 0.0;
    for (int64_t x = 0; x < n; ++x) {
      k[x] = triangle((static_cast<double>(x + lo) - center + 0.5) * ss);
      ww += k[x];
    }
    for (int64_t x = 0; x < n; ++x) {
      // Dividing by the sum keeps flat areas at their value, also at the borders where part of the
      // tent is cut off.
      if (ww != 0.0) k[x] /= ww;
      const double f = k[x] * (1 << kPrecisionBits);
      t.weights[o * t.ksize + x] = static_cast<int32_t>(f < 0 ? -0.5 + f : 0.5 + f);
    }
    t.first[o] = lo;
    t.count[o] = n;
  }
  return t;
}

// The shift drops the fraction; it rounds to nearest only because callers start their sums at
// kHalf.
inline uint8_t clip8(int32_t v) {
  return static_cast<uint8_t>(std::clamp<int32_t>(v >> kPrecisionBits, 0, 255));
}

}  // namespace

void resize_bilinear_into(const uint8_t* src, int64_t h, int64_t w, int64_t c, int64_t oh,
                          int64_t ow, uint8_t* out) {
  if (h < 1 || w < 1 || oh < 1 || ow < 1) {
    throw ValueError("cannot resize " + std::to_string(w) + " x " + std::to_string(h) +
                     " pixels to " + std::to_string(ow) + " x " + std::to_string(oh) +
                     ": every side needs at least one pixel");
  }
  if (c < 1 || c > 4) {
    throw ValueError("a picture to resize has 1 to 4 bands, not " + std::to_string(c));
  }
  if (oh == h && ow == w) {
    std::memcpy(out, src, static_cast<size_t>(h * w * c));
    return;
  }
  const Taps across = taps(w, ow), down = taps(h, oh);
  constexpr int32_t kHalf = 1 << (kPrecisionBits - 1);

  // Horizontal pass over the source rows the vertical one reads, or none when the width stays.
  const int64_t row0 = down.first[0];
  // Source ranges move forward with the output row, so the first and last output rows bound all
  // the rows needed.
  const int64_t rows = down.first[oh - 1] + down.count[oh - 1] - row0;
  std::vector<uint8_t> wide;
  // mid starts at source row row0, not row 0, which is why the vertical pass subtracts row0.
  const uint8_t* mid = src + row0 * w * c;
  int64_t mid_w = w;
  if (ow != w) {
    wide.resize(static_cast<size_t>(rows * ow * c));
    tbb::parallel_for(int64_t{0}, rows, [&](int64_t r) {
      const uint8_t* line = src + (row0 + r) * w * c;
      uint8_t* o = wide.data() + r * ow * c;
      for (int64_t x = 0; x < ow; ++x) {
        const int32_t* k = &across.weights[x * across.ksize];
        const uint8_t* p = line + across.first[x] * c;
        for (int64_t b = 0; b < c; ++b) {
          int32_t s = kHalf;
          for (int64_t i = 0; i < across.count[x]; ++i) s += p[i * c + b] * k[i];
          o[x * c + b] = clip8(s);
        }
      }
    });
    mid = wide.data();
    mid_w = ow;
  }
  if (oh == h) {
    std::memcpy(out, mid, static_cast<size_t>(oh * ow * c));
    return;
  }
  tbb::parallel_for(int64_t{0}, oh, [&](int64_t y) {
    const int32_t* k = &down.weights[y * down.ksize];
    const uint8_t* top = mid + (down.first[y] - row0) * mid_w * c;
    uint8_t* o = out + y * ow * c;
    // Bands need no loop of their own here: each byte column is filtered by itself.
    for (int64_t x = 0; x < ow * c; ++x) {
      int32_t s = kHalf;
      for (int64_t i = 0; i < down.count[y]; ++i) s += top[i * mid_w * c + x] * k[i];
      o[x] = clip8(s);
    }
  });
}

}  // namespace zema::render
