// The viewer's bilinear resize of an 8-bit picture to the size it is shown at: Pillow's
// two-pass convolution (a horizontal pass over the source rows the output needs, then a
// vertical pass), with its coefficients, its 22-bit fixed point and its rounding, so the
// pixels equal Pillow's `Image.resize(size, BILINEAR)` byte for byte. Rows are resampled in
// parallel (TBB); stateless and safe from any thread.
#pragma once

#include <cstdint>

namespace zema::render {

// out (oh x ow x c) = src (h x w x c, c in 1..4, C order) resized bilinearly over the whole
// picture. A size equal to the source's copies it. ValueError for an empty side or a band
// count outside 1..4.
void resize_bilinear_into(const uint8_t* src, int64_t h, int64_t w, int64_t c, int64_t oh,
                          int64_t ow, uint8_t* out);

}  // namespace zema::render
