#include "zema/encoder/package/packaging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/codec/mask_payload.h"
#include "zema/format/chunk_io.h"
#include "zema/format/container.h"
#include "zema/format/container_writer.h"
#include "zema/format/zstd.h"

namespace zema::encoder {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Lines = testutil::PrintedLines;

// Owns a fresh directory for one test and deletes it with its contents at the end of the scope.
// Declare it before the objects that use files inside it, so that it is destroyed after them.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "zema_packaging_XXXXXX").string();
    // mkdtemp() overwrites the six X characters inside `t` and returns a pointer into it, so `t`
    // must be a writable string; the path keeps its own copy.
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(WeightsPayload, PrintsEachComponentAndCompresses) {
  Lines lines;
  // The two spatial values are stored in one byte each and the 2048 decoder values in two, which
  // is where the 2 + 4096 raw bytes below come from.
  const std::vector<float> grid = {0.5f, -0.25f}, dec(2048, 0.125f);
  const codec::NamedWeights parts[] = {{"spatial", grid}, {"decoder", dec}};
  const WeightsPayload w = build_weights_payload(parts, 8, "8");
  EXPECT_EQ(w.record["mode"], "int8_per_tensor_f16dec");
  EXPECT_EQ(format::fast_decompress(w.payload).size(), 2u + 4096u);
  // The scale maps the largest value to the top of int8: 127 / 0.5 = 254. The decoder line shows 2
  // * 2048 / 1024 = 4.0 KB.
  EXPECT_THAT(lines.get(),
              ElementsAre("   - spatial:           2 params, |max|=0.5, int8 scale=254",
                          "   - decoder:      2048 params, |max|=0.125, stored as float16 (4.0 KB)",
                          " -> Weights Ready: 0.00 MB (int8_per_tensor_f16dec)"));
  Lines quiet;
  // 12 is neither 8 nor 16: no component line appears and the weights are recorded as plain
  // float16.
  build_weights_payload(parts, 12, "12");
  EXPECT_THAT(quiet.get(), ElementsAre(" -> Weights Ready: 0.00 MB (float16)"));
}

// Reads a mask payload back into no-data planes.
std::vector<std::vector<uint8_t>> planes_of(const std::string& payload) {
  // Goes through header, frame index and decompression as a reader would, and returns one vector
  // of 0 and 1 per stored frame, where 1 means no data.
  const codec::MaskHeader h = codec::read_mask_header(payload);
  std::vector<std::vector<uint8_t>> out;
  for (const codec::MaskFrameRef& ref : codec::index_mask_v05(payload, h)) {
    std::vector<uint8_t> packed(h.bytes_per_frame), bits(static_cast<size_t>(h.H * h.W));
    codec::decompress_mask_frame(payload, ref, packed);
    // Pixels are packed with the highest bit first: pixel 0 is bit 7 of byte 0, and pixel 10 is
    // bit 7 - 2 = 5 of byte 1.
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = (packed[i / 8] >> (7 - i % 8)) & 1;
    out.push_back(bits);
  }
  return out;
}

TEST(WeightsPayload, DefaultMembersFollowTheTemporalMode) {
  struct Case {
    bool disable_temporal, latent;
    std::vector<std::string> names;
  };
  // Covers all four flag combinations. The last two share one list because `latent` has no effect
  // once the temporal part is disabled.
  const Case cases[] = {
      {false, false, {"spatial", "phenology", "decoder"}},
      {false, true, {"spatial", "code", "time", "decoder"}},
      {true, false, {"spatial", "decoder"}},
      {true, true, {"spatial", "decoder"}},
  };
  // Ties each stored name to its model member apart from the order check. An unexpected name makes
  // at() throw, which fails the test.
  const std::map<std::string, std::string> member_of = {{"spatial", "enc_spatial"},
                                                        {"phenology", "enc_phenology"},
                                                        {"code", "enc_code"},
                                                        {"time", "enc_time"},
                                                        {"decoder", "decoder"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.disable_temporal << c.latent);
    std::vector<std::string> names;
    for (const WeightMember& m : default_weight_members(c.disable_temporal, c.latent)) {
      names.push_back(m.name);
      EXPECT_EQ(m.member, member_of.at(m.name));
    }
    EXPECT_EQ(names, c.names);
  }
}

TEST(MaskPayload, ModeNames) {
  std::map<std::string, MaskMode> named;
  for (const MaskModeName& n : kMaskModeNames) named.emplace(n.text, n.mode);
  // Comparing whole maps pins the exact set of accepted texts, so adding a name or pointing one at
  // another mode fails here. The dynamic mode has no text of its own in this table.
  EXPECT_EQ(named, (std::map<std::string, MaskMode>{{"no", MaskMode::kNone},
                                                    {"static", MaskMode::kStatic}}));
}

TEST(MaskPayload, StaticAndDynamicPlanes) {
  // Two frames of 1 x 3: pixel 0 valid only in frame 1, pixel 2 never valid.
  const std::vector<uint8_t> valid = {0, 1, 0, 1, 1, 0};
  Lines lines;
  // Each frame is inverted by itself: valid {0, 1, 0} and {1, 1, 0} become no-data {1, 0, 1} and
  // {0, 0, 1}.
  const std::string dyn = build_mask_payload(MaskMode::kDynamic, ValidityFlags{valid}, 2, 1, 3);
  EXPECT_THAT(planes_of(dyn), ElementsAre(ElementsAre(1, 0, 1), ElementsAre(0, 0, 1)));
  // Only pixel 2 lacks data in both frames, so the merged plane is {0, 0, 1}, and the header
  // counts one frame although two went in.
  const std::string stat = build_mask_payload(MaskMode::kStatic, ValidityFlags{valid}, 2, 1, 3);
  EXPECT_THAT(planes_of(stat), ElementsAre(ElementsAre(0, 0, 1)));
  EXPECT_EQ(codec::read_mask_header(stat).T, 1);
  EXPECT_EQ(build_mask_payload(MaskMode::kNone, ValidityFlags{valid}, 2, 1, 3), "");
  EXPECT_EQ(build_mask_payload(MaskMode::kStatic, std::nullopt, 2, 1, 3), "");
  // Each stored mask prints two lines, the skipped ones a single line. The static mask reports 1
  // frame for an input of 2.
  EXPECT_THAT(lines.get(), ElementsAre(" -> Mask (Real): Dynamic", HasSubstr(" MB (2 frames)"),
                                       " -> Mask (Real): Static", HasSubstr(" MB (1 frames)"),
                                       " -> Mask (Real): None", " -> Mask (Real): None"));
}

// 2 x 2 blocks over 5 x 3 pixels: 3 x 2 blocks, cropped back to 5 x 3; a per-pixel mask is
// never expanded.
TEST(MaskPayload, BlockFlagsCoverTheirPixels) {
  Lines quiet;
  // Read as block rows {1, 0}, {0, 1} and {1, 1}.
  const std::vector<uint8_t> blocks = {1, 0, 0, 1, 1, 1};
  ValidityFlags v{blocks, false, 2, 2};
  const auto planes = planes_of(build_mask_payload(MaskMode::kDynamic, v, 1, 5, 3));
  // Pixel column 2 falls in block column 2 / 2 = 1, and pixel row 4 in block row 4 / 2 = 2, so the
  // last block row and column are each cut to one pixel. The values are inverted, 1 meaning no
  // data.
  EXPECT_THAT(planes, ElementsAre(ElementsAre(0, 0, 1,  //
                                              0, 0, 1,  //
                                              1, 1, 0,  //
                                              1, 1, 0,  //
                                              0, 0, 0)));
  try {
    // The same flags marked as per-pixel: the 2 x 2 block size is ignored, so 15 flags are needed
    // and 6 are refused.
    build_mask_payload(MaskMode::kDynamic, ValidityFlags{blocks, true, 2, 2}, 1, 5, 3);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "cannot reshape array of size 6 into shape (1,5,3)");
  }
}

