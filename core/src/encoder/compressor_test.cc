/*
 * Drives the compressor through its whole run: mode choice, loading, preparation, building the
 * trainer, fitting, saving and measuring residuals. The fit, save and measuring fixtures write
 * CompressorState directly, so their tests need none of the earlier steps, and trainers run on a
 * fake provider whose calls can be counted or made to fail. Site classes play the caller and
 * record what they are asked. Printed lines are caught by an output sink that refers to locals or
 * fixture members, so code that installs one must clear it before those go away.
 */
#include "zema/encoder/compressor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_trainer.h"
#include "testing/test_util.h"
#include "testing/trainer_setup.h"
#include "zema/base/error.h"
#include "zema/base/json.h"
#include "zema/base/output.h"
#include "zema/codec/weights.h"
#include "zema/format/zstd.h"

namespace zema::encoder {
namespace {

using engine::Device;

// ---- set-up ----

struct ModeCase {
  const char* text;  // nullptr: no mode given
  // The full name expected after resolving, which can differ from the text given: "TCNN" resolves
  // to "tcnn_cuda".
  const char* mode;
  const char* backend;
  std::optional<std::string> native_device;
  // Not the same as native_device: all native modes expect "cpu" here, even on wgpu and cuda, and
  // the tcnn mode alone expects "cuda".
  const char* device;
  // What "auto" must pick. Of the modes listed, native_wgpu alone gets float16.
  ValueType auto_type;
};

class TrainModeTest : public ::testing::TestWithParam<ModeCase> {};

// An explicit "float16" has to hold in every mode, including those where "auto" picks float32.
TEST_P(TrainModeTest, SplitsIntoBackEndAndDevice) {
  const ModeCase& c = GetParam();
  // The null check keeps "no mode" apart from an empty text, and a string_view must not be built
  // from a null pointer.
  const TrainMode m =
      resolve_train_mode(c.text ? std::optional<std::string_view>(c.text) : std::nullopt);
  EXPECT_EQ(m.mode, c.mode);
  EXPECT_EQ(m.backend, c.backend);
  EXPECT_EQ(m.native_device, c.native_device);
  EXPECT_EQ(m.device, c.device);
  EXPECT_EQ(resolve_train_dtype("auto", m), c.auto_type);
  EXPECT_EQ(resolve_train_dtype("float16", m), ValueType::kFloat16);
}

// No mode and an empty text both resolve to native_wgpu. Letter case does not matter, and "TCNN"
// is accepted without its device.
INSTANTIATE_TEST_SUITE_P(
    Modes, TrainModeTest,
    ::testing::Values(
        ModeCase{nullptr, "native_wgpu", "native", "wgpu", "cpu", ValueType::kFloat16},
        ModeCase{"", "native_wgpu", "native", "wgpu", "cpu", ValueType::kFloat16},
        ModeCase{"Native_CPU", "native_cpu", "native", "cpu", "cpu", ValueType::kFloat32},
        ModeCase{"native_cuda", "native_cuda", "native", "cuda", "cpu", ValueType::kFloat32},
        ModeCase{"TCNN", "tcnn_cuda", "tcnn", std::nullopt, "cuda", ValueType::kFloat32}));

// One `lines` vector spans both loops, so a single check after them proves that no refused
// constructor printed its banner first.
TEST(CompressorSetupTest, RefusesUnknownModesAndTypesBeforePrinting) {
  std::vector<std::string> lines;
  set_output_sink([&](std::string_view line) { lines.emplace_back(line); });
  // Near misses: a leading blank, a back end without its device, a device alone, and a back end
  // paired with the wrong device. "native" is refused although "tcnn" alone is accepted.
  for (const char* mode : {" native_cpu", "native", "cpu", "tcnn_cpu"}) {
    try {
      Compressor c(mode, "auto");
      ADD_FAILURE() << mode;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(),
                   "train_mode must be one of: native_cpu, native_wgpu, native_cuda, tcnn_cuda");
    }
  }
  // Unlike modes, type names are matched with their case, so "Float16" is refused.
  for (const char* dtype : {"Float16", "float64", ""}) {
    EXPECT_THROW(Compressor("native_cpu", dtype), ValueError) << dtype;
  }
  EXPECT_TRUE(lines.empty());
  Compressor c(std::nullopt, "auto");
  // Two bytes, because no mode means native_wgpu, where "auto" gives float16.
  EXPECT_EQ(c.bytes_per_pixel(), 2);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Using Float16 Resident Target Mode (Float32 compute).",
                                      "Training mode: native_wgpu"}));
  // The sink's lambda refers to the local `lines`, so it must be gone before this function
  // returns.
  set_output_sink({});
}

// ---- loading ----

struct FolderResultCase {
  std::vector<int64_t> shape;
  // The number of no-data flags, which must equal frames x rows x columns; bands do not count.
  int64_t flags;
  // Sizes the loader claims by name. Each has an optional integer and the text to quote, so a
  // value that is no integer can still be named in the message.
  std::vector<ReportedSize> sizes;
  const char* message;  // nullptr: accepted
};

class FolderResultTest : public ::testing::TestWithParam<FolderResultCase> {};

// The shape comes from the loader's values, and both the mask length and the reported sizes are
// compared with it.
TEST_P(FolderResultTest, TrustsNothingLaterStepsIndexBy) {
  const FolderResultCase& c = GetParam();
  // Accepted cases leave early, as there is no message to compare with.
  if (c.message == nullptr) {
    EXPECT_NO_THROW(Compressor::check_folder_result(c.shape, c.flags, c.sizes));
    return;
  }
  try {
    Compressor::check_folder_result(c.shape, c.flags, c.sizes);
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
}

// The shape {2, 3, 4, 1} has 24 pixels, so 23 flags are one short. In the last case zero rows and
// zero flags agree with each other, which leaves the range check as the one that must refuse.
INSTANTIATE_TEST_SUITE_P(
    Results, FolderResultTest,
    ::testing::Values(
        FolderResultCase{{2, 3, 4, 1}, 24, {{"n_bands", 1, "1"}, {"width", 4, "4"}}, nullptr},
        FolderResultCase{{2, 3, 4},
                         24,
                         {},
                         "the folder loader returned values of 3 dimensions; "
                         "expected (T, H, W, C)"},
        FolderResultCase{{2, 3, 4, 1},
                         23,
                         {},
                         "the folder loader returned a no-data mask of 23 "
                         "flags for 24 pixels"},
        FolderResultCase{{2, 3, 4, 1},
                         24,
                         {{"height", 4, "4"}},
                         "the folder loader's \"height\" is 4, but its values hold 3"},
        FolderResultCase{{2, 3, 4, 1},
                         24,
                         {{"n_bands", std::nullopt, "True"}},
                         "the folder loader's \"n_bands\" is True, but its values hold 1"},
        FolderResultCase{{2, 0, 4, 1},
                         0,
                         {},
                         "dataset shape (2, 0, 4, 1) is out of range: frames, "
                         "rows and columns must lie in 1..1048576, bands in "
                         "1..256"}));

// Loader mode names are matched exactly, unlike training modes: "HIGLASS" falls through to the
// standard loader. A tile is required by the pair loader and makes no difference when no mode is
// given.
TEST(CompressorLoadingTest, FolderModesAndTheirBanners) {
  std::vector<std::string> lines;
  set_output_sink([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(Compressor::folder_mode("higlass", std::nullopt), FolderMode::kHiglass);
  EXPECT_EQ(Compressor::folder_mode("HIGLASS", std::nullopt), FolderMode::kStandard);
  EXPECT_EQ(Compressor::folder_mode(std::nullopt, "h10v05"), FolderMode::kStandard);
  EXPECT_THROW(Compressor::folder_mode("higlass_lai_fpar", std::nullopt), ValueError);
  EXPECT_EQ(Compressor::folder_mode("higlass_lai_fpar", "h10v05"), FolderMode::kHiglassPair);
  // Two banners for five calls: neither the standard mode nor the refused pair mode prints
  // anything.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       ">>> Using HiGLASS Loader Mode <<<",
                       ">>> Using HiGLASS Pair Loader (LAI + FPAR) for Tile h10v05 <<<"}));
  set_output_sink({});
}

// First the range, then the frames' shape and type, then the masking itself, each called as a
// static step without a compressor.
TEST(CompressorLoadingTest, ZarrFramesAreCheckedAndMaskedByTheirRange) {
  EXPECT_THROW(Compressor::zarr_range(std::nullopt), ValueError);
  // An empty interval is refused as well as a missing one.
  EXPECT_THROW(Compressor::zarr_range(std::pair{1.0, 1.0}), ValueError);
  EXPECT_THROW(Compressor::zarr_range(std::pair{0.0, NAN}), ValueError);
  const std::vector<int64_t> shape = {1, 1, 3, 2};
  // Rows and columns are swapped here. The number of values is the same, so this catches a check
  // that compares totals only.
  EXPECT_THROW(Compressor::check_zarr_frames('f', 4, "float32", shape, 1, 3, 1, 2), ValueError);
  EXPECT_THROW(Compressor::check_zarr_frames('i', 4, "int32", shape, 1, 1, 3, 2), TypeError);
  // A float kind is not enough; its width must be a supported one too.
  EXPECT_THROW(Compressor::check_zarr_frames('f', 16, "float128", shape, 1, 1, 3, 2), TypeError);
  ASSERT_EQ(Compressor::check_zarr_frames('f', 4, "float32", shape, 1, 1, 3, 2),
            io::FrameType::kFloat32);

  // Three pixels of two bands. The NaN is in band 0 of pixel 1 and the infinity in band 1 of pixel
  // 2, so one bad band must flag the whole pixel.
  std::vector<float> values = {0.5f, 0.25f, NAN, 0.75f, 1.0f, INFINITY};
  // Filled with 9 so that the expected 0 of the first pixel shows it was written and not merely
  // left.
  std::vector<uint8_t> nodata(3, 9);
  const auto ranges = Compressor::mask_zarr_volume(io::FrameType::kFloat32, values.data(), 3, 2,
                                                   nodata, {-1.0, 2.0});
  EXPECT_EQ(nodata, (std::vector<uint8_t>{0, 1, 1}));
  ASSERT_EQ(ranges.size(), 2u);
  // The declared limits come back, not the extremes of the finite values, of which the largest is
  // 1.0.
  EXPECT_EQ(ranges[1].lo, -1.0);
  EXPECT_EQ(ranges[1].hi, 2.0);
}

// ---- model ----

