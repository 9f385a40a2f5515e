/*
 * Checks the dataset property functions against small metadata texts, and against real containers
 * and files in temporary folders where the answer depends on them. meta_of supplies a base grid of
 * 3 frames, 40 rows, 50 columns and 2 bands, and a test adds only the JSON keys it is about.
 * Transforms and readable CRS forms run as parameterised cases, while the other properties have
 * plain tests that put the normal answer beside the absent and the failing one.
 */
#include "zema/dataset/properties.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "dataset/properties_fixture.h"
#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::dataset {
namespace {

namespace fs = std::filesystem;
using testfix::meta_of;
using testutil::message_of;
using testutil::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One transform with its expected box and pixel size. The label becomes part of the test name, so
// it must be unique and use only letters, digits and underscores.
struct GeoCase {
  const char* label;
  const char* transform;  // the meta.json value; empty for none
  BoundingBox box;
  std::pair<double, double> res;
};

class DatasetGeo : public ::testing::TestWithParam<GeoCase> {};

// The fixture grid is 40 rows by 50 columns.
TEST_P(DatasetGeo, BoundsAreOrderedAndResolutionIsUnsigned) {
  const GeoCase& c = GetParam();
  // An empty transform adds no key at all, so the metadata truly lacks one instead of holding a
  // null.
  const std::string key = *c.transform ? std::string(R"("transform": )") + c.transform : "";
  const format::Meta m = meta_of(key);
  EXPECT_EQ(bounds(m), c.box);
  EXPECT_EQ(resolution(m), c.res);
}

// North up: x runs from 100 to 100 + 50 * 10 = 600, and y from 900 down to 900 - 40 * 10 = 500. A
// positive e moves y up to 1300 instead, and a negative a moves x left to -400, yet the smaller
// value still comes first. In the rotation case b and d play no part: 50 * 2 = 100 and 40 * -3 =
// -120.
INSTANTIATE_TEST_SUITE_P(
    Transforms, DatasetGeo,
    ::testing::Values(
        GeoCase{"none", "", {0, 0, 50, 40}, {1.0, 1.0}},
        GeoCase{"north_up", R"({"a": 10, "b": 0, "c": 100, "d": 0, "e": -10, "f": 900})",
                {100, 500, 600, 900}, {10, 10}},
        GeoCase{"south_up", R"({"a": 10, "b": 0, "c": 100, "d": 0, "e": 10, "f": 900})",
                {100, 900, 600, 1300}, {10, 10}},
        GeoCase{"east_left", R"({"a": -10, "b": 0, "c": 100, "d": 0, "e": -10, "f": 900})",
                {-400, 500, 100, 900}, {10, 10}},
        GeoCase{"rotation_ignored", R"({"a": 2, "b": 7, "c": 0, "d": 5, "e": -3, "f": 0})",
                {0, -120, 100, 0}, {2, 3}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DatasetShape, FollowsTheAxisNamesNotTheirPositions) {
  const auto m = format::Meta::from_json(
      R"({"format": "zema", "version": "0.9.0", "shape": [4, 12, 40, 50],
          "axes": ["band", "time", "y", "x"], "dtype": "float32"})");
  EXPECT_EQ(shape(m), (std::array<int64_t, 4>{12, 40, 50, 4}));
  // Missing time and band axes count as length 1, but a missing x axis below is an error.
  const auto flat = format::Meta::from_json(
      R"({"format": "zema", "version": "0.9.0", "shape": [40, 50],
          "axes": ["y", "x"], "dtype": "float32"})");
  EXPECT_EQ(shape(flat), (std::array<int64_t, 4>{1, 40, 50, 1}));
  const auto no_x = format::Meta::from_json(
      R"({"format": "zema", "version": "0.9.0", "shape": [40], "axes": ["y"], "dtype": "f4"})");
  EXPECT_THROW(shape(no_x), ValueError);
}

TEST(DatasetBands, NamesAndWavelengths) {
  EXPECT_EQ(band_names(meta_of()), std::nullopt);
  EXPECT_EQ(band_wavelengths(meta_of()), std::nullopt);

  // Bands that exist without wavelengths still give names, while the wavelengths are nullopt as if
  // there were no bands.
  const auto unset = meta_of(R"("bands": [{"name": "red"}, {"name": "nir"}])");
  EXPECT_THAT(*band_names(unset), ElementsAre("red", "nir"));
  EXPECT_EQ(band_wavelengths(unset), std::nullopt);

  // One wavelength is enough for a full list, with null holding the place of red.
  const auto one = meta_of(R"("bands": [{"name": "red"}, {"name": "nir", "center_wavelength": 842}])");
  EXPECT_THAT(*band_wavelengths(one), ElementsAre(Json(nullptr), Json(842)));
}

TEST(DatasetTimes, ObservationTextsAndSensors) {
  EXPECT_TRUE(observation_texts(meta_of()).empty());
  EXPECT_TRUE(observation_texts(meta_of(R"("time": {"values": []})")).empty());

  // Three frames but only two sensor records: frame 1 finds id 2, and frame 3 is the first one
  // past the list.
  const auto m = meta_of(R"("time": {"values": ["2024-01-01", "2024-01-11", "2024-01-21"],
                                     "sensor_id": [1, 2, 9]},
                            "sensors": [{"id": 1, "name": "s2a", "bands": ["red"]},
                                        {"id": 2, "name": "l8", "bands": ["red", "nir"]}])");
  EXPECT_THAT(observation_texts(m), ElementsAre("2024-01-01", "2024-01-11", "2024-01-21"));
  EXPECT_THAT(*sensor_ids(m), ElementsAre(1, 2, 9));
  EXPECT_EQ(frame_sensor(m, 1)->name, "l8");
  EXPECT_EQ(frame_sensor(m, 2), nullptr);  // id 9 has no record
  EXPECT_THROW(frame_sensor(m, 3), IndexError);