TEST(ResidualValueMode, NativeScalesAndSelection) {
  const std::vector<double> one = {0.5}, two = {0.5, 0.0};
  // A single step is repeated for all three bands.
  EXPECT_THAT(*native_band_scales(one, 3), ElementsAre(0.5, 0.5, 0.5));
  EXPECT_FALSE(native_band_scales(two, 2));  // a zero step
  EXPECT_FALSE(native_band_scales(two, 3));  // neither one nor C steps
  // NaN is not greater than zero, so it is refused like a zero step.
  EXPECT_FALSE(native_band_scales(std::vector<double>{NAN}, 1));

  Lines lines;
  const std::vector<double> scales = {0.5, 2.0}, thr = {1.0, 1.5}, single = {3.0};
  // Half of each step is taken off: 1.0 - 0.25 = 0.75 and 1.5 - 1.0 = 0.5.
  EXPECT_THAT(native_selection_threshold(thr, scales), ElementsAre(0.75, 0.5));
  // The single threshold is spread first and reduced per band afterwards: 3.0 - 0.25 = 2.75 and
  // 3.0 - 1.0 = 2.0.
  EXPECT_THAT(native_selection_threshold(single, scales), ElementsAre(2.75, 2.0));
  EXPECT_THAT(lines.get()[0],
              " -> Residual selection threshold: [0.75, 0.5] (reserves native-DN "
              "rounding error)");
}

