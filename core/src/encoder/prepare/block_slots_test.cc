#include "zema/encoder/prepare/block_slots.h"

#include <gtest/gtest.h>

#include <vector>

#include "zema/base/error.h"

namespace zema::encoder {
namespace {

TEST(BlockSlots, MapsSlotsToUnpaddedPixels) {
  // 2 x 2 blocks over a 5 x 4 frame: block row 2 holds pixel row 4 and the padding row 5.
  const BlockSlots s{.block_rows = 2, .block_cols = 2, .height = 5, .width = 4, .grid_width = 2};
  const std::vector<int64_t> frames{0, 1, 0}, spatial{0, 5, 4};
  std::vector<uint8_t> valid(12);
  std::vector<int64_t> pixels(12);
  block_slot_info(s, frames, spatial, valid, pixels);
  EXPECT_EQ(pixels, (std::vector<int64_t>{0, 1, 4, 5, 38, 39, 42, 43, 16, 17, 20, 21}));
  EXPECT_EQ(valid, (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0}));

  // With a pixel mask an invalid pixel is an invalid slot, and a slot past the mask's end
  // (the last frame's padding) is read clamped and stays invalid.
  std::vector<uint8_t> mask(2 * 5 * 4, 1);
  mask[1] = 0;
  BlockSlots masked = s;
  masked.pixel_mask = mask;
  masked.has_pixel_mask = true;
  block_slot_info(masked, frames, spatial, valid, pixels);
  EXPECT_EQ(valid, (std::vector<uint8_t>{1, 0, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0}));

  EXPECT_THROW(block_slot_info(s, frames, std::vector<int64_t>{0}, valid, pixels), ValueError);
  BlockSlots bad = s;
  bad.block_rows = 0;
  EXPECT_THROW(block_slot_info(bad, frames, spatial, valid, pixels), ValueError);
}

}  // namespace
}  // namespace zema::encoder