ModelRequest model_request() {
  ModelRequest r;
  // The order matters: five numbers for the xy table, five for the t table, then spatial scale,
  // hidden width and hidden layers. The next test shows each one under its name.
  r.sizes = Json::array({10, 4, 3, 2.0, 2, 9, 2, 2, 1.5, 2, 1.0, 16, 1});
  r.n_bands = 3;
  r.spatial_dims = 2;
  // The value 3.0 is the one that stands for two spatial dimensions, and the native back end
  // accepts it.
  r.norm_mode = 3.0;
  // Columns keep their default, which the stored record shows as "block_size": [2, 1].
  r.block_rows = 2;
  return r;
}

// Compares the dumped text and not the parsed object, so a changed key order fails too, as does
// 2.0 written as 2.
TEST(CompressorModelTest, AssemblesTheRecordInItsStoredOrder) {
  set_output_sink([](std::string_view) {});
  const Compressor c("native_cpu", "float32");
  const std::optional<Json> config = c.model_config(model_request());
  ASSERT_TRUE(config);
  EXPECT_EQ(
      dump_json(*config),
      R"({"type": "ZEMANetwork", "train_mode": "native_cpu", "n_bands": 3, "xy_hash_size": 10, )"
      R"("xy_base_resolution": 4, "xy_n_levels": 3, "xy_per_level_scale": 2.0, )"
      R"("xy_features_per_level": 2, "t_hash_size": 9, "t_base_resolution": 2, "t_n_levels": 2, )"
      R"("t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 1.0, )"
      R"("decoder_hidden": 16, "n_hidden_layers": 1, "spatial_dims": 2, )"
      R"("enable_deformation": false, "ref_t_for_deformation": -1.0, )"
      R"("disable_temporal": false, "block_size": [2, 1], "temporal_mode": "hash3d"})");
  set_output_sink({});
}

// The two back ends differ on an unsupported norm_mode: tcnn answers with no configuration, native
// throws.
TEST(CompressorModelTest, RefusesBlocksFirstAndOtherModesOnTheNativeBackEndOnly) {
  set_output_sink([](std::string_view) {});
  const Compressor native("native_cpu", "float32"), tcnn("tcnn_cuda", "float32");
  ModelRequest r = model_request();
  r.norm_mode = 2.0;
  EXPECT_FALSE(tcnn.model_config(r));
  EXPECT_THROW(native.model_config(r), ValueError);
  // A missing norm_mode is treated on the native back end like an unsupported one.
  r.norm_mode = std::nullopt;
  EXPECT_THROW(native.model_config(r), ValueError);
  // A block side of 17 must throw even on tcnn, where this norm_mode would give an empty answer.
  // That shows the blocks are checked before the mode.
  r.block_cols = 17;
  EXPECT_THROW(tcnn.model_config(r), ValueError);
  set_output_sink({});
}

// The numeric norm_mode decides the dimensions while the text is only quoted, so 3.0 gives 2 and
// both 1.0 and a missing value give 3.
TEST(CompressorModelTest, ReportsTheTrainerItsKernelsAndTheFallBack) {
  std::vector<std::string> lines;
  set_output_sink([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(Compressor::model_spatial_dims(3.0, "3.0"), 2);
  EXPECT_EQ(Compressor::model_spatial_dims(1.0, "1"), 3);
  EXPECT_EQ(Compressor::model_spatial_dims(std::nullopt, "'x'"), 3);
  // The cooperative matrix flag is set here on purpose: the line for cuda must name CUDA f32 and
  // the fused batch size in its place.
  Compressor::report_trainer({"cuda", "A", true, "4096", std::nullopt});
  Compressor::report_trainer({"wgpu", "B", true, std::nullopt, std::nullopt});
  // A fallback reason adds a second line after the ready line.
  Compressor::report_trainer({"cpu", "CPU", false, std::nullopt, "no adapter"});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Detected Spatial Dims: 2 (based on norm_mode=3.0)",
                       "Detected Spatial Dims: 3 (based on norm_mode=1)",
                       "Detected Spatial Dims: 3 (based on norm_mode='x')",
                       "Native trainer ready: native_cuda (A, CUDA f32, fused MLP >= 4096)",
                       "Native trainer ready: native_wgpu (B, cooperative matrix)",
                       "Native trainer ready: native_cpu (CPU, portable f32)",
                       "Native WGPU unavailable; using CPU fallback: no adapter"}));
  set_output_sink({});
}

// ---- preparation ----

struct PlanCase {
  // Raster sides in pixels, followed by the block sides.
  uint64_t h, w;
  int64_t bh, bw;
  // `in_place` is expected where the raster divides evenly into blocks, so that the table can take
  // over the cube's storage.
  bool blocked, in_place;
  // Rows are frames x grid_h x grid_w, and cols are block height x block width x bands.
  uint64_t grid_h, grid_w, rows, cols;
};

class PreparationPlanTest : public ::testing::TestWithParam<PlanCase> {};

// Two frames and three bands are fixed for all cases, which is why the flag count passed is 2 * h
// * w.
TEST_P(PreparationPlanTest, DecidesTheLayout) {
  const PlanCase& c = GetParam();
  const PreparationPlan p = Compressor::plan_preparation(io::FrameType::kFloat32, 2, c.h, c.w, 3,
                                                         c.bh, c.bw, 2 * c.h * c.w);
  EXPECT_EQ(p.blocked, c.blocked);
  EXPECT_EQ(p.in_place, c.in_place);
  EXPECT_EQ(p.grid_h(), c.grid_h);
  EXPECT_EQ(p.grid_w(), c.grid_w);
  EXPECT_EQ(p.table_rows(), c.rows);
  EXPECT_EQ(p.table_cols(), c.cols);
}

// Blocks of 2 x 3 over 4 x 6 pixels give a 2 x 2 grid: 2 * 4 = 8 rows and 2 * 3 * 3 = 18 columns,
// the cube's 144 values exactly. Blocks of 2 x 2 over 5 x 7 need a padded 6 x 8, so 24 rows of 12
// hold 288 values where the cube has 210, and the table cannot be in place.
INSTANTIATE_TEST_SUITE_P(Layouts, PreparationPlanTest,
                         ::testing::Values(PlanCase{5, 7, 1, 1, false, true, 5, 7, 70, 3},
                                           PlanCase{4, 6, 2, 3, true, true, 2, 2, 8, 18},
                                           PlanCase{5, 7, 2, 2, true, false, 3, 4, 24, 12}));

// Each call spoils one figure of a 2 x 2 raster: a zero block side, a negative one, five flags for
// four pixels, and no bands. The type of the error is part of the contract.
TEST(PreparationPlanTest, RefusesWhatNoLayoutFits) {
  using io::FrameType;
  EXPECT_THROW(Compressor::plan_preparation(FrameType::kFloat32, 1, 2, 2, 1, 0, 1, 4),
               ZeroDivisionError);
  EXPECT_THROW(Compressor::plan_preparation(FrameType::kFloat32, 1, 2, 2, 1, -1, 2, 4), ValueError);
  EXPECT_THROW(Compressor::plan_preparation(FrameType::kFloat32, 1, 2, 2, 1, 1, 1, 5), IndexError);
  EXPECT_THROW(Compressor::plan_preparation(FrameType::kFloat32, 1, 2, 2, 0, 1, 1, 4), ValueError);
}

// A 3 x 3 raster in 2 x 2 blocks is padded to 4 x 4, so the plan has four rows of four slots and
// needs a separate output.
TEST(CompressorPrepareTest, PadsBlocksThatDoNotDivideTheRaster) {
  std::vector<std::string> lines;
  set_output_sink([&](std::string_view line) { lines.emplace_back(line); });
  Compressor c("native_cpu", "float32");
  // One frame of 3 x 3 pixels valued 0..8, pixel 8 no-data; blocks of 2 x 2.
  std::vector<float> values = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> nodata = {0, 0, 0, 0, 0, 0, 0, 0, 1};
  const PreparationPlan p =
      Compressor::plan_preparation(io::FrameType::kFloat32, 1, 3, 3, 1, 2, 2, 9);
  // Everything below reads `padded`, which is used only when the plan is not in place.
  ASSERT_FALSE(p.in_place);
  std::vector<uint8_t> pixel_valid(9), block_valid(p.table_rows());
  // Starts at -1, a value no normalised result here has, so slots outside the raster must be
  // written to pass.
  std::vector<float> padded(p.table_rows() * p.table_cols(), -1.0f);
  // The two last arguments are use_log and force_zero, both off, so the values are scaled
  // linearly.
  const std::vector<BandRange> bands = c.prepare_in_memory(
      p, values.data(), nodata, {pixel_valid, block_valid, padded.data()}, false, false);
  ASSERT_EQ(bands.size(), 1u);
  EXPECT_EQ(bands[0].lo, 0.0);
  // The no-data pixel holds 8, the largest value, and must not widen the range.
  EXPECT_EQ(bands[0].hi, 7.0);
  EXPECT_EQ(block_valid, (std::vector<uint8_t>{1, 1, 1, 0}));  // the last block: no-data only
  // Block 1 covers pixels (0, 2) and (1, 2); its right half lies outside the raster.
  EXPECT_FLOAT_EQ(padded[4], 2.0f / 7.0f);
  // Row 1 starts at index 4. Its slot 1 would be column 3 of a raster with columns 0 to 2, so it
  // holds the padding value 0.
  EXPECT_FLOAT_EQ(padded[5], 0.0f);
  EXPECT_FLOAT_EQ(padded[6], 5.0f / 7.0f);
  EXPECT_EQ(lines, (std::vector<std::string>{"Using Float32 (High Precision) Mode.",
                                             "Training mode: native_cpu",
                                             "    Band 0: Range [0.0000, 7.0000]",
                                             " -> Native block reshape: 3x3 -> 2x2, output=4"}));
  set_output_sink({});
}

// ---- fit ----

// A prepared 3-frame cube of 4 x 4 pixels and two bands, every third row masked out.
struct Prepared {
  // `spatial` counts the pixels of one frame, 4 x 4, so the table has 3 * 16 = 48 rows.
  int64_t frames = 3, spatial = 16;
  std::vector<float> values, xy, times, mask;
  Prepared() {
    for (int64_t s = 0; s < spatial; ++s) {
      // Pixel centres scaled to 0..1, x first: pixel 1 is at (0.375, 0.125).
      xy.push_back((s % 4 + 0.5f) / 4.0f);
      xy.push_back((s / 4 + 0.5f) / 4.0f);
    }
    // Three frames lie at 0, 0.5 and 1.
    for (int64_t t = 0; t < frames; ++t) times.push_back(t / float(frames - 1));
    for (int64_t p = 0; p < frames * spatial; ++p) {
      // Rows run frame by frame, so the remainder by `spatial` is the pixel within its frame; row
      // 17 is pixel 1 of frame 1.
      const float x = xy[2 * (p % spatial)], y = xy[2 * (p % spatial) + 1];
      values.push_back(0.5f + 0.3f * std::sin(3 * x) * std::cos(2 * y));
      values.push_back(0.4f + 0.2f * x * y);
      // Rows 2, 5, 8 and so on are masked, 16 of 48, which leaves the 32 valid rows that later
      // tests count.
      mask.push_back(p % 3 != 2 ? 1.0f : 0.0f);
    }
  }
};

