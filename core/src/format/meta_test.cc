/*
 * Tests how a meta record is read from JSON, written back, compared and queried. Cases start from
 * the smallest accepted object and change one or two keys, so a failure points at the key
 * concerned. Several give input with two faults at once to pin the order in which the reader
 * checks it. Others cover unknown keys, sensor lookups, records shared through pointers, and the
 * exact text produced.
 */
#include "zema/format/meta.h"

#include <gtest/gtest.h>

#include <cmath>

#include "zema/base/error.h"
#include "testing/test_util.h"

namespace zema::format {
namespace {

using zema::testutil::message_of;

// Each shape entry belongs to the axis at the same position: 12 frames, 256 rows, 512 columns and
// 4 bands.
Json minimal() {
  return Json::parse(
      R"({"format": "zema", "version": "0.9.0", "shape": [12, 256, 512, 4],
          "axes": ["time", "y", "x", "band"], "dtype": "float32"})");
}

// Takes the object by value and returns the changed copy, so calls can be nested and the caller's
// object stays as it was.
Json with(Json d, const std::string& key, Json value) {
  d[key] = std::move(value);
  return d;
}

TEST(MetaFromDict, SmallestObjectGivesDefaults) {
  Meta m = Meta::from_dict(minimal());
  EXPECT_TRUE(m.bands.empty());
  EXPECT_EQ(m.pixel_anchor, "upper_left");
  EXPECT_FALSE(m.use_log);
  EXPECT_TRUE(m.crs.is_null() && m.missing_fill.is_null());
  EXPECT_FALSE(m.transform || m.time || m.sensors);
  EXPECT_TRUE(m.extras.empty());
  // Compares the whole dump, which pins the key order as well as the defaults. Unset fields such
  // as crs and time must not appear.
  EXPECT_EQ(m.to_dict().dump(), R"({"format":"zema","version":"0.9.0","shape":[12,256,512,4],)"
                                R"("axes":["time","y","x","band"],"dtype":"float32","bands":[],)"
                                R"("pixel_anchor":"upper_left","use_log":false})");
  EXPECT_EQ(m.n_frames(), 12);
  EXPECT_EQ(m.height(), 256);
  EXPECT_EQ(m.width(), 512);
  EXPECT_EQ(m.n_bands(), 4);
}

struct VersionCase {
  Json version;  // null = key absent
  std::string stored;
  std::string error;  // empty = accepted
};

class MetaVersionTest : public testing::TestWithParam<VersionCase> {};

// Null in a case stands for a missing key, so the key is erased rather than stored as null.
TEST_P(MetaVersionTest, PrefixTest) {
  const VersionCase& c = GetParam();
  Json d = minimal();
  if (c.version.is_null()) {
    d.erase("version");
  } else {
    d["version"] = c.version;
  }
  if (c.error.empty()) {
    EXPECT_EQ(Meta::from_dict(d).version, c.stored);
  } else {
    EXPECT_EQ(message_of<ValueError>([&] { Meta::from_dict(d); }), c.error);
  }
}

// The test is on the prefix alone, so "0.95" is accepted. The JSON number 0.9 is turned into text
// first and passes the same way.
INSTANTIATE_TEST_SUITE_P(
    Versions, MetaVersionTest,
    testing::Values(
        VersionCase{"0.9", "0.9", ""}, VersionCase{"0.9.3", "0.9.3", ""},
        VersionCase{"0.95", "0.95", ""}, VersionCase{0.9, "0.9", ""},
        VersionCase{"1.0", "", "unsupported meta version: '1.0' (this reader handles 0.9.x)"},
        VersionCase{Json(), "", "unsupported meta version: '' (this reader handles 0.9.x)"}));

TEST(MetaFromDict, FormatIsCheckedBeforeAnythingElse) {
  Json d = minimal();
  d.erase("format");
  // Format and version are both wrong here, and the message must be the one about the format.
  d["version"] = "2.0";
  EXPECT_EQ(message_of<ValueError>([&] { Meta::from_dict(d); }), "not a zema meta (format=None)");
  EXPECT_EQ(message_of<ValueError>([&] { Meta::from_dict(with(minimal(), "format", "zarr")); }),
            "not a zema meta (format='zarr')");
  EXPECT_EQ(message_of<ValueError>([&] { Meta::from_dict(with(minimal(), "format", 3)); }),
            "not a zema meta (format=3)");
}

// The transform is coerced after bands, time and sensors and before shape, axes and dtype,
// whoever does the coercing.
TEST(MetaFromDict, TransformCoercerRunsInItsTurn) {
  // Counts the calls, so the test can tell a coercer that was never reached from one that ran and
  // threw.
  int calls = 0;
  auto refuse = [&](const Json&) -> Affine {
    ++calls;
    throw TypeError("cannot coerce object to Affine");
  };
  Json d = with(minimal(), "transform", Json::object());
  // A foreign format and a band without its required key both stop the read before the transform,
  // so the counter stays at 0.
  EXPECT_THROW(Meta::from_dict(with(d, "format", "zarr"), refuse), ValueError);
  EXPECT_THROW(Meta::from_dict(with(d, "bands", Json::array({Json::object()})), refuse), KeyError);
  EXPECT_EQ(calls, 0);
  // Now the transform and the shape are both bad. A TypeError from the coercer, not a KeyError for
  // shape, shows that the transform is read first.
  d.erase("shape");
  EXPECT_EQ(message_of<TypeError>([&] { Meta::from_dict(d, refuse); }),
            "cannot coerce object to Affine");
  EXPECT_EQ(calls, 1);
  Meta m = Meta::from_dict(with(minimal(), "transform", Json::object()),
                           [](const Json&) { return Affine{1, 2, 3, 4, 5, 6}; });
  EXPECT_EQ(m.transform, (Affine{1, 2, 3, 4, 5, 6}));
}
TEST(MetaFromDict, MissingAndMalformedKeys) {
  for (const char* key : {"shape", "axes", "dtype"}) {
    Json d = minimal();
    d.erase(key);
    // The message of the KeyError is the bare key name.
    EXPECT_EQ(message_of<KeyError>([&] { Meta::from_dict(d); }), key);
  }
  // For time and bands, a key that is present with null is an error, whereas leaving the key out
  // is accepted.
  EXPECT_THROW(Meta::from_dict(with(minimal(), "time", Json())), TypeError);
  EXPECT_THROW(Meta::from_dict(with(minimal(), "bands", Json())), TypeError);
  EXPECT_THROW(Meta::from_dict(with(minimal(), "sensors", 3)), TypeError);
  EXPECT_THROW(Meta::from_dict(with(minimal(), "shape", Json::array({"a"}))), ValueError);
  EXPECT_EQ(message_of<TypeError>([] { Meta::from_dict(Json::array()); }),
            "Argument 'd' has incorrect type (expected dict, got list)");
}

// Null and an empty list part ways for sensors: null leaves the field unset, while [] sets it to a
// list of length 0 that is written out again.
TEST(MetaFromDict, NullableKeys) {
  Meta m = Meta::from_dict(with(with(minimal(), "sensors", Json()), "transform", Json()));
  EXPECT_FALSE(m.sensors || m.transform);
  Meta empty = Meta::from_dict(with(minimal(), "sensors", Json::array()));
  ASSERT_TRUE(empty.sensors);
  EXPECT_TRUE(empty.sensors->empty());
  EXPECT_EQ(empty.to_dict()["sensors"], Json::array());
}

TEST(MetaFromDict, UseLogIsTheTruthValue) {
  // Texts are judged by being empty or not, never by their meaning, so "no" gives true. Null and
  // 0.0 give false.
  for (const auto& [value, expected] : std::vector<std::pair<Json, bool>>{
           {1, true}, {"no", true}, {"", false}, {Json(), false}, {0.0, false}, {true, true}}) {
    EXPECT_EQ(Meta::from_dict(with(minimal(), "use_log", value)).use_log, expected) << value.dump();
  }
}

TEST(MetaExtras, KeepInputOrderAndNeverOverrideFields) {
  Json d = minimal();
  d["zeta"] = 1;
  // A key that happens to be called "extras" gets no special treatment: it is stored inside the
  // extras under its own name.
  d["extras"] = Json::parse(R"({"k": [1, 2]})");
  d["alpha"] = "x";
  Meta m = Meta::from_dict(d);
  // The expected order is that of the input; sorted keys would put "alpha" first.
  EXPECT_EQ(m.extras.dump(), R"({"zeta":1,"extras":{"k":[1,2]},"alpha":"x"})");
  m.extras["dtype"] = "int8";     // a written field wins
  m.extras["crs"] = "EPSG:4326";  // an unset field is written under its name
  Json out = m.to_dict();
  EXPECT_EQ(out["dtype"], "float32");
  std::vector<std::string> tail;
  for (const auto& [k, v] : out.items()) tail.push_back(k);
  // Extras follow the fields, so the last four keys are the three read from the input plus the crs
  // added above. The dtype extra is absent from the tail because the field had already been
  // written.
  EXPECT_EQ(std::vector<std::string>(tail.end() - 4, tail.end()),
            (std::vector<std::string>{"zeta", "extras", "alpha", "crs"}));
  Meta back = Meta::from_dict(out);
  EXPECT_EQ(back.crs, "EPSG:4326");
  // Five extras went in. The dtype one was dropped on writing and crs came back as a field, which
  // leaves three.
  EXPECT_EQ(back.extras.size(), 3u);
}

TEST(MetaAxes, AbsentAxes) {
  Meta m =
      Meta::from_dict(with(with(minimal(), "axes", Json::array({"x"})), "shape", Json::array({5})));
  EXPECT_EQ(m.n_bands(), 1);
  EXPECT_EQ(m.n_frames(), 1);
  EXPECT_EQ(m.width(), 5);
  EXPECT_EQ(message_of<ValueError>([&] { m.height(); }), "'y' is not in list");
  // The axis "x" is still named but has no size any more, which gives an IndexError instead of the
  // ValueError for an unnamed axis.
  m.shape.clear();
  EXPECT_THROW(m.width(), IndexError);
}

// Id 2 is used twice to show which entry a lookup picks, and its bands are listed in a different
// order from the meta's to show which order the mask follows.
Meta with_sensors() {
  Json d = minimal();
  d["bands"] =
      Json::parse(R"([{"name": "B02"}, {"name": "B03"}, {"name": "B04"}, {"name": "B8A"}])");
  d["sensors"] = Json::parse(R"([{"id": 2, "name": "L30", "bands": ["B04", "B02"]},
                                 {"id": 2, "name": "dup", "bands": []},
                                 {"id": 1, "name": "S30", "bands": ["B8A"]}])");
  return Meta::from_dict(d);
}

