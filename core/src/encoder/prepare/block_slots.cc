/*
 * Expands block positions into their pixel slots: for each position and slot it yields a flat
 * pixel index and a validity flag. The geometry and all lengths are checked first, so the parallel
 * loop can index the spans directly.
 */
#include "zema/encoder/prepare/block_slots.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "zema/base/error.h"

namespace zema::encoder {

void check_block_slots(const BlockSlots& s) {
  if (s.block_rows < 1 || s.block_cols < 1) {
    throw ValueError(fmt::format("block_size must hold two positive integers, got [{}, {}]",
                                 s.block_rows, s.block_cols));
  }
  if (s.grid_width < 1) {
    throw ValueError(fmt::format("the training grid width must be positive, got {}", s.grid_width));
  }
  // Zero is accepted here; only negative extents are refused.
  if (s.height < 0 || s.width < 0) {
    throw ValueError(
        fmt::format("original_shape must not be negative, got {} x {}", s.height, s.width));
  }
}

void block_slot_info(const BlockSlots& slots, std::span<const int64_t> frames,
                     std::span<const int64_t> spatial, std::span<uint8_t> valid,
                     std::span<int64_t> pixels) {
  check_block_slots(slots);
  const size_t n = frames.size(), p = static_cast<size_t>(slots.slots());
  if (spatial.size() != n) {
    throw ValueError(fmt::format(
        "frame_indices and block_spatial_indices differ in length ({} and {})", n, spatial.size()));
  }
  // Outputs are flat, one row of p slots per position: 3 positions with 2 x 2 blocks need 12
  // entries each.
  if (valid.size() != n * p || pixels.size() != n * p) {
    throw ValueError("block slot outputs must hold one entry per position and slot");
  }
  // Position i writes only entries i * p to i * p + p - 1, so the tasks need no locking.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 4096), [&](const auto& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      for (size_t k = 0; k < p; ++k) {
        // The pixel index is written for invalid slots too, so callers must consult valid before
        // using it.
        valid[i * p + k] =
            slots.slot(frames[i], spatial[i], static_cast<int64_t>(k), &pixels[i * p + k]);
      }
    }
  });
}

}  // namespace zema::encoder
