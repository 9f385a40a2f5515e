// The mosaic's no-data masks and residual corrections in global coordinates, assembled from
// the chunk readers of the chunks that cover a request, in manifest order: where the cores of
// several chunks meet the same place the later chunk wins; nothing is blended. A chunk reader
// numbers its rows, columns and frames from its support window, so each chunk's answer is
// read at (global - support origin) and only the part inside the chunk's core is placed.
// Places no chunk covers read as the table below; a covered chunk without a mask reads false.
//   whole-frame mask  true      decimated mask  false
//   pixel series      true      residual frame  0 (nothing at all: no result)
// Masks are bytes, 1 = no data. Stateless; the caller's thread, one call per dataset at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "zema/dataset/mosaic.h"

namespace zema::dataset {

// Frame t's mask into out (height x width). Frames outside every chunk's time range: all 1.
void composite_mask_into(const MosaicView& v, MosaicSource& source, int64_t t,
                         std::span<uint8_t> out);

// Frame t's mask at the global rows crossed with the global columns into out (rows x cols);
// all 0 for t none, and no chunk without a requested row and column in its core is loaded.
void composite_mask_decimated_into(const MosaicView& v, MosaicSource& source,
                                   std::optional<int64_t> t, std::span<const int64_t> rows,
                                   std::span<const int64_t> cols, std::span<uint8_t> out);

// Global pixel (row, col)'s mask at every frame into out (frames).
void composite_pixel_mask_series_into(const MosaicView& v, MosaicSource& source, int64_t row,
                                      int64_t col, std::span<uint8_t> out);

// Frame t's residual corrections into out (height x width x bands, zeros where no chunk
// contributes); false when no chunk contributed.
bool composite_residual_into(const MosaicView& v, MosaicSource& source, int64_t t,
                             std::span<float> out);

}  // namespace zema::dataset