// `v` as an array of core's own of `shape`, in `type` as numpy's astype would give it.
HostArray array_of(const std::vector<float>& v, std::vector<int64_t> shape,
                   Element type = Element::kFloat32) {
  // Filled as float32 first and converted afterwards, so one vector can give values, flags or
  // half-precision tables.
  HostArray a = HostArray::allocate(Element::kFloat32, std::move(shape));
  std::copy(v.begin(), v.end(), a.as<float>().begin());
  return converted(a, type);
}

// What fit asks the caller: the arguments, the replaced runs and the probes.
class TestSite final : public FitSite {
 public:
  // Counts the call and trains nothing, so a streaming fit leaves the trainer at step 0.
  bool fit_streaming() override {
    ++streaming_runs;
    return true;
  }
  FitRequest request() override { return req; }
  // A fixed text keeps printed arrays out of what the tests depend on.
  std::string array_text(std::span<const float>, int) override { return "[...]"; }
  std::string array_text(std::span<const double>, int) override { return "[...]"; }
  bool offers_fused_gather() override { return false; }
  std::optional<int64_t> available_memory() override { return std::nullopt; }
  // Records the call, then runs the test's own function if there is one, or the real pool run on
  // `trainer`. The tables behind a recorded call live only as long as the call, so a test may read
  // their sizes later but must copy elements inside `resident`.
  ResidentOutcome fit_resident(const ResidentCall& call) override {
    calls.push_back(call);
    return resident ? resident(call) : run_resident_pools(*trainer, call);
  }

  // Not owned. It must be set before a real pool run and may stay null where no training is
  // reached.
  engine::EngineTrainer* trainer = nullptr;
  // One epoch of small batches with early stopping off, so that the number of steps depends on the
  // schedule alone and can be compared exactly.
  FitRequest req = [] {
    FitRequest r;
    r.epochs = 1;
    r.batch_size = 8;
    r.early_stop.enabled = false;
    return r;
  }();
  int streaming_runs = 0;
  std::function<ResidentOutcome(const ResidentCall&)> resident;
  std::vector<ResidentCall> calls;
};

