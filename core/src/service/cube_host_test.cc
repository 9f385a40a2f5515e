/*
 * Checks identifier text, the metadata record and index selection against literal expected values.
 * Most record tests begin with one shared metadata object and change or erase entries to reach a
 * default or an error. Expected records are compared as dumped text, which makes key order and the
 * difference between integers and floats part of the contract.
 */
#include "zema/service/cube_host.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::service {
namespace {

TEST(CubeHostIds, AreVersionFourUuidText) {
  std::array<uint8_t, 16> bytes{};
  // Distinct bytes from f0 to ff reveal any reordering. Byte 6 turns from f6 into 46 and byte 8
  // from f8 into b8.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xf0 + i);
  // Version nibble 4 at byte 6, variant bits 10 at byte 8, the rest as given.
  EXPECT_EQ(uuid4_text(bytes), "f0f1f2f3-f4f5-46f7-b8f9-fafbfcfdfeff");
  // With zero input, the only nonzero digits are the ones the function sets itself: the version 4
  // and the variant 8.
  bytes.fill(0);
  EXPECT_EQ(uuid4_text(bytes), "00000000-0000-4000-8000-000000000000");

  // The variant fixes the top two bits of its digit to 10 and leaves two free, hence 8, 9, a or b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_file_id();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Has neither band names, wavelengths nor a source path, so their defaults show in the record. The
// last norm is the integer 1, which the record must give as 1.0.
Json reader_meta() {
  return Json::parse(R"({
    "shape": [3, 10, 20, 2], "timestamps": ["2021-01-01T00:00:00Z", "2021-01-02T00:00:00Z",
    "2021-01-03T00:00:00Z"], "t_norms": [0.0, 0.5, 1], "crs": "EPSG:32633",
    "transform": [2.0, 0.0, 100.0, 0.0, -2.0, 900.0],
    "global_start_date": "2021-01-01T00:00:00Z", "global_end_date": null})");
}

TEST(CubeHostRecord, HoldsItsFifteenEntriesInOrder) {
  const Json r = metadata_record(reader_meta(), Json::parse(R"({"n_bands": 2})"), true, false);
  std::vector<std::string> keys;
  // The keys are collected by iteration, so the comparison covers their order as well as their
  // presence.
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"file_path", "height", "width", "n_bands",
                                            "n_timestamps", "crs", "bounds", "resolution",
                                            "band_names", "has_residuals", "has_mask",
                                            "timestamps", "global_start_date", "global_end_date",
                                            "bands"}));
  // Parsing and dumping the literal removes its spacing but keeps 2 and 2.0 apart, a difference
  // that comparing the JSON values directly would miss.
  EXPECT_EQ(r.dump(), Json::parse(R"({
    "file_path": "", "height": 10, "width": 20, "n_bands": 2, "n_timestamps": 3,
    "crs": "EPSG:32633",
    "bounds": {"left": 100.0, "bottom": 880.0, "right": 140.0, "top": 900.0},
    "resolution": [2.0, 2.0], "band_names": null, "has_residuals": true, "has_mask": false,
    "timestamps": [{"index": 0, "datetime": "2021-01-01T00:00:00Z", "t_norm": 0.0},
                   {"index": 1, "datetime": "2021-01-02T00:00:00Z", "t_norm": 0.5},
                   {"index": 2, "datetime": "2021-01-03T00:00:00Z", "t_norm": 1.0}],
    "global_start_date": "2021-01-01T00:00:00Z", "global_end_date": null,
    "bands": [{"index": 0, "name": null, "wavelength": null},
              {"index": 1, "name": null, "wavelength": null}]})").dump());
}

// Each field is JSON text, so a case can say null or choose between integers and floats.
struct BoundsCase {
  const char* transform;
  const char* bounds;      // left, bottom, right, top
  const char* resolution;
};

class CubeHostBounds : public testing::TestWithParam<BoundsCase> {};

TEST_P(CubeHostBounds, AreOrderedWhateverTheSigns) {
  Json meta = reader_meta();
  meta["transform"] = Json::parse(GetParam().transform);
  const Json r = metadata_record(meta, Json::object(), false, false);
  EXPECT_EQ(r["bounds"].dump(), Json::parse(GetParam().bounds).dump());
  EXPECT_EQ(r["resolution"].dump(), Json::parse(GetParam().resolution).dump());
}

