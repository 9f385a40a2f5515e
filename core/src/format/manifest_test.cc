/*
 * Tests a chunk manifest from three sides: what it derives from its grid and chunk list, how it
 * reads and writes JSON, and which chunks it returns for a range or a point. Lookup tests share
 * the eight-chunk fixture and compare ids in the order returned, so they pin order as well as
 * membership. Error tests match part of the message, which names the offending key or entry. The
 * later tests cover sparse grids, cells derived as missing, and sums near the 64-bit limit.
 */
#include "zema/format/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "zema/base/error.h"
#include "zema/base/json.h"
#include "zema/format/chunk_io.h"

namespace zema::format {
namespace {

using ::testing::HasSubstr;

// Two time chunks (frames 0-5, 6-11) by 2x2 spatial chunks of 50 pixels over 100x100.
Manifest tiled(int64_t overlap = 0) {
  // The loops nest time, y, x, so an entry's position is 4t + 2y + x. Tests that erase or edit by
  // position depend on this.
  std::vector<ChunkEntry> chunks;
  for (int64_t t = 0; t < 2; ++t) {
    for (int64_t y = 0; y < 2; ++y) {
      for (int64_t x = 0; x < 2; ++x) {
        chunks.push_back(ChunkEntry{
            {t, y, x},
            {{"time", 6 * t, 6 * t + 6}, {"y", 50 * y, 50 * y + 50}, {"x", 50 * x, 50 * x + 50}},
            encode_chunk_filename({t, y, x}, {"time", "y", "x"}),
            100 + t * 4 + y * 2 + x});
      }
    }
  }
  Manifest m = Manifest::build({{"time", {2, true, 6}}, {"y", {2, true, 50}}, {"x", {2, true, 50}}},
                               std::move(chunks));
  // Set after the build, which takes only the grid and the chunks; the stored bounds stay the
  // unwidened cores.
  m.overlap = overlap;
  return m;
}

// Reduces the returned pointers to ids and keeps their order, so a comparison fails on a wrong
// order too.
std::vector<std::vector<int64_t>> ids(const std::vector<const ChunkEntry*>& found) {
  std::vector<std::vector<int64_t>> out;
  for (const ChunkEntry* e : found) out.push_back(e->id);
  return out;
}

TEST(ManifestBuild, DerivesTotalsAndMissingCells) {
  Manifest full = tiled();
  // The last byte of each size is its position, 0 to 7. Both time chunks add 0+1+2+3, and the four
  // chunks of the second add 4 more each: 800 + 12 + 16 = 828.
  EXPECT_EQ(full.total_size_bytes, 8 * 100 + (0 + 1 + 2 + 3) * 2 + 4 * 4);
  EXPECT_TRUE(full.missing().empty());
  EXPECT_EQ(full.overlap, 0);
  EXPECT_EQ(full.t_overlap, 0);

  std::vector<ChunkEntry> some = full.chunks;
  // The higher position goes first. Erasing position 1 before it would shift [1, 0, 1] from 5 to 4
  // and remove the wrong chunk.
  some.erase(some.begin() + 5);  // [1, 0, 1]
  some.erase(some.begin() + 1);  // [0, 0, 1]
  const Manifest gappy = Manifest::build(full.chunk_grid, some);
  const std::vector<ChunkEntry> gaps = gappy.missing();
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gappy.missing_count(), 2);
  EXPECT_EQ(gaps[0].id, (std::vector<int64_t>{0, 0, 1}));
  EXPECT_EQ(gaps[1].id, (std::vector<int64_t>{1, 0, 1}));
}

TEST(ManifestBuild, OneChunkContainerAndHugeGrid) {
  const Manifest one =
      Manifest::build({{"time", {1, true, 12}}, {"y", {1, true, 256}}, {"x", {1, true, 256}}},
                      {ChunkEntry{{0, 0, 0},
                                  {{"time", 0, 12}, {"y", 0, 256}, {"x", 0, 256}},
                                  "chunks/t0000_y0000_x0000.zemac",
                                  4096}});
  EXPECT_TRUE(one.missing().empty());
  EXPECT_EQ(one.total_size_bytes, 4096);
  // 2^13 by 2^13 is 2^26 = 67108864 cells. The chunk list is empty, so it is the grid alone that
  // gets refused.
  EXPECT_THROW(Manifest::build({{"y", {1 << 13, true, 1}}, {"x", {1 << 13, true, 1}}}, {}),
               ValueError);
}

TEST(ManifestJson, RoundTripsEveryField) {
  Manifest m = tiled(4);
  m.t_overlap = 1;
  // Moves all three chunking values away from the fixture's, since a field dropped on writing
  // would otherwise come back unnoticed as a default.
  m.chunk_grid[0].second = AxisChunking{2, false, 0};
  m.chunks[3].bounds.pop_back();  // an entry without an "x" bound
  // Time has two chunks, so [2, 0, 0] can never be derived from this grid. The manifests compare
  // equal only if the list itself travels through the text.
  m.listed_missing = std::vector<ChunkEntry>{ChunkEntry{{2, 0, 0}, {}, {}, 0}};
  m.chunks[0].file = "chunks/caf\xc3\xa9.zemac";
  const std::string text = m.to_json();
  EXPECT_EQ(Manifest::from_json(text), m);
  EXPECT_EQ(Manifest::from_json(m.to_json(std::nullopt)), m);
  const Json parsed = parse_json(text);
  EXPECT_EQ(parsed.at("manifest_version"), Json(kManifestVersion));
  EXPECT_NE(text.find("caf\xc3\xa9"), std::string::npos);  // UTF-8 as itself
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
}

TEST(ManifestJson, MinimalManifestDerivesTheRest) {
  // The grid names two cells and only [0] has a chunk, so [1] is the missing one. Total size,
  // overlap and regularity are left out of the text and must be filled in.
  const Manifest m = Manifest::from_json(R"({"chunk_grid": {"x": {"n": 2, "size": 8}},
      "chunks": [{"id": [0], "bounds": {"x": [0, 8]}, "file": "chunks/x0000.zemac",
                  "size_bytes": 10}]})");
  EXPECT_EQ(m.total_size_bytes, 10);
  EXPECT_EQ(m.overlap, 0);
  ASSERT_EQ(m.missing().size(), 1u);
  EXPECT_EQ(m.missing()[0].id, (std::vector<int64_t>{1}));
  EXPECT_TRUE(m.axis("x")->regular);
}