class CompressorFitTest : public ::testing::Test {
 protected:
  // Puts the prepared tables straight into the state. The environment variable is removed first,
  // because a value set outside the test would change the path fit chooses.
  void SetUp() override {
    set_output_sink([this](std::string_view line) { lines_.emplace_back(line); });
    unsetenv("ZEMAKIT_NATIVE_RESIDENT_POOL");
    CompressorState& s = compressor_.state();
    s.values = array_of(data_.values, {data_.frames * data_.spatial, 2});
    s.mask = array_of(data_.mask, {data_.frames * data_.spatial}, Element::kBool);
    s.coords = array_of(data_.xy, {data_.spatial, 2});
    s.times = array_of(data_.times, {data_.frames});
  }
  void TearDown() override {
    // The sink holds `this`, so it must be cleared before the fixture is destroyed.
    set_output_sink({});
    // A path case may have set the variable, and the environment lasts beyond the test.
    unsetenv("ZEMAKIT_NATIVE_RESIDENT_POOL");
  }
  // A trainer on `d`, set as the compressor's model and the site's.
  engine::EngineTrainer& use_trainer(Device d) {
    auto t = std::make_shared<engine::EngineTrainer>(testing::small_model_config(2), d, provider_);
    t->initialize_weights(42);
    // Sets the trainer without touching the slot's other member; the same object goes to the site,
    // so both train one step counter.
    compressor_.state().model.model = t;
    site_.trainer = t.get();
    trainer_ = t;
    return *t;
  }
  FitOutcome fit() { return compressor_.fit(grid_, site_); }
  // Looks for one whole line, not a part of one.
  bool printed(const std::string& line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

  Prepared data_;
  std::shared_ptr<testing::FakeTrainerProvider> provider_ =
      std::make_shared<testing::FakeTrainerProvider>();
  std::vector<std::string> lines_;
  Compressor compressor_{"native_cpu", "float32"};
  FitGrid grid_{4, 4, std::vector<double>{0.0, 100.0, 0.0, 200.0}, false, "EngineTrainer"};
  TestSite site_;
  std::shared_ptr<engine::EngineTrainer> trainer_;  // kept while a test replaces the model
};

struct PathCase {
  const char* name;
  Device device;
  const char* resident_setting;  // nullptr: unset
  bool streaming;
  // The path fit reports, which must agree with what the site was asked to do.
  FitPath path;
  int64_t steps;  // trainer steps the run leaves
};

// The base is a plain fixture, so the parameter comes from WithParamInterface and the class has
// both.
class FitPathTest : public CompressorFitTest, public ::testing::WithParamInterface<PathCase> {};

// Checks the choice from three sides: the reported path, the calls the site received, and the
// steps the trainer took.
TEST_P(FitPathTest, ChoosesItsPathAndTrainsOnIt) {
  const PathCase& c = GetParam();
  if (c.resident_setting) setenv("ZEMAKIT_NATIVE_RESIDENT_POOL", c.resident_setting, 1);
  engine::EngineTrainer& t = use_trainer(c.device);
  // The in-memory tables stay set, so this also shows that a streaming source wins over them.
  if (c.streaming) compressor_.state().streaming_source = std::make_shared<Origin>();
  const FitOutcome out = fit();
  EXPECT_EQ(out.path, c.path);
  EXPECT_TRUE(out.stepped);
  EXPECT_FALSE(out.fallback);
  EXPECT_EQ(site_.streaming_runs, c.streaming ? 1 : 0);
  EXPECT_EQ(site_.calls.size(), c.path == FitPath::kResident ? 1u : 0u);
  // The streaming case expects 0 because the site's own run replaced the training.
  EXPECT_EQ(t.step(), c.steps);
}

// The switch is given as " Off " to show that blanks and letter case are ignored. The host
// schedule has 2005 steps and the resident one 2008, so the step count alone tells which path
// trained.
INSTANTIATE_TEST_SUITE_P(
    Paths, FitPathTest,
    ::testing::Values(PathCase{"CpuStreamsHostBatches", Device::kCpu, nullptr, false,
                               FitPath::kHostStreaming, 2005},
                      // The resident plan's own schedule: whole passes over the pools.
                      PathCase{"WgpuTrainsFromResidentPools", Device::kWgpu, nullptr, false,
                               FitPath::kResident, 2008},
                      PathCase{"TheSwitchTurnsResidentPoolsOff", Device::kWgpu, " Off ", false,
                               FitPath::kHostStreaming, 2005},
                      PathCase{"AStreamingSourceTrainsOutOfCore", Device::kWgpu, nullptr, true,
                               FitPath::kStreaming, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CompressorFitTest, AFailedResidentRunGoesOnFromItsShareOfTheSchedule) {
  engine::EngineTrainer& t = use_trainer(Device::kWgpu);
  // Reports 1000 of 2000 steps without stepping the trainer, so whatever steps are counted later
  // come from the host batches.
  site_.resident = [](const ResidentCall&) {
    return ResidentOutcome{false, ResidentFailure{"pool upload failed", 1000, 2000}};
  };
  const FitOutcome out = fit();
  ASSERT_EQ(site_.calls.size(), 1u);
  // The 48 rows less the 16 masked ones.
  EXPECT_EQ(site_.calls[0].valid_positions.size(), 32u);
  EXPECT_EQ(out.path, FitPath::kHostStreaming);
  ASSERT_TRUE(out.fallback);
  EXPECT_EQ(out.fallback->message, "pool upload failed");
  EXPECT_EQ(out.fallback->completed_steps, 1000);
  EXPECT_EQ(out.fallback->total_steps, 2000);
  // The two schedules differ in length, so the progress is carried over as a share of 2000 and
  // applied to the host's 2005 steps.
  EXPECT_EQ(out.first_host_step, resumed_step(1000, 2000, 2005));
  EXPECT_GT(out.first_host_step, 0);
  EXPECT_TRUE(out.stepped);
  EXPECT_EQ(t.step(), 2005 - out.first_host_step);  // only the rest of the schedule
  // The pools are cleared once, as part of going over to host batches.
  EXPECT_EQ(provider_->script(Device::kWgpu).count("clear_training_pools"), 1);
  EXPECT_TRUE(
      printed("Native resident GPU pool unavailable; using CPU batches: pool upload failed"));
}

// Here the real pool run fails part of the way, so its progress comes from the run itself and not
// from a made-up outcome.
TEST_F(CompressorFitTest, ARuntimeErrorOfTheBuiltInResidentRunIsCarriedWithItsProgress) {
  engine::EngineTrainer& t = use_trainer(Device::kWgpu);
  // The second loss read (step 200) finds the pools lost.
  provider_->script(Device::kWgpu).failing["train_step_from_pool_range"] = [n = 0]() mutable {
    // The counter lives in the lambda, so the first call passes and the second one throws.
    if (++n == 2) throw RuntimeError("pool lost");
  };
  const FitOutcome out = fit();
  EXPECT_EQ(out.path, FitPath::kHostStreaming);
  ASSERT_TRUE(out.fallback);
  EXPECT_EQ(out.fallback->message, "pool lost");
  // A missing count becomes 0, which the next check then rejects.
  const int64_t done = out.fallback->completed_steps.value_or(0);
  EXPECT_GE(done, 100);
  EXPECT_LT(done, 200);
  EXPECT_EQ(out.fallback->total_steps, 2008);
  EXPECT_EQ(out.first_host_step, resumed_step(done, 2008, 2005));
  EXPECT_GT(out.first_host_step, 0);
  // The trainer's counter holds both parts: the steps done from the pools and the host steps from
  // first_host_step to 2005.
  EXPECT_EQ(t.step(), done + 2005 - out.first_host_step);  // nothing trained twice
  EXPECT_TRUE(out.stepped);
  EXPECT_TRUE(printed("Native resident GPU pool unavailable; using CPU batches: pool lost"));
}

// Only a runtime error leads to host batches. A ValueError leaves fit unchanged, and the pools are
// not cleared on the way.
TEST_F(CompressorFitTest, OtherErrorsOfTheResidentRunPropagate) {
  use_trainer(Device::kWgpu);
  site_.resident = [](const ResidentCall&) -> ResidentOutcome { throw ValueError("bad pool"); };
  EXPECT_THROW(fit(), ValueError);
  EXPECT_EQ(provider_->script(Device::kWgpu).count("clear_training_pools"), 0);
}

TEST_F(CompressorFitTest, NoValidSampleTrainsNothingAndLeavesTheLossWeights) {
  use_trainer(Device::kCpu);
  // A freshly allocated flag array is all false, so no row is valid.
  compressor_.state().mask = HostArray::allocate(Element::kBool, {data_.frames * data_.spatial});
  const FitOutcome out = fit();
  EXPECT_EQ(out.path, FitPath::kNone);
  EXPECT_FALSE(out.stepped);
  // fit must return before it sets up the losses, so the trainer keeps the weights it had.
  EXPECT_EQ(provider_->script(Device::kCpu).count("set_loss_weights"), 0);
  EXPECT_TRUE(printed("Warning: No valid pixels found! Skipping training."));
}

struct BadRequest {
  // Spoils one argument of an otherwise default request.
  std::function<void(FitRequest&)> change;
  const char* message;
};

// Each message is compared in full, since it is what the caller gets to see.
TEST_F(CompressorFitTest, RefusesArgumentsBeforeTraining) {
  // The NaN case matters because comparisons with NaN are false, so a check written as "below 0 or
  // above 1" would let it pass.
  const BadRequest cases[] = {
      {[](FitRequest& r) { r.loss_type = "l1"; },
       "native training currently supports loss_type='MSE' or 'MSE_RRMSE'"},
      {[](FitRequest& r) { r.imp_warmup_frac = std::nan(""); },
       "imp_warmup_frac must be between 0 and 1"},
      {[](FitRequest& r) { r.imp_alpha = -1; }, "imp_alpha must be non-negative"},
      {[](FitRequest& r) { r.imp_refresh_epochs = 0; }, "imp_refresh_epochs must be positive"},
      {[](FitRequest& r) { r.batch_size = 0; }, "batch_size must be positive"},
      {[](FitRequest& r) { r.epochs = 0; }, "epochs must be positive"},
  };
  engine::EngineTrainer& t = use_trainer(Device::kCpu);
  for (const BadRequest& c : cases) {
    // A new site for each case keeps one spoiled argument from reaching the next. Its trainer
    // stays null, as no case gets as far as training.
    TestSite site;
    c.change(site.req);
    try {
      compressor_.fit(grid_, site);
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // One counter covers all the cases: none may have trained a step.
  EXPECT_EQ(t.step(), 0);
}

// The streaming checks have their own rules and texts. MSE_RRMSE is valid in memory but refused
// here, and a bad batch size gets a message that also names epochs.
TEST_F(CompressorFitTest, TheOutOfCorePathChecksItsOwnWay) {
  const BadRequest cases[] = {
      {[](FitRequest& r) { r.loss_type = "mse_rrmse"; },
       "native streaming currently supports loss_type='MSE' only"},
      {[](FitRequest& r) { r.batch_size = -1; }, "epochs and batch_size must be positive"},
      {[](FitRequest& r) { r.imp_warmup_frac = 1.5; }, "imp_warmup_frac must be between 0 and 1"},
      {[](FitRequest& r) { r.imp_refresh_epochs = 0; },
       "importance alpha must be non-negative and refresh positive"},
  };
  for (const BadRequest& c : cases) {
    FitRequest r;
    c.change(r);
    try {
      // Called directly, so neither a model nor a streaming source is needed.
      compressor_.streaming_options(r, {});
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  FitRequest r;
  // The loss name is matched without regard to case.
  r.loss_type = "Mse";
  r.epochs = 7;
  r.lr_hash = 0.5;
  StreamingOptions base;
  // Set in the base options and not in the request, to show that the two are merged.
  base.chunk_size_t = 3;
  const StreamingOptions o = compressor_.streaming_options(r, base);
  EXPECT_EQ(o.epochs, 7);
  EXPECT_EQ(o.chunk_size_t, 3);  // the caller's pool settings stay
  // Setting lr_hash is no error; it gives a notice and has no other effect.
  EXPECT_TRUE(printed("Native training uses one Adam learning rate; lr_hash is ignored."));
}

// ---- save ----

// The caller's side of a save: answers from plain values, measures the model the state holds,
// and fails at a named step on command.
class StateSaveSite final : public SaveSite {
 public:
  // Keeps a reference to the compressor so that it can look at the state in the middle of a save.
  StateSaveSite(Compressor& c, std::shared_ptr<testing::FakeTrainerProvider> engines)
      : c_(c), engines_(std::move(engines)) {}

  std::string fail;  // "residuals", "metrics", "dataset_meta" or "frame"
  // Counters of the decoders shown and of the requests to clear pools.
  int shown = 0, cleared = 0;
  // Weak on purpose: the test can see whether the decoder is gone without being what keeps it
  // alive.
  std::weak_ptr<engine::EngineDecoder> decoder;
  std::vector<float> measured;  // the model's answer at kPoint inside the swap

  std::string model_device() override { return "cpu"; }
  void clear_training_pools() override { ++cleared; }
  engine::ProviderPtr decoder_engines() override { return engines_; }
  std::shared_ptr<Origin> show_decoder(const std::shared_ptr<engine::EngineDecoder>& d) override {
    ++shown;
    decoder = d;
    // A null origin: nothing on the caller's side holds on to the decoder.
    return nullptr;
  }
  // Throws because the state holds a trainer in these saves, so core must not ask the site for
  // weights.
  WeightsPayload model_weights(int64_t, std::string_view) override {
    throw RuntimeError("the trainer's weights are core's");
  }
  // Measures before answering, which fails the save unless the decoder is in the slot at this
  // point.
  ResidualPayload residuals(const PixelShape&) override {
    measure("residuals");
    return {"residuals", Json{{"outlier_count", 2}}};
  }
  std::optional<Json> sampled_metrics() override {
    measure("metrics");
    return Json{{"source", "sampled"}};
  }
  // The two texts tell the tests which metrics ended up in which header.
  std::optional<Json> pass_metrics(bool after) override {
    return Json{{"source", after ? "residual" : "model"}};
  }
  format::Meta dataset_meta(const PixelShape& s) override {
    enter("dataset_meta");
    DatasetMetaInputs in;
    in.shape = {s.T, s.H, s.W, s.C};
    return build_dataset_meta(in);
  }
  // Uses the real chunk writer, so the sizes and bytes in these tests are those of a true chunk.
  std::string frame_chunk(const format::ChunkMeta& meta, ByteView w, ByteView m,
                          ByteView r) override {
    enter("frame");
    return format::write_chunk_bytes(meta, w, m, r);
  }

  static constexpr float kPoint[3] = {0.3f, 0.6f, 0.5f};

 private:
  // Throws when `step` is the one the test named; an empty `fail` matches none of the steps.
  void enter(const std::string& step) {
    if (step == fail) throw ValueError("injected at " + step);
  }
  // Proves the order of the save: the slot must hold a decoder now, and that decoder's answer is
  // kept for comparison with the trainer.
  void measure(const std::string& step) {
    // A local owner keeps the model alive during the call and lets go on return, so the weak
    // pointer can expire when the swap ends.
    std::shared_ptr<engine::ForwardModel> model = c_.state().model.model;
    if (dynamic_cast<engine::EngineDecoder*>(model.get()) == nullptr) {
      throw RuntimeError("measured on the trainer");
    }
    measured.assign(2, 0.0f);
    model->forward(kPoint, measured);
    // Comes after the measurement, so an injected failure strikes while the decoder is still in
    // place.
    enter(step);
  }

  Compressor& c_;
  std::shared_ptr<testing::FakeTrainerProvider> engines_;
};

class CompressorSaveTest : public ::testing::Test {
 protected:
  // Small, unequal sides, so a mix-up of axes changes the result; 24 pixels in all.
  static constexpr int64_t kT = 2, kH = 3, kW = 4;

  void SetUp() override {
    trainer_->initialize_weights(7);
    CompressorState& s = compressor_.state();
    s.model.model = trainer_;
    s.mask = HostArray::allocate(Element::kUint8, {kT * kH * kW});  // converted to flags
    // Every fifth flag is clear, from index 0 on: 5 of 24. The others hold 7, which has to be
    // turned into 1 before it is packed.
    for (int64_t i = 0; i < kT * kH * kW; ++i) s.mask.as<uint8_t>()[i] = i % 5 != 0 ? 7 : 0;
    request_.settings.quantization_bit = 0;  // float16: the decoder's answer stays close
    request_.shape.original_shape = PixelShape{kT, kH, kW, 2};
    request_.chunk.model_config = testing::small_model_config(2);
    // Derived from the same configuration as the trainer, since the decoder built in the swap is
    // made from both.
    request_.profile = engine::native_profile_fields(request_.chunk.model_config);
  }

  std::shared_ptr<testing::FakeTrainerProvider> provider_ =
      std::make_shared<testing::FakeTrainerProvider>();
  std::shared_ptr<engine::EngineTrainer> trainer_ = std::make_shared<engine::EngineTrainer>(
      testing::small_model_config(2), Device::kCpu, provider_);
  testutil::PrintedLines lines_;
  Compressor compressor_{"native_cpu", "float32"};
  // Declared after the compressor and the provider because it is built from them, and members are
  // initialised in the order of their declaration.
  StateSaveSite site_{compressor_, provider_};
  SaveRequest request_;
};

// Runs the save with and without residuals on one compressor, so the second pass also shows that
// the first left the state usable.
TEST_F(CompressorSaveTest, ArtifactsComeFromTheStateAndTheModelComesBack) {
  for (const bool residuals : {false, true}) {
    SCOPED_TRACE(residuals);
    request_.settings.save_residuals = residuals;
    const SaveArtifacts art = compressor_.save_artifacts(site_, request_);

    // The weights are the trainer's, as the decoder in the swap answered with them.
    ASSERT_EQ(compressor_.state().model.model, trainer_);
    EXPECT_TRUE(site_.decoder.expired());  // the swapped-in decoder is gone with the swap
    // Exported again at the same 0 bits as the settings; equal bytes show that the stored payload
    // came from the trainer.
    const std::optional<WeightsPayload> own = compressor_.trainer_weights(0, "0");
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(art.weights, own->payload);
    const std::vector<float> stored =
        codec::decode_weights_from_raw(format::fast_decompress(art.weights), own->record);
    const std::vector<float> trained = trainer_->weights();
    ASSERT_EQ(stored.size(), trained.size());
    // Half precision cannot hold the float32 weights exactly, hence a tolerance and no equality.
    for (size_t i = 0; i < stored.size(); ++i) EXPECT_NEAR(stored[i], trained[i], 1e-3);
    std::vector<float> expected(2);
    trainer_->forward(StateSaveSite::kPoint, expected);
    EXPECT_NEAR(site_.measured[0], expected[0], 1e-2);
    EXPECT_NEAR(site_.measured[1], expected[1], 1e-2);

    // The flags go through the same conversion as in the save. No pixel mask is set, so they count
    // as flags of 1 x 1 blocks.
    const HostArray flags = converted(compressor_.state().mask, Element::kBool);
    EXPECT_EQ(art.mask, build_mask_payload(MaskMode::kStatic,
                                           ValidityFlags{flags.as<const uint8_t>(), false, 1, 1},
                                           kT, kH, kW));
    EXPECT_EQ(art.meta.shape, (std::vector<int64_t>{kT, kH, kW, 2}));
    // With residuals the standard metrics come from the pass before correction, without them from
    // sampling.
    EXPECT_EQ(art.standard.extras.at("quality_metrics").at("source"),
              residuals ? "model" : "sampled");
    EXPECT_EQ(art.rectified.has_value(), residuals);
    EXPECT_EQ(art.residual_outliers, residuals ? 2 : 0);
  }
  // One decoder for each save.
  EXPECT_EQ(site_.shown, 2);
  EXPECT_EQ(site_.cleared, 0);  // the trainer's own pools are cleared in core
}

// Walks through failures at different depths. After each one the trainer must be back in the slot,
// and for the injected steps the decoder must be gone and the folder empty.
TEST_F(CompressorSaveTest, AFailingStepWritesNothingAndRestoresTheModel) {
  testutil::TempDir dir;
  const std::filesystem::path target = dir.path() / "cube.zema";
  // A decoder that cannot be built fails inside the swap's making.
  provider_->script(Device::kCpu).fail_at("decoder_init");
  EXPECT_THROW(compressor_.save_container(site_, target.string(), request_), std::exception);
  // The error came before the slot was replaced, so there is nothing to undo.
  EXPECT_EQ(compressor_.state().model.model, trainer_);
  // The provider would otherwise go on failing and hide the steps tested next.
  provider_->script(Device::kCpu).recover();
  for (const char* step : {"metrics", "residuals", "dataset_meta", "frame"}) {
    SCOPED_TRACE(step);
    site_.fail = step;
    // Residuals are asked for only when they are to be saved, while sampled metrics belong to a
    // save without them. The setting therefore follows the step.
    request_.settings.save_residuals = std::string(step) == "residuals";
    EXPECT_EQ(testutil::message_of<ValueError>(
                  [&] { compressor_.save_container(site_, target.string(), request_); }),
              std::string("injected at ") + step);
    EXPECT_EQ(compressor_.state().model.model, trainer_);
    EXPECT_TRUE(site_.decoder.expired());
    // Not even a partly written file may remain.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  // After all those failures the same compressor, site and request still produce a file.
  site_.fail.clear();
  const SavedBlob blob = compressor_.save_chunk_blob(site_, dir.path() / "t.zemac", request_);
  EXPECT_EQ(blob.bytes, std::filesystem::file_size(dir.path() / "t.zemac"));
}

// A model core does not train (the caller's own object) is asked for its device and pools,
// and comes back exactly once: the swap's end does not undo a later change of the model.
TEST_F(CompressorSaveTest, TheSwapOfAForeignModelIsUndoneOnce) {
  // An origin without a model is how the slot describes an object of the caller's.
  const auto foreign = std::make_shared<Origin>();
  compressor_.state().model = ModelSlot{nullptr, foreign};
  const std::optional<WeightsPayload> none = compressor_.trainer_weights(16, "16");
  EXPECT_FALSE(none.has_value());
  // The trainer goes into the slot just long enough to export weights, which the swap below needs
  // and a foreign model cannot give.
  compressor_.state().model = ModelSlot{trainer_, nullptr};
  const std::optional<WeightsPayload> w = compressor_.trainer_weights(16, "16");
  ASSERT_TRUE(w.has_value());
  compressor_.state().model = ModelSlot{nullptr, foreign};

  std::unique_ptr<ModelSwap> swap =
      compressor_.swap_in_decoder(site_, request_.chunk.model_config, request_.profile, *w);
  // With no trainer in the slot, the clearing goes through the site.
  EXPECT_EQ(site_.cleared, 1);
  EXPECT_NE(dynamic_cast<engine::EngineDecoder*>(compressor_.state().model.model.get()), nullptr);
  swap->restore();
  EXPECT_EQ(compressor_.state().model.origin, foreign);
  // A change made after the restore. If the end of the swap restored again, it would put `foreign`
  // back over it.
  compressor_.state().model = ModelSlot{trainer_, nullptr};
  swap.reset();
  EXPECT_EQ(compressor_.state().model.model, trainer_);
}

TEST_F(CompressorSaveTest, TheMaskOfPixelsWinsOverTheMaskOfBlocks) {
  CompressorState& s = compressor_.state();
  // Blocks of 2 x 2 over 3 x 4 pixels need ceil(3 / 2) = 2 by 4 / 2 = 2 of them, so four flags for
  // the single frame.
  s.mask = HostArray::allocate(Element::kBool, {1 * 2 * 2});  // 2 x 2 blocks: all invalid
  EXPECT_EQ(compressor_.mask_payload(MaskMode::kStatic, 2, 2, 1, 3, 4),
            build_mask_payload(MaskMode::kStatic,
                               ValidityFlags{s.mask.as<const uint8_t>(), false, 2, 2}, 1, 3, 4));
  s.pixel_mask = HostArray::allocate(Element::kFloat32, {1 * 3 * 4});
  // Index 5 is the pixel in row 1, column 1. The block flags are all clear, so one valid pixel is
  // enough to show which mask was used.
  s.pixel_mask.as<float>()[5] = 0.5f;  // valid: != 0
  const uint8_t pixels[12] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(compressor_.mask_payload(MaskMode::kDynamic, 2, 2, 1, 3, 4),
            build_mask_payload(MaskMode::kDynamic, ValidityFlags{pixels}, 1, 3, 4));
  // Mode kNone gives an empty payload although both masks are set.
  EXPECT_EQ(compressor_.mask_payload(MaskMode::kNone, 2, 2, 1, 3, 4), "");
  // The pixel mask stays, yet the payload is empty: without the main mask there is nothing to
  // store.
  s.mask = HostArray{};
  EXPECT_EQ(compressor_.mask_payload(MaskMode::kDynamic, 2, 2, 1, 3, 4), "");
}

// ---- loading, preparation and the model over the state ----

namespace state_steps {

// A float32 cube of t x h x w x c values 0, 1, 2, ... with its no-data flags (all clear).
HostArray cube(int64_t t, int64_t h, int64_t w, int64_t c) {
  // Values follow the memory order, bands fastest, so a 2 x 4 x 6 x 1 cube ends at 47, the upper
  // limit a later test expects.
  HostArray a = HostArray::allocate(Element::kFloat32, {t, h, w, c});
  float v = 0.0f;
  for (float& x : a.as<float>()) x = v++;
  return a;
}

HostArray frame_times(int64_t frames) {
  HostArray times = HostArray::allocate(Element::kFloat32, {frames});
  for (int64_t i = 0; i < frames; ++i) times.as<float>()[i] = static_cast<float>(i);
  return times;
}

// Both halves are needed: cleared_field leaves an array without data but with an origin, and a
// field that merely lost its data would not pass.
bool cleared(const HostArray& a) { return !a.is_set() && a.origin != nullptr; }

class StateStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_output_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { set_output_sink({}); }
  void load(Compressor& c, HostArray volume) {
    const auto& s = volume.shape;
    c.hold_volume(std::move(volume),
                  HostArray::allocate(Element::kBool, {s.at(0), s.at(1), s.at(2)}));
  }
  // Builds a request that is valid for `frames` frames; the refusal tests then spoil one part of
  // it.
  PrepareRequest request(int64_t block_h, int64_t block_w, int64_t frames) {
    PrepareRequest r;
    r.block_h = block_h;
    r.block_w = block_w;
    r.times = frame_times(frames);
    return r;
  }
  std::vector<std::string> lines_;
};

struct LayoutCase {
  const char* name;
  // The type the table must end in. The loaded cube is float32 in every case.
  const char* train_dtype;
  int64_t block_h, block_w;
  bool shares_storage;  // the table is the loaded storage itself
  // Expected table and grid sizes for the fixed cube of two 4 x 6 frames.
  int64_t rows, cols, grid_h, grid_w;
};

class PrepareOverStateTest : public StateStepsTest,
                             public ::testing::WithParamInterface<LayoutCase> {};

// Follows one cube through the whole preparation and checks each state field, the returned layout
// and the closing line.
TEST_P(PrepareOverStateTest, FillsTheTablesAndUnsetsTheCube) {
  const LayoutCase& k = GetParam();
  Compressor c("native_cpu", k.train_dtype);
  load(c, cube(2, 4, 6, 1));
  // Taken before the preparation, which clears the volume field.
  const void* storage = c.state().volume.data;
  const PreparedLayout l = c.prepare_training_data(request(k.block_h, k.block_w, 2));
  const CompressorState& s = c.state();

  EXPECT_EQ(s.values.shape, (std::vector<int64_t>{k.rows, k.cols}));
  EXPECT_EQ(s.values.data == storage, k.shares_storage);
  EXPECT_EQ(s.values.type,
            std::string(k.train_dtype) == "float16" ? Element::kFloat16 : Element::kFloat32);
  EXPECT_EQ(s.mask.shape, (std::vector<int64_t>{k.rows}));
  // One flag for each of the 2 x 4 x 6 pixels, whatever the blocks are.
  EXPECT_EQ(s.pixel_mask.shape, (std::vector<int64_t>{48}));
  EXPECT_NE(s.mask.data, s.pixel_mask.data);  // later steps change them apart
  EXPECT_EQ(s.coords.shape, (std::vector<int64_t>{k.grid_h * k.grid_w, 2}));
  EXPECT_EQ(s.times.shape, (std::vector<int64_t>{2}));
  EXPECT_TRUE(cleared(s.volume) && cleared(s.nodata));
  EXPECT_EQ(l.data_range.at(0).hi, 47.0);  // values 0..47 in one band
  EXPECT_EQ(l.original_shape, (std::array<int64_t, 4>{2, 4, 6, 1}));
  EXPECT_EQ(l.grid_h, k.grid_h);
  EXPECT_EQ(l.grid_w, k.grid_w);
  // In memory, 1 x 1 blocks count as no blocks at all.
  EXPECT_EQ(l.blocked, k.block_h != 1 || k.block_w != 1);
  EXPECT_FALSE(l.streaming);
  EXPECT_EQ(lines_.back(), "Ready for Native Training.");
}

// Blocks of 3 x 4 over 4 x 6 pixels are padded to 6 x 8: a 2 x 2 grid, 2 * 4 = 8 rows and 12
// slots, in new storage. The float16 case needs no padding, but its change of type still rules out
// sharing the memory.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PrepareOverStateTest,
    ::testing::Values(LayoutCase{"InPlace", "float32", 1, 1, true, 48, 1, 4, 6},
                      LayoutCase{"BlocksThatDivide", "float32", 2, 3, true, 8, 6, 2, 2},
                      LayoutCase{"Padded", "float32", 3, 4, false, 8, 12, 2, 2},
                      LayoutCase{"Converted", "float16", 1, 1, false, 48, 1, 4, 6}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  // May change the loaded state or the request, so both kinds of refusal go through one test.
  std::function<void(Compressor&, PrepareRequest&)> spoil;
  ErrorKind kind;
};

class PrepareRefusalTest : public StateStepsTest,
                           public ::testing::WithParamInterface<RefusalCase> {};

// Refusals must come before the volume is normalised in place, so the test looks at the elements
// and not only at the fields.
TEST_P(PrepareRefusalTest, LeavesTheStateAsItWas) {
  Compressor c("native_cpu", "float32");
  load(c, cube(2, 3, 3, 2));
  PrepareRequest r = request(1, 1, 2);
  GetParam().spoil(c, r);
  // This copy describes the same memory and would follow a change made in place. That is why the
  // elements are copied out separately.
  const HostArray before = c.state().volume;
  // Read only where there are float32 elements; the missing cube and the integer one leave it
  // empty and skip the comparison.
  const std::vector<float> values =
      before.is_set() && before.type == Element::kFloat32
          ? std::vector<float>(before.as<float>().begin(), before.as<float>().end())
          : std::vector<float>{};
  try {
    c.prepare_training_data(r);
    FAIL() << "not refused";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), GetParam().kind) << e.what();
  }
  const CompressorState& s = c.state();
  EXPECT_EQ(s.volume.data, before.data);
  if (!values.empty()) {
    EXPECT_EQ(std::vector<float>(s.volume.as<float>().begin(), s.volume.as<float>().end()), values);
  }
  // A refused call may not have filled any of the tables either.
  EXPECT_TRUE(cleared(s.values) && cleared(s.mask) && cleared(s.coords) && cleared(s.times));
  EXPECT_FALSE(s.pixel_mask.is_set());
}

// Each case breaks one rule of a valid 2 x 3 x 3 x 2 cube. The shape {2, 3, 6} still covers its 36
// values, so the number of sides is what gets refused, and 17 flags are one short of its 18
// pixels.
INSTANTIATE_TEST_SUITE_P(
    Refusals, PrepareRefusalTest,
    ::testing::Values(
        RefusalCase{"NoCube", [](Compressor& c, PrepareRequest&) { c.state().volume = {}; },
                    ErrorKind::kRuntime},
        RefusalCase{"ThreeSides",
                    [](Compressor& c, PrepareRequest&) {
                      c.state().volume.shape = {2, 3, 6};
                    },
                    ErrorKind::kValue},
        RefusalCase{"Integers",
                    [](Compressor& c, PrepareRequest&) {
                      c.state().volume = HostArray::allocate(Element::kInt16, {2, 3, 3, 2});
                    },
                    ErrorKind::kType},
        RefusalCase{"ReadOnly",
                    [](Compressor& c, PrepareRequest&) { c.state().volume.writable = false; },
                    ErrorKind::kValue},
        RefusalCase{"FlagsShort",
                    [](Compressor& c, PrepareRequest&) {
                      c.state().nodata = HostArray::allocate(Element::kBool, {17});
                    },
                    ErrorKind::kIndex},
        RefusalCase{"BlockSideZero", [](Compressor&, PrepareRequest& r) { r.block_w = 0; },
                    ErrorKind::kZeroDivision},
        RefusalCase{"NoFrameTimes", [](Compressor&, PrepareRequest& r) { r.times.reset(); },
                    ErrorKind::kKey},
        RefusalCase{"FrameTimesShort",
                    [](Compressor&, PrepareRequest& r) { r.times = frame_times(1); },
                    ErrorKind::kValue}),
    [](const auto& info) { return std::string(info.param.name); });

// The in-memory cube and the streaming source have different sizes, so any figure taken from the
// wrong one would show.
TEST_F(StateStepsTest, AStreamedLayoutHasTablesOfItsGridOnly) {
  Compressor c("native_cpu", "float32");
  load(c, cube(1, 2, 2, 1));
  // Three frames of 5 x 7 pixels with two bands and, at first, no declared range.
  StreamingSourceShape source{{3, 5, 7, 2}, std::nullopt};
  EXPECT_THROW(c.prepare_streaming_data(request(2, 2, 3), source), ValueError);
  // The refusal comes before the coordinates are stored.
  EXPECT_TRUE(cleared(c.state().coords));

  source.valid_range = std::pair{0.0, 100.0};
  const PreparedLayout l = c.prepare_streaming_data(request(2, 2, 3), source);
  EXPECT_TRUE(l.streaming && l.blocked);
  // Blocks of 2 x 2 round 5 x 7 up to 6 x 8.
  EXPECT_EQ(l.padded_shape, (std::array<int64_t, 4>{3, 6, 8, 2}));
  ASSERT_EQ(l.data_range.size(), 2u);
  EXPECT_EQ(l.data_range[1].hi, 100.0);
  // A 3 x 4 grid, so twelve rows, with no factor for the three frames.
  EXPECT_EQ(c.state().coords.shape, (std::vector<int64_t>{12, 2}));
  EXPECT_TRUE(cleared(c.state().values) && cleared(c.state().mask));
  EXPECT_TRUE(c.state().volume.is_set());  // the loaded cube is not the streaming branch's
}

// Goes from a streaming source to refused reads and then to an accepted one, checking after each
// which source the state holds.
TEST_F(StateStepsTest, EachLoadReplacesTheOtherKindOfSource) {
  Compressor c("native_cpu", "float32");
  c.hold_streaming_source(std::make_shared<Origin>(), {4, 2, 3, 1});
  EXPECT_TRUE(c.state().streaming_source && cleared(c.state().volume));
  EXPECT_EQ(lines_.back(), "  Streaming source: 4 timesteps, 2 x 3 grid, 1 channel(s)");

  // A Zarr read: the frames checked against the source's sides, non-finite pixels flagged.
  HostArray frames = cube(1, 1, 3, 1);
  frames.as<float>()[1] = NAN;
  // Claims three rows of one column for an array of one row and three columns. The array is passed
  // by value, so `frames` can be used again below.
  EXPECT_THROW(c.hold_zarr_volume(frames, {1, 3, 1, 1}, {0.0, 1.0}), ValueError);
  EXPECT_THROW(c.hold_zarr_volume(HostArray::allocate(Element::kInt32, {1, 1, 3, 1}), {1, 1, 3, 1},
                                  {0.0, 1.0}),
               TypeError);
  EXPECT_TRUE(c.state().streaming_source);  // refused reads keep the source
  const std::vector<BandRange> bands = c.hold_zarr_volume(frames, {1, 1, 3, 1}, {-1.0, 2.0});
  ASSERT_EQ(bands.size(), 1u);
  EXPECT_EQ(bands[0].lo, -1.0);
  // The volume takes over the very same memory; the read is not copied.
  EXPECT_EQ(c.state().volume.data, frames.data);
  const std::span<uint8_t> flags = c.state().nodata.as<uint8_t>();
  EXPECT_EQ(std::vector<uint8_t>(flags.begin(), flags.end()), (std::vector<uint8_t>{0, 1, 0}));
  // An accepted read drops the streaming source, so a later fit would train in memory.
  EXPECT_EQ(c.state().streaming_source, nullptr);

  // The year range belongs to the pair loader, and the standard loader names its expected bands
  // right after the folder.
  const FolderLoaderCall pair = Compressor::folder_loader(FolderMode::kHiglassPair);
  EXPECT_EQ(pair.method, "load_folder_HiGLASS_LAI_FPAR");
  EXPECT_EQ(pair.keywords.back(), "year_range");
  EXPECT_EQ(Compressor::folder_loader(FolderMode::kStandard).keywords[1], "expected_bands");
}

// The compressor asks for wgpu, whose start is made to fail, so the trainer has to come up on the
// CPU and say why.
TEST_F(StateStepsTest, BuildsTheTrainerIntoTheModelSlot) {
  auto provider = std::make_shared<testing::FakeTrainerProvider>();
  provider->script(Device::kWgpu).fail_at("init", "no adapter");
  provider->script(Device::kCpu).hidden.insert("fused_mlp_enabled");
  Compressor c("native_wgpu", "float32");
  ModelRequest r = model_request();
  r.n_bands = 1;
  const Json config = *c.model_config(r);

  // A setting that the native engine does not support. It is refused before any trainer is made,
  // so the slot stays empty.
  Json outside = config;
  outside["enable_deformation"] = true;
  EXPECT_THROW(c.build_trainer(outside, provider), NativeCapabilityError);
  EXPECT_FALSE(c.state().model.is_set());

  // Drops the banners printed so far, so the comparison below sees the trainer's report alone.
  lines_.clear();
  const std::shared_ptr<engine::EngineTrainer> trainer = c.build_trainer(config, provider);
  // The slot and the returned pointer are the same trainer.
  EXPECT_EQ(c.state().model.trainer(), trainer.get());
  EXPECT_EQ(trainer->device(), Device::kCpu);
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"Native trainer ready: native_cpu (CPU, portable f32)",
                                      "Native WGPU unavailable; using CPU fallback: no adapter"}));
}

}  // namespace state_steps

// ---- fit over the state ----

struct StateTypeCase {
  const char* name;
  // Types of the value table, the flags and the two coordinate tables as the caller left them.
  Element values, mask, tables;
  ValueType trained;  // the value type the run reads
};

// Varies only the types; the numbers stay those of the fit fixture.
class FitStateTypeTest : public CompressorFitTest,
                         public ::testing::WithParamInterface<StateTypeCase> {};

// Whatever types the caller set, the run reads float16 or float32 values, bool flags and
// float32 tables, and the state keeps the arrays the caller set.
TEST_P(FitStateTypeTest, ReadsTheStateInTheTypesTheRunTakes) {
  const StateTypeCase& c = GetParam();
  CompressorState& s = compressor_.state();
  s.values = array_of(data_.values, {data_.frames * data_.spatial, 2}, c.values);
  s.mask = array_of(data_.mask, {data_.frames * data_.spatial}, c.mask);
  s.coords = array_of(data_.xy, {data_.spatial, 2}, c.tables);
  s.times = array_of(data_.times, {data_.frames}, c.tables);
  // Remembered so that the end of the test can tell whether the field was replaced by a converted
  // array.
  const void* set = s.values.data;
  use_trainer(Device::kWgpu);
  // The call's tables live as long as the call.
  std::vector<uint32_t> positions;
  std::vector<float> coords, times;
  ValueType trained = ValueType::kFloat64;
  // Replaces the training: it copies out what the run would read and reports success.
  site_.resident = [&](const ResidentCall& call) {
    positions.assign(call.valid_positions.begin(), call.valid_positions.end());
    coords.assign(call.spatial_coords.begin(), call.spatial_coords.end());
    times.assign(call.time_values.begin(), call.time_values.end());
    trained = call.values.type;
    EXPECT_EQ(call.values.rows, data_.frames * data_.spatial);
    // Row 1, band 1 is element 3 of the two-band list.
    EXPECT_NEAR(call.values.at(1, 1), data_.values[3], 1e-3);  // within a half's rounding
    EXPECT_EQ(call.spatial_size, 16);
    return ResidentOutcome{true, std::nullopt};
  };
  EXPECT_EQ(fit().path, FitPath::kResident);
  EXPECT_EQ(trained, c.trained);
  ASSERT_EQ(positions.size(), 32u);
  // Valid rows are 0, 1, 3, 4 and so on, since row 2 is masked; position 1 is therefore row 1 and
  // position 2 is row 3.
  EXPECT_EQ(positions[1], 1u);
  EXPECT_EQ(positions[2], 3u);
  ASSERT_EQ(coords.size(), 32u);
  // Element 3 is the y of pixel 1, which lies in the first of four rows: 0.5 / 4 = 0.125.
  EXPECT_FLOAT_EQ(coords[3], 0.125f);
  EXPECT_FLOAT_EQ(times[1], 0.5f);
  // Conversion happens on the run's side; the state keeps both its type and its memory.
  EXPECT_EQ(s.values.type, c.values);
  EXPECT_EQ(s.values.data, set);
}

// Half-precision values are trained as they are, while doubles are brought down to float32. The
// mask and table types vary along with them, so each conversion is met at least once.
INSTANTIATE_TEST_SUITE_P(
    Types, FitStateTypeTest,
    ::testing::Values(StateTypeCase{"AsTheRunTakesThem", Element::kFloat32, Element::kBool,
                                    Element::kFloat32, ValueType::kFloat32},
                      StateTypeCase{"HalvesStayHalves", Element::kFloat16, Element::kUint8,
                                    Element::kFloat64, ValueType::kFloat16},
                      StateTypeCase{"DoublesAndFloatFlagsAreConverted", Element::kFloat64,
                                    Element::kFloat32, Element::kFloat16, ValueType::kFloat32}),
    [](const auto& info) { return std::string(info.param.name); });

// A Python object's stand-in: an origin without a model.
struct ForeignModel final : engine::ForwardModel {
  // Answers nothing, as it is never asked: only the fact that it is not a trainer matters.
  void forward(std::span<const float>, std::span<float>) override {}
};

struct StateRefusal {
  const char* name;
  // Spoils one part of the state or of the grid after both were set up correctly.
  std::function<void(CompressorState&, FitGrid&)> change;
  ErrorKind kind;
  const char* message;
};

class FitStateRefusalTest : public CompressorFitTest,
                            public ::testing::WithParamInterface<StateRefusal> {};

// Each case leaves the rest valid, so its message shows which check answered.
TEST_P(FitStateRefusalTest, RefusesInTheOrderOfItsChecks) {
  const StateRefusal& c = GetParam();
  engine::EngineTrainer& t = use_trainer(Device::kCpu);
  // Needed by the last two cases, whose checks apply to the relative loss.
  site_.req.loss_type = "mse_rrmse";
  c.change(compressor_.state(), grid_);
  try {
    fit();
    ADD_FAILURE() << "trained";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_STREQ(e.what(), c.message);
  }
  EXPECT_EQ(t.step(), 0);
  // Matters for the case that also sets a streaming source: the model is refused before that run
  // starts.
  EXPECT_EQ(site_.streaming_runs, 0);
}

// The flat arrays keep the right number of elements, 48 * 2 = 96 and 16 * 2 = 32, so their number
// of dimensions is what must be refused.
INSTANTIATE_TEST_SUITE_P(
    Refusals, FitStateRefusalTest,
    ::testing::Values(
        StateRefusal{"NoModel", [](CompressorState& s, FitGrid&) { s.model = {}; },
                     ErrorKind::kRuntime, "Build the model before calling fit()."},
        StateRefusal{"ACallersObject",
                     [](CompressorState& s, FitGrid& g) {
                       s.model = {nullptr, std::make_shared<Origin>()};
                       g.model_type = "Widget";
                       s.streaming_source = std::make_shared<Origin>();  // checked after
                     },
                     ErrorKind::kType,
                     "native training needs the EngineTrainer built by build_zema_model, got "
                     "Widget"},
        StateRefusal{"AModelThatIsNotTheTrainer",
                     [](CompressorState& s, FitGrid& g) {
                       s.model = {std::make_shared<ForeignModel>(), nullptr};
                       g.model_type = "EngineDecoder";
                     },
                     ErrorKind::kType,
                     "native training needs the EngineTrainer built by build_zema_model, got "
                     "EngineDecoder"},
        StateRefusal{"NoValues", [](CompressorState& s, FitGrid&) { s.values = {}; },
                     ErrorKind::kRuntime, "Prepare in-memory training data before native fit()."},
        StateRefusal{"NoMask", [](CompressorState& s, FitGrid&) { s.mask = {}; },
                     ErrorKind::kRuntime, "Prepare in-memory training data before native fit()."},
        StateRefusal{"FlatValues",
                     [](CompressorState& s, FitGrid&) {
                       s.values = HostArray::allocate(Element::kFloat32, {96});
                     },
                     ErrorKind::kValue,
                     "training values must be two-dimensional, got 1 dimensions"},
        StateRefusal{"NoHeight", [](CompressorState&, FitGrid& g) { g.height.reset(); },
                     ErrorKind::kKey, "height"},
        StateRefusal{"FlatCoords",
                     [](CompressorState& s, FitGrid&) {
                       s.coords = HostArray::allocate(Element::kFloat32, {32});
                     },
                     ErrorKind::kValue,
                     "xyz_cache must have exactly 2 columns, one row per spatial index"},
        StateRefusal{"NoDataRangeForTheRelativeLoss",
                     [](CompressorState&, FitGrid& g) { g.data_range.reset(); }, ErrorKind::kKey,
                     "data_range"},
        StateRefusal{"TheRelativeLossOnLogValues",
                     [](CompressorState&, FitGrid& g) { g.use_log = true; }, ErrorKind::kValue,
                     "MSE_RRMSE is not supported together with use_log"}),
    [](const auto& info) { return std::string(info.param.name); });

// Shows that the checks on tables and grid belong to the in-memory paths alone.
TEST_F(CompressorFitTest, AStreamingSourceNeedsNoTables) {
  use_trainer(Device::kCpu);
  CompressorState& s = compressor_.state();
  // Removes exactly what the in-memory refusals above insist on.
  s.values = s.mask = {};
  s.streaming_source = std::make_shared<Origin>();
  grid_ = {};  // the out-of-core run reads its own figures
  grid_.model_type = "EngineTrainer";
  EXPECT_EQ(fit().path, FitPath::kStreaming);
  EXPECT_EQ(site_.streaming_runs, 1);
}

// No model was set. The type name comes from the caller and is only quoted in the message.
TEST_F(CompressorFitTest, ThePoolRunsNeedTheTrainer) {
  ResidentProgress progress;
  try {
    compressor_.fit_resident({}, {}, "NoneType", progress);
    ADD_FAILURE() << "ran";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "native training needs model to be an EngineTrainer, got NoneType");
  }
  EXPECT_THROW(compressor_.trainer_for("NoneType"), TypeError);
}
// ---- residuals and quality metrics ----

// Predicts 0.5 for every value, so a value's residual is (v - 0.5) x its band's span.
class HalfModel final : public engine::ForwardModel {
 public:
  void forward(std::span<const float>, std::span<float> out) override {
    // Lets a test prove that a refusal came before the first prediction.
    ++calls;
    std::fill(out.begin(), out.end(), 0.5f);
  }
  int calls = 0;
};

template <class T>
HostArray host_array(Element type, std::vector<int64_t> shape, const std::vector<T>& values) {
  // Copies without conversion, so T must be the C++ type that matches `type`.
  HostArray a = HostArray::allocate(type, std::move(shape));
  std::copy(values.begin(), values.end(), a.as<T>().begin());
  return a;
}

// The frames of a training table, read `count` frames at a time.
class TableFrames final : public FrameReader {
 public:
  // `frame_values` is the number of table values in one frame, by which read finds its offset.
  TableFrames(std::vector<float> rows, int64_t frame_values)
      : rows_(std::move(rows)), frame_(frame_values) {}
  std::span<const float> read(int64_t t0, int64_t count) override {
    // Keeps the sizes asked for, so a test can check both how much was read at once and that
    // nothing was read.
    reads.push_back(count);
    // Returns a view into the reader's own rows, which is valid while the reader lives; frame 1 of
    // a 16-value frame starts at element 16.
    return std::span<const float>(rows_).subspan(static_cast<size_t>(t0 * frame_),
                                                 static_cast<size_t>(count * frame_));
  }
  std::vector<int64_t> reads;