  const auto no_ids = meta_of(R"("time": {"values": ["2024-01-01"]})");
  EXPECT_EQ(sensor_ids(no_ids), std::nullopt);
  // Without an id list there is no range to check, so even frame 99 gives nullptr and not an
  // IndexError.
  EXPECT_EQ(frame_sensor(no_ids, 99), nullptr);
  const auto no_table = meta_of(R"("time": {"values": ["2024-01-01"], "sensor_id": [1]})");
  EXPECT_EQ(frame_sensor(no_table, 0), nullptr);

  // The message must give the position and type of the offending value, here the number at index
  // 1.
  const auto bad = meta_of(R"("time": {"values": ["2024-01-01", 5]})");
  EXPECT_THAT(message_of<TypeError>([&] { observation_texts(bad); }),
              HasSubstr("time value 1 is int (5)"));
}

TEST(DatasetNodata, ConvertsAsFloatDoes) {
  EXPECT_EQ(nodata(meta_of()), std::nullopt);
  // A fill of 0 is a real value and must not be taken for an absent one.
  EXPECT_EQ(nodata(meta_of(R"("missing_fill": 0)")), 0.0);
  EXPECT_EQ(nodata(meta_of(R"("missing_fill": "-9999")")), -9999.0);
  // NaN never equals itself, so this needs isnan instead of a comparison.
  EXPECT_TRUE(std::isnan(*nodata(meta_of(R"("missing_fill": "nan")"))));
}

TEST(DatasetResiduals, AnswerFromTheChunkHeads) {
  TempDir tmp;
  const std::string plain = testfix::chunk_blob(R"({"has_residuals": false})");
  const std::string with = testfix::chunk_blob(R"({"has_residuals": true})", "resid");
  EXPECT_FALSE(any_chunk_has_residuals(*testfix::write_fixture(tmp.path() / "a.zema", meta_of(), {})));
  EXPECT_FALSE(any_chunk_has_residuals(
      *testfix::write_fixture(tmp.path() / "b.zema", meta_of(), {plain, plain})));
  // The flag sits on the second chunk, so the scan has to go past the first one.
  EXPECT_TRUE(any_chunk_has_residuals(
      *testfix::write_fixture(tmp.path() / "c.zema", meta_of(), {plain, with})));
  // A damaged head is an error, not a silent "no".
  EXPECT_THROW(any_chunk_has_residuals(
                   *testfix::write_fixture(tmp.path() / "d.zema", meta_of(), {plain, "\xff\xff"})),
               ValueError);
}

