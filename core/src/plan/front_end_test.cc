/*
 * These tests pin down the planner's front-end helpers: the table of forwarded settings, block
 * sizes, tile names, the HiGLASS layout with its tile and scale, and the default output path. Most
 * call one helper with literal input and compare the result. Where wording matters, the test
 * catches the error and compares its whole message, so changing a message means changing it here
 * too. The layout tests run in both directions: one builds a layout from a tile and scales, the
 * others read the tile and the scale back out of layout JSON.
 */
#include "zema/plan/front_end.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::plan {
namespace {

TEST(FrontEndTest, EveryForwardedSettingIsAConfigurationAttribute) {
  // Adding or removing a forwarded key breaks this count on purpose, so the always-read list below
  // gets looked at again.
  ASSERT_EQ(std::size(kTiledParamKeys), 43u);
  std::set<std::string_view> attrs;
  // insert reports false for a duplicate, so this proves that an attribute name picks out a single
  // configuration field.
  for (const ConfigField& f : config_fields()) EXPECT_TRUE(attrs.insert(f.attr).second) << f.attr;
  for (std::string_view key : kTiledParamKeys) {
    const ConfigField* f = config_field(key);
    // An assertion rather than an expectation, because the next check dereferences the pointer.
    ASSERT_NE(f, nullptr) << key;
    // Three of them are attributes the front end always reads; the others may be absent.
    const bool always = key == "train_mode" || key == "lr" || key == "quantization_bit";
    EXPECT_EQ(f->optional_param, !always) << key;
  }
  // The attribute name and the configuration key may differ: train_mode is stored under mode, and
  // t_tile_overlap under t_overlap.
  EXPECT_EQ(config_field("train_mode")->key, "mode");
  EXPECT_EQ(config_field("quantization_bit")->section, "output");
  EXPECT_EQ(config_field("t_tile_overlap")->key, "t_overlap");
}

TEST(FrontEndTest, BlockSizeTakesOneOrTwoElements) {
  // A single element serves for both sides, so {3} becomes (3, 3).
  EXPECT_EQ(block_size_pair({3}), std::make_pair(int64_t{3}, int64_t{3}));
  EXPECT_EQ(block_size_pair({2, 4}), std::make_pair(int64_t{2}, int64_t{4}));
  for (const std::vector<int64_t>& bad : {std::vector<int64_t>{}, {1, 2, 3}}) {
    try {
      block_size_pair(bad);
      FAIL();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "block_size must be an int or a 1-2 element sequence");
    }
  }
}

TEST(FrontEndTest, TileNameIsOnePlainComponent) {
  for (const char* good : {"h12v04", "T33_UVP-1.v2", "a"}) EXPECT_NO_THROW(check_tile_name(good));
  // The refused names include the empty one, both dot names, either kind of slash and a space, so
  // an accepted name stays a single folder level.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "h12 v04", "/abs"}) {
    EXPECT_THROW(check_tile_name(bad), ValueError) << bad;
  }
}

TEST(FrontEndTest, HiglassLayoutFromTileAndScales) {
  // The first two scales go to LAI and FPAR in that order and the third, 9.0, is ignored. With a
  // list given, the last argument has no effect.
  const Json two = *higlass_layout("HiGLASS", "h12v04", std::vector<double>{0.1, 0.004, 9.0}, 1.0);
  EXPECT_EQ(two.dump(),
            R"({"variables":[{"name":"LAI","subdir":"LAI/h12v04","scale":0.1},)"
            R"({"name":"FPAR","subdir":"FPAR/h12v04","scale":0.004}],"bands_per_file":73,)"
            R"("step_days":5})");
  // Without a list, the last argument supplies the scale instead, here 0.01.
  const Json one = *higlass_layout("higlass_lai_fpar", "h1", std::nullopt, 0.01);
  EXPECT_EQ(one["variables"][1]["scale"], 0.01);
  // Modes outside the HiGLASS family give no layout, with or without a tile name, and raise
  // nothing.
  EXPECT_FALSE(higlass_layout("hls", std::nullopt, std::nullopt, 1.0));
  EXPECT_FALSE(higlass_layout("standard", "h1", std::nullopt, 1.0));
  try {
    higlass_layout("HiGlass", std::nullopt, std::nullopt, 1.0);
    FAIL();
  } catch (const ValueError& e) {
    // The message repeats the mode as the caller spelled it, although matching ignores case.
    EXPECT_STREQ(e.what(), "dataset_mode='HiGlass' requires data.tile_name or data.layout");
  }
  // Two variables need at least two scales, so a list of one is refused instead of being
  // stretched.
  EXPECT_THROW(higlass_layout("higlass", "h1", std::vector<double>{0.1}, 1.0), ValueError);
  EXPECT_THROW(higlass_layout("higlass", "../x", std::nullopt, 1.0), ValueError);
}

struct TileCase {
  const char* mode;
  const char* layout;                // JSON
  std::optional<std::string> tile;  // nullopt: no tile
};

class LayoutTileTest : public ::testing::TestWithParam<TileCase> {};

TEST_P(LayoutTileTest, NamesTheOneTileOfAHiglassLayout) {
  const TileCase& c = GetParam();
  // The comparison is between optionals, so an empty tile name and no tile at all are different
  // results.
  EXPECT_EQ(layout_tile(c.mode, parse_json(c.layout)), c.tile) << c.layout;
}