 private:
  std::vector<float> rows_;
  int64_t frame_;
};

// Two frames of 3 x 3 pixels, normalised values 0.5 (no residual) except where a case says.
struct MeasureCase {
  const char* name;
  // With side 2 the 3 x 3 frames do not divide evenly, which brings slots outside the raster into
  // the test.
  int64_t block;  // square blocks of this side
  int64_t bands;
  bool streaming;
  std::vector<std::pair<size_t, float>> changed;  // (value of the table, normalised value)
  std::vector<int64_t> positions;                 // corrections expected, in scan order
  std::vector<float> values;
  // Pixels expected in the metrics of each band, without masked ones and without padding.
  int64_t n_valid;
  // The summary line the pass must print, including its percentage.
  std::string track;
};

class CompressorMeasureTest : public ::testing::TestWithParam<MeasureCase> {
 protected:
  void SetUp() override {
    set_output_sink([this](std::string_view line) { lines_.emplace_back(line); });
    const MeasureCase& c = GetParam();
    // Rounded up: side 2 blocks over 3 pixels give a grid of 2 and four slots per block, while
    // side 1 gives 3 and one.
    const int64_t side = (3 + c.block - 1) / c.block, slots = c.block * c.block;
    layout_ = {.grid_height = side,
               .grid_width = side,
               .bands = c.bands,
               .frames = 2,
               .cube_frames = 2,
               .cube_height = 3,
               .cube_width = 3,
               .block_rows = c.block,
               .block_cols = c.block};
    for (int64_t b = 0; b < c.bands; ++b) {
      // Band 0 runs from 0 to 1 and band 1 from 10 to 20. The unequal spans show whether a
      // residual was scaled back by its own band.
      layout_.lower.push_back(10.0f * static_cast<float>(b));
      layout_.upper.push_back(10.0f * static_cast<float>(b) + 1.0f + 9.0f * static_cast<float>(b));
    }
    const int64_t rows = 2 * side * side, cols = slots * c.bands;
    // Exactly what the model predicts, so an unchanged value has no residual at all.
    rows_.assign(static_cast<size_t>(rows * cols), 0.5f);
    for (const auto& [i, v] : c.changed) rows_[i] = v;
    std::vector<uint8_t> mask(static_cast<size_t>(rows), 1);
    std::vector<float> coords;
    for (int64_t s = 0; s < side * side; ++s) coords.insert(coords.end(), {0.1f, 0.2f});
    CompressorState& state = compressor_.state();
    if (c.streaming) {
      // The value table and mask stay unset here; the frames come through the reader.
      state.streaming_source = std::make_shared<Origin>();
    } else {
      state.values = host_array(Element::kFloat32, {rows, cols}, rows_);
      // Row 13 is pixel 4 of frame 1. The case changes its value too, so a pass that ignored the
      // mask would report one more correction.
      if (c.block == 1) mask[13] = 0;  // trained on nothing there: never measured
      state.mask = host_array(Element::kBool, {rows}, mask);
      // With 1 x 1 blocks a table row is a pixel, so one array can serve as both masks.
      if (c.block == 1) state.pixel_mask = state.mask;
    }
    state.coords = host_array(Element::kFloat32, {side * side, 2}, coords);
    state.times = host_array(Element::kFloat32, {2}, std::vector<float>{0.0f, 1.0f});
    state.model.model = model_;
  }
  void TearDown() override { set_output_sink({}); }

