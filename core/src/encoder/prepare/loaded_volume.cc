/*
 * Replaces NaN and infinite values in a volume by finite ones, in the volume's own storage, and
 * sets one flag per pixel that had such a value in some band. The entry point checks the sizes,
 * chooses by element type and hands scan a test and a repair that fit it. TBB workers take
 * separate ranges of pixels, each writing only its own values and flags, so no locking is needed.
 */
#include "zema/encoder/prepare/loaded_volume.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "zema/base/error.h"

namespace zema::encoder {
namespace {

// binary16 bit patterns: exponent all ones is infinity (zero mantissa) or NaN.
constexpr uint16_t kHalfExponent = 0x7C00;
constexpr uint16_t kHalfMantissa = 0x03FF;
constexpr uint16_t kHalfMax = 0x7BFF;

bool half_finite(uint16_t h) { return (h & kHalfExponent) != kHalfExponent; }

uint16_t half_repaired(uint16_t h) {
  if (half_finite(h)) return h;
  if ((h & kHalfMantissa) != 0) return 0;  // NaN
  // The sign bit is kept: -inf is 0xFC00 and becomes 0x8000 | 0x7BFF = 0xFBFF, which is -65504.
  return static_cast<uint16_t>((h & 0x8000) | kHalfMax);
}

template <class T>
T repaired(T v) {
  if (std::isnan(v)) return T(0);
  if (std::isinf(v))
    return v > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::lowest();
  return v;
}

template <class T, class Finite, class Repair>
void scan(T* values, int64_t pixels, int64_t bands, uint8_t* nodata, Finite finite, Repair repair) {
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, pixels, 1 << 16),
                    [&](const tbb::blocked_range<int64_t>& r) {
                      for (int64_t i = r.begin(); i < r.end(); ++i) {
                        T* px = values + i * bands;
                        bool bad = false;
                        for (int64_t k = 0; k < bands; ++k) {
                          // No early exit at the first bad band, because the later bands of the
                          // pixel need repair too.
                          if (!finite(px[k])) {
                            bad = true;
                            px[k] = repair(px[k]);
                          }
                        }
                        // Clean pixels are written as well, so the mask's earlier contents don't
                        // matter.
                        nodata[i] = bad ? 1 : 0;
                      }
                    });
}

}  // namespace

void mask_nonfinite_in_place(io::FrameType type, void* values, int64_t pixels, int64_t bands,
                             std::span<uint8_t> nodata) {
  // The mask counts pixels, not values: 3 pixels of 2 bands need 3 flags.
  if (pixels < 0 || bands < 1 || static_cast<int64_t>(nodata.size()) != pixels) {
    throw ValueError("no-data mask size does not match the volume");
  }
  switch (type) {
    case io::FrameType::kFloat16:
      scan(static_cast<uint16_t*>(values), pixels, bands, nodata.data(), half_finite,
           half_repaired);
      break;
    case io::FrameType::kFloat32:
      scan(
          static_cast<float*>(values), pixels, bands, nodata.data(),
          [](float v) { return std::isfinite(v); }, repaired<float>);
      break;
    case io::FrameType::kFloat64:
      scan(
          static_cast<double*>(values), pixels, bands, nodata.data(),
          [](double v) { return std::isfinite(v); }, repaired<double>);
      break;
  }
}

}  // namespace zema::encoder