TEST(MetaSensors, LookupAndMask) {
  Meta m = with_sensors();
  ASSERT_NE(m.sensor_by_id(2), nullptr);
  // Compares pointers, so the lookup must return the stored record itself and not an equal copy.
  EXPECT_EQ(m.sensor_by_id(2), (*m.sensors)[0]);
  EXPECT_EQ(m.sensor_by_id(9), nullptr);
  // The flags follow B02, B03, B04, B8A. The sensor lists B04 and B02, which sets the first and
  // third.
  EXPECT_EQ(m.observed_band_mask(2), (std::vector<bool>{true, false, true, false}));
  EXPECT_FALSE(m.observed_band_mask(9));
  m.sensors.reset();
  EXPECT_EQ(m.sensor_by_id(2), nullptr);
}

// Records are compared by value and edited in place through whoever holds them.
TEST(MetaRecords, SharedRecordsKeepEditsAndCompareByValue) {
  Meta m = with_sensors();
  // Built separately, so the two share no records and equality has to come from comparing values.
  Meta twin = with_sensors();
  EXPECT_EQ(m, twin);
  m.sensor_by_id(1)->name = "renamed";
  EXPECT_EQ(m.to_dict()["sensors"][2]["name"], "renamed");
  EXPECT_FALSE(m == twin);
  // The pointer keeps the old record alive after the list is replaced. The list now holds a copy,
  // so renaming the old record must not show up in m.
  std::shared_ptr<BandInfo> kept = m.bands[1];
  m.bands = {std::make_shared<BandInfo>(*kept)};
  kept->name = "gone";
  EXPECT_EQ(m.bands[0]->name, "B03");
  twin.time = std::make_shared<TimeInfo>();
  // Only one side has a time. Both directions are checked, since either operand may be the one
  // without it.
  EXPECT_FALSE(twin == with_sensors());
  EXPECT_FALSE(with_sensors() == twin);
}