  // Picks the pass by the case, so the tests below read the same for both. Streaming is asked to
  // take one frame at a time.
  MeasuredResiduals residuals(std::span<const float> thresholds) {
    if (!GetParam().streaming)
      return compressor_.residuals_in_memory(layout_, thresholds, 4, nullptr);
    return compressor_.residuals_streaming(layout_, thresholds, 4, 1, frames_);
  }

  MeasureLayout layout_;
  std::vector<float> rows_;
  std::shared_ptr<HalfModel> model_ = std::make_shared<HalfModel>();
  // The rows are filled in SetUp, after this member is made, so tests that read frames replace it
  // first.
  TableFrames frames_{rows_, 0};
  std::vector<std::string> lines_;
  Compressor compressor_{"native_cpu", "float32"};
};

TEST_P(CompressorMeasureTest, CorrectsWhatTheModelMissesAndMeasuresTheRest) {
  const MeasureCase& c = GetParam();
  // The table holds two frames, so half its length is one frame.
  frames_ = TableFrames(rows_, static_cast<int64_t>(rows_.size()) / 2);
  const std::vector<float> thresholds(static_cast<size_t>(c.bands), 0.2f);
  const MeasuredResiduals m = residuals(thresholds);
  // A position is the flat index over frame, row, column and band: frame 0, row 1, column 1, band
  // 1 is 4 * 2 + 1 = 9.
  EXPECT_EQ(m.result.positions, c.positions);
  ASSERT_EQ(m.result.values.size(), c.values.size());
  for (size_t i = 0; i < c.values.size(); ++i) EXPECT_NEAR(m.result.values[i], c.values[i], 1e-5);
  ASSERT_TRUE(m.base && m.resid);
  EXPECT_EQ(m.base->source, "model");
  EXPECT_EQ(m.resid->source, "residual");
  EXPECT_EQ(m.base->n_valid, c.n_valid);
  EXPECT_EQ(m.resid->n_valid, c.n_valid);
  double largest = 0.0;
  // Everything else is predicted exactly, so the largest correction must equal the largest error
  // before correction.
  for (const float v : c.values) largest = std::max(largest, std::abs(static_cast<double>(v)));
  double base_max = 0.0;
  for (const BandMetrics& b : m.base->bands) base_max = std::max(base_max, b.max);
  EXPECT_NEAR(base_max, largest, 1e-5);
  // The corrected values must match without any tolerance.
  for (const BandMetrics& b : m.resid->bands) EXPECT_EQ(b.max, 0.0);  // corrected: exact
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), c.track), lines_.end()) << c.track;
  if (c.streaming) {
    // Two frames, one per read, and no second pass over them.
    EXPECT_EQ(frames_.reads, (std::vector<int64_t>{1, 1}));
  } else {
    // The passes change no state.
    const std::span<const float> kept = compressor_.state().values.as<const float>();
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), rows_.begin()));
  }
}