TEST(ResidualValueMode, NativeNeedsOnePixelBlocksAnIntegerSourceAndUsableScales) {
  const std::vector<double> half = {0.5};
  struct Case {
    ValueModeFacts facts;
    bool native;
  };
  // The first case is accepted and each later one changes a single fact of it, so a failure points
  // at the condition that broke.
  const Case cases[] = {
      {{half, SourceType::kInteger, 1}, true},
      {{half, SourceType::kOther, 1}, false},
      {{half, SourceType::kUnrecorded, 1}, false},
      {{std::nullopt, SourceType::kInteger, 1}, false},
      {{half, SourceType::kInteger, 4}, false},
      {{std::vector<double>{0.5, 0.0, 0.5}, SourceType::kInteger, 1}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto scales = native_band_scales(cases[i].facts, 3);
    EXPECT_EQ(scales.has_value(), cases[i].native) << "case " << i;
    if (scales) EXPECT_THAT(*scales, ElementsAre(0.5, 0.5, 0.5));
  }
}

TEST(ResidualValueMode, RefusesThresholdsThatSelectEverything) {
  const std::vector<double> scales = {0.5, 2.0};
  // Returns the error text, so that each case can check which rule refused the thresholds and for
  // which band.
  const auto message = [&](std::vector<double> thr) {
    try {
      native_selection_threshold(thr, scales);
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // A wrong count is reported before a single band is compared with its step.
  EXPECT_EQ(message({1, 2, 3}), "residual threshold has 3 values for 2 bands");
  // Band 0 passes, as 1.0 is above 0.25. Band 1 needs more than half of 2.0, and 0.5 is not.
  EXPECT_THAT(message({1.0, 0.5}), HasSubstr("residual threshold 0.5 of band 1"));
  // The lone NaN is spread to both bands and fails the finite check.
  EXPECT_THAT(message({NAN}), HasSubstr("would select every value"));
  // Bands are checked in order and the first bad one is named: 0.0 is not above 0.25.
  EXPECT_THAT(message({0.0, 5.0}), HasSubstr("of band 0"));
}

TEST(ResidualValueMode, SelectionAsGivenKeepsTheThresholdAndCountsCoarseCorrections) {
  Lines lines;
  const std::vector<double> scales = {0.5, 2.0};
  // Half a step and below is refused when rounding room is reserved, kept as given here.
  EXPECT_THAT(
      native_selection_threshold(std::vector<double>{0.2, 1.5}, scales, NativeSelection::kAsGiven),
      ElementsAre(0.2, 1.5));
  // Spreading one value over the bands happens under this rule too; only the reduction and its
  // check are left out.
  EXPECT_THAT(
      native_selection_threshold(std::vector<double>{0.3}, scales, NativeSelection::kAsGiven),
      ElementsAre(0.3, 0.3));
  // Nothing was lowered, so no selection line is printed.
  EXPECT_TRUE(lines.get().empty());
  // The count has to match under either rule.
  EXPECT_THROW(
      native_selection_threshold(std::vector<double>{1, 2, 3}, scales, NativeSelection::kAsGiven),
      ValueError);

  // Whole steps of 0.5 (band 0) and 2.0 (band 1) leave errors 0.2, 0.0, -0.1 and 1.0 (-1.5
  // steps round to -2).
  const std::vector<int64_t> pos = {0, 1, 2, 3};
  // In steps of their band the values are 2.4, 2, 0.8 and -1.5, stored as 2, 2, 1 and -2. They
  // read back as 1.0, 4.0, 0.5 and -4.0, which gives the errors named above.
  const std::vector<float> vals = {1.2f, 4.0f, 0.4f, -3.0f};
  // One row of two pixels with two bands, so positions 0 and 2 are band 0, and 1 and 3 are band 1.
  const codec::PackedOutliers p = build_residual_payload(pos, vals, {1, 1, 2, 2}, scales);
  const size_t before = lines.get().size();
  // 0.2 exceeds 0.15 in band 0 and 1.0 exceeds 0.5 in band 1; errors of 0.0 and 0.1 stay below
  // their limits. That makes 2 of 4.
  EXPECT_EQ(warn_coarse_corrections(p, pos, std::vector<double>{0.15, 0.5}, 2), 2);
  ASSERT_EQ(lines.get().size(), before + 1);
  EXPECT_EQ(lines.get().back(),
            " -> Warning: 2 of 4 residual corrections are stored more coarsely than the "
            "threshold; those values stay off by more than it");
  // The largest error is exactly 1.0, and an error equal to the threshold does not count. A zero
  // count adds no line either.
  EXPECT_EQ(warn_coarse_corrections(p, pos, std::vector<double>{1.0}, 2), 0);
  EXPECT_EQ(lines.get().size(), before + 1);
  // Three positions cannot be matched with four stored errors.
  EXPECT_THROW(warn_coarse_corrections(p, std::span(pos).first(3), std::vector<double>{1.0}, 2),
               ValueError);
}

TEST(ResidualPayload, LinesAndRecord) {
  Lines lines;
  // The positions are deliberately not in ascending order.
  const std::vector<int64_t> pos = {2, 0};
  const std::vector<float> vals = {1.0f, -2.0f};
  const codec::PackedOutliers p = build_residual_payload(pos, vals, {1, 1, 2, 2}, {});
  ASSERT_EQ(lines.get().size(), 1u);
  EXPECT_THAT(lines.get()[0], testing::MatchesRegex(
                                  R"( -> Residuals Packed: 0\.00 MB \(delta-pos 0\.00 MB \+ int16 )"
                                  R"(vals 0\.00 MB for 2 outliers\))"));
  Json info = residual_info(p, std::nullopt, 0.005, 1.0);
  // Without band scales the largest magnitude, 2.0, is mapped to the top of int16, 32767.
  EXPECT_EQ(info["outlier_value_scale"], 2.0 / 32767.0);
  // The scale has been checked as a number, so it is dropped and the other fields can be compared
  // as one string. That string also fixes the order of the keys.
  info.erase("outlier_value_scale");
  EXPECT_EQ(info.dump(),
            R"({"dtype":"int16","value_mode":"perframe_int16","band_scales":null,)"
            R"("threshold":0.005,"scale":1.0,"main_codec":"zstd","outlier_layout":"chunked_v1",)"
            R"("outlier_count":2,"outlier_vals_codec":"lzma"})");
  // An empty set of corrections is valid input and still yields a payload and a report line.
  const codec::PackedOutliers none = build_residual_payload({}, {}, {1, 1, 2, 2}, {});
  EXPECT_EQ(lines.get().back(), " -> Residuals Packed: 0.00 MB (0 outliers)");
  // The threshold is recorded as it is given, here a list, where the record above had a single
  // number.
  const Json empty =
      residual_info(none, std::vector<double>{0.1, 0.1}, Json::array({0.3, 0.4}), 2.0);
  EXPECT_EQ(empty["outlier_value_scale"], 1.0);
  EXPECT_EQ(empty["value_mode"], "native");
  EXPECT_EQ(empty["band_scales"], Json::array({0.1, 0.1}));
}

// A residual pass that records the thresholds it was asked for.
class RecordedPass final : public CorrectionPass {
 public:
  // Gets one entry per run, so its size tells how often the pass ran. A missing selection is kept
  // as nullopt.
  std::vector<std::optional<std::vector<double>>> asked;
  std::vector<int64_t> positions = {5, 1};
  std::vector<float> values = {1.5f, -3.0f};
  Corrections run(const std::optional<std::vector<double>>& selection) override {
    asked.push_back(selection);
    return {positions, values, nullptr};
  }
};

TEST(ResidualSave, SelectsPerValueModeAndRefusesHugeFramesBeforeThePass) {
  Lines lines;
  RecordedPass pass;
  ResidualSaveInputs in{.shape = {1, 1, 2, 3}, .threshold_record = 0.5, .scale_record = 1.0};
  const ResidualSave plain = build_residual_save(in, pass);
  EXPECT_EQ(plain.info["value_mode"], "perframe_int16");
  EXPECT_EQ(plain.info["outlier_count"], 2);
  EXPECT_EQ(lines.get()[0], " -> Computing Residuals for Ultra version (sparse)...");

  in.band_scales = std::vector<double>{0.5, 0.5, 0.5};
  // One threshold for three bands with a step of 0.5: the pass should be asked for 1.0 - 0.25 =
  // 0.75 in each.
  in.thresholds = {1.0};
  const ResidualSave native = build_residual_save(in, pass);
  EXPECT_EQ(native.info["value_mode"], "native");
  ASSERT_EQ(pass.asked.size(), 2u);
  EXPECT_FALSE(pass.asked[0]);
  EXPECT_THAT(*pass.asked[1], ElementsAre(0.75, 0.75, 0.75));
  EXPECT_EQ(lines.get()[1],
            " -> Residuals Packed: 0.00 MB (delta-pos 0.00 MB + int16 vals "
            "0.00 MB for 2 outliers)");
  EXPECT_EQ(lines.get()[2], " -> Residual value mode: native DN (per-band scale=[0.5, 0.5, 0.5])");

  // One frame of 65536 * 16384 * 2 = 2^31 values. The layout check refuses it, and the unchanged
  // count of runs shows that this happens before the pass is asked.
  in.shape = {1, 65536, 16384, 2};
  EXPECT_THROW(build_residual_save(in, pass), ValueError);
  EXPECT_EQ(pass.asked.size(), 2u);  // the pass never ran
}

TEST(ResidualPayload, QuantisationErrorFoldsIntoTheFigures) {
  // Filling the three error lists is enough, because folding one band reads nothing else from the
  // packing.
  codec::PackedOutliers p;
  p.sq_error = {3.0};
  p.abs_error = {1.0};
  p.max_error = {2.0};
  // The old figures stand for a squared sum of 1.0 * 4 and an absolute sum of 0.5 * 4, to which
  // 3.0 and 1.0 are added before dividing by 4 again.
  const BandFigures out = fold_quantization_error({1.0, 0.5, 1.5}, 4, p, 0);
  EXPECT_DOUBLE_EQ(out.rmse, std::sqrt((1.0 * 4 + 3.0) / 4));
  EXPECT_DOUBLE_EQ(out.mae, (0.5 * 4 + 1.0) / 4);
  EXPECT_EQ(out.max, 2.0);
  // Here the earlier maximum, 2.5, is above the packing's 2.0 and is kept.
  EXPECT_EQ(fold_quantization_error({1.0, 0.5, 2.5}, 4, p, 0).max, 2.5);
  EXPECT_FALSE(fold_quantization_error({1.0, 0.5, std::nullopt}, 4, p, 0).max);
}

TEST(ResidualPayload, RecordFoldsTheBandsThePackingHasAndSkipsWhatHasNothingToFold) {
  codec::PackedOutliers p;
  // A nonzero count is needed, otherwise the function returns before it looks at the lists.
  p.count = 2;
  p.sq_error = {3.0, 0.0};
  p.abs_error = {1.0, 0.0};
  p.max_error = {2.0, 0.0};
  // Combines three irregular inputs in one record: a fractional count, a maximum that is text and
  // one band more than the packing has.
  const Json record = parse_json(
      R"({"source": "residual", "n_valid": 4.7, "bands": [{"rmse": 1.0, "mae": 0.5, "max": 1.5},
          {"rmse": 0.0, "mae": 0.0, "max": "n/a"}, {"rmse": 9.0, "mae": 9.0, "max": 9.0}]})");
  const std::vector<BandFigures> out = fold_quantization_errors(record, p);
  ASSERT_EQ(out.size(), 2u);  // the third band has no packed errors
  EXPECT_DOUBLE_EQ(out[0].rmse, std::sqrt((1.0 * 4 + 3.0) / 4));  // n_valid truncated to 4
  EXPECT_DOUBLE_EQ(out[0].mae, (0.5 * 4 + 1.0) / 4);
  EXPECT_EQ(out[0].max, 2.0);
  EXPECT_FALSE(out[1].max);  // no number: stays

  // Three separate reasons give an empty result: a null record, a count of valid values of zero
  // and a packing without corrections.
  Json none = record;
  none["n_valid"] = 0;
  codec::PackedOutliers empty = p;
  empty.count = 0;
  EXPECT_TRUE(fold_quantization_errors(Json(), p).empty());
  EXPECT_TRUE(fold_quantization_errors(none, p).empty());
  // The packing's count is tested before the record is read, so even a plain string passes here;
  // with corrections present the same string is refused at the end of this test.
  EXPECT_TRUE(fold_quantization_errors(Json("not a record"), empty).empty());

  Json broken = record;
  // Band 0 is intact and folds; the error in band 1 still fails the whole call, so no partial list
  // comes back.
  broken["bands"][1].erase("mae");
  EXPECT_THAT([&] { fold_quantization_errors(broken, p); },
              ::testing::ThrowsMessage<ValueError>(HasSubstr("no number at \"mae\"")));
  EXPECT_THROW(fold_quantization_errors(Json("not a record"), p), ValueError);
}

TEST(RectifiedName, ReplacesOnlyAFinalSuffix) {
  EXPECT_EQ(rectified_name("run/cube.zema"), "run/cube-rectified.zema");
  EXPECT_EQ(rectified_name("run/cube.ZEMA"), "run/cube-rectified.zema");
  EXPECT_EQ(rectified_name("run/cube"), "run/cube-rectified.zema");
  // The last five characters are "a.bak", so the inner ".zema" is left alone.
  EXPECT_EQ(rectified_name("A.zema.bak"), "A.zema.bak-rectified.zema");
  // Four characters are too short to hold the suffix, and the name is used whole.
  EXPECT_EQ(rectified_name("zema"), "zema-rectified.zema");
}

TEST(RectifiedChunk, StoredOnlyWhenAskedBuiltAndCorrecting) {
  struct Case {
    bool asked, built;
    int64_t outliers;
    RectifiedChunk want;
  };
  // The first three rows show that outliers do not matter until both flags are set; the last three
  // vary the count alone. A negative count is treated like zero.
  const Case cases[] = {
      {false, false, 0, RectifiedChunk::kNotAsked},
      {false, true, 5, RectifiedChunk::kNotAsked},
      {true, false, 5, RectifiedChunk::kNotAsked},
      {true, true, 5, RectifiedChunk::kStore},
      {true, true, 0, RectifiedChunk::kNothingToStore},
      {true, true, -1, RectifiedChunk::kNothingToStore},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rectified_chunk(c.asked, c.built, c.outliers), c.want)
        << c.asked << c.built << c.outliers;
  }
}

