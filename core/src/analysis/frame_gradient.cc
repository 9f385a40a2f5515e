#include "zema/analysis/frame_gradient.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "zema/base/error.h"

namespace zema::analysis {
namespace {

void check_frame(std::span<const float> frame, FrameShape s, std::span<float> out) {
  if (s.h < 0 || s.w < 0 || s.c < 0) {
    throw ValueError("frame shape (" + std::to_string(s.h) + ", " + std::to_string(s.w) + ", " +
                     std::to_string(s.c) + ") has a negative size");
  }
  const auto n = static_cast<size_t>(s.size());
  if (frame.size() != n || out.size() != n) {
    throw ValueError("a frame of shape (" + std::to_string(s.h) + ", " + std::to_string(s.w) +
                     ", " + std::to_string(s.c) + ") needs " + std::to_string(n) +
                     " values in and out; got " + std::to_string(frame.size()) + " and " +
                     std::to_string(out.size()));
  }
}

// out[i] = (in[i + step] - in[i - step]) * 0.5 over each of `runs` runs of `len` values that
// start `stride` apart; the first and last `step` values of a run are the zero borders.
void central_difference(const float* in, float* out, int64_t runs, int64_t stride, int64_t len,
                        int64_t step) {
  for (int64_t r = 0; r < runs; ++r) {
    const float* a = in + r * stride;
    float* o = out + r * stride;
    if (len < 3 * step) {
      std::fill(o, o + len, 0.0f);
      continue;
    }
    std::fill(o, o + step, 0.0f);
    for (int64_t i = step; i < len - step; ++i) o[i] = (a[i + step] - a[i - step]) * 0.5f;
    std::fill(o + len - step, o + len, 0.0f);
  }
}

}  // namespace

void frame_dy_into(std::span<const float> frame, FrameShape s, std::span<float> out) {
  check_frame(frame, s, out);
  // The whole frame is one run whose neighbours are a row (w * c values) apart.
  central_difference(frame.data(), out.data(), 1, 0, s.size(), s.w * s.c);
}

void frame_dx_into(std::span<const float> frame, FrameShape s, std::span<float> out) {
  check_frame(frame, s, out);
  // Each row is a run whose neighbours are a pixel (c values) apart.
  central_difference(frame.data(), out.data(), s.h, s.w * s.c, s.w * s.c, s.c);
}

void gradient_magnitude_into(std::span<const float> dx, std::span<const float> dy,
                             std::span<float> out) {
  if (dx.size() != dy.size() || dx.size() != out.size()) {
    throw ValueError("dx, dy and the magnitude hold " + std::to_string(dx.size()) + ", " +
                     std::to_string(dy.size()) + " and " + std::to_string(out.size()) +
                     " values; they must be of one size");
  }
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::sqrt(dx[i] * dx[i] + dy[i] * dy[i]);
}

}  // namespace zema::analysis