// Asks for enough samples to reach all 18 pixels of the two frames, so the count can be compared
// exactly.
TEST_P(CompressorMeasureTest, SampledMetricsCountEveryMeasuredSlot) {
  const MeasureCase& c = GetParam();
  frames_ = TableFrames(rows_, static_cast<int64_t>(rows_.size()) / 2);
  if (c.streaming) {
    const MeasuredMetrics m = compressor_.quality_metrics_streaming(layout_, 24, 4, frames_);
    EXPECT_EQ(m.source, "streaming-sampled(2 frames)");
    // Padding slots must not be counted: the 2 x 2 layout has 32 slots but 18 pixels.
    EXPECT_EQ(m.count, c.n_valid);
    ASSERT_TRUE(m.record);
    EXPECT_EQ(m.record->n_valid, c.n_valid);
    return;
  }
  const std::optional<MetricsRecord> r = compressor_.quality_metrics_in_memory(layout_, 24, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "sampled(2 frames, up to 1048576 spatial queries/frame)");
  // The 1 x 1 case expects 17, one less than its 18 pixels, for the masked row.
  EXPECT_EQ(r->n_valid, c.n_valid);
  ASSERT_EQ(r->bands.size(), static_cast<size_t>(c.bands));
  EXPECT_EQ(r->bands[0].n_valid, c.n_valid);
}

