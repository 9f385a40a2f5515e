/*
 * Checks the size helpers at their rounding and minimum edges, the layout for a bar taller and
 * shorter than the frame, and the pixels of a drawn strip and a composed image.
 */
#include "zema/render/colorbar.h"

#include <gtest/gtest.h>

#include <vector>

namespace zema::render {
namespace {

TEST(ColorbarSizeTest, BucketsStripsAndGaps) {
  // Heights 80, 112, 144 and 176 are exact halves of the 32 step (2.5, 3.5, 4.5 and 5.5) and show
  // the rounding to even; the small ones show the minimum of 64.
  const std::vector<std::pair<int64_t, int64_t>> buckets{
      {1, 64},  {47, 64},   {48, 64},   {79, 64},   {80, 64},
      {81, 96}, {112, 128}, {144, 128}, {176, 192}, {1600, 1600}};
  for (auto [height, want] : buckets) EXPECT_EQ(colorbar_bucket(height), want) << height;
  EXPECT_EQ(colorbar_strip_width(64), 12);
  EXPECT_EQ(colorbar_strip_width(416), 12);
  EXPECT_EQ(colorbar_strip_width(448), 13);
  EXPECT_EQ(colorbar_strip_width(1600), 48);
  for (auto [width, want] :
       std::vector<std::pair<int64_t, int64_t>>{{1, 4}, {499, 4}, {500, 5}, {1600, 16}}) {
    EXPECT_EQ(colorbar_gap(width), want) << width;
  }
}

TEST(ColorbarSizeTest, Layouts) {
  // The gap is 400 * 0.01 = 4, so the bar starts at 404 and the image ends at 404 + 132 = 536.
  auto l = colorbar_layout(400, 90, 132, 96);
  EXPECT_EQ(l.out_w, 536);
  EXPECT_EQ(l.out_h, 96);
  EXPECT_EQ(l.bar_x, 404);
  EXPECT_EQ(l.bar_y, 0);
  l = colorbar_layout(400, 100, 132, 96);
  EXPECT_EQ(l.out_h, 100);
  EXPECT_EQ(l.bar_y, 2);
}

// Entry i is the grey level i, so an output byte shows directly which table index was used.
std::vector<uint8_t> ramp_table() {
  std::vector<uint8_t> lut(256 * 3);
  for (int i = 0; i < 256; ++i)
    lut[i * 3] = lut[i * 3 + 1] = lut[i * 3 + 2] = static_cast<uint8_t>(i);
  return lut;
}

TEST(ColorbarStripTest, GradientFromTopToBottom) {
  const auto lut = ramp_table();
  const int64_t bucket = 64, strip = 12, width = strip + kColorbarTextWidth;
  // Filled with 77 so that a pixel the function failed to clear would show up.
  std::vector<uint8_t> out(bucket * width * 3, 77);
  colorbar_strip_into(ColorTable{lut}, bucket, strip, out.data());
  for (int64_t r = 0; r < bucket; ++r) {
    const double g = r == bucket - 1 ? 0.0 : 1.0 - static_cast<double>(r) / (bucket - 1);
    const auto want = static_cast<uint8_t>(color_index(static_cast<float>(g), 256));
    for (int64_t col = 0; col < width; ++col) {
      ASSERT_EQ(out[(r * width + col) * 3], col < strip ? want : 0) << r << " " << col;
    }
  }
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[(bucket - 1) * width * 3], 0);
}

TEST(ColorbarComposeTest, FrameGapAndBarOnBlack) {
  const auto lut = ramp_table();
  const int64_t h = 90, w = 400, bh = 96, bw = 132;
  // The value 1.0 equals vmax and maps to the last colour, 255, which stands apart from the bar's
  // 200 and the black background.
  std::vector<float> arr(h * w, 1.0f);
  std::vector<uint8_t> bar(bh * bw * 3, 200);
  const auto l = colorbar_layout(w, h, bw, bh);
  std::vector<uint8_t> out(l.out_h * l.out_w * 3, 9);
  compose_with_colorbar_into(arr.data(), h, w, ColorTable{lut}, -1.0, 1.0, bar.data(), bh, bw,
                             out.data());
  const auto at = [&](int64_t r, int64_t c) { return out[(r * l.out_w + c) * 3]; };
  EXPECT_EQ(at(0, 0), 255);  // frame
  EXPECT_EQ(at(89, 399), 255);
  EXPECT_EQ(at(90, 0), 0);  // below the frame
  EXPECT_EQ(at(95, 399), 0);
  EXPECT_EQ(at(0, 400), 0);  // gap
  EXPECT_EQ(at(0, 403), 0);
  EXPECT_EQ(at(0, 404), 200);  // bar from the top
  EXPECT_EQ(at(95, 535), 200);
}

}  // namespace
}  // namespace zema::render
