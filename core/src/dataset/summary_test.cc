/*
 * Pins down the exact text that dataset_info and dataset_repr produce for a container. The
 * DatasetInfo fixture writes a small container to a temporary directory, opens it and returns the
 * summary text, which the tests compare whole or split into lines. Metadata is passed as a
 * fragment of JSON keys that meta_of completes, so a test names just the keys it cares about. The
 * repr tests need no file, since dataset_repr works from a path, a closed flag, the metadata and a
 * manifest.
 */
#include "zema/dataset/summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dataset/properties_fixture.h"
#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::dataset {
namespace {

namespace fs = std::filesystem;
using testfix::chunk_blob;
using testfix::meta_of;
using testutil::TempDir;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A list of keys without the outer braces, as meta_of expects. The nir band leaves out most fields
// and red leaves out add_offset, so one summary covers both filled and defaulted band lines.
constexpr std::string_view kRichMeta = R"(
  "crs": "EPSG:32633",
  "transform": {"a": 10, "b": 0, "c": 100, "d": 0, "e": -10, "f": 900},
  "time": {"values": ["2024-01-01", "2024-01-11", "2024-01-21"], "sensor_id": [1, 1, 2],
           "global_start": "2024-01-01T00:00:00Z", "global_end": "2024-01-21T00:00:00Z"},
  "sensors": [{"id": 1, "name": "a", "bands": ["red"]}, {"id": 2, "name": "b", "bands": ["red"]}],
  "bands": [{"name": "red", "description": "Red", "unit": "reflectance", "scale_factor": 0.0001,
             "valid_range": [0, 10000], "fill_value": 0},
            {"name": "nir", "scale_factor": 1.0, "add_offset": 5.0}])";

// Unlike the metadata fragment this is a complete JSON object, since it becomes the header of a
// chunk blob. The parameter count shown for it is the sum of the sizes and the decoder: 1000000 +
// 234567 + 1000 = 1235567.
constexpr std::string_view kFirstChunk = R"({
  "quantization_info": {"mode": "int8", "sizes": [1000000, 234567], "decoder_size": 1000},
  "model_config": {"xy_hash_size": 16, "t_hash_size": 14, "decoder_hidden": 64,
                   "block_size": [1, 1]}})";

// Describes a grid with more cells than the blobs a test writes, so the summary has gaps to
// report.
format::Manifest gappy_manifest() {
  format::Manifest m;
  // The grid has 1 × 1 × 8 = 8 cells; with two blobs stored, 6 are missing. The false flag on x
  // makes the summary print "(irregular)" in place of a pixel size.
  m.chunk_grid = {{"time", {1, true, 3}}, {"y", {1, true, 40}}, {"x", {8, false, 0}}};
  m.overlap = 16;
  // 3.25 × 1024 × 1024 bytes, which shows that the summary's MB are binary ones.
  m.total_size_bytes = 3407872;
  return m;
}

// Splits on newlines and keeps empty lines. The text after the last newline is added even when
// empty, so an empty text yields one empty line rather than none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  out.push_back(text.substr(start));
  return out;
}

// Each call to info() writes a new container, and path_ remembers the latest one because the
// summary's first line quotes it. TempDir is a member, so the files last as long as the test does.
class DatasetInfo : public ::testing::Test {
 protected:
  // The info() text of a container holding `blobs` as its chunks.
  std::string info(const format::Meta& meta, const std::vector<std::string>& blobs = {},
                   const format::Manifest& manifest = {},
                   const std::vector<testfix::Sidecar>& sidecars = {}) {
    // The counter gives each call its own file name, so a test can call info() several times
    // without overwriting an earlier container.
    path_ = tmp_.path() / ("c" + std::to_string(n_++) + ".zema");
    const auto box = testfix::write_fixture(path_, meta, blobs, sidecars, manifest);
    return dataset_info(path_, *box);
  }
  TempDir tmp_;
  fs::path path_;
  int n_ = 0;
};