// The checks must come before any work, so the test also looks at frames read, lines printed and
// predictions made.
TEST_P(CompressorMeasureTest, RefusesAnEngineModelOfAnotherWidthAndNoModel) {
  auto provider = std::make_shared<testing::FakeTrainerProvider>();
  // The model answers for a whole block at once: 1 x 1 blocks with two bands need 2 values, 2 x 2
  // blocks with one band need 4.
  const int64_t width = layout_.block_rows * layout_.block_cols * layout_.bands;
  // One output too many, which could not be split into slots and bands.
  compressor_.state().model.model = std::make_shared<engine::EngineTrainer>(
      testing::small_model_config(static_cast<int>(width) + 1), Device::kCpu, provider);
  const std::vector<float> thresholds{0.2f};
  try {
    residuals(thresholds);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "the model gives " + std::to_string(width + 1) +
                                         " values per query, expected " + std::to_string(width) +
                                         " (block slots x bands)");
  }
  EXPECT_TRUE(frames_.reads.empty());
  // Result lines begin with " -> ", so none of them may have been printed; the compressor's own
  // banners may.
  for (const std::string& line : lines_) EXPECT_NE(line.rfind(" -> ", 0), 0u) << line;
  compressor_.state().model = {};
  EXPECT_THROW(residuals(thresholds), RuntimeError);
  // Choosing a source for residuals without a model is an error, while the metrics just report
  // that there is none.
  EXPECT_THROW(compressor_.residual_source("int8", "int8"), RuntimeError);
  EXPECT_FALSE(compressor_.metrics_source());
  compressor_.state().model.model = model_;
  // With a model in place, the source follows from what the state holds: a streaming source or a
  // value table.
  EXPECT_EQ(compressor_.residual_source("int8", "int8"),
            GetParam().streaming ? PassSource::kStreaming : PassSource::kInMemory);
  EXPECT_EQ(model_->calls, 0);
}

// The percentages count corrections against all table values inside the raster: 2 of 18 * 2 = 36
// is 5.5556%, and 2 of 18 is 11.1111%. The streaming case repeats the blocked one, so both passes
// must agree on positions, values and counts.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CompressorMeasureTest,
    ::testing::Values(
        // Band 1 spans 10: value 9 of the table is position 4, band 1; value 20 position 10,
        // band 0 (span 1).
        MeasureCase{"in_memory_1x1",
                    1,
                    2,
                    false,
                    {{9, 0.9f}, {20, 0.2f}, {26, 0.0f}},
                    {9, 20},
                    {4.0f, -0.3f},
                    17,
                    " -> Outlier escape track: 2 values (5.5556% of values)"},
        // Grid position 1 (pixels x 2..3 of rows 0..1): slot 1 lies past the last column,
        // slot 2 is pixel (1, 2). Frame 1, position 3, slot 0 is pixel (2, 2).
        MeasureCase{"in_memory_2x2",
                    2,
                    1,
                    false,
                    {{5, 0.9f}, {6, 0.9f}, {28, 0.1f}},
                    {5, 17},
                    {0.4f, -0.4f},
                    18,
                    " -> Outlier escape track: 2 values (11.1111% of values)"},
        MeasureCase{"streaming_2x2",
                    2,
                    1,
                    true,
                    {{5, 0.9f}, {6, 0.9f}, {28, 0.1f}},
                    {5, 17},
                    {0.4f, -0.4f},
                    18,
                    " -> Streaming outlier track: 2 values (11.1111%)"}),
    [](const ::testing::TestParamInfo<MeasureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zema::encoder