// The stored value is JSON text, so a CRS given as a string carries its own quotes inside the raw
// literal. in_wkt is a fragment the resulting WKT must contain.
struct CrsCase {
  const char* label;
  const char* stored;  // JSON
  const char* in_wkt;
};

class DatasetCrsRead : public ::testing::TestWithParam<CrsCase> {};

TEST_P(DatasetCrsRead, GivesWkt) {
  const auto wkt = crs_wkt(parse_json(GetParam().stored));
  // Ends the test here on nullopt, since the lines below dereference the result.
  ASSERT_TRUE(wkt);
  EXPECT_THAT(*wkt, HasSubstr(GetParam().in_wkt));
  OGRSpatialReference back;
  EXPECT_EQ(back.importFromWkt(wkt->c_str()), OGRERR_NONE);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DatasetCrsRead,
    ::testing::Values(CrsCase{"authority", R"("EPSG:4326")", "WGS 84"},
                      CrsCase{"epsg_int", "32633", "UTM zone 33N"},
                      CrsCase{"auth_pair", R"(["EPSG", 3857])", "Pseudo-Mercator"},
                      CrsCase{"proj_text", R"("+proj=utm +zone=32 +datum=WGS84")", "UTM"},
                      CrsCase{"proj_dict", R"({"proj": "utm", "zone": 32, "south": true})",
                              "\"UTM zone 32S\""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DatasetCrs, NoneAndUnreadableValues) {
  EXPECT_EQ(crs_wkt(Json(nullptr)), std::nullopt);
  // The two texts pass crs_input and are refused in crs_wkt itself, the empty one without asking
  // GDAL. The number, the three-item list and the empty object are refused in crs_input. Both
  // messages share the wording checked here.
  for (const char* stored : {R"("not a crs")", R"("")", "1.5", "[1, 2, 3]", "{}"}) {
    EXPECT_THAT(message_of<ValueError>([&] { crs_wkt(parse_json(stored)); }),
                HasSubstr("cannot be read as a coordinate reference system"))
        << stored;
  }
}

TEST(DatasetCrs, ATextNamingAFileIsNotRead) {
  TempDir tmp;
  const fs::path file = tmp.path() / "crs.wkt";
  OGRSpatialReference srs;
  ASSERT_EQ(srs.importFromEPSG(4326), OGRERR_NONE);
  char* wkt = nullptr;
  srs.exportToWkt(&wkt);
  // The temporary stream closes at the end of this statement, so the content is on disk before
  // GDAL reads it.
  std::ofstream(file) << wkt;
  CPLFree(wkt);
  // GDAL without limits would take the file's content as the CRS.
  OGRSpatialReference unlimited;
  // Shows that the file does hold a readable CRS, so the throw below comes from the limits and not
  // from bad content.
  ASSERT_EQ(unlimited.SetFromUserInput(file.c_str()), OGRERR_NONE);
  EXPECT_THROW(crs_wkt(Json(file.string())), ValueError);
}

TEST(DatasetSourceVersion, ComesFromTheOpenFile) {
  TempDir tmp;
  const fs::path p = tmp.path() / "a.zema";
  std::ofstream(p) << "12345";
  const int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st {};
  // Taken by path while the path still names the opened file, to give an independent expected
  // time.
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  const SourceVersion v = source_version(fd, p.string());
  EXPECT_EQ(v.size_bytes, 5);
  EXPECT_EQ(v.mtime_ns, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec);

  // Another file moved over the path does not change what the open file reports.
  const fs::path q = tmp.path() / "b.zema";
  std::ofstream(q) << "a longer replacement";
  // The rename replaces the directory entry only. The descriptor still refers to the first file,
  // with its 5 bytes and old time.
  fs::rename(q, p);
  EXPECT_EQ(source_version(fd, p.string()), v);
  ::close(fd);

  // The descriptor is closed by now, so fstat fails with errno 9, and the label appears in the
  // message although no such file was opened.
  EXPECT_EQ(message_of<OSError>([&] { source_version(fd, "gone.zema"); }),
            "[Errno 9] Bad file descriptor: 'gone.zema'");
}

}  // namespace
}  // namespace zema::dataset