// Holds a text to parse and the part of the error message that must appear.
struct BadManifest {
  const char* text;
  const char* message;
};

class ManifestErrors : public ::testing::TestWithParam<BadManifest> {};

TEST_P(ManifestErrors, NameTheProblem) {
  EXPECT_THAT([&] { Manifest::from_json(GetParam().text); },
              ::testing::ThrowsMessage<ValueError>(HasSubstr(GetParam().message)));
}

// Messages spell out the path to the bad value, index or key included, so a user can find it in a
// long manifest. Bounds [5, 2] are refused because the end comes before the first, and 1.5 because
// a count has to be whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestErrors,
    ::testing::Values(
        BadManifest{"[]", "the top level must be an object"},
        BadManifest{R"({"manifest_version": 2})", "manifest_version 2, newer than the 1"},
        BadManifest{R"({"chunks": [{"id": [0], "file": "a", "bounds": {"y": [5, 2]}}]})",
                    "chunks[0].bounds['y'] must be a pair [first, end]"},
        BadManifest{R"({"chunks": [{"id": [0]}]})", "chunks[0] lacks the required key 'file'"},
        BadManifest{R"({"chunks": [{"id": [-1], "file": "a"}]})",
                    "chunks[0].id[0] must be a non-negative integer"},
        BadManifest{R"({"chunk_grid": {"y": {"n": 1.5}}})",
                    "chunk_grid['y'].n must be a non-negative integer, got 1.5"},
        BadManifest{R"({"overlap": -1})", "overlap must be a non-negative integer"}));

// The wanted ids are listed in the order in which the lookup returns them.
struct RangeCase {
  const char* name;
  std::vector<AxisRange> ranges;
  std::vector<std::vector<int64_t>> want;
};

class Intersecting : public ::testing::TestWithParam<RangeCase> {};

TEST_P(Intersecting, FindsChunksMeetingEveryRange) {
  const Manifest m = tiled(4);  // overlap never widens the cores searched here
  EXPECT_EQ(ids(m.chunks_intersecting(GetParam().ranges)), GetParam().want);
}

