/*
 * Pins the arithmetic and the error wording of Affine with exact comparisons. Most inputs are
 * numbers whose products and sums come out exactly in binary, so results are compared with plain
 * equality and not with a tolerance. The tests go from building and exporting a transform, through
 * pixel and world mapping, to the loose conversions of coerce_affine. Bounds and pixel lookups run
 * as tables, with one row per grid and one expected column per rule, so a new grid orientation
 * needs just a new row.
 */
#include "zema/format/affine.h"

#include <gtest/gtest.h>

#include <cmath>

#include "zema/base/error.h"
#include "testing/test_util.h"

namespace zema::format {
namespace {

using zema::testutil::message_of;

// Shared north-up grid in a to f order: pixels 30 wide and 30 high, origin at (500, 900), and a
// negative e because rows run downwards.
const Affine kGrid{30.0, 0.0, 500.0, 0.0, -30.0, 900.0};

TEST(Affine, GdalOrderOnlyThroughGdalCalls) {
  // GDAL order is c, a, b, f, d, e, so the same six numbers mean a different transform when read
  // as a to f.
  std::array<double, 6> gt = {500.0, 30.0, 0.0, 900.0, 0.0, -30.0};
  EXPECT_EQ(Affine::from_gdal(gt), kGrid);
  EXPECT_EQ(kGrid.to_gdal(), (std::array<double, 6>{500.0, 30.0, 0.0, 900.0, 0.0, -30.0}));
  // coerce_affine never guesses GDAL order: the list is taken as a to f, which puts 500 into a and
  // 900 into d.
  EXPECT_EQ(coerce_affine(Json(gt)), (Affine{500.0, 30.0, 0.0, 900.0, 0.0, -30.0}));
}

TEST(Affine, RoundTripsEveryForm) {
  // The extreme magnitudes would be lost by any form that rounds or prints with a fixed number of
  // digits, and the unequal b and d expose a swap.
  Affine odd{0.5, -1e-300, 1e300, 0.0, -0.25, 3.0};
  for (const Affine& t : {kGrid, odd}) {
    EXPECT_EQ(Affine::from_object(t.to_object()), t);
    EXPECT_EQ(Affine::from_iterable(Json(t.to_list())), t);
    EXPECT_EQ(Affine::from_gdal(t.to_gdal()), t);
  }
  EXPECT_EQ(kGrid.to_object().dump(),
            R"({"a":30.0,"b":0.0,"c":500.0,"d":0.0,"e":-30.0,"f":900.0})");
}

TEST(Affine, FromObjectConvertsAndNamesTheMissingKey) {
  // Numeric text is converted and the unrelated "crs" key is ignored.
  EXPECT_EQ(Affine::from_object(Json::parse(
                R"({"a": "30", "b": 0, "c": 500, "d": 0, "e": -30, "f": 900, "crs": "x"})")),
            kGrid);
  // The message is the bare missing key, as in Python's KeyError.
  EXPECT_EQ(message_of<KeyError>([] {
              Affine::from_object(Json::parse(R"({"a": 1, "b": 0, "c": 0, "e": 1, "f": 0})"));
            }),
            "d");
  EXPECT_THROW(
      Affine::from_object(Json::parse(R"({"a": "x", "b": 0, "c": 0, "d": 0, "e": 1, "f": 0})")),
      ValueError);
  // Text that is no number is a ValueError, while null has the wrong type altogether and is a
  // TypeError.
  EXPECT_THROW(
      Affine::from_object(Json::parse(R"({"a": null, "b": 0, "c": 0, "d": 0, "e": 1, "f": 0})")),
      TypeError);
}

struct CountCase {
  // Number of values offered; six is the count that would be accepted, so the table leaves it out.
  size_t n;
  std::string message;
};

class AffineCountTest : public testing::TestWithParam<CountCase> {};

TEST_P(AffineCountTest, ListAndGdalRefuseWrongCounts) {
  std::vector<double> values(GetParam().n, 1.0);
  // Both list forms must fail with the same text, including the singular "1 value" and the fixed
  // "expected 6" for a surplus.
  EXPECT_EQ(message_of<ValueError>([&] { Affine::from_iterable(Json(values)); }),
            GetParam().message);
  EXPECT_EQ(message_of<ValueError>([&] { Affine::from_gdal(values); }), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Counts, AffineCountTest,
                         testing::Values(CountCase{0, "need more than 0 values to unpack"},
                                         CountCase{1, "need more than 1 value to unpack"},
                                         CountCase{5, "need more than 5 values to unpack"},
                                         CountCase{7, "too many values to unpack (expected 6)"},
                                         CountCase{9, "too many values to unpack (expected 6)"}));

TEST(Affine, PixelOperations) {
  EXPECT_EQ(kGrid.map_pixel_to_world(0, 0), std::make_pair(500.0, 900.0));
  EXPECT_EQ(kGrid.map_pixel_to_world(1, 0), std::make_pair(530.0, 900.0));
  EXPECT_EQ(kGrid.map_pixel_to_world(2, 3), std::make_pair(560.0, 810.0));
  EXPECT_EQ(kGrid.translate_pixel(0, 0), kGrid);
  EXPECT_EQ(kGrid.translate_pixel(2, 3), (Affine{30.0, 0.0, 560.0, 0.0, -30.0, 810.0}));
  Affine rotated{2.0, 0.5, 10.0, -0.25, -3.0, 20.0};
  // Moving the origin must equal mapping that pixel: x = 2 * -1.5 + 0.5 * 4 + 10 = 9 and y = -0.25
  // * -1.5 - 3 * 4 + 20 = 8.375. The fractional and negative offsets show that pixels outside the
  // grid are allowed.
  Affine sub = rotated.translate_pixel(-1.5, 4.0);
  EXPECT_EQ(sub.map_pixel_to_world(0, 0), rotated.map_pixel_to_world(-1.5, 4.0));
}

// Bounds of a 40 x 50 (height x width) grid under each rule. The kRasterio column is what
// rasterio 1.3 reports as DatasetReader.bounds for a GeoTIFF written with the transform.
struct BoundsCase {
  const char* name;
  Affine t;
  // Each array holds left, bottom, right, top, in that order.
  std::array<double, 4> rasterio, corners, diagonal;
};

class AffineBoundsTest : public testing::TestWithParam<BoundsCase> {};

TEST_P(AffineBoundsTest, EachRule) {
  const BoundsCase& k = GetParam();
  // Height comes before width in the call; swapping the two changes the north_up result, as 40
  // rows reach down to 500 but 50 would reach 400.
  EXPECT_EQ(k.t.bounds(40, 50, BoundsRule::kRasterio), k.rasterio);
  EXPECT_EQ(k.t.bounds(40, 50, BoundsRule::kCorners), k.corners);
  EXPECT_EQ(k.t.bounds(40, 50, BoundsRule::kDiagonal), k.diagonal);
}

// The rotated row separates the rules. Its corners map to (0, 0), (100, 25), (20, -160) and (120,
// -135), so the envelope is 0, -160, 120, 25. The diagonal rule leaves b and d out: x spans 0 to 2
// * 50 = 100 and y spans 0 to -4 * 40 = -160.
INSTANTIATE_TEST_SUITE_P(
    Grids, AffineBoundsTest,
    testing::Values(
        BoundsCase{"north_up", {10, 0, 100, 0, -10, 900}, {100, 500, 600, 900},
                   {100, 500, 600, 900}, {100, 500, 600, 900}},
        // rasterio keeps the corners as they come on an axis-aligned grid: bottom above top,
        // right left of left.
        BoundsCase{"south_up", {10, 0, 100, 0, 10, 900}, {100, 1300, 600, 900},
                   {100, 900, 600, 1300}, {100, 900, 600, 1300}},
        BoundsCase{"a_negative", {-10, 0, 600, 0, -10, 900}, {600, 500, 100, 900},
                   {100, 500, 600, 900}, {100, 500, 600, 900}},
        BoundsCase{"rotated", {2, 0.5, 0, 0.5, -4, 0}, {0, -160, 120, 25}, {0, -160, 120, 25},
                   {0, -160, 100, 0}},
        BoundsCase{"rotated_south_west", {-30, -5, 500, 3, 30, 900}, {-1200, 900, 500, 2250},
                   {-1200, 900, 500, 2250}, {-1000, 900, 500, 2100}}),
    [](const testing::TestParamInfo<BoundsCase>& info) { return info.param.name; });

// A world point's pixel position. The fraction and the floor of the axis-aligned grids are
// rasterio's (~t * (x, y) and rowcol); the rotated grid keeps b and d out of the lookup.
struct PixelCase {
  const char* name;
  Affine t;
  double x, y;
  std::pair<double, double> fraction, floor;
};

class AffinePixelTest : public testing::TestWithParam<PixelCase> {};

TEST_P(AffinePixelTest, EachRule) {
  const PixelCase& k = GetParam();
  EXPECT_EQ(k.t.world_to_pixel(k.x, k.y), k.fraction);
  EXPECT_EQ(k.t.world_to_pixel(k.x, k.y, PixelRule::kFraction), k.fraction);
  EXPECT_EQ(k.t.world_to_pixel(k.x, k.y, PixelRule::kFloor), k.floor);
  // The center rule shifts the fraction by half a pixel, so a point in the middle of pixel 2 gives
  // 2.0 and not 2.5.
  EXPECT_EQ(k.t.world_to_pixel(k.x, k.y, PixelRule::kCenter),
            std::make_pair(k.fraction.first - 0.5, k.fraction.second - 0.5));
}

// For north_up, (125 - 100) / 10 and (875 - 900) / -10 both give 2.5. The outside rows check that
// -0.5 floors to -1, where truncation would wrongly give pixel 0. The far corner yields (50, 40)
// without clamping.
INSTANTIATE_TEST_SUITE_P(
    Points, AffinePixelTest,
    testing::Values(
        PixelCase{"north_up", {10, 0, 100, 0, -10, 900}, 125, 875, {2.5, 2.5}, {2, 2}},
        PixelCase{"north_up_outside", {10, 0, 100, 0, -10, 900}, 95, 905, {-0.5, -0.5},
                  {-1, -1}},
        PixelCase{"north_up_far_corner", {10, 0, 100, 0, -10, 900}, 600, 500, {50, 40},
                  {50, 40}},
        PixelCase{"south_up", {10, 0, 100, 0, 10, 900}, 95, 895, {-0.5, -0.5}, {-1, -1}},
        PixelCase{"a_negative", {-10, 0, 600, 0, -10, 900}, 575, 875, {2.5, 2.5}, {2, 2}},
        PixelCase{"fractional_scale", {0.5, 0, -3, 0, -0.25, 7}, -1.75, 6.375, {2.5, 2.5},
                  {2, 2}},
        PixelCase{"rotated", {2, 0.5, 10, 0.5, -4, 20}, 15, 10, {2.5, 2.5}, {2, 2}}),
    [](const testing::TestParamInfo<PixelCase>& info) { return info.param.name; });

TEST(Affine, WorldToPixelOfADegenerateGridIsNotAnError) {
  const Affine flat{0, 0, 100, 0, -10, 900};
  // With a = 0 the column is 25 / 0, which is infinite and stays so under the floor, while the row
  // is still 2.5 floored to 2. At x = 100 the division is 0 / 0, hence NaN below.
  const auto [col, row] = flat.world_to_pixel(125, 875, PixelRule::kFloor);
  EXPECT_TRUE(std::isinf(col));
  EXPECT_EQ(row, 2);
  EXPECT_TRUE(std::isnan(flat.world_to_pixel(100, 875).first));
}

TEST(Affine, CoerceRules) {
  EXPECT_EQ(message_of<ValueError>([] { coerce_affine(Json()); }), "affine is None");
  EXPECT_EQ(coerce_affine(kGrid.to_object()), kGrid);
  EXPECT_EQ(message_of<TypeError>([] { coerce_affine(Json(3)); }), "cannot coerce int to Affine");
  // A list of the wrong length is a TypeError here, unlike the ValueError that from_iterable
  // raises for it.
  EXPECT_EQ(message_of<TypeError>([] { coerce_affine(Json(std::vector<double>(9, 1.0))); }),
            "cannot coerce list to Affine");
  // A six-character text has a length of six, so its characters are the values.
  EXPECT_EQ(coerce_affine(Json("123456")), (Affine{1, 2, 3, 4, 5, 6}));
  EXPECT_THROW(coerce_affine(Json("12345x")), ValueError);
}

TEST(Affine, Repr) {
  EXPECT_EQ(kGrid.repr(), "Affine(a=30.0, b=0.0, c=500.0, d=0.0, e=-30.0, f=900.0)");
}

}  // namespace
}  // namespace zema::format