TEST_F(DatasetInfo, FullSummary) {
  // The sidecars are handed over in a different order from the one expected in the output, so the
  // test also fixes their printed order.
  const std::string text =
      info(meta_of(kRichMeta), {chunk_blob(kFirstChunk), chunk_blob("{}")}, gappy_manifest(),
           {{"notes.txt", "n"}, {"metrics.json", "{}"}, {"preview.png", "p"}});
  // The bounds follow from the transform and the 50 × 40 shape: x runs from 100 to 100 + 50 × 10 =
  // 600, and y from 900 - 40 × 10 = 500 to 900. Sensor ids 1, 1, 2 become "a 2, b 1". The two
  // stored chunks take x cells 0 and 1, so the missing ids start at [0, 0, 2]. The comparison is
  // exact, including the lack of a final newline.
  EXPECT_EQ(text, "ZEMA Container: " + path_.string() + R"(
  file size:     0.00 MB
  format:        zema v0.9.0
  shape:         T=3  H=40  W=50  C=2    (axes: time, y, x, band)
  dtype:         float32
  CRS:           EPSG:32633
  transform:     a=10 b=0 c=100
                 d=0 e=-10 f=900
  bounds (world): [100.0000, 500.0000, 600.0000, 900.0000]
  resolution:    x=10  y=10
  time:          3 frames (2024-01-01T00:00:00Z → 2024-01-21T00:00:00Z)
                 calendar=gregorian
                 first/last obs: 2024-01-01  ...  2024-01-21
                 sensors: a 2, b 1
  bands (2):
    [red]  Red  (unit=reflectance, physical = raw × 0.0001 + 0.0, valid_range=[0, 10000], fill=0)
    [nir]  (physical = raw × 1.0 + 5.0)
  chunks:        2  (3.25 MB total weight blobs)
  chunk_grid:    time=1×3px, y=1×40px, x=8 (irregular)
  overlap:       xy=16px  t=0frames  (feather-blended seams)
  quantization:  int8  (1,235,567 params / chunk)
  model_config:  xy_hash=16 t_hash=14 decoder_hidden=64 block_size=[1, 1]
  missing:       6 chunks ([0, 0, 2], [0, 0, 3], [0, 0, 4], [0, 0, 5], [0, 0, 6]…)
  sidecars:      preview.png, metrics.json, notes.txt)");
}

// With no optional keys the transform, time, grid and sidecar lines vanish, while the CRS and band
// lines stay and show None and 0.
TEST_F(DatasetInfo, BareContainer) {
  const std::string text = info(meta_of());
  EXPECT_EQ(text, "ZEMA Container: " + path_.string() + R"(
  file size:     0.00 MB
  format:        zema v0.9.0
  shape:         T=3  H=40  W=50  C=2    (axes: time, y, x, band)
  dtype:         float32
  CRS:           None
  bands (0):
  chunks:        0  (0.00 MB total weight blobs))");
}

// The label becomes part of the test's name, so it must be unique and hold just letters, digits
// and underscores.
struct LineCase {
  const char* label;
  const char* meta_keys;
  std::vector<std::string> present, absent;  // whole lines
};

class DatasetInfoLines : public DatasetInfo, public ::testing::WithParamInterface<LineCase> {};

// Entries in present must equal a whole line, but those in absent match as line beginnings. A bare
// "sensors" prefix thus rules out a sensor line whatever counts follow it.
TEST_P(DatasetInfoLines, ShowOnlyWhatHolds) {
  const auto lines = lines_of(info(meta_of(GetParam().meta_keys)));
  for (const auto& l : GetParam().present) EXPECT_THAT(lines, Contains(l));
  for (const auto& l : GetParam().absent) {
    EXPECT_THAT(lines, Not(Contains(::testing::StartsWith(l))));
  }
}

