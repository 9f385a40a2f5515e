/*
 * Pins down the metadata builders by example, from the time text helper up to whole dataset and
 * chunk records. Several tests build a record, change one input and build again, so the later
 * checks depend on what the earlier steps left set. The cases concentrate on defaults, on inputs
 * shorter than the band count and on which input wins when two describe the same thing.
 */
#include "zema/encoder/package/chunk_metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zema/base/error.h"
#include "zema/format/dates.h"

namespace zema::encoder {
namespace {

using ::testing::ElementsAre;

// Texts that already carry a zone come back unconverted: +02:00 stays and is not shifted to UTC.
TEST(Isoize, NormalisesTimeTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"2021-06-01 10:30:00", "2021-06-01T10:30:00Z"},
      {"2021-06-01T10:30:00", "2021-06-01T10:30:00Z"},
      {"2021-06-01T10:30:00+02:00", "2021-06-01T10:30:00+02:00"},
      {"2021-06-01T10:30:00-05:00", "2021-06-01T10:30:00-05:00"},
      {"2021-06-01T10:30:00Z", "2021-06-01T10:30:00Z"},
      {"2021-06-01 10:30:00 extra", "2021-06-01T10:30:00 extraZ"},  // only the first blank
      {"2021-06-01", "2021-06-01T00:00:00Z"},                       // a date alone is midnight UTC
      {"2021-06-01T00:00:00.000000000", "2021-06-01T00:00:00.000000000Z"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(isoize(in), out) << in;
  }
  // Every date form written reads back.
  for (const char* in : {"2021-06-01", "2021-06-01 10:30:00", "2021-06-01T10:30:00+02:00"}) {
    // Ties the writer to the format library's parser, so a change in isoize that the parser cannot
    // read fails here.
    EXPECT_NO_THROW(format::parse_iso_datetime(isoize(in))) << in;
  }
}

TEST(TrainDataRange, PairsPerBand) {
  const Json pair = Json::array({0.0, 1.0});
  EXPECT_EQ(train_data_range(nullptr, 3), Json::array({pair, pair, pair}));
  // The integers stay integers, since the pair is copied and not converted to floating point.
  EXPECT_EQ(train_data_range(Json::array({0, 100}), 2), Json::parse("[[0, 100], [0, 100]]"));
  // Per-band pairs are kept as they are, however many there are.
  EXPECT_EQ(train_data_range(Json::parse("[[0, 1], [5, 9]]"), 3), Json::parse("[[0, 1], [5, 9]]"));
  // Two pairs for one band remain two; n_bands matters only for null and for a single pair.
  EXPECT_EQ(train_data_range(Json::parse("[[0, 1], [2, 3]]"), 1), Json::parse("[[0, 1], [2, 3]]"));
  // Three numbers are neither a pair nor a list of pairs, so the first number fails as a band
  // entry.
  EXPECT_THROW(train_data_range(Json::parse("[0, 1, 2]"), 3), TypeError);
  EXPECT_THROW(train_data_range(5, 3), TypeError);
}

TEST(DatasetMeta, DefaultsOfAnEmptyRecord) {
  DatasetMetaInputs in;
  // The last extent asks for three bands, and nothing else is set, so the names, scales and
  // offsets checked below are all generated.
  in.shape = {5, 10, 20, 3};
  const format::Meta m = build_dataset_meta(in);
  EXPECT_THAT(m.shape, ElementsAre(5, 10, 20, 3));
  EXPECT_THAT(m.axes, ElementsAre("time", "y", "x", "band"));
  // build_dataset_meta copies dtype and pixel_anchor, so these two values are the defaults of the
  // input struct.
  EXPECT_EQ(m.dtype, "uint8");
  EXPECT_EQ(m.pixel_anchor, "upper_left");
  ASSERT_EQ(m.bands.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.bands[i]->name, "B" + std::to_string(i + 1));
    EXPECT_EQ(m.bands[i]->scale_factor, 1.0);
    EXPECT_EQ(m.bands[i]->add_offset, 0.0);
    EXPECT_TRUE(m.bands[i]->valid_range.is_null());
  }
  EXPECT_FALSE(m.use_log);
  EXPECT_TRUE(m.crs.is_null());
  EXPECT_FALSE(m.transform);
  EXPECT_EQ(m.time, nullptr);
  EXPECT_FALSE(m.sensors);
  EXPECT_EQ(m.version, format::kFormatVersion);
}

