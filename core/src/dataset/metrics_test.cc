/*
 * Builds small containers whose chunks carry hand-written quality records and checks how metrics()
 * pools them into one result per dataset. The string helpers nest: band objects go into a record,
 * and the record goes into a chunk's extras. The fixture writes such chunks to a temporary
 * container, with optional metadata and sidecars, and runs metrics() on it. The cases cover
 * weighting by count, where names, peaks and source come from, input with nothing to pool,
 * unreadable chunks, a stored sidecar and malformed records.
 */
#include "zema/dataset/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "dataset/properties_fixture.h"
#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::dataset {
namespace {

using testfix::chunk_blob;
using testfix::meta_of;
using testutil::message_of;
using testutil::PrintedLines;
using testutil::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A chunk whose extras hold `record` (JSON), with `ranges` as train_data_range when given.
std::string recorded(std::string_view record, std::string_view ranges = {}) {
  // The outer object stays open until the return, so train_data_range lands beside extras and not
  // inside it. The record goes in verbatim, which lets a test pass null, an empty object or a
  // wrongly typed field.
  std::string meta = R"({"extras": {"quality_metrics": )" + std::string(record) + "}";
  if (!ranges.empty()) meta += R"(, "train_data_range": )" + std::string(ranges);
  return chunk_blob(meta + "}");
}

// One entry of a record's bands array. It carries no count of its own: the record's single n_valid
// weights all its bands.
std::string band(double rmse, double mae, double max) {
  return "{\"rmse\": " + float_repr(rmse) + ", \"mae\": " + float_repr(mae) +
         ", \"max\": " + float_repr(max) + "}";
}

// `source` is raw JSON, so a string must bring its own quotes; an empty argument leaves the key
// out altogether.
std::string record(int64_t n, const std::vector<std::string>& bands,
                   std::string_view source = "\"sampled\"") {
  std::string out = "{\"n_valid\": " + std::to_string(n) + ", \"unit\": \"physical\", \"bands\": [";
  for (size_t i = 0; i < bands.size(); ++i) out += (i ? ", " : "") + bands[i];
  out += "]";
  if (!source.empty()) out += ", \"source\": " + std::string(source);
  return out + "}";
}

class DatasetMetrics : public ::testing::Test {
 protected:
  // The default metadata names a single band, and n_ gives each call its own file, so one test can
  // pool several times.
  std::optional<Json> pooled(const std::vector<std::string>& blobs,
                             const format::Meta& meta = meta_of(R"("bands": [{"name": "red"}])"),
                             const std::vector<testfix::Sidecar>& sidecars = {}) {
    const auto box = testfix::write_fixture(tmp_.path() / ("c" + std::to_string(n_++) + ".zema"),
                                            meta, blobs, sidecars);
    return metrics(*box);
  }
  TempDir tmp_;
  // Starts at 0 for each test, because gtest builds a new fixture object, and with it a new
  // TempDir, every time.
  int n_ = 0;
};

TEST_F(DatasetMetrics, TwoChunksPoolByTheirCounts) {
  const auto m = pooled({recorded(record(100, {band(1.0, 0.5, 3.0)}), "[[0, 10]]"),
                         recorded(record(300, {band(2.0, 1.0, 2.0)}))});
  ASSERT_TRUE(m);
  const Json& b = (*m)["bands"][0];
  EXPECT_EQ(b["band"], "red");
  // Squared errors are averaged by count and the root is taken last: (100 * 1 + 300 * 4) / 400 =
  // 3.25. Averaging the rmse values themselves would give 1.75.
  EXPECT_NEAR(b["rmse"].get<double>(), std::sqrt(3.25), 1e-12);
  EXPECT_NEAR(b["rmse"].get<double>(), 1.8027756, 1e-7);
  // (100 * 0.5 + 300 * 1.0) / 400 = 0.875; the pooled max is the larger one, not an average.
  EXPECT_DOUBLE_EQ(b["mae"].get<double>(), 0.875);
  EXPECT_EQ(b["max"].get<double>(), 3.0);
  EXPECT_EQ(b["n_valid"], 400);
  EXPECT_TRUE(b["n_valid"].is_number_integer());
  // The peak 10 comes from the first chunk's range, the only one given: 20 * log10(10 / 1.8027756)
  // is about 14.88.
  EXPECT_NEAR(b["psnr"].get<double>(), 14.881166, 1e-6);
  // Key order of the result and of a band object.
  auto keys = [](const Json& obj) {
    std::vector<std::string> out;
    for (const auto& [k, v] : obj.items()) out.push_back(k);
    return out;
  };
  EXPECT_THAT(keys(*m), ElementsAre("unit", "source", "bands"));
  EXPECT_EQ((*m)["unit"], "physical");
  EXPECT_EQ((*m)["source"], "sampled");
  EXPECT_THAT(keys(b), ElementsAre("band", "rmse", "mae", "max", "n_valid", "psnr"));
}

TEST_F(DatasetMetrics, SingleChunkAndZeroCounts) {
  const auto one = pooled({recorded(record(250, {band(0.3, 0.2, 1.5)}))});
  const Json& b = (*one)["bands"][0];
  // Pooling one chunk gives back its own figures, but squaring 0.3 and taking the root can move
  // the last bit, hence a tolerance.
  EXPECT_NEAR(b["rmse"].get<double>(), 0.3, 1e-15);
  EXPECT_NEAR(b["mae"].get<double>(), 0.2, 1e-15);
  EXPECT_EQ(b["max"].get<double>(), 1.5);
  EXPECT_EQ(b["n_valid"], 250);
  EXPECT_FALSE(b.contains("psnr"));  // no training range

  // Zero counts divide by one; negative maxima never pull the pooled one below zero; an
  // rmse of zero gives no psnr even with a peak.
  const auto zero = pooled({recorded(record(0, {band(1.0, 1.0, -4.0)}), "[[0, 10]]")});
  const Json& z = (*zero)["bands"][0];
  EXPECT_EQ(z["rmse"].get<double>(), 0.0);
  EXPECT_EQ(z["mae"].get<double>(), 0.0);
  EXPECT_EQ(z["max"].get<double>(), 0.0);
  EXPECT_EQ(z["n_valid"], 0);
  EXPECT_FALSE(z.contains("psnr"));
}

TEST_F(DatasetMetrics, NamesPeaksAndSourceFollowTheirChunks) {
  // Two names for three bands, so the third has to fall back to its one-based position, B3.
  const auto meta = meta_of(R"("bands": [{"name": "red"}, {"name": "nir"}])");
  const auto m = pooled(
      {chunk_blob(R"({"extras": {}})"),  // no record: neither peaks nor source come from it
       recorded(record(10, {band(1, 1, 1), band(1, 1, 1), band(1, 1, 1)}, "\"first\"")),
       recorded(record(10, {band(1, 1, 1), band(1, 1, 1)}, ""), "[[0, 10], [0, -1], [0, 7]]"),
       recorded(record(10, {band(1, 1, 1)}, "\"last\""), "[[0, 99], [0, 99], [0, 99]]")},
      meta);
  EXPECT_EQ((*m)["source"], "last");
  const Json& bands = (*m)["bands"];
  ASSERT_EQ(bands.size(), 3u);
  EXPECT_EQ(bands[2]["band"], "B3");
  EXPECT_EQ(bands[0]["n_valid"], 30);
  EXPECT_EQ(bands[2]["n_valid"], 10);  // fewer bands add to the first ones only
  // The first recorded chunk that has ranges supplies the peaks of all bands, even of the third,
  // which its own record lacks. The 99 of the last chunk would give about 39.9 here.
  EXPECT_NEAR(bands[0]["psnr"].get<double>(), 20.0, 1e-12);  // peaks of the second record
  EXPECT_FALSE(bands[1].contains("psnr"));                     // peak below zero
  EXPECT_NEAR(bands[2]["psnr"].get<double>(), 20 * std::log10(7.0), 1e-12);

  // The last recorded chunk without a source leaves none.
  const auto unsourced =
      pooled({recorded(record(5, {band(1, 1, 1)})), recorded(record(5, {band(1, 1, 1)}, ""))});
  // The earlier chunk's source is not used as a fallback; the key stays, holding null.
  EXPECT_TRUE((*unsourced)["source"].is_null());
}

TEST_F(DatasetMetrics, NothingToPool) {
  PrintedLines printed;
  EXPECT_EQ(pooled({}), std::nullopt);
  // No extras, an empty record and a null record all count as having no record. They are not read
  // failures, so nothing is printed.
  EXPECT_EQ(pooled({chunk_blob("{}"), recorded("{}"), recorded("null")}), std::nullopt);
  // This record has a count but no bands, which also leaves nothing to pool.
  EXPECT_EQ(pooled({recorded(record(5, {}))}), std::nullopt);
  EXPECT_TRUE(printed.get().empty());
}

TEST_F(DatasetMetrics, UnreadableChunksAreLeftOutAndCounted) {
  const std::string a = recorded(record(100, {band(1.0, 0.5, 3.0)}));
  const std::string b = recorded(record(300, {band(2.0, 1.0, 2.0)}));
  // The reference is the two readable chunks alone; the damaged one goes between them to show that
  // pooling carries on after it.
  const auto good = pooled({a, b});
  PrintedLines printed;
  const auto mixed = pooled({a, "damaged", b});
  EXPECT_EQ(*mixed, *good);
  EXPECT_THAT(printed.get(), ElementsAre("metrics: left out 1 of 3 chunks that could not be read"));
}

TEST_F(DatasetMetrics, TheSidecarIsTheAnswer) {
  // The stored bands value is not even a list, so equality shows that the sidecar is returned as
  // parsed, without a check of its form and in place of the chunk's valid record.
  const std::string stored = R"({"bands": 7, "extra": [1, 2]})";
  const auto m = pooled({recorded(record(100, {band(1.0, 0.5, 3.0)}))}, meta_of(),
                        {{"metrics.json", stored}});
  EXPECT_EQ(*m, parse_json(stored));
  // A sidecar that does not parse is an error, not an empty answer, even with no chunks.
  EXPECT_THROW(pooled({}, meta_of(), {{"metrics.json", "{not json"}}), ValueError);
}

TEST_F(DatasetMetrics, BrokenRecordsFailNamingTheChunk) {
  const std::string ok = recorded(record(1, {band(1, 1, 1)}));
  // Unlike an empty record, one with some keys must have them all; n_valid is required even when
  // bands is empty.
  EXPECT_THAT(message_of<KeyError>([&] { pooled({recorded(R"({"bands": []})")}); }),
              HasSubstr("chunk 'chunks/c0.zemac' has no 'n_valid'"));
  EXPECT_THAT(message_of<KeyError>([&] { pooled({recorded(R"({"n_valid": 1})")}); }),
              HasSubstr("has no 'bands'"));
  EXPECT_THAT(message_of<KeyError>(
                  [&] { pooled({recorded(R"({"n_valid": 1, "bands": [{"rmse": 1}]})")}); }),
              HasSubstr("has no 'mae'"));
  EXPECT_THAT(message_of<TypeError>([&] {
                pooled({recorded(R"({"n_valid": 1, "bands": [{"rmse": "x", "mae": 1, "max": 1}]})")});
              }),
              HasSubstr("'rmse' is str ('x'), not a number"));
  EXPECT_THAT(message_of<TypeError>([&] { pooled({recorded(R"({"n_valid": 1, "bands": [2.5]})")}); }),
              HasSubstr("a band record is float (2.5), not an object"));
  // A later record may have fewer bands than the first one, but not more.
  EXPECT_THAT(message_of<IndexError>(
                  [&] { pooled({ok, recorded(record(1, {band(1, 1, 1), band(1, 1, 1)}))}); }),
              HasSubstr("chunk 'chunks/c1.zemac' has 2 bands, but the first chunk with a record has 1"));
}

}  // namespace
}  // namespace zema::dataset