// Gathers what is hard to carry through text: non-ASCII letters, quotes, a newline, NaN, and empty
// and nested containers.
Meta rich() {
  Meta m = with_sensors();
  m.bands[0]->description = "Bl\u00e5 \u00e9t\u00e9 \"q\"\n";
  m.crs = "EPSG:32633";
  m.transform = Affine{30.0, 0.0, 500.0, 0.0, -30.0, 900.0};
  m.missing_fill = std::nan("");
  m.time = std::make_shared<TimeInfo>(
      TimeInfo::from_dict(Json::parse(R"({"values": ["2020-01-01T00:00:00"]})")));
  m.extras["nested"] = Json::parse(R"({"a": [], "b": {}, "c": [1.5, {"d": null}]})");
  return m;
}

TEST(MetaJson, WritesPythonText) {
  Meta m = Meta::from_dict(minimal());
  // Set after reading, yet written last: unset fields follow the ones that are written each time.
  // The value must keep its ".0" to remain a float.
  m.missing_fill = -9999.0;
  EXPECT_EQ(m.to_json(std::nullopt),
            R"({"format": "zema", "version": "0.9.0", "shape": [12, 256, 512, 4], )"
            R"("axes": ["time", "y", "x", "band"], "dtype": "float32", "bands": [], )"
            R"("pixel_anchor": "upper_left", "use_log": false, "missing_fill": -9999.0})");
  // The default form indents by two spaces and puts each array element on its own line, but an
  // empty array stays as [] and no newline ends the text.
  std::string two = m.to_json();
  EXPECT_EQ(two.rfind("{\n  \"format\": \"zema\",\n  \"version\": \"0.9.0\",\n", 0), 0u);
  EXPECT_NE(two.find("\"shape\": [\n    12,\n"), std::string::npos);
  EXPECT_NE(two.find("\"bands\": [],\n"), std::string::npos);
  EXPECT_NE(two.back(), '\n');
}