TEST(UnusableTransform, WarnsAndNamesTheReason) {
  Lines lines;
  // The quotes belong to the text passed in; the function adds none.
  warn_unusable_transform("'not affine'", "expected 6 numbers");
  EXPECT_THAT(lines.get(), ElementsAre("Warning: the dataset's transform 'not affine' is not a "
                                       "geotransform (expected 6 numbers); the container is "
                                       "saved without one."));
}

TEST(SingleChunkContainer, ManifestAndRefusalToOverwrite) {
  const format::Manifest m = single_chunk_manifest(12, 256, 512, 999);
  ASSERT_EQ(m.chunk_grid.size(), 3u);
  EXPECT_EQ(m.chunk_grid[0].first, "time");
  // Entry 2 is the x axis, so it has to carry the width, 512, and not the height. The sizes differ
  // on purpose, to expose a swap.
  EXPECT_EQ(m.chunk_grid[2].second, (format::AxisChunking{1, true, 512}));
  ASSERT_EQ(m.chunks.size(), 1u);
  EXPECT_EQ(m.chunks[0].file, "chunks/t0000_y0000_x0000.zemac");
  EXPECT_THAT(m.chunks[0].id, ElementsAre(0, 0, 0));
  EXPECT_EQ(m.chunks[0].bounds[1], (format::AxisRange{"y", 0, 256}));
  EXPECT_EQ(m.chunks[0].size_bytes, 999);

  TempDir dir;
  format::Meta meta;
  meta.shape = {2, 3, 4, 1};
  meta.axes = {"time", "y", "x", "band"};
  meta.dtype = "uint8";
  format::ChunkMeta cm;
  const std::string blob = format::write_chunk_bytes(cm, "w", "", "");
  const fs::path target = dir.path() / "cube";  // no suffix needed
  // The manifest takes its frame count, height and width from `meta.shape`, which is why the time
  // bounds read back below end at 2.
  write_single_chunk_container(target, meta, blob);
  auto c = format::Container::open(target);
  EXPECT_EQ(c->read_chunk("chunks/t0000_y0000_x0000.zemac"), blob);
  EXPECT_EQ(c->manifest()->chunks[0].bounds[0], (format::AxisRange{"time", 0, 2}));
  // The second write carries other bytes, so reading the chunk again proves that the refusal left
  // the first container untouched.
  EXPECT_THROW(write_single_chunk_container(target, meta, "other"), FileExistsError);
  EXPECT_EQ(format::Container::open(target)->read_chunk("chunks/t0000_y0000_x0000.zemac"), blob);
}

