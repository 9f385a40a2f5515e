#include "zema/render/resize.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "zema/base/error.h"

namespace zema::render {
namespace {

std::vector<uint8_t> resized(const std::vector<uint8_t>& src, int64_t h, int64_t w, int64_t c,
                             int64_t oh, int64_t ow) {
  std::vector<uint8_t> out(static_cast<size_t>(oh * ow * c), 0xAB);
  resize_bilinear_into(src.data(), h, w, c, oh, ow, out.data());
  return out;
}

// Shrinking widens the tent to the scale, clipped at the edges: 4 pixels to 2 weigh 3, 3, 1
// parts of the first three for the first pixel (the values Pillow gives). Both axes alike;
// the horizontal pass rounds before the vertical one; the same size copies.
TEST(ResizeBilinear, ShrinksWithTheWidenedTentAndKeepsTheSameSize) {
  const std::vector<uint8_t> row = {10, 20, 0, 255, 7, 8};  // 1 x 3 pixels of 2 bands
  EXPECT_EQ(resized(row, 1, 3, 2, 1, 3), row);
  const std::vector<uint8_t> grey = {0, 1, 100, 201};
  EXPECT_EQ(resized(grey, 1, 4, 1, 1, 2), (std::vector<uint8_t>{15, 129}));
  EXPECT_EQ(resized(grey, 4, 1, 1, 2, 1), (std::vector<uint8_t>{15, 129}));
  EXPECT_EQ(resized({0, 1, 2, 4}, 2, 2, 1, 1, 1), (std::vector<uint8_t>{2}));
}

TEST(ResizeBilinear, RefusesEmptySidesAndBandCounts) {
  uint8_t px[5] = {};
  EXPECT_THROW(resize_bilinear_into(px, 1, 1, 1, 0, 1, px), ValueError);
  EXPECT_THROW(resize_bilinear_into(px, 0, 1, 1, 1, 1, px), ValueError);
  EXPECT_THROW(resize_bilinear_into(px, 1, 1, 5, 1, 1, px), ValueError);
}

}  // namespace
}  // namespace zema::render