TEST(MetaJson, RoundTripsRichRecord) {
  Meta m = rich();
  std::string text = m.to_json();
  EXPECT_NE(text.find("Bl\u00e5 \u00e9t\u00e9 \\\"q\\\"\\n"), std::string::npos);
  EXPECT_NE(text.find("\"missing_fill\": NaN"), std::string::npos);
  Meta back = Meta::from_json(text);
  EXPECT_TRUE(std::isnan(back.missing_fill.get<double>()));
  back.missing_fill = m.missing_fill = 0.0;  // NaN never equals itself
  EXPECT_EQ(back, m);
  // Equal records must also give equal text, here at an indent other than the default.
  EXPECT_EQ(back.to_json(4), m.to_json(4));
}

TEST(MetaJson, RefusesBadText) {
  std::string text = Meta::from_dict(minimal()).to_json();
  // A byte order mark is valid UTF-8, so it passes the byte check and is refused afterwards by the
  // parser.
  EXPECT_THROW(Meta::from_json("\xEF\xBB\xBF" + text), ValueError);
  // Twenty ASCII bytes come first, so the bad byte sits at position 20 counted from zero.
  EXPECT_EQ(message_of<ValueError>([&] { Meta::from_json(text.substr(0, 20) + "\xff" + text); }),
            "'utf-8' codec can't decode byte 0xff in position 20: invalid start byte");
  EXPECT_THROW(Meta::from_json("\xED\xA0\x80"), ValueError);  // an encoded surrogate
  EXPECT_THROW(Meta::from_json("{\"format\": "), ValueError);
  // This is valid JSON, so the failure is the type check for an object and not a parse error.
  EXPECT_THROW(Meta::from_json("[1]"), TypeError);
}

}  // namespace
}  // namespace zema::format