TEST(ChunkBlob, WritesAtomicallyAndLeavesNoPart) {
  TempDir dir;
  // Neither "a" nor "b" exists yet; the writer has to create both.
  const fs::path target = dir.path() / "a" / "b" / "tile.zemac";
  write_chunk_blob(target, "first");
  // A chunk blob may replace an earlier one, unlike the single-chunk container.
  write_chunk_blob(target, "second!");
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second!");
  // The directory holds the target and nothing else, so no temporary outlived either write.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}),
            1);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // umask() can be read only by setting it, so it is set to 0 for a moment and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The target must have the mode of an ordinarily created file, for example 0644 under a umask of
  // 022, and not a tighter one left over from the temporary.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // A target that cannot be replaced fails and leaves no part file behind.
  fs::create_directories(dir.path() / "dir.zemac" / "x");
  // The target is a directory with content, so a file cannot take its place.
  EXPECT_THROW(write_chunk_blob(dir.path() / "dir.zemac", "bytes"), Error);
  // Just "a" and "dir.zemac" remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);
}

// The two writers that replace a target through a temporary sibling.
struct ReplacingWriter {
  // Also becomes the suffix of the generated test names.
  const char* name;
  // Writes a target whose content is `fill` repeated; returns that content as read back.
  void (*write)(const fs::path& target, char fill);
  std::string (*read)(const fs::path& target);
};

