/*
 * Traces canvas points and drags through a fixed placement to the expected image pixels and
 * rectangles, then checks stepping between observations and the environment setting. The tables
 * share one 200 x 100 image, so a canvas point (x, y) becomes ((x - 40) / 2, y / 2) before the
 * view is applied. Cases differ mainly in whether the view shows the whole image or a coarser
 * crop.
 */
#include "zema/render/view_geometry.h"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "zema/base/error.h"

namespace zema::render {
namespace {

// A 200 x 100 image shown whole at scale 2 with a 40-pixel margin on the left.
constexpr Placement kPlaced{2.0, 40.0, 0.0};
// Column and row start, column and row end, then the grid size; here one sample covers one image
// pixel.
constexpr RenderedView kWhole{0, 0, 200, 100, 200, 100};

struct PickCase {
  const char* what;
  double x, y;
  std::optional<RenderedView> view;
  std::optional<Pixel> want;
};

class PickPixel : public ::testing::TestWithParam<PickCase> {};

// Pixel lists the row first: (61, 31) becomes u = 10.5 and v = 15.5, which truncate to row 15,
// column 10.
TEST_P(PickPixel, MapsThroughPlacementAndView) {
  const PickCase& c = GetParam();
  EXPECT_EQ(pick_pixel(c.x, c.y, kPlaced, c.view, 200, 100), c.want) << c.what;
}

// On the left edge, 38.5 gives -0.75 and truncates to column 0, while 37.9 gives -1.05, truncates
// to -1 and is rejected. Through the crop, (50, 4) gives u = 5 and v = 2, so the column is 100 + 5
// * 50 / 25 = 110 and the row is 20 + 2 * 25 / 12 = 24.17, truncated to 24.
INSTANTIATE_TEST_SUITE_P(
    Points, PickPixel,
    ::testing::Values(
        PickCase{"inside", 61, 31, kWhole, Pixel{15, 10}},
        PickCase{"top-left corner", 40, 0, kWhole, Pixel{0, 0}},
        PickCase{"bottom-right pixel", 439.9, 199.9, kWhole, Pixel{99, 199}},
        // Under one image pixel left or above truncates toward zero onto the first pixel.
        PickCase{"just left", 38.5, 10, kWhole, Pixel{5, 0}},
        PickCase{"just above", 50, -1.5, kWhole, Pixel{0, 5}},
        PickCase{"a pixel left", 37.9, 10, kWhole, std::nullopt},
        PickCase{"right edge", 440, 10, kWhole, std::nullopt},
        PickCase{"bottom edge", 50, 200, kWhole, std::nullopt},
        // A crop of columns 100..150 and rows 20..45 on a 25 x 12 grid: 2 pixels a sample.
        PickCase{"through a crop", 50, 4, RenderedView{100, 20, 150, 45, 25, 12},
                 Pixel{24, 110}},
        // Left of the shown crop, in the canvas margin, still inside the full image.
        PickCase{"margin of a crop", 0, 0, RenderedView{100, 20, 150, 45, 25, 12},
                 Pixel{20, 60}},
        PickCase{"no render yet", 61, 31, std::nullopt, Pixel{15, 10}}));

struct CropCase {
  const char* what;
  double px, py, qx, qy;
  RenderedView view;
  CropVerdict verdict;
  PixelRect rect;
};

class CropFromDrag : public ::testing::TestWithParam<CropCase> {};

TEST_P(CropFromDrag, SelectsThroughTheShownView) {
  const CropCase& c = GetParam();
  const Crop got = crop_from_drag(c.px, c.py, c.qx, c.qy, kPlaced, c.view, 200, 100);
  EXPECT_EQ(got.verdict, c.verdict) << c.what;
  // The rectangle is compared only for applied crops; the empty braces in the other cases are
  // placeholders, not expectations.
  if (c.verdict == CropVerdict::kApplied) EXPECT_EQ(got.rect, c.rect) << c.what;
}

// Rectangles read col0, row0, col1, row1. For the second crop, canvas x of 40 and 60 gives 0 and
// 10 samples, so columns 100 to 120; y = 20 gives 20 + 10 * 25 / 12 = 40.83, so row 40. Beyond the
// image, x = 450 gives a start of 205 while the end is cut from 215 to 200, so the crop is empty.
INSTANTIATE_TEST_SUITE_P(
    Drags, CropFromDrag,
    ::testing::Values(
        CropCase{"10 x 10 applies", 60, 20, 70, 30, kWhole, CropVerdict::kApplied,
                 {10, 10, 15, 15}},
        CropCase{"reversed", 70, 30, 60, 20, kWhole, CropVerdict::kApplied, {10, 10, 15, 15}},
        CropCase{"9 wide", 60, 20, 69, 40, kWhole, CropVerdict::kIgnored, {}},
        CropCase{"9 high", 60, 20, 80, 29, kWhole, CropVerdict::kIgnored, {}},
        CropCase{"past every edge", 0, -30, 500, 260, kWhole, CropVerdict::kApplied,
                 {0, 0, 200, 100}},
        // Inside a shown crop of columns 100..150, rows 20..45 (2 pixels a sample).
        CropCase{"second crop", 40, 0, 60, 20, RenderedView{100, 20, 150, 45, 25, 12},
                 CropVerdict::kApplied, {100, 20, 120, 40}},
        // The margin left of the shown crop reaches columns left of it.
        CropCase{"second crop into the margin", 0, 0, 60, 20,
                 RenderedView{100, 20, 150, 45, 25, 12}, CropVerdict::kApplied,
                 {60, 20, 120, 40}},
        // Wholly right of the image: the clamped ends meet.
        CropCase{"beyond the image", 450, 10, 470, 30, kWhole, CropVerdict::kEmpty, {}}));

TEST(CropFromDrag, NothingRenderedIsIgnored) {
  // The drag is 50 by 50, well over the size limit, so the absent view alone decides the verdict.
  EXPECT_EQ(crop_from_drag(0, 0, 50, 50, kPlaced, std::nullopt, 200, 100).verdict,
            CropVerdict::kIgnored);
}

TEST(ViewGeometry, ZeroScaleIsPythonsDivisionError) {
  const Placement zero{0.0, 0.0, 0.0};
  EXPECT_THROW(pick_pixel(1, 1, zero, kWhole, 200, 100), ZeroDivisionError);
  // The drag has to span at least 10 units each way, or it would be ignored before reaching the
  // division.
  EXPECT_THROW(crop_from_drag(0, 0, 20, 20, zero, kWhole, 200, 100), ZeroDivisionError);
}

struct StepCase {
  const char* what;
  std::vector<double> times;
  double value;
  int64_t step;
  size_t want;
};

class StepObservation : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepObservation, StepsFromTheNearestObservation) {
  const StepCase& c = GetParam();
  EXPECT_EQ(step_observation(c.times, c.value, c.step), c.want) << c.what;
}

// The step starts from the nearest observation, not from the value itself: 110 is nearest to index
// 1, so -1 leads to 0 and +1 to 2. For 190 the nearest is already the last, so +1 stays there.
INSTANTIATE_TEST_SUITE_P(
    Steps, StepObservation,
    ::testing::Values(StepCase{"next at the last", {0, 100, 200}, 200, 1, 2},
                      StepCase{"prev at the first", {0, 100, 200}, 0, -1, 0},
                      StepCase{"just after k goes back to k - 1", {0, 100, 200}, 110, -1, 0},
                      StepCase{"just after k goes on to k + 1", {0, 100, 200}, 110, 1, 2},
                      StepCase{"nearer the last", {0, 100, 200}, 190, 1, 2},
                      StepCase{"nearer the second-to-last", {0, 100, 200}, 120, 1, 2},
                      StepCase{"a tie takes the lower index", {0, 100, 200}, 50, 1, 1},
                      StepCase{"one observation", {42}, 0, 1, 0},
                      StepCase{"a huge step is clamped", {0, 100, 200}, 0, INT64_MAX, 2}));

TEST(ViewerCountSetting, ReadsRaisesToOneAndRefusesText) {
  const char* name = "ZEMAKIT_TEST_VIEWER_COUNT";
  // The variable may be set in the surrounding environment, and the fallback shows only when it is
  // absent.
  unsetenv(name);
  EXPECT_EQ(viewer_count_setting(name, 9), 9);
  for (const auto& [text, want] : std::vector<std::pair<const char*, int64_t>>{
           {"0", 1}, {"-3", 1}, {"12", 12}, {" 7 ", 7}}) {
    setenv(name, text, 1);
    EXPECT_EQ(viewer_count_setting(name, 9), want) << text;
  }
  // Text that is not a whole integer throws instead of falling back to 9, so a mistyped setting
  // does not go unnoticed.
  for (const char* bad : {"x1", "1.5"}) {
    setenv(name, bad, 1);
    EXPECT_THROW(viewer_count_setting(name, 9), ValueError) << bad;
  }
  // The environment belongs to the whole process, so the last bad value must not stay behind for
  // other tests.
  unsetenv(name);
}

}  // namespace
}  // namespace zema::render
