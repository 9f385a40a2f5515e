// Gradients of plain arrays: the first derivative of a series along its first (time) axis,
// and the horizontal and vertical 3 x 3 Sobel sums of an image or of a stack of channels.
// Stateless; any thread may call them. The caller owns every buffer; results are stored in
// the input's element type, and inputs and outputs never overlap.
//
// The temporal gradient is per frame step: central differences (next - previous) / 2 inside,
// one-sided differences at both ends, rounded as numpy rounds the same slice arithmetic.
// The Sobel sums replicate the edge pixels, correlate (no kernel flip) with
//   sx = [[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]] and sy = its transpose,
// and are not divided by 8. The nine products and their sum are formed in double precision
// in the order numpy's sum of a 3 x 3 product array adds them, so a NaN or an infinity
// anywhere in the window (also under a zero weight) gives NaN, and the stored results equal
// numpy's bit for bit. Vectorised for the instruction set found at run time and spread over
// TBB's threads by frames (rows).
#pragma once

#include <cstdint>
#include <span>

namespace zema::analysis {

// data: `frames` slices of `slice` values each, frame-major. out: the same size.
// REQUIRES (IndexError otherwise): frames >= 2. ValueError for sizes that do not match.
void temporal_gradient(std::span<const float> data, int64_t frames, int64_t slice,
                       std::span<float> out);
void temporal_gradient(std::span<const double> data, int64_t frames, int64_t slice,
                       std::span<double> out);

// An image of `height` x `width` pixels of `channels` interleaved values (row-major, the
// channels of a pixel adjacent; 1 for a plain image); each channel is filtered on its own.
// gx grows with the column index, gy with the row index.
// REQUIRES (ValueError otherwise): height and width >= 1, channels >= 0, buffers of
// height * width * channels values. Zero channels leave nothing to filter, whatever the size.
void sobel_gradients(std::span<const float> image, int64_t height, int64_t width,
                     int64_t channels, std::span<float> gx, std::span<float> gy);
void sobel_gradients(std::span<const double> image, int64_t height, int64_t width,
                     int64_t channels, std::span<double> gx, std::span<double> gy);

// The plain loops the vector kernels are tested against, on one thread, same REQUIRES.
void temporal_gradient_scalar(std::span<const float> data, int64_t frames, int64_t slice,
                              std::span<float> out);
void temporal_gradient_scalar(std::span<const double> data, int64_t frames, int64_t slice,
                              std::span<double> out);
void sobel_gradients_scalar(std::span<const float> image, int64_t height, int64_t width,
                            int64_t channels, std::span<float> gx, std::span<float> gy);
void sobel_gradients_scalar(std::span<const double> image, int64_t height, int64_t width,
                            int64_t channels, std::span<double> gx, std::span<double> gy);

}  // namespace zema::analysis