// One mebibyte of a single letter per write: a cut or mixed file shows up as a wrong size or a
// second letter.
constexpr size_t kWriteBytes = 1 << 20;

// The lambdas capture nothing, which lets them convert to the plain function pointers of the
// struct.
const ReplacingWriter kWriters[] = {
    {"container",
     [](const fs::path& target, char fill) {
       format::Meta meta;
       meta.shape = {1, 1, 1, 1};
       meta.axes = {"time", "y", "x", "band"};
       meta.dtype = "uint8";
       const std::string blob(kWriteBytes, fill);
       // Called without an overwrite argument, and both tests below rely on it replacing the
       // target. The file name must match the one single_chunk_manifest derives for chunk 0, 0, 0.
       format::write_container(target, meta, single_chunk_manifest(1, 1, 1, kWriteBytes),
                               {{"chunks/t0000_y0000_x0000.zemac", blob}});
     },
     [](const fs::path& target) {
       return format::Container::open(target)->read_chunk("chunks/t0000_y0000_x0000.zemac");
     }},
    {"chunk_blob",
     [](const fs::path& target, char fill) {
       write_chunk_blob(target, std::string(kWriteBytes, fill));
     },
     [](const fs::path& target) {
       std::ifstream in(target, std::ios::binary);
       return std::string(std::istreambuf_iterator<char>(in), {});
     }},
};

