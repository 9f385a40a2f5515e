// The colour bar beside the viewer's NDVI picture: its bucketed height, strip width and gap,
// the gradient strip, and the frame, gap and bar composed into one RGB buffer. The labels
// are drawn by the caller's image library. Pure functions over caller-owned buffers; safe
// from any thread.
#pragma once

#include <cstdint>

#include "zema/render/composite.h"

namespace zema::render {

// Width of the label area right of the strip.
inline constexpr int64_t kColorbarTextWidth = 120;

// Bar height for a frame of `height` rows: max(64, 32 * round(height / 32)), halves to even.
int64_t colorbar_bucket(int64_t height);
// Strip width for a bar of `bucket` rows: max(12, integer part of bucket * 0.03).
int64_t colorbar_strip_width(int64_t bucket);
// Gap between a frame `width` columns wide and its bar: max(4, integer part of width * 0.01).
int64_t colorbar_gap(int64_t width);

// Where a bar goes beside a frame, and the size of the composed picture.
struct ColorbarLayout {
  int64_t out_w = 0, out_h = 0;  // frame width + gap + bar width; max(frame, bar height)
  int64_t bar_x = 0, bar_y = 0;  // frame width + gap; (out_h - bar height) / 2
};
ColorbarLayout colorbar_layout(int64_t frame_w, int64_t frame_h, int64_t bar_w, int64_t bar_h);

// The bar image without labels into out (bucket rows x (strip_width + kColorbarTextWidth)
// x 3): black, with the strip's row r showing the table at float32 1 - r / (bucket - 1)
// (numpy.linspace from 1 to 0), columns 0 to strip_width - 1.
void colorbar_strip_into(const ColorTable& table, int64_t bucket, int64_t strip_width,
                         uint8_t* out);

// The frame arr (h x w) colour-mapped over [vmin, vmax] and the bar (bar_h x bar_w x 3) at
// their layout, on black, into out (layout.out_h x layout.out_w x 3).
void compose_with_colorbar_into(const float* arr, int64_t h, int64_t w, const ColorTable& table,
                                double vmin, double vmax, const uint8_t* bar, int64_t bar_h,
                                int64_t bar_w, uint8_t* out);

}  // namespace zema::render