TEST(DatasetMeta, GeneratedBands) {
  DatasetMetaInputs in;
  in.shape = {1, 2, 2, 3};
  in.band_names = std::vector<std::string>{"red", "green", "blue"};
  // The array covers band 0 only, so bands 1 and 2 get 1.0, whereas the scalar offset of 2.0
  // reaches all three.
  in.scale_factor = Json::array({0.5});
  in.add_offset = 2.0;
  in.data_range = Json::array({0, 100});
  format::Meta m = build_dataset_meta(in);
  EXPECT_EQ(m.bands[2]->name, "blue");
  EXPECT_EQ(m.bands[0]->scale_factor, 0.5);
  EXPECT_EQ(m.bands[1]->scale_factor, 1.0);
  EXPECT_EQ(m.bands[2]->add_offset, 2.0);
  EXPECT_EQ(m.bands[1]->valid_range, Json::array({0, 100}));

  in.data_range = Json::parse("[[0, 1], [2, 3], [4, 5]]");
  m = build_dataset_meta(in);
  EXPECT_EQ(m.bands[2]->valid_range, Json::array({4, 5}));
  // One range for three bands fails at band 1; a list of pairs is not stretched the way a single
  // pair is.
  in.data_range = Json::parse("[[0, 1]]");
  EXPECT_THROW(build_dataset_meta(in), IndexError);
  // The short range is cleared first, so the next throw can come only from the short name list.
  in.data_range = nullptr;
  in.band_names = std::vector<std::string>{"red"};
  EXPECT_THROW(build_dataset_meta(in), IndexError);
  in.band_names = std::vector<std::string>{};  // empty: generated names
  EXPECT_EQ(build_dataset_meta(in).bands[2]->name, "B3");
  // Band records win over every generated field.
  in.band_records = std::vector<Json>{Json::parse(R"({"name": "nir", "scale_factor": 0.1})")};
  m = build_dataset_meta(in);
  ASSERT_EQ(m.bands.size(), 1u);
  EXPECT_EQ(m.bands[0]->name, "nir");
}

TEST(DatasetMeta, TimeAxis) {
  DatasetMetaInputs in;
  in.shape = {2, 1, 1, 1};
  // A global date on its own must not create a time axis.
  in.global_start = "2020-01-01";
  EXPECT_EQ(build_dataset_meta(in).time, nullptr);  // no timestamps: no time axis
  // The two texts take different paths through isoize: one has its blank replaced and a Z added,
  // the other gains midnight.
  in.timestamps = {"2020-01-01 00:00:00", "2020-01-02"};
  in.sensor_id = std::vector<int64_t>{1, 2};
  in.calendar = "proleptic_gregorian";
  const format::Meta m = build_dataset_meta(in);
  ASSERT_NE(m.time, nullptr);
  EXPECT_EQ(m.time->values, Json::array({"2020-01-01T00:00:00Z", "2020-01-02T00:00:00Z"}));
  EXPECT_EQ(m.time->global_start, "2020-01-01T00:00:00Z");
  // The end date was never given, so it stays null instead of being derived from the last
  // timestamp.
  EXPECT_TRUE(m.time->global_end.is_null());
  EXPECT_EQ(m.time->calendar, "proleptic_gregorian");
  EXPECT_THAT(*m.time->sensor_id, ElementsAre(1, 2));
}

TEST(ChunkMeta, FieldsAndExtras) {
  ChunkMetaInputs in;
  in.model_config = Json::parse(R"({"n_bands": 2, "block_size": [1, 1]})");
  in.quantization = Json::parse(R"({"mode": "float16"})");
  in.has_residuals = true;
  // The count used for the ranges comes from this field, not from n_bands inside model_config.
  in.n_bands = 2;
  in.local_planar_params = Json::parse(R"({"lon_min": 0.0})");
  in.norm_mode = 3;
  format::ChunkMeta c = build_chunk_meta(in);
  EXPECT_EQ(c.model_config, in.model_config);
  EXPECT_EQ(c.quantization_info->mode(), "float16");
  // data_range is unset, so each of the two bands gets the default pair.
  EXPECT_EQ(*c.train_data_range, Json::parse("[[0.0, 1.0], [0.0, 1.0]]"));
  EXPECT_FALSE(c.train_time_range);
  EXPECT_TRUE(c.has_residuals);
  EXPECT_FALSE(c.residual_info);
  // norm_mode, then local_xyz_params and local_planar_params where set, in that order.
  EXPECT_EQ(c.extras.dump(), R"({"norm_mode":3,"local_planar_params":{"lon_min":0.0}})");

  in.global_start = "2020-01-01";
  EXPECT_FALSE(build_chunk_meta(in).train_time_range);  // one date alone gives none
  in.global_end = "2020-12-31";
  in.n_timestamps = 12;
  in.residual_info = Json::parse(R"({"dtype": "int16"})");
  c = build_chunk_meta(in);
  // The bare dates are expanded to midnight, and the timestamp count is passed through as given.
  EXPECT_EQ(*c.train_time_range,
            (format::TrainTimeRange{"2020-01-01T00:00:00Z", "2020-12-31T00:00:00Z", 12}));
  // Reading the residual info and writing it back must neither add nor lose keys.
  EXPECT_EQ(c.residual_info->to_dict(), *in.residual_info);
}

}  // namespace
}  // namespace zema::encoder