// The grid has 10 rows and 20 columns. In the westward case the far column edge is 100 - 3 * 20 =
// 40, which becomes left, and the far row edge is 50 - 10 = 40, which becomes bottom. Bounds are
// floats even for integer coefficients, while the resolution stays [3, 1].
INSTANTIATE_TEST_SUITE_P(
    Transforms, CubeHostBounds,
    testing::Values(
        // North-up, 10 rows by 20 columns.
        BoundsCase{"[2.0, 0.0, 100.0, 0.0, -2.0, 900.0]",
                   R"({"left": 100.0, "bottom": 880.0, "right": 140.0, "top": 900.0})",
                   "[2.0, 2.0]"},
        // South-up: the rows grow northward, so f is the bottom.
        BoundsCase{"[2.0, 0.0, 100.0, 0.0, 2.0, 900.0]",
                   R"({"left": 100.0, "bottom": 900.0, "right": 140.0, "top": 920.0})",
                   "[2.0, 2.0]"},
        // Columns running west, integer coefficients: the resolution keeps their kind.
        BoundsCase{"[-3, 0, 100, 0, -1, 50]",
                   R"({"left": 40.0, "bottom": 40.0, "right": 100.0, "top": 50.0})", "[3, 1]"},
        BoundsCase{"null", "null", "null"}));

TEST(CubeHostRecord, BandsTimesAndDefaults) {
  Json meta = reader_meta();
  meta.erase("transform");
  meta["t_norms"] = Json::array({0.0, 0.5});  // shorter: two time records
  meta["band_names"] = Json::array({"red"});
  // An empty list behaves like an absent one, so each wavelength is null; the single name goes to
  // band 0 and the other two bands get null.
  meta["band_wavelengths"] = Json::array();
  meta["source_path"] = "/data/cube.zema";
  Json r = metadata_record(meta, Json::parse(R"({"n_bands": 3})"), false, true);
  EXPECT_EQ(r["file_path"], "/data/cube.zema");
  EXPECT_TRUE(r["bounds"].is_null() && r["resolution"].is_null());
  EXPECT_EQ(r["timestamps"].size(), 2u);
  EXPECT_EQ(r["bands"].dump(), Json::parse(R"([{"index": 0, "name": "red", "wavelength": null},
    {"index": 1, "name": null, "wavelength": null},
    {"index": 2, "name": null, "wavelength": null}])").dump());
  EXPECT_TRUE(r["has_mask"].get<bool>());

  // No t_norms: no time records. No n_bands: one band.
  meta.erase("t_norms");
  r = metadata_record(meta, Json::object(), false, false);
  EXPECT_TRUE(r["timestamps"].empty());
  EXPECT_EQ(r["n_bands"], 1);
  EXPECT_EQ(r["bands"].size(), 1u);

  // Nothing stands in for the shape, so its absence is an error. The message keeps the quotes
  // around the key, as Python prints a KeyError.
  meta.erase("shape");
  EXPECT_EQ(testutil::message_of<KeyError>(
                [&] { metadata_record(meta, Json::object(), false, false); }),
            "'shape'");
  meta = reader_meta();
  // The text sits at index 2, the x origin, which is read for the bounds; bad text at index 1 or 3
  // would not be noticed, as those entries are not read.
  meta["transform"] = Json::array({1.0, 0.0, "x", 0.0, -1.0, 0.0});
  EXPECT_THROW(metadata_record(meta, Json::object(), false, false), TypeError);
}

TEST(CubeHostSeries, SelectsBandsInTheOrderAsked) {
  // With 3 bands, -1 resolves to 2, so band 2 appears three times and stays where it was asked
  // for.
  const std::vector<int64_t> asked{2, 0, -1, 2};
  EXPECT_EQ(band_columns(asked, 3), (std::vector<int64_t>{2, 0, 2, 2}));
  EXPECT_TRUE(band_columns({}, 3).empty());
  // 3 is the first index past the end; the valid 0 before it does not let a partial result
  // through.
  const std::vector<int64_t> outside{0, 3};
  EXPECT_EQ(testutil::message_of<IndexError>([&] { band_columns(outside, 3); }),
            "index 3 is out of bounds for axis 1 with size 3");
  // With 3 bands, -3 is the lowest index allowed, so -4 is the first one refused.
  const std::vector<int64_t> below{-4};
  EXPECT_THROW(band_columns(below, 3), IndexError);

  // More time records than decoded frames: the entry past the last frame is refused.
  EXPECT_NO_THROW(check_series_rows(2, 2));
  // Zero rows pass, since a cube without time records asks for no frame.
  EXPECT_NO_THROW(check_series_rows(0, 2));
  EXPECT_EQ(testutil::message_of<IndexError>([&] { check_series_rows(3, 2); }),
            "index 2 is out of bounds for axis 0 with size 2");
}

}  // namespace
}  // namespace zema::service