// Directory iteration has no fixed order, so the names are sorted to allow an exact comparison.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Each TEST_P below runs once per entry of kWriters, so both writers are held to the same
// behaviour.
class ReplacingWriters : public ::testing::TestWithParam<ReplacingWriter> {};

// Writers in separate processes overwrite one target at once: every write succeeds, the
// target is one whole write, and no temporary is left.
TEST_P(ReplacingWriters, ConcurrentProcessesAllSucceedAndTheLastRenameWins) {
  TempDir dir;
  const fs::path target = dir.path() / "cube.zema";
  // Four processes with eight writes each give 32 replacements of one path.
  constexpr int kChildren = 4, kWrites = 8;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit: a normal return would run the destructor of TempDir and
    // delete the directory its siblings and the parent still use.
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kWrites; ++i) {
        // An exception must not escape into the copied test runner, so failures are counted and
        // handed over as the exit status. The count is at most 8 and fits.
        try {
          // Each child writes its own letter, 'a' to 'd', so content mixed from two writers can be
          // recognised.
          GetParam().write(target, static_cast<char>('a' + c));
        } catch (...) {
          ++failed;
        }
      }
      ::_exit(failed);
    }
    children.push_back(pid);
  }
  // All children are reaped before the target is read, so no write is still under way.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that was ended by a signal has no exit status to check.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed writes in one writer";
  }
  const std::string got = GetParam().read(target);
  ASSERT_EQ(got.size(), kWriteBytes);
  // Which process finishes last is open, so the first byte names the winner and the rest has to
  // agree with it.
  EXPECT_EQ(got, std::string(kWriteBytes, got[0]));
  EXPECT_THAT(names_in(dir.path()), ElementsAre("cube.zema"));
}