// Ranges are half-open. Rows 49 to 51 cover 49 and 50, one on each side of the seam, so both y
// chunks match; frames 0 to 6 stop at frame 5 and leave the second time chunk out. An empty range
// matches nothing even though frame 3 lies inside a chunk, and an axis that isn't named puts no
// limit on the result.
INSTANTIATE_TEST_SUITE_P(
    Cases, Intersecting,
    ::testing::Values(
        RangeCase{"OneFrameWholeImage",
                  {{"time", 7, 8}, {"y", 0, 100}, {"x", 0, 100}},
                  {{1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}}},
        RangeCase{"WindowCrossingTheSeam",
                  {{"time", 0, 1}, {"y", 49, 51}, {"x", 10, 20}},
                  {{0, 0, 0}, {0, 1, 0}}},
        RangeCase{
            "EndOnTheSeamIsExcluded", {{"time", 0, 6}, {"y", 0, 50}, {"x", 0, 50}}, {{0, 0, 0}}},
        RangeCase{"EmptyRange", {{"time", 3, 3}, {"y", 0, 100}, {"x", 0, 100}}, {}},
        RangeCase{"OutsideTheGrid", {{"time", 0, 12}, {"y", 100, 120}, {"x", 0, 100}}, {}},
        RangeCase{"TimeNotAsked", {{"y", 60, 61}, {"x", 60, 61}}, {{0, 1, 1}, {1, 1, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each case sets its own overlap, because a point lookup, unlike a range lookup, widens the chunks
// by it.
struct PointCase {
  const char* name;
  int64_t overlap;
  std::vector<AxisIndex> point;
  std::vector<std::vector<int64_t>> want;
};

class ForPoint : public ::testing::TestWithParam<PointCase> {};

TEST_P(ForPoint, FindsChunksHoldingThePoint) {
  const Manifest m = tiled(GetParam().overlap);
  EXPECT_EQ(ids(m.chunks_for_point(GetParam().point)), GetParam().want);
}

// With overlap 4 the first y chunk reaches up to row 54, exclusive, and the second starts at 46.
// Row 52 is therefore in both and row 54 only in the second. Time is not widened by this overlap:
// frame 2 would otherwise also fall in the second time chunk, as 6 - 4 = 2. Rows -1 and 100 are
// within 4 of a chunk but outside the grid, so they find nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForPoint,
    ::testing::Values(
        PointCase{"RowOnTheEndBoundLiesInTheNextChunk",
                  0,
                  {{"y", 50}, {"x", 0}, {"time", 0}},
                  {{0, 1, 0}}},
        PointCase{"WithoutTimeEveryTimeChunk", 0, {{"y", 10}, {"x", 70}}, {{0, 0, 1}, {1, 0, 1}}},
        PointCase{"HaloPutsASeamPointInBothChunks",
                  4,
                  {{"y", 52}, {"x", 10}, {"time", 2}},
                  {{0, 0, 0}, {0, 1, 0}}},
        PointCase{"HaloEndsBeforeThePoint", 4, {{"y", 54}, {"x", 10}, {"time", 2}}, {{0, 1, 0}}},
        PointCase{"HaloNeverReachesOutsideTheGrid", 4, {{"y", -1}, {"x", 10}}, {}},
        PointCase{"PastTheGrid", 4, {{"y", 100}, {"x", 10}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ManifestJson, SparseGridCostsOnlyItsChunks) {
  const Manifest m = Manifest::from_json(R"({"chunk_grid": {"time": {"n": 16777216}}})");
  EXPECT_FALSE(m.listed_missing.has_value());
  EXPECT_EQ(m.missing_count(), 16777216);
  EXPECT_EQ(m, Manifest::from_json(R"({"chunk_grid": {"time": {"n": 16777216}}})"));
  // Cells are reached by index; the last of 2^24 has index and id 16777215.
  EXPECT_EQ(m.derived_missing()[16777215].id, (std::vector<int64_t>{16777215}));
  EXPECT_LT(m.to_json().size(), 512u);
  Manifest listed = m;
  // An empty list differs from no list: it states that nothing is missing, and it overrides what
  // the grid would give.
  listed.listed_missing = std::vector<ChunkEntry>{};
  EXPECT_EQ(listed.missing_count(), 0);
  EXPECT_NE(listed, Manifest::from_json(R"({"chunk_grid": {"time": {"n": 2}}})"));
}

// Every derived cell against a walk of the whole grid, with present cells at both ends, in
// runs, named twice, and out of the grid.
TEST(ManifestMissing, DerivedCellsMatchAWalkOfTheGrid) {
  // The grid has 2 x 3 x 4 = 24 cells. Seven distinct ids fall inside it; [1, 2, 3] appears twice,
  // while [2, 0, 0] and [0, 9, 0] lie outside and must not reduce the count.
  const std::vector<std::vector<int64_t>> present = {
      {0, 0, 0}, {0, 0, 1}, {0, 2, 3}, {1, 1, 0}, {1, 1, 1}, {1, 1, 2}, {1, 2, 3}, {1, 2, 3},
      {2, 0, 0}, {0, 9, 0}};
  std::vector<ChunkEntry> chunks;
  for (const auto& id : present) chunks.push_back(ChunkEntry{id, {}, "chunks/c.zemac", 1});
  const Manifest m =
      Manifest::build({{"time", {2, true, 1}}, {"y", {3, true, 1}}, {"x", {4, true, 1}}}, chunks);
  // Walks in row-major order, so the index-by-index comparison below also fixes the order of the
  // derived cells.
  std::vector<std::vector<int64_t>> want;
  for (int64_t t = 0; t < 2; ++t)
    for (int64_t y = 0; y < 3; ++y)
      for (int64_t x = 0; x < 4; ++x)
        if (std::find(present.begin(), present.end(), std::vector<int64_t>{t, y, x}) ==
            present.end())
          want.push_back({t, y, x});
  const MissingCells cells = m.derived_missing();
  ASSERT_EQ(cells.size(), static_cast<int64_t>(want.size()));
  for (int64_t i = 0; i < cells.size(); ++i) EXPECT_EQ(cells[i].id, want[i]) << i;
  // 24 cells less the 7 distinct ones present; subtracting the length of the list would give 14.
  EXPECT_EQ(m.missing_count(), 17);

  // Derived cells are not written; the reader derives the same from the chunks it takes (each
  // id once, inside the grid), and a listed copy equals them.
  EXPECT_FALSE(parse_json(m.to_json()).contains("missing"));
  // The first seven entries are distinct and inside the grid. The eighth is given the free cell
  // [0, 1, 0], which leaves 24 - 8 = 16 missing.
  std::vector<ChunkEntry> readable(chunks.begin(), chunks.begin() + 7);
  readable.push_back(chunks[8]);
  readable.back().id = {0, 1, 0};
  const Manifest read = Manifest::from_json(
      Manifest::build({{"time", {2, true, 1}}, {"y", {3, true, 1}}, {"x", {4, true, 1}}}, readable)
          .to_json());
  EXPECT_EQ(read.missing_count(), 16);
  // Building accepts these chunks but reading does not. Entry 7 repeats an id, yet the error that
  // surfaces is the one for entry 8 outside the grid.
  EXPECT_THAT([&] { Manifest::from_json(m.to_json()); },
              ::testing::ThrowsMessage<ValueError>(
                  HasSubstr("chunks[8].id [2, 0, 0] lies outside the chunk grid")));
  Manifest listed = m;
  listed.listed_missing = m.missing();
  // Equality looks at which cells are missing, not at whether they are listed. It is checked both
  // ways round because only one operand holds a list.
  EXPECT_EQ(listed, m);
  EXPECT_EQ(m, listed);
  EXPECT_EQ(parse_json(listed.to_json()).at("missing").size(), 17u);
  // Sixteen listed cells against seventeen derived ones must compare unequal.
  listed.listed_missing->pop_back();
  EXPECT_NE(listed, m);
  // An axis with no chunks makes a grid with no cells, so there is nothing to derive.
  EXPECT_TRUE(Manifest::build({{"x", {0, true, 1}}}, {}).derived_missing().empty());
}

TEST(ManifestJson, SumsPastSixtyFourBitsRefuseTheManifest) {
  // The first size is the largest int64_t, so adding the one byte of the second chunk is already
  // too much.
  EXPECT_THAT(
      [] {
        Manifest::from_json(
            R"({"chunks": [{"id": [0], "file": "a", "size_bytes": 9223372036854775807},
                                           {"id": [1], "file": "b", "size_bytes": 1}]})");
      },
      ::testing::ThrowsMessage<ValueError>(HasSubstr("size_bytes add up to more than")));
  // The end bound plus the overlap of 8 is 9223372036854775808, exactly one past the largest
  // int64_t.
  EXPECT_THAT(
      [] {
        Manifest::from_json(R"({"overlap": 8, "chunks": [{"id": [0], "file": "a",
                                 "bounds": {"y": [0, 9223372036854775800]}}]})");
      },
      ::testing::ThrowsMessage<ValueError>(HasSubstr("carries past")));
  // The same sum check holds for a manifest built in code, not only for one read from text.
  EXPECT_THROW(
      Manifest::build({}, {ChunkEntry{{0}, {}, "a", INT64_MAX}, ChunkEntry{{1}, {}, "b", 1}}),
      ValueError);
}

TEST(ManifestLookup, HalosNearTheLimitSaturate) {
  Manifest m;
  // The point looked up below, INT64_MAX - 6, is the last index inside this bound.
  m.chunks.push_back(ChunkEntry{{0}, {{"x", INT64_MAX - 10, INT64_MAX - 5}}, "a", 0});
  m.overlap = 100;  // set after parsing, past what the bound can carry
  EXPECT_EQ(m.chunks_for_point({{"x", INT64_MAX - 6}}).size(), 1u);
  // A negative overlap shrinks the chunk instead of widening it. Subtracting this value from the
  // first bound would overflow, so that side has to saturate as well.
  m.overlap = INT64_MIN;
  EXPECT_TRUE(m.chunks_for_point({{"x", INT64_MAX - 6}}).empty());
}

}  // namespace
}  // namespace zema::format
