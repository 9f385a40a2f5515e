/*
 * Pins down how memory limits, byte counts, paths, footprints and CRS texts are read and written
 * for collection members. Limits and byte counts run through tables of inputs and exact results,
 * including error messages. The path tests create real files in a temporary folder and compare
 * complete lists, so order and duplicates are checked too. The footprint and CRS tests use
 * metadata and definitions built in memory, with one file on disk to show that a CRS text is not
 * followed to it.
 */
#include "zema/dataset/collection_members.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <ogr_spatialref.h>

#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::dataset {
namespace {

namespace fs = std::filesystem;
using testutil::message_of;
using testutil::TempDir;
using Kind = MemoryLimitArg::Kind;

// Mimics a string argument: the repr is the quoted text, which is what the error for a malformed
// limit shows.
MemoryLimitArg text_arg(const std::string& text) {
  return {Kind::kOther, 0, 0, text, py_quote(text)};
}
// An integer that fits in 64 bits, hence a big_sign of 0.
MemoryLimitArg int_arg(int64_t v) { return {Kind::kInteger, v, 0, "", ""}; }

TEST(CollectionMemory, DefaultLimitFollowsAvailableMemoryWithinItsBounds) {
  const std::pair<int64_t, int64_t> cases[] = {
      {4294967296, 1073741824},     // a quarter
      {int64_t{64} << 30, int64_t{8} << 30},  // lowered to 8 GiB
      {536870912, 268435456},       // raised to 256 MiB
  };
  for (const auto& [available, limit] : cases) {
    // An argument with nothing set asks for the default, so the result depends on the stubbed
    // memory figure alone.
    EXPECT_EQ(parse_memory_limit({}, [a = available] { return a; }), limit) << available;
  }
  EXPECT_GT(available_memory_bytes(), 0);
}

struct LimitCase {
  MemoryLimitArg arg;
  int64_t bytes;         // when `error` is empty
  std::string error;     // the message expected, or empty
};

class MemoryLimitTable : public ::testing::TestWithParam<LimitCase> {};

// Runs one row. The stubbed 4 GiB of available memory is no row's expected source, since each row
// gives an explicit value.
TEST_P(MemoryLimitTable, ParsesOrRefuses) {
  const LimitCase& c = GetParam();
  auto parse = [&] { return parse_memory_limit(c.arg, [] { return int64_t{1} << 32; }); };
  if (c.error.empty()) {
    EXPECT_EQ(parse(), c.bytes) << c.arg.text;
  } else {
    // Catching the common base lets one table cover value, type and overflow errors; the message
    // is compared, not the exact type. ADD_FAILURE records a failure without throwing, so the
    // handler does not swallow it.
    try {
      parse();
      ADD_FAILURE() << "no error for " << c.arg.text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.arg.text;
    }
  }
}

const char kPositive[] = "memory_limit must be positive";
const char kTooLarge[] = "memory_limit must be at most 9223372036854775807 bytes; give a smaller limit";

// The rows near the top of the range trace the rounding. "8589934592 gib" is 2^33 times 2^30,
// exactly 2^63, and is refused. "8589934591.99 gib" stays below it, and its result is a multiple
// of 1024 because doubles of that size are 1024 apart. The row with an unquoted repr shows that
// the message uses the repr as it stands, and "4 PB" is read as "4p" followed by the unit "b".
INSTANTIATE_TEST_SUITE_P(
    Texts, MemoryLimitTable,
    ::testing::Values(
        LimitCase{text_arg("4 GiB"), 4294967296, ""}, LimitCase{text_arg("4GB"), 4000000000, ""},
        LimitCase{text_arg(" 512 mib "), 536870912, ""},
        LimitCase{text_arg("1e3 kb"), 1000000, ""}, LimitCase{text_arg("123"), 123, ""},
        LimitCase{text_arg("1.5 gb"), 1500000000, ""}, LimitCase{text_arg("2.5kib"), 2560, ""},
        LimitCase{text_arg("4 G i B"), 4294967296, ""}, LimitCase{text_arg("100b"), 100, ""},
        LimitCase{int_arg(2048), 2048, ""},
        LimitCase{{Kind::kBool, 0, 0, "", ""}, 0,
                  "memory_limit must be a byte count or a string such as '4 GiB'"},
        LimitCase{int_arg(0), 0, kPositive}, LimitCase{int_arg(-1), 0, kPositive},
        LimitCase{text_arg("0 gb"), 0, kPositive}, LimitCase{text_arg("-2 KiB"), 0, kPositive},
        LimitCase{text_arg("1.5"), 0, "invalid memory_limit: '1.5'"},
        LimitCase{text_arg("four"), 0, "invalid memory_limit: 'four'"},
        LimitCase{text_arg(""), 0, "invalid memory_limit: ''"},
        LimitCase{{Kind::kOther, 0, 0, "4000000000.0", "4000000000.0"}, 0,
                  "invalid memory_limit: 4000000000.0"},
        LimitCase{text_arg("4 PB"), 0, "could not convert string to float: '4p'"},
        LimitCase{text_arg("gb"), 0, "could not convert string to float: ''"},
        LimitCase{text_arg("inf gb"), 0, "cannot convert float infinity to integer"},
        // Beyond a signed 64-bit byte count: refused, never wrapped.
        LimitCase{text_arg("9223372036854775808"), 0, kTooLarge},
        LimitCase{text_arg("8589934592 gib"), 0, kTooLarge},
        LimitCase{text_arg("8589934591.99 gib"), 9223372036844038144, ""},
        LimitCase{{Kind::kInteger, 0, 1, "", ""}, 0, kTooLarge},
        LimitCase{{Kind::kInteger, 0, -1, "", ""}, 0, kPositive}));

// The values one below a threshold show that the unit is picked before rounding: 1073741823 is
// still MiB and prints as 1024.0.
TEST(CollectionFormatBytes, PicksTheUnitByThreshold) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},           {-5, "-5 B"},
      {1024, "1.0 KiB"},    {1536, "1.5 KiB"},          {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"}, {123456789, "117.7 MiB"},   {1073741823, "1024.0 MiB"},
      {1610612736, "1.50 GiB"}, {5368709120, "5.00 GiB"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(format_bytes(value), text) << value;
}

TEST(CollectionPaths, ExpandsFoldersPatternsAndNamedFiles) {
  TempDir dir;
  // as_paths returns resolved paths, so the expected ones must start from the resolved folder; the
  // temporary folder may itself be reached through a link.
  const fs::path d = fs::canonical(dir.path());
  for (const char* name : {"b.zema", "A.ZEMA", "a.zema", "c.tif", ".hidden.zema"}) {
    std::ofstream(d / name) << "x";
  }
  fs::create_directory(d / "sub");
  std::ofstream(d / "sub" / "deep.zema") << "x";
  const std::string D = d.string();

  // A folder gives its direct .zema entries (matched case-sensitively here), sorted by
  // folded text.
  const auto folder = as_paths({D});
  // Stops the test here if the count is wrong, since the lines below index the list. A.ZEMA, c.tif
  // and the file in the subfolder, which is not there yet as a direct entry, are left out.
  ASSERT_EQ(folder.size(), 3u);
  // The dot sorts before the letters, so the hidden file comes first.
  EXPECT_EQ(folder[0], D + "/.hidden.zema");
  EXPECT_EQ(folder[1], D + "/a.zema");
  EXPECT_EQ(folder[2], D + "/b.zema");

  // A pattern keeps every match whose suffix folds to .zema, and is not recursive; a.zema
  // and A.ZEMA are two files.
  EXPECT_EQ(as_paths({D + "/*.ZEMA"}), std::vector<std::string>{D + "/A.ZEMA"});
  // The star does not match a leading dot, so .hidden.zema is missing here although the folder
  // form lists it. A.ZEMA and a.zema fold to the same key, and the exact text puts the capital
  // first.
  EXPECT_EQ(as_paths({D + "/*"}),
            (std::vector<std::string>{D + "/A.ZEMA", D + "/a.zema", D + "/b.zema"}));
  // glob treats "**" like a single star, so it stands for exactly one folder level: the files
  // directly in D do not match.
  EXPECT_EQ(as_paths({D + "/**/*.zema"}), std::vector<std::string>{D + "/sub/deep.zema"});
  EXPECT_TRUE(as_paths({D + "/nothing*.zema"}).empty());

  // One file named twice (relative, absolute, through ".."), a wrong suffix, a missing file.
  const fs::path cwd = fs::current_path();
  // The relative name "b.zema" is resolved against the working directory, so the test moves there
  // and goes back before it checks the result.
  fs::current_path(d);
  const auto named = as_paths({"b.zema", D + "/b.zema", D + "/sub/../b.zema", "c.tif",
                               "missing.zema"});
  fs::current_path(cwd);
  // Three spellings of b.zema collapse into one entry, c.tif is dropped for its suffix, and the
  // missing file is kept because existence is not required.
  EXPECT_EQ(named, (std::vector<std::string>{D + "/b.zema", D + "/missing.zema"}));
}

TEST(CollectionPaths, KeysAndStoredHrefs) {
  // The empty and "." components vanish and ".." removes x, leaving /data/set.
  EXPECT_EQ(path_key("/data//x/./../set/a.zema"), "/data/set/a.zema");
  EXPECT_EQ(path_key("rel/a.zema"), (fs::current_path() / "rel/a.zema").string());

  EXPECT_EQ(serialize_href("/data/set/a.zema", "/data/set"), "a.zema");
  EXPECT_EQ(serialize_href("/data/set/tiles/a.zema", "/data/set"), "tiles/a.zema");
  EXPECT_EQ(serialize_href("/data/other/a.zema", "/data/set"), "/data/other/a.zema");
  // The folder "set..x" is a sibling of the base, so the relative form would be "../set..x/a.zema"
  // and the path stays absolute. In the next line "..x" is a folder inside the base and the
  // relative form is kept.
  EXPECT_EQ(serialize_href("/data/set..x/a.zema", "/data/set"), "/data/set..x/a.zema");
  EXPECT_EQ(serialize_href("/data/set/..x/a.zema", "/data/set"), "..x/a.zema");
}

TEST(CollectionFootprint, EnvelopeOfTheOuterCornersWhateverTheOrientation) {
  format::Meta meta;
  meta.shape = {50, 100, 1};
  meta.axes = {"y", "x", "band"};
  // With 100 columns x runs from 100 to 100 + 2 * 100 = 300, and with 50 rows y runs from 300 down
  // to 300 - 2 * 50 = 200.
  meta.transform = format::Affine{2, 0, 100, 0, -2, 300};
  const std::array<double, 4> want = {100.0, 200.0, 300.0, 300.0};
  EXPECT_EQ(meta_bbox(meta), want);
  // Here y starts at 200 and grows to 200 + 2 * 50 = 300, so the same box must come out with its
  // lower edge still first.
  meta.transform = format::Affine{2, 0, 100, 0, 2, 200};  // south-up
  EXPECT_EQ(meta_bbox(meta), want);
  meta.transform.reset();
  EXPECT_EQ(message_of<CoordinateError>([&] { meta_bbox(meta); }),
            "collection members must contain a geospatial transform");
}

TEST(CollectionCrs, ParsedTextsCompareButFilesAreNeverRead) {
  OGRSpatialReference srs;
  srs.importFromEPSG(4326);
  char* wkt = nullptr;
  srs.exportToWkt(&wkt);
  // The text is copied before the buffer, which GDAL allocated and the caller must release, is
  // freed.
  const std::string wkt_text = wkt;
  CPLFree(wkt);

  EXPECT_TRUE(same_crs(std::nullopt, std::nullopt));
  // Equal texts match without parsing; further down the same text fails against a valid CRS
  // because it cannot be parsed.
  EXPECT_TRUE(same_crs("not a crs", "not a crs"));
  EXPECT_TRUE(same_crs("EPSG:4326", wkt_text));
  EXPECT_FALSE(same_crs("EPSG:4326", "EPSG:32633"));
  EXPECT_FALSE(same_crs("EPSG:4326", std::nullopt));
  EXPECT_FALSE(same_crs("EPSG:4326", "not a crs"));

  // A text that names a file holding the same definition is not read.
  TempDir dir;
  const fs::path file = dir.path() / "crs.wkt";
  std::ofstream(file) << wkt_text;
  OGRSpatialReference unlimited;
  // Without this check the final expectation could pass merely because the file's content was
  // unusable.
  ASSERT_EQ(unlimited.SetFromUserInput(file.c_str()), OGRERR_NONE);  // the file does parse
  EXPECT_FALSE(same_crs("EPSG:4326", file.string()));
}

}  // namespace
}  // namespace zema::dataset