const std::string k80(80, 'w');
// Each "é" takes two bytes in UTF-8, so this is 80 characters but 160 bytes. It tells a limit
// counted in characters from one counted in bytes.
const std::string k80e = [] {
  std::string s;
  for (int i = 0; i < 80; ++i) s += "é";
  return s;
}();

// The frame count comes from the shape, so one time value still gives 3 frames. A sensor id
// without a record is shown as the bare id, and a zero fill is printed although default scaling is
// not. In the flipped case x spans 1e6 - 50 × 0.5 = 999975 to 1e6 and y spans -30 to -30 + 40 ×
// 2.5e-5 = -29.999: bounds are put in ascending order and resolutions lose their sign.
INSTANTIATE_TEST_SUITE_P(
    Cases, DatasetInfoLines,
    ::testing::Values(
        LineCase{"one_time_value",
                 R"("time": {"values": ["2024-01-01"]})",
                 {"  time:          3 frames (None → None)", "                 calendar=gregorian"},
                 {"                 first/last obs", "                 sensors"}},
        LineCase{"sensor_without_record",
                 R"("time": {"values": ["a", "b", "c"], "sensor_id": [1, 7, 7]},
                    "sensors": [{"id": 1, "name": "s2", "bands": []}])",
                 {"                 first/last obs: a  ...  c", "                 sensors: s2 1, 7 2"},
                 {}},
        LineCase{"ids_without_table",
                 R"("time": {"values": ["a", "b", "c"], "sensor_id": [1, 7, 7]})", {},
                 {"                 sensors"}},
        LineCase{"default_scaling_and_zero_fill",
                 R"("bands": [{"name": "b1", "scale_factor": 1.0, "add_offset": 0.0},
                              {"name": "b2", "description": "", "unit": "", "valid_range": [],
                               "fill_value": 0.0}])",
                 {"  bands (2):", "    [b1]", "    [b2]  (fill=0.0)"},
                 {}},
        LineCase{"flipped_transform",
                 R"("transform": {"a": -0.5, "b": 0, "c": 1e6, "d": 0, "e": 2.5e-5, "f": -30})",
                 {"  transform:     a=-0.5 b=0 c=1e+06", "                 d=0 e=2.5e-05 f=-30",
                  "  bounds (world): [999975.0000, -30.0000, 1000000.0000, -29.9990]",
                  "  resolution:    x=0.5  y=2.5e-05"},
                 {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DatasetInfo, CrsIsCutAfterEightyCharacters) {
  for (const auto& [stored, shown] : std::vector<std::pair<std::string, std::string>>{
           {k80, k80}, {k80 + "x", k80 + "…"}, {k80e + "é", k80e + "…"}, {"", ""}}) {
    // Dumping the text as JSON adds the quotes and escapes that the key fragment needs.
    const auto meta = meta_of(R"("crs": )" + dump_json(Json(stored)));
    EXPECT_THAT(lines_of(info(meta)), Contains("  CRS:           " + shown)) << stored;
  }
  // A CRS stored as a number is printed as it stands, without quotes.
  EXPECT_THAT(lines_of(info(meta_of(R"("crs": 4326)"))), Contains("  CRS:           4326"));
}

TEST_F(DatasetInfo, FirstChunkLinesNeedAReadableChunk) {
  auto has = [](const std::string& text, const char* start) {
    for (const auto& l : lines_of(text)) {
      if (l.rfind(start, 0) == 0) return true;
    }
    return false;
  };
  // The damaged blob comes first and a good one second: the summary does not fall back to the
  // second, yet still counts both.
  const std::string corrupt = info(meta_of(), {"damaged", chunk_blob(kFirstChunk)});
  EXPECT_FALSE(has(corrupt, "  quantization:"));
  EXPECT_FALSE(has(corrupt, "  model_config:"));
  EXPECT_THAT(corrupt, EndsWith("  chunks:        2  (0.00 MB total weight blobs)"));

  const std::string unquantized = info(meta_of(), {chunk_blob(R"({"model_config": {}})")});
  EXPECT_FALSE(has(unquantized, "  quantization:"));

  // An empty quantization_info is enough to bring the line out with its defaults. The model_config
  // line appears too, filled with None, although this blob has no such key.
  const auto lines = lines_of(info(meta_of(), {chunk_blob(R"({"quantization_info": {}})")}));
  EXPECT_THAT(lines, Contains("  quantization:  float16  (0 params / chunk)"));
  EXPECT_THAT(lines,
              Contains("  model_config:  xy_hash=None t_hash=None decoder_hidden=None block_size=None"));
}

TEST_F(DatasetInfo, MissingListsFiveIds) {
  format::Manifest five;
  // A grid of 6 cells with one blob leaves exactly 5 missing, the most that are listed without an
  // ellipsis.
  five.chunk_grid = {{"time", {1, true, 3}}, {"y", {1, true, 40}}, {"x", {6, true, 10}}};
  format::Manifest listed;
  // Missing chunks can also be listed outright, with no grid. The seven equal entries are counted
  // as they are, not merged, and two more than the five shown bring the ellipsis.
  listed.listed_missing = std::vector<format::ChunkEntry>(7, format::ChunkEntry{{3, 4}});
  EXPECT_THAT(lines_of(info(meta_of(), {chunk_blob("{}")}, five)),
              Contains("  missing:       5 chunks ([0, 0, 1], [0, 0, 2], [0, 0, 3], [0, 0, 4], [0, 0, 5])"));
  EXPECT_THAT(lines_of(info(meta_of(), {}, listed)),
              Contains("  missing:       7 chunks ([3, 4], [3, 4], [3, 4], [3, 4], [3, 4]…)"));
}

TEST_F(DatasetInfo, AVanishedFileFails) {
  const auto box = testfix::write_fixture(tmp_.path() / "gone.zema", meta_of(), {});
  // The box was opened before the removal, so the failure comes from dataset_info going back to
  // the path itself.
  fs::remove(tmp_.path() / "gone.zema");
  EXPECT_THAT(testutil::message_of<FileNotFoundError>(
                  [&] { dataset_info(tmp_.path() / "gone.zema", *box); }),
              StartsWith("[Errno 2] No such file or directory: '"));
}

struct ReprCase {
  const char* label;
  std::string path;
  bool closed;
  const char* meta_keys;
  std::string want;
};

class DatasetRepr : public ::testing::TestWithParam<ReprCase> {};

TEST_P(DatasetRepr, OneLine) {
  const ReprCase& c = GetParam();
  format::Manifest m;
  // The chunk count in the repr is the number of manifest entries; their contents can stay at the
  // defaults.
  m.chunks.resize(4);
  EXPECT_EQ(dataset_repr(c.path, c.closed, meta_of(c.meta_keys), m), c.want);
}

// An open dataset shows the file name alone, a closed one the full path. Quoting follows Python's
// repr: an apostrophe switches to double quotes, and a backslash is doubled.
INSTANTIATE_TEST_SUITE_P(
    Cases, DatasetRepr,
    ::testing::Values(
        ReprCase{"no_crs", "/data/tile.zema", false, "",
                 "ZEMADataset('tile.zema': shape=(3, 40, 50, 2), chunks=4, crs=None)"},
        ReprCase{"crs_text", "/data/it's.zema", false, R"("crs": "EPSG:4326")",
                 R"(ZEMADataset("it's.zema": shape=(3, 40, 50, 2), chunks=4, crs='EPSG:4326'))"},
        ReprCase{"closed", "/data/tile.zema", true, "", "ZEMADataset(<closed: '/data/tile.zema'>)"},
        ReprCase{"closed_backslashes", "/data/a\\b.zema", true, "",
                 R"(ZEMADataset(<closed: '/data/a\\b.zema'>))"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zema::dataset
