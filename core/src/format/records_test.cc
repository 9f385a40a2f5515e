/*
 * Tests the conversions, json_equal and the three record types of records.h. Tables of cases drive
 * convert_text and convert_int; the other tests build records from JSON literals with from_dict
 * and check fields, failures and to_dict. Output is compared as dumped text, so a changed key
 * order fails a test just as a changed value does. Where the wording of an error matters,
 * message_of fetches it; elsewhere only the exception type is checked.
 */
#include "zema/format/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zema/base/error.h"
#include "testing/test_util.h"

namespace zema::format {
namespace {

using zema::testutil::message_of;

// ---- conversions ----

struct TextCase {
  Json in;
  std::string out;
};

class ConvertTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(ConvertTextTest, MatchesPythonStr) {
  EXPECT_EQ(convert_text(GetParam().in), GetParam().out);
}

// The float 2.0 keeps its ".0" while the integer 7 has none, and "a" gains quotes only because it
// sits inside a list.
INSTANTIATE_TEST_SUITE_P(Values, ConvertTextTest,
                         testing::Values(TextCase{"red", "red"}, TextCase{7, "7"},
                                         TextCase{-3, "-3"}, TextCase{0.9, "0.9"},
                                         TextCase{2.0, "2.0"}, TextCase{1e16, "1e+16"},
                                         TextCase{Json(), "None"}, TextCase{true, "True"},
                                         TextCase{Json::array({1, "a"}), "[1, 'a']"},
                                         TextCase{Json::parse(R"({"k": 2.5})"), "{'k': 2.5}"}));

struct IntCase {
  Json in;
  int64_t out;
};

class ConvertIntTest : public testing::TestWithParam<IntCase> {};

TEST_P(ConvertIntTest, Converts) { EXPECT_EQ(convert_int(GetParam().in), GetParam().out); }

// Floats are cut toward zero, so -2.9 gives -2 and not -3. The last text is the int64_t maximum;
// going through a double would round it up to 2^63, out of range.
INSTANTIATE_TEST_SUITE_P(
    Values, ConvertIntTest,
    testing::Values(IntCase{3, 3}, IntCase{1.0, 1}, IntCase{2.9, 2}, IntCase{-2.9, -2},
                    IntCase{"2", 2}, IntCase{" -17 ", -17}, IntCase{"+5", 5}, IntCase{true, 1},
                    IntCase{"9223372036854775807", std::numeric_limits<int64_t>::max()}));

TEST(ConvertIntErrors, TextsThatHoldNoIntegerAreValueErrors) {
  // "1.5" is refused as text although the number 2.9 is accepted and truncated. The last text is
  // well formed but too large for 64 bits.
  for (const char* text : {"1.5", "abc", "", "+-1", "12x", "99999999999999999999"}) {
    EXPECT_THROW(convert_int(Json(text)), ValueError) << text;
  }
  EXPECT_EQ(message_of<ValueError>([] { convert_int(Json("abc")); }),
            "invalid literal for int() with base 10: 'abc'");
  EXPECT_THROW(convert_int(Json(std::nan(""))), ValueError);
  EXPECT_THROW(convert_int(Json(std::numeric_limits<double>::infinity())), ValueError);
  EXPECT_THROW(convert_int(Json(1e300)), ValueError);
  // The largest uint64_t is a valid JSON integer, yet must not wrap to -1.
  EXPECT_THROW(convert_int(Json(uint64_t{18446744073709551615ull})), ValueError);
}

TEST(ConvertIntErrors, NullListsAndObjectsAreTypeErrors) {
  for (const Json& v : {Json(), Json::array(), Json::object()}) {
    EXPECT_THROW(convert_int(v), TypeError) << v.dump();
  }
  // Looks only for the type name, leaving the rest of the wording free.
  EXPECT_NE(message_of<TypeError>([] { convert_int(Json()); }).find("'NoneType'"),
            std::string::npos);
}

TEST(ConvertDouble, NumbersAndNumericTexts) {
  EXPECT_EQ(convert_double(Json(2)), 2.0);
  EXPECT_EQ(convert_double(Json("30")), 30.0);
  EXPECT_EQ(convert_double(Json(" -1.5e3 ")), -1500.0);
  EXPECT_EQ(convert_double(Json("+0.25")), 0.25);
  // A text too large for a double becomes infinity, not an error.
  EXPECT_TRUE(std::isinf(convert_double(Json("1e999"))));
  EXPECT_TRUE(std::isnan(convert_double(Json("nan"))));
  EXPECT_EQ(convert_double(Json("-inf")), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(message_of<ValueError>([] { convert_double(Json("x1")); }),
            "could not convert string to float: 'x1'");
  EXPECT_THROW(convert_double(Json("")), ValueError);
  // Spaces around a number are accepted, as in " -1.5e3 ", but other trailing text is not.
  EXPECT_THROW(convert_double(Json("1.5 m")), ValueError);
  for (const Json& v : {Json(), Json::array({1}), Json::object()}) {
    EXPECT_THROW(convert_double(v), TypeError) << v.dump();
  }
}

TEST(JsonEqual, FollowsPythonEquality) {
  // Covers three rules at once: key order is ignored, 2 equals 2.0 inside a nested list, and 1
  // equals true.
  EXPECT_TRUE(
      json_equal(Json::parse(R"({"a": 1, "b": [2]})"), Json::parse(R"({"b": [2.0], "a": true})")));
  EXPECT_FALSE(json_equal(Json::parse(R"({"a": 1})"), Json::parse(R"({"a": 1, "b": 2})")));
  // The integer is 2^53 + 1, which as a double would round to 2^53 and wrongly match the right
  // side.
  EXPECT_FALSE(json_equal(Json(9007199254740993LL), Json(9007199254740992.0)));
  EXPECT_FALSE(json_equal(Json(std::nan("")), Json(std::nan(""))));
  EXPECT_FALSE(json_equal(Json("1"), Json(1)));
  EXPECT_TRUE(json_equal(Json(), Json()));
}

// ---- BandInfo ----

TEST(BandInfo, NameOnlyGivesDefaultsAndThreeKeys) {
  BandInfo b = BandInfo::from_dict(Json::parse(R"({"name": "red"})"));
  BandInfo expected;
  expected.name = "red";
  EXPECT_EQ(b, expected);
  // The three keys written are the fields that are not raw Json; the null ones are left out.
  EXPECT_EQ(b.to_dict().dump(), R"({"name":"red","scale_factor":1.0,"add_offset":0.0})");
}

TEST(BandInfo, ConvertsRequiredFieldsAndKeepsOptionalOnesAsStored) {
  // The name 7 becomes text, whereas the description 12 must remain a number. The key "unknown"
  // has no field and is dropped.
  BandInfo b = BandInfo::from_dict(Json::parse(
      R"({"name": 7, "scale_factor": 2, "add_offset": "0.5", "description": 12,
          "valid_range": [0, 10000], "fill_value": -9999, "unknown": 1,
          "common_name": "nir", "center_wavelength": 0.865, "unit": "1"})"));
  EXPECT_EQ(b.name, "7");
  EXPECT_EQ(b.scale_factor, 2.0);
  EXPECT_EQ(b.add_offset, 0.5);
  EXPECT_EQ(b.description, Json(12));
  EXPECT_EQ(b.to_dict().dump(),
            R"({"name":"7","scale_factor":2.0,"add_offset":0.5,"description":12,"unit":"1",)"
            R"("valid_range":[0,10000],"fill_value":-9999,"center_wavelength":0.865,)"
            R"("common_name":"nir"})");
  // Reading back what to_dict wrote must give an equal record.
  EXPECT_EQ(BandInfo::from_dict(b.to_dict()), b);
}

TEST(BandInfo, Failures) {
  EXPECT_EQ(message_of<KeyError>([] { BandInfo::from_dict(Json::object()); }), "name");
  // A null scale_factor is an error, not a request for the default.
  EXPECT_THROW(BandInfo::from_dict(Json::parse(R"({"name": "r", "scale_factor": null})")),
               TypeError);
  EXPECT_THROW(BandInfo::from_dict(Json::parse(R"({"name": "r", "add_offset": "x"})")), ValueError);
  EXPECT_THROW(BandInfo::from_dict(Json::parse(R"({"name": "r", "valid_range": 3})")), TypeError);
  EXPECT_EQ(message_of<TypeError>([] { BandInfo::from_dict(Json()); }),
            "Argument 'd' has incorrect type (expected dict, got NoneType)");
}

// ---- TimeInfo ----

TEST(TimeInfo, SensorIdsAreConvertedAndCheckedAgainstValues) {
  // An integer, a float and a text are all valid ids, and come out as 1, 1 and 2.
  TimeInfo t = TimeInfo::from_dict(
      Json::parse(R"({"values": ["a", "b", "c"], "sensor_id": [1, 1.0, "2"], "units": "d"})"));
  EXPECT_EQ(t.sensor_id, (std::vector<int64_t>{1, 1, 2}));
  EXPECT_EQ(t.n_frames(), 3);
  EXPECT_EQ(t.to_dict().dump(),
            R"({"calendar":"gregorian","values":["a","b","c"],"units":"d","sensor_id":[1,1,2]})");
  EXPECT_EQ(
      message_of<ValueError>([] {
        TimeInfo::from_dict(Json::parse(R"({"values": ["a", "b", "c"], "sensor_id": [1, 2]})"));
      }),
      "time.sensor_id length 2 != time.values length 3");
  // With no values present, the length check does not apply.
  TimeInfo ids_only = TimeInfo::from_dict(Json::parse(R"({"sensor_id": [4, 5]})"));
  EXPECT_EQ(ids_only.sensor_id, (std::vector<int64_t>{4, 5}));
}

TEST(TimeInfo, EmptyObjectAndFrameCount) {
  TimeInfo t = TimeInfo::from_dict(Json::object());
  EXPECT_EQ(t.to_dict().dump(), R"({"calendar":"gregorian"})");
  EXPECT_EQ(message_of<ValueError>([&] { t.n_frames(); }),
            "TimeInfo.values not set; cannot infer frame count");
  // An empty list counts as set and gives 0 frames, while the record above, without values,
  // throws.
  EXPECT_EQ(TimeInfo::from_dict(Json::parse(R"({"values": []})")).n_frames(), 0);
  EXPECT_THROW(TimeInfo::from_dict(Json::parse(R"({"values": 3})")), TypeError);
  // A null list means no ids, but a null inside the list cannot be converted.
  EXPECT_THROW(TimeInfo::from_dict(Json::parse(R"({"sensor_id": [null]})")), TypeError);
}

// ---- SensorInfo ----

TEST(SensorInfo, BandsKeyIsCheckedFirst) {
  // The object lacks id and name too, so this message shows that bands is looked for first.
  EXPECT_EQ(message_of<ValueError>([] { SensorInfo::from_dict(Json::object()); }),
            "sensors[].bands is required");
  // A null bands passes the test for the key and fails later, as something that is not a list;
  // hence TypeError rather than ValueError.
  EXPECT_THROW(SensorInfo::from_dict(Json::parse(R"({"id": 1, "name": "s", "bands": null})")),
               TypeError);
  // An empty bands list satisfies the first check, so the next missing key, id, is named.
  EXPECT_EQ(message_of<KeyError>([] { SensorInfo::from_dict(Json::parse(R"({"bands": []})")); }),
            "id");
  EXPECT_THROW(SensorInfo::from_dict(Json::parse(R"({"id": "x", "name": "s", "bands": []})")),
               ValueError);
}

TEST(SensorInfo, ConvertsAndRoundTrips) {
  // The id "3" becomes a number and the band 8 a text, while "extra" is dropped and the absent
  // platform and instrument stay out of the output.
  SensorInfo s = SensorInfo::from_dict(Json::parse(
      R"({"id": "3", "name": "S30", "bands": ["B04", 8], "product": "HLS",
          "source_assets": {"B04": "B04.tif"}, "extra": 1})"));
  EXPECT_EQ(s.id, 3);
  EXPECT_EQ(s.bands, (std::vector<std::string>{"B04", "8"}));
  EXPECT_EQ(s.to_dict().dump(), R"({"id":3,"name":"S30","bands":["B04","8"],"product":"HLS",)"
                                R"("source_assets":{"B04":"B04.tif"}})");
  EXPECT_EQ(SensorInfo::from_dict(s.to_dict()), s);
  EXPECT_TRUE(s.observes("B04"));
  // Band names match exactly, including case.
  EXPECT_FALSE(s.observes("b04"));
  // The bands key is required, but its list may be empty.
  EXPECT_TRUE(
      SensorInfo::from_dict(Json::parse(R"({"id": 1, "name": "a", "bands": []})")).bands.empty());
}

}  // namespace
}  // namespace zema::format