// A writer that holds its temporary keeps it through another write; once it is killed, the
// next write removes what it left, as it removes the leftovers of older releases.
TEST_P(ReplacingWriters, KilledWritersTemporaryGoesWithTheNextWrite) {
  TempDir dir;
  const fs::path target = dir.path() / "cube.zema";
  // Names in two older forms, with the ".part" ending or a random tail after it. The next write
  // should clear both.
  for (const char* old : {"cube.zema.part", "cube.zema.part.Ab12Cd"}) {
    std::ofstream(dir.path() / old) << "left by an older release";
  }
  // Begins and ends like a temporary, but has five letters in the middle where the pattern below
  // has six, so it must survive.
  std::ofstream(dir.path() / "cube.zema.notes.part") << "not ours";
  // `ready` carries the name of the temporary from child to parent; `hold` keeps the child blocked
  // while it owns that file.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The temporary is created before its name is sent, so it exists once the parent has read the
    // name.
    format::TemporarySibling part(target);
    const std::string name = part.path().filename().string();
    (void)!::write(ready[1], name.data(), name.size());
    // The child holds its own copy of the pipe's write end, so this read does not end even if the
    // parent closes its end.
    char c;
    (void)!::read(hold[0], &c, 1);  // never answered: the parent kills this writer
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char buf[256];
  // Waits until the child has reported. The parent has closed its own write end, so a child that
  // dies early gives 0 here and fails the test instead of hanging it.
  const ssize_t n = ::read(ready[0], buf, sizeof(buf));
  ASSERT_GT(n, 0);
  const std::string held(buf, static_cast<size_t>(n));
  EXPECT_THAT(held, ::testing::MatchesRegex("cube\\.zema\\.[A-Za-z0-9]{6}\\.part"));

  // Clears the two old leftovers, but leaves the temporary of the living child alone.
  GetParam().write(target, 'x');
  // The six characters are random and may sort before or after "notes", hence the comparison
  // without order.
  EXPECT_THAT(names_in(dir.path()),
              ::testing::UnorderedElementsAre("cube.zema", held, "cube.zema.notes.part"));

  ::kill(pid, SIGKILL);
  int status = 0;
  // The killed child runs no cleanup, so its temporary stays behind. Waiting makes sure the
  // process is gone, and with it its hold on the file, before the next write decides what to
  // remove.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(ready[0]);
  ::close(hold[1]);
  GetParam().write(target, 'y');
  EXPECT_THAT(names_in(dir.path()), ElementsAre("cube.zema", "cube.zema.notes.part"));
  // The final content is the second write, complete, and not the earlier 'x'.
  EXPECT_EQ(GetParam().read(target), std::string(kWriteBytes, 'y'));
}

// Names the instances after the writer, "container" or "chunk_blob", in place of the default
// index.
INSTANTIATE_TEST_SUITE_P(Writers, ReplacingWriters, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zema::encoder
