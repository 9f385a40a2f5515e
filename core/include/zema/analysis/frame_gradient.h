// Finite-difference gradient of one decoded frame: central differences along rows (dy) and
// columns (dx) of an (h, w, c) float32 frame stored row-major with bands interleaved, and
// their magnitude. Stateless; any thread may call them. The caller owns every buffer.
//
// Differences are in the data's units per pixel step (no geotransform), computed in float as
// (next - previous) * 0.5; the first and last row (column) of dy (dx) are 0, so a frame under
// 3 rows (columns) has dy (dx) all zeros. A NaN neighbour makes the derivative NaN.
#pragma once

#include <cstdint>
#include <span>

namespace zema::analysis {

struct FrameShape {
  int64_t h = 0;  // rows
  int64_t w = 0;  // columns
  int64_t c = 0;  // bands, interleaved per pixel
  int64_t size() const { return h * w * c; }
};

// REQUIRES (ValueError otherwise): non-negative sizes; frame and out each hold shape.size().
void frame_dy_into(std::span<const float> frame, FrameShape shape, std::span<float> out);
void frame_dx_into(std::span<const float> frame, FrameShape shape, std::span<float> out);

// out = sqrt(dx * dx + dy * dy), element by element.
// REQUIRES (ValueError otherwise): dx, dy and out of one size.
void gradient_magnitude_into(std::span<const float> dx, std::span<const float> dy,
                             std::span<float> out);

}  // namespace zema::analysis
