// BlockSlots: how a position of the block-shaped training grid maps back to the pixels of the
// unpadded, unblocked cube. A grid position (frame t, spatial index s) stands for a block of
// bh x bw pixels whose top-left pixel is (s div Wb * bh, s mod Wb * bw); slot k of the block is
// the pixel offset (k div bw, k mod bw). A slot is valid when its pixel lies inside the
// unpadded frame and, when a pixel mask is given, the mask marks the pixel valid.
// A plain value over borrowed memory: the pixel mask must outlive it. Safe from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace zema::encoder {

struct BlockSlots {
  int64_t block_rows = 1;  // bh
  int64_t block_cols = 1;  // bw
  int64_t height = 0;      // H0, rows of the unpadded frame
  int64_t width = 0;       // W0, columns of the unpadded frame
  int64_t grid_width = 1;  // Wb, block columns of the training grid
  // One byte per unpadded pixel in (frame, row, column) order, non-zero where valid; the
  // mask is used only when has_pixel_mask (an empty mask then validates nothing).
  std::span<const uint8_t> pixel_mask;
  bool has_pixel_mask = false;

  int64_t slots() const { return block_rows * block_cols; }

  // The flat pixel index (t * H0 + y) * W0 + x of slot k of (frame, spatial), written even
  // when the slot lies outside the frame; returns whether the slot is valid.
  bool slot(int64_t frame, int64_t spatial, int64_t k, int64_t* pixel) const {
    const int64_t y = (spatial / grid_width) * block_rows + k / block_cols;
    const int64_t x = (spatial % grid_width) * block_cols + k % block_cols;
    const int64_t index = (frame * height + y) * width + x;
    *pixel = index;
    if (y >= height || x >= width) return false;
    if (!has_pixel_mask) return true;
    // Slots past the end of the mask lie outside the frame anyway; the clamp keeps the read
    // inside the mask.
    if (pixel_mask.empty() || index < 0) return false;
    const int64_t last = static_cast<int64_t>(pixel_mask.size()) - 1;
    return pixel_mask[static_cast<size_t>(index < last ? index : last)] != 0;
  }
};

// valid and pixels: frames.size() rows of slots() entries (valid as 0/1 bytes).
// ValueError when the lengths disagree or the layout is not positive (block and grid sizes
// at least 1).
void block_slot_info(const BlockSlots& slots, std::span<const int64_t> frames,
                     std::span<const int64_t> spatial, std::span<uint8_t> valid,
                     std::span<int64_t> pixels);

// ValueError unless the block and grid sizes are at least 1 and the frame sizes not negative.
void check_block_slots(const BlockSlots& slots);

}  // namespace zema::encoder
