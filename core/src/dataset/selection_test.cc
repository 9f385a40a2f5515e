/*
 * Checks which pixel rectangle a spatial selector gives and which error a bad one raises. Two
 * parameterised suites feed tables of cases to resolve_spatial, one comparing whole rectangles,
 * the other the error kind and its exact text. On the georeferenced() grid a column is (x - 100) /
 * 10 and a row is (900 - y) / 10, which is how the expected numbers are derived. Separate tests
 * cover a south-up grid, datasets without a transform and direct calls to resolve_point.
 */
#include "zema/dataset/selection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "dataset/properties_fixture.h"
#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::dataset {
namespace {

using testutil::message_of;
using Values = std::vector<double>;

// 40 rows, 50 columns, 10-unit pixels with the top-left corner at (100, 900).
format::Meta georeferenced() {
  // The JSON adds just the transform; the 40 by 50 shape is what meta_of() also gives without
  // arguments.
  return testfix::meta_of(
      R"("transform": {"a": 10, "b": 0, "c": 100, "d": 0, "e": -10, "f": 900})");
}

// These helpers set one selector and leave the other three empty, so a table row follows a single
// path through resolve_spatial.
SpatialSelector window(Values v) { return {.window = std::move(v)}; }
SpatialSelector bbox(Values v) { return {.bbox = std::move(v)}; }
SpatialSelector rowcol(Values v) { return {.rowcol = std::move(v)}; }
SpatialSelector latlng(Values v) { return {.latlng = std::move(v)}; }

// The name becomes part of the test's name, so it must be unique in its table and hold just
// letters, digits and underscores.
struct RectCase {
  const char* name;
  SpatialSelector where;
  PixelRect rect;
};

class ResolveSpatial : public ::testing::TestWithParam<RectCase> {};

TEST_P(ResolveSpatial, GivesThePixelRectangle) {
  EXPECT_EQ(resolve_spatial(georeferenced(), GetParam().where), GetParam().rect);
}

INSTANTIATE_TEST_SUITE_P(
    Selectors, ResolveSpatial,
    ::testing::Values(
        RectCase{"none_is_the_whole_grid", {}, {0, 0, 40, 50, false}},
        RectCase{"window_reorders", window({5, 10, 20, 30}), {10, 5, 30, 20, false}},
        RectCase{"window_truncates", window({5.7, 10.2, 20.9, 30.1}), {10, 5, 30, 20, false}},
        RectCase{"window_outside_unchanged", window({-3, 35, 20, 30}), {35, -3, 30, 20, false}},
        RectCase{"window_negative_size_unchanged", window({0, 0, -2, 3}), {0, 0, 3, -2, false}},
        RectCase{"rowcol", rowcol({3, 7}), {3, 7, 1, 1, true}},
        RectCase{"rowcol_truncates_toward_zero", rowcol({3.9, -0.5}), {3, 0, 1, 1, true}},
        RectCase{"rowcol_ignores_later_items", rowcol({3, 7, 99}), {3, 7, 1, 1, true}},
        // A point resolves to the pixel that holds it: (205, 795) and (215, 785) are the
        // centres of (10, 10) and (11, 11); a corner belongs to the pixel it starts.
        RectCase{"latlng_centre", latlng({205, 795}), {10, 10, 1, 1, true}},
        RectCase{"latlng_next_centre", latlng({215, 785}), {11, 11, 1, 1, true}},
        RectCase{"latlng_past_centre", latlng({206, 794}), {10, 10, 1, 1, true}},
        RectCase{"latlng_before_centre", latlng({204, 796}), {10, 10, 1, 1, true}},
        RectCase{"latlng_corner", latlng({200, 800}), {10, 10, 1, 1, true}},
        RectCase{"latlng_west_of_grid", latlng({99, 901}), {-1, -1, 1, 1, true}},
        RectCase{"bbox", bbox({205, 545, 395, 795}), {10, 10, 26, 20, false}},
        // Edges on pixel boundaries still get the extra row and column.
        RectCase{"bbox_on_boundaries", bbox({200, 550, 400, 800}), {10, 10, 26, 21, false}},
        RectCase{"bbox_clamped", bbox({50, 450, 650, 950}), {0, 0, 40, 50, false}},
        // Reaching a pixel's width into the first column.
        RectCase{"bbox_sliver_into_grid", bbox({95, 500, 101, 900}), {0, 0, 40, 1, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolveSpatialRows, SouthUpGridsKeepEveryRowTheBoxCovers) {
  format::Meta meta =
      testfix::meta_of(R"("transform": {"a": 10, "b": 0, "c": 0, "d": 0, "e": 10, "f": 0})");
  // With e positive the upper latitude has the larger row: 295 gives 29.5 and 105 gives 10.5.
  // Unless the two are put in order, the row range would run backwards and count as empty.
  EXPECT_EQ(bbox_to_pixel_window(meta, {105, 105, 295, 295}), (PixelRect{10, 10, 20, 20, false}));
  EXPECT_EQ(resolve_spatial(meta, latlng({105, 105})), (PixelRect{10, 10, 1, 1, true}));
}

TEST(ResolveSpatialRows, WithoutTransformPixelSelectorsStillWork) {
  // No transform here; bbox= and latlng= are the selectors that look for one.
  const format::Meta meta = testfix::meta_of();
  EXPECT_EQ(resolve_spatial(meta, window({1, 2, 3, 4})), (PixelRect{2, 1, 4, 3, false}));
  EXPECT_EQ(resolve_spatial(meta, rowcol({4, 5})), (PixelRect{4, 5, 1, 1, true}));
  EXPECT_EQ(resolve_spatial(meta, {}), (PixelRect{0, 0, 40, 50, false}));
}

// A case carries its own metadata because some errors need a missing transform or one with a zero
// scale.
struct ErrorCase {
  const char* name;
  format::Meta meta;
  SpatialSelector where;
  ErrorKind kind;
  std::string message;
};

class ResolveSpatialRefusal : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ResolveSpatialRefusal, NamesTheProblem) {
  const ErrorCase& c = GetParam();
  try {
    resolve_spatial(c.meta, c.where);
    // Reached when resolve_spatial returns normally, which would otherwise let the case pass
    // without a check.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

const std::string kAtMostOne =
    "Provide at most one spatial selector (window=, bbox=, rowcol=, or latlng=).";

// The table also pins the order of checks: bbox_without_transform has three values yet reports the
// transform, since a bbox needs that before it is unpacked. In bbox_north_of_grid, rows -0.1 and
// -0.5 both floor to -1 and the end moves to 0, so nothing is left; truncation would have kept row
// 0. When bbox_text is set the message quotes it unchanged, otherwise the values are printed as
// floats, so 700 becomes 700.0. The transform in zero_scale is a six-item list whose first item,
// a, is 0.
INSTANTIATE_TEST_SUITE_P(
    Errors, ResolveSpatialRefusal,
    ::testing::Values(
        // Two point selectors get the "at most one" error, not the "exactly one" one.
        ErrorCase{"rowcol_and_latlng",
                  georeferenced(),
                  {.rowcol = Values{1, 2}, .latlng = Values{3, 4}},
                  ErrorKind::kValue,
                  kAtMostOne},
        ErrorCase{"window_and_bbox",
                  georeferenced(),
                  {.window = Values{0, 0, 1, 1}, .bbox = Values{0, 0, 1, 1}},
                  ErrorKind::kValue,
                  kAtMostOne},
        ErrorCase{"bbox_without_transform", testfix::meta_of(), bbox({1, 2, 3}),
                  ErrorKind::kCoordinate, "dataset has no transform; bbox= unavailable"},
        ErrorCase{"latlng_without_transform", testfix::meta_of(), latlng({1, 2}),
                  ErrorKind::kCoordinate, "dataset has no transform; latlng= unavailable"},
        // For latlng the unpacking comes before the transform test.
        ErrorCase{"latlng_of_three", testfix::meta_of(), latlng({1, 2, 3}), ErrorKind::kValue,
                  "too many values to unpack (expected 2)"},
        ErrorCase{"window_of_three", georeferenced(), window({1, 2, 3}), ErrorKind::kValue,
                  "not enough values to unpack (expected 4, got 3)"},
        ErrorCase{"bbox_of_five", georeferenced(), bbox({1, 2, 3, 4, 5}), ErrorKind::kValue,
                  "too many values to unpack (expected 4)"},
        ErrorCase{"bbox_east_of_grid",
                  georeferenced(),
                  {.bbox = Values{700, 600, 800, 900}, .bbox_text = "(700, 600, 800, 900)"},
                  ErrorKind::kCoordinate,
                  "bbox (700, 600, 800, 900) maps to empty pixel region"},
        // Wholly west or north of the grid, though less than a pixel away.
        ErrorCase{"bbox_west_of_grid", georeferenced(), bbox({95, 500, 99, 900}),
                  ErrorKind::kCoordinate,
                  "bbox (95.0, 500.0, 99.0, 900.0) maps to empty pixel region"},
        ErrorCase{"bbox_north_of_grid", georeferenced(), bbox({100, 901, 500, 905}),
                  ErrorKind::kCoordinate,
                  "bbox (100.0, 901.0, 500.0, 905.0) maps to empty pixel region"},
        ErrorCase{"bbox_text_from_values", georeferenced(), bbox({700, 600, 800, 900}),
                  ErrorKind::kCoordinate,
                  "bbox (700.0, 600.0, 800.0, 900.0) maps to empty pixel region"},
        ErrorCase{"window_nan", georeferenced(), window({0, NAN, 1, 1}), ErrorKind::kValue,
                  "cannot convert float NaN to integer"},
        ErrorCase{"rowcol_infinite", georeferenced(), rowcol({INFINITY, 0}), ErrorKind::kOverflow,
                  "cannot convert float infinity to integer"},
        ErrorCase{"zero_scale", testfix::meta_of(R"("transform": [0, 0, 100, 0, -10, 900])"),
                  latlng({1, 2}), ErrorKind::kZeroDivision, "float division by zero"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolvePoint, NeedsExactlyOneSelector) {
  const format::Meta meta = georeferenced();
  // Neither selector, then both. resolve_point is called directly because resolve_spatial would
  // return the whole grid for the first pair and raise its own "at most one" error for the second.
  for (const auto& [rc, ll] :
       {std::pair{std::optional<Values>{}, std::optional<Values>{}},
        std::pair{std::optional<Values>{{1, 2}}, std::optional<Values>{{3, 4}}}}) {
    EXPECT_EQ(message_of<ValueError>([&] { resolve_point(meta, rc, ll); }),
              "Provide exactly one of rowcol= or latlng=.");
  }
}

TEST(ResolvePoint, GridSizeIsReadWhateverIsGiven) {
  // The axes are time and band, so there is no height to read. The read fails although rowcol=
  // itself would not need it.
  const format::Meta meta = format::Meta::from_json(
      R"({"format": "zema", "version": "0.9.0", "shape": [3, 2], "axes": ["time", "band"],
          "dtype": "float32"})");
  EXPECT_THROW(resolve_spatial(meta, rowcol({1, 1})), ValueError);
}

}  // namespace
}  // namespace zema::dataset
