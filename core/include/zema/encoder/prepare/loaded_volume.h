// The no-data pass over a volume read whole from a Zarr store: one pass, in place, that flags
// every pixel with a band that is not finite and replaces what numpy's nan_to_num replaces
// (NaN by 0, infinities by the largest finite values of the element type), so the loaded
// storage becomes the training values without a second copy or temporary masks.
// Stateless; the pass splits the pixels over worker threads.
#pragma once

#include <cstdint>
#include <span>

#include "zema/io/zarr_source.h"

namespace zema::encoder {

// `values` holds `pixels` * `bands` elements of `type` (bands last). Sets nodata[i] to 1 when
// a band of pixel i is not finite as read, else 0, then replaces the non-finite values.
// REQUIRES: nodata.size() == pixels (a ValueError otherwise).
void mask_nonfinite_in_place(io::FrameType type, void* values, int64_t pixels, int64_t bands,
                             std::span<uint8_t> nodata);

}  // namespace zema::encoder