// A missing subdir yields an empty name, and the number 5 is read as text, so it agrees with
// "x/5". The standard mode gives no tile even though its subdirs differ, and so does a layout that
// is null or a bare list.
INSTANTIATE_TEST_SUITE_P(
    FrontEndTest, LayoutTileTest,
    ::testing::Values(
        TileCase{"higlass", R"({"variables": [{"subdir": "LAI/h12v04"}, {"subdir": "FPAR/h12v04"}]})",
                 "h12v04"},
        TileCase{"HIGLASS_LAI_FPAR", R"({"variables": [{"subdir": "h7"}], "step_days": 5})", "h7"},
        // Only the first "/" splits: the rest is the tile's, which the tile-name check refuses.
        TileCase{"higlass", R"({"variables": [{"subdir": "LAI/a/b"}]})", "a/b"},
        TileCase{"higlass", R"({"variables": [{"name": "LAI"}]})", ""},
        TileCase{"higlass", R"({"variables": [{"subdir": 5}, {"subdir": "x/5"}]})", "5"},
        TileCase{"standard", R"({"variables": [{"subdir": "LAI/a"}, {"subdir": "b"}]})",
                 std::nullopt},
        TileCase{"higlass", "null", std::nullopt},
        TileCase{"higlass", R"([{"subdir": "LAI/a"}])", std::nullopt}));

TEST(FrontEndTest, LayoutTileNeedsExactlyOneTile) {
  const std::string tail = "; a tiled encode reads one tile";
  const std::pair<const char*, std::string> cases[] = {
      {R"({"variables": [{"subdir": "LAI/h2"}, {"subdir": "FPAR/h1"}]})",
       "layout variables name different tiles ['h1', 'h2']" + tail},
      {"{}", "layout variables name different tiles []" + tail},
      {R"({"variables": null})", "layout variables name different tiles []" + tail},
      {R"({"variables": []})", "layout variables name different tiles []" + tail},
  };
  for (const auto& [layout, message] : cases) {
    try {
      layout_tile("higlass", parse_json(layout));
      ADD_FAILURE() << layout;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // Variables must be a list of objects. Both readers refuse other shapes with a TypeError, which
  // keeps them apart from the ValueError for conflicting content.
  for (const char* layout : {R"({"variables": {"subdir": "a"}})", R"({"variables": ["LAI/a"]})"}) {
    EXPECT_THROW(layout_tile("higlass", parse_json(layout)), TypeError) << layout;
    EXPECT_THROW(layout_scale(parse_json(layout)), TypeError) << layout;
  }
}

TEST(FrontEndTest, LayoutScaleIsItsOneScale) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {R"({"variables": [{"scale": 0.1}, {"scale": 0.1}]})", 0.1},
      {R"({"variables": [{"scale": 2}, {"name": "FPAR"}, {"scale": "2.0"}]})", 2.0},
      {R"({"variables": [{"name": "LAI"}]})", std::nullopt},
      {R"({"bands_per_file": 73})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [layout, scale] : cases) {
    EXPECT_EQ(layout_scale(parse_json(layout)), scale) << layout;
  }
  // The differing scales are listed in ascending order, whatever order the layout gives them in.
  const std::string message =
      "layout scales [0.004, 0.1] differ; the folder loader applies one scale factor to both "
      "products, so give one data_scale";
  try {
    layout_scale(parse_json(R"({"variables": [{"scale": 0.1}, {"scale": 0.004}]})"));
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.what(), message);
  }
  // A data_scale list reduces the same way.
  EXPECT_EQ(one_scale({}), std::nullopt);
  EXPECT_EQ(one_scale({Json(3), Json(3.0), Json("3")}), 3.0);
  // A boolean counts as a number here, so true equals 1.0.
  EXPECT_EQ(one_scale({Json(true), Json(1.0)}), 1.0);
  try {
    // The repeated 0.1 appears once in the message, which is why the same text fits this case.
    one_scale({Json(0.1), Json(0.004), Json(0.1)});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.what(), message);
  }
  EXPECT_THROW(one_scale({Json("a lot")}), ValueError);
}

TEST(FrontEndTest, HashRateAndModes) {
  EXPECT_TRUE(lr_hash_follows_lr("native_wgpu", true));
  EXPECT_FALSE(lr_hash_follows_lr("native_wgpu", false));
  EXPECT_FALSE(lr_hash_follows_lr("Native_cpu", true));  // case-sensitive
  EXPECT_FALSE(lr_hash_follows_lr("tcnn_cuda", true));
  EXPECT_TRUE(is_compound_mode("HLS"));
  EXPECT_TRUE(is_compound_mode("dual_var_multiband"));
  EXPECT_FALSE(is_compound_mode(""));
  EXPECT_FALSE(is_compound_mode("standard"));
}

TEST(FrontEndTest, DefaultOutputBesideAFileOrInsideAFolder) {
  testutil::TempDir tmp;
  const auto file = tmp.path() / "a.tif";
  // The temporary stream closes at the end of this statement, so the file exists before its path
  // is used.
  std::ofstream(file) << "x";
  EXPECT_EQ(default_output_path(file), tmp.path() / "a.zema");
  EXPECT_EQ(default_output_path(tmp.path()), tmp.path() / (tmp.path().filename().string() + ".zema"));
}

}  // namespace
}  // namespace zema::plan
