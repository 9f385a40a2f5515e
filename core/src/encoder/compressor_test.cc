#include "zema/encoder/compressor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_trainer.h"
#include "testing/trainer_setup.h"
#include "zema/base/error.h"
#include "zema/base/json.h"
#include "zema/base/output.h"

namespace zema::encoder {
namespace {

using engine::Device;

// ---- set-up ----

struct ModeCase {
  const char* text;  // nullptr: no mode given
  const char* mode;
  const char* backend;
  std::optional<std::string> native_device;
  const char* device;
  ValueType auto_type;
};

class TrainModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(TrainModeTest, SplitsIntoBackEndAndDevice) {
  const ModeCase& c = GetParam();
  const TrainMode m =
      resolve_train_mode(c.text ? std::optional<std::string_view>(c.text) : std::nullopt);
  EXPECT_EQ(m.mode, c.mode);
  EXPECT_EQ(m.backend, c.backend);
  EXPECT_EQ(m.native_device, c.native_device);
  EXPECT_EQ(m.device, c.device);
  EXPECT_EQ(resolve_train_dtype("auto", m), c.auto_type);
  EXPECT_EQ(resolve_train_dtype("float16", m), ValueType::kFloat16);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TrainModeTest,
    ::testing::Values(
        ModeCase{nullptr, "native_wgpu", "native", "wgpu", "cpu", ValueType::kFloat16},
        ModeCase{"", "native_wgpu", "native", "wgpu", "cpu", ValueType::kFloat16},
        ModeCase{"Native_CPU", "native_cpu", "native", "cpu", "cpu", ValueType::kFloat32},
        ModeCase{"native_cuda", "native_cuda", "native", "cuda", "cpu", ValueType::kFloat32},
        ModeCase{"TCNN", "tcnn_cuda", "tcnn", std::nullopt, "cuda", ValueType::kFloat32}));

TEST(CompressorSetupTest, RefusesUnknownModesAndTypesBeforePrinting) {
  std::vector<std::string> lines;
  set_output_sink([&](std::string_view line) { lines.emplace_back(line); });
  for (const char* mode : {" native_cpu", "native", "cpu", "tcnn_cpu"}) {
    try {
      Compressor c(mode, "auto");
      ADD_FAILURE() << mode;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(),
                   "train_mode must be one of: native_cpu, native_wgpu, native_cuda, tcnn_cuda");
    }
  }
  for (const char* dtype : {"Float16", "float64", ""}) {
    EXPECT_THROW(Compressor("native_cpu", dtype), ValueError) << dtype;
  }
  EXPECT_TRUE(lines.empty());
  Compressor c(std::nullopt, "auto");
  EXPECT_EQ(c.bytes_per_pixel(), 2);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Using Float16 Resident Target Mode (Float32 compute).",
                                      "Training mode: native_wgpu"}));
  set_output_sink({});
}

// ---- loading ----

struct FolderResultCase {
  std::vector<int64_t> shape;
  int64_t flags;
  std::vector<ReportedSize> sizes;
  const char* message;  // nullptr: accepted
};

class FolderResultTest : public ::testing::TestWithParam<FolderResultCase> {};

TEST_P(FolderResultTest, TrustsNothingLaterStepsIndexBy) {
  const FolderResultCase& c = GetParam();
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

TEST(CompressorLoadingTest, FolderModesAndTheirBanners) {
  std::vector<std::string> lines;
  set_output_sink([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(Compressor::folder_mode("higlass", std::nullopt), FolderMode::kHiglass);
  EXPECT_EQ(Compressor::folder_mode("HIGLASS", std::nullopt), FolderMode::kStandard);
  EXPECT_EQ(Compressor::folder_mode(std::nullopt, "h10v05"), FolderMode::kStandard);
  EXPECT_THROW(Compressor::folder_mode("higlass_lai_fpar", std::nullopt), ValueError);
  EXPECT_EQ(Compressor::folder_mode("higlass_lai_fpar", "h10v05"), FolderMode::kHiglassPair);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       ">>> Using HiGLASS Loader Mode <<<",
                       ">>> Using HiGLASS Pair Loader (LAI + FPAR) for Tile h10v05 <<<"}));
  set_output_sink({});
}

TEST(CompressorLoadingTest, ZarrFramesAreCheckedAndMaskedByTheirRange) {
  EXPECT_THROW(Compressor::zarr_range(std::nullopt), ValueError);
  EXPECT_THROW(Compressor::zarr_range(std::pair{1.0, 1.0}), ValueError);
  EXPECT_THROW(Compressor::zarr_range(std::pair{0.0, NAN}), ValueError);
  const std::vector<int64_t> shape = {1, 1, 3, 2};
  EXPECT_THROW(Compressor::check_zarr_frames('f', 4, "float32", shape, 1, 3, 1, 2), ValueError);
  EXPECT_THROW(Compressor::check_zarr_frames('i', 4, "int32", shape, 1, 1, 3, 2), TypeError);
  EXPECT_THROW(Compressor::check_zarr_frames('f', 16, "float128", shape, 1, 1, 3, 2), TypeError);
  ASSERT_EQ(Compressor::check_zarr_frames('f', 4, "float32", shape, 1, 1, 3, 2),
            io::FrameType::kFloat32);

  std::vector<float> values = {0.5f, 0.25f, NAN, 0.75f, 1.0f, INFINITY};
  std::vector<uint8_t> nodata(3, 9);
  const auto ranges = Compressor::mask_zarr_volume(io::FrameType::kFloat32, values.data(), 3, 2,
                                                   nodata, {-1.0, 2.0});
  EXPECT_EQ(nodata, (std::vector<uint8_t>{0, 1, 1}));
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[1].lo, -1.0);
  EXPECT_EQ(ranges[1].hi, 2.0);
}

// ---- model ----

ModelRequest model_request() {
  ModelRequest r;
  r.sizes = Json::array({10, 4, 3, 2.0, 2, 9, 2, 2, 1.5, 2, 1.0, 16, 1});
  r.n_bands = 3;
  r.spatial_dims = 2;
  r.norm_mode = 3.0;
  r.block_rows = 2;
  return r;
}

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

TEST(CompressorModelTest, RefusesBlocksFirstAndOtherModesOnTheNativeBackEndOnly) {
  set_output_sink([](std::string_view) {});
  const Compressor native("native_cpu", "float32"), tcnn("tcnn_cuda", "float32");
  ModelRequest r = model_request();
  r.norm_mode = 2.0;
  EXPECT_FALSE(tcnn.model_config(r));
  EXPECT_THROW(native.model_config(r), ValueError);
  r.norm_mode = std::nullopt;
  EXPECT_THROW(native.model_config(r), ValueError);
  r.block_cols = 17;
  EXPECT_THROW(tcnn.model_config(r), ValueError);
  set_output_sink({});
}

TEST(CompressorModelTest, ReportsTheTrainerItsKernelsAndTheFallBack) {
  std::vector<std::string> lines;
  set_output_sink([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(Compressor::model_spatial_dims(3.0, "3.0"), 2);
  EXPECT_EQ(Compressor::model_spatial_dims(1.0, "1"), 3);
  EXPECT_EQ(Compressor::model_spatial_dims(std::nullopt, "'x'"), 3);
  Compressor::report_trainer({"cuda", "A", true, "4096", std::nullopt});
  Compressor::report_trainer({"wgpu", "B", true, std::nullopt, std::nullopt});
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
  uint64_t h, w;
  int64_t bh, bw;
  bool blocked, in_place;
  uint64_t grid_h, grid_w, rows, cols;
};

class PreparationPlanTest : public ::testing::TestWithParam<PlanCase> {};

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

INSTANTIATE_TEST_SUITE_P(Layouts, PreparationPlanTest,
                         ::testing::Values(PlanCase{5, 7, 1, 1, false, true, 5, 7, 70, 3},
                                           PlanCase{4, 6, 2, 3, true, true, 2, 2, 8, 18},
                                           PlanCase{5, 7, 2, 2, true, false, 3, 4, 24, 12}));

TEST(PreparationPlanTest, RefusesWhatNoLayoutFits) {
  using io::FrameType;
  EXPECT_THROW(Compressor::plan_preparation(FrameType::kFloat32, 1, 2, 2, 1, 0, 1, 4),
               ZeroDivisionError);
  EXPECT_THROW(Compressor::plan_preparation(FrameType::kFloat32, 1, 2, 2, 1, -1, 2, 4), ValueError);
  EXPECT_THROW(Compressor::plan_preparation(FrameType::kFloat32, 1, 2, 2, 1, 1, 1, 5), IndexError);
  EXPECT_THROW(Compressor::plan_preparation(FrameType::kFloat32, 1, 2, 2, 0, 1, 1, 4), ValueError);
}

TEST(CompressorPrepareTest, PadsBlocksThatDoNotDivideTheRaster) {
  std::vector<std::string> lines;
  set_output_sink([&](std::string_view line) { lines.emplace_back(line); });
  Compressor c("native_cpu", "float32");
  // One frame of 3 x 3 pixels valued 0..8, pixel 8 no-data; blocks of 2 x 2.
  std::vector<float> values = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> nodata = {0, 0, 0, 0, 0, 0, 0, 0, 1};
  const PreparationPlan p =
      Compressor::plan_preparation(io::FrameType::kFloat32, 1, 3, 3, 1, 2, 2, 9);
  ASSERT_FALSE(p.in_place);
  std::vector<uint8_t> pixel_valid(9), block_valid(p.table_rows());
  std::vector<float> padded(p.table_rows() * p.table_cols(), -1.0f);
  const std::vector<BandRange> bands = c.prepare_in_memory(
      p, values.data(), nodata, {pixel_valid, block_valid, padded.data()}, false, false);
  ASSERT_EQ(bands.size(), 1u);
  EXPECT_EQ(bands[0].lo, 0.0);
  EXPECT_EQ(bands[0].hi, 7.0);
  EXPECT_EQ(block_valid, (std::vector<uint8_t>{1, 1, 1, 0}));  // the last block: no-data only
  // Block 1 covers pixels (0, 2) and (1, 2); its right half lies outside the raster.
  EXPECT_FLOAT_EQ(padded[4], 2.0f / 7.0f);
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
  int64_t frames = 3, spatial = 16;
  std::vector<float> values, xy, times;
  std::vector<uint8_t> mask;
  Prepared() {
    for (int64_t s = 0; s < spatial; ++s) {
      xy.push_back((s % 4 + 0.5f) / 4.0f);
      xy.push_back((s / 4 + 0.5f) / 4.0f);
    }
    for (int64_t t = 0; t < frames; ++t) times.push_back(t / float(frames - 1));
    for (int64_t p = 0; p < frames * spatial; ++p) {
      const float x = xy[2 * (p % spatial)], y = xy[2 * (p % spatial) + 1];
      values.push_back(0.5f + 0.3f * std::sin(3 * x) * std::cos(2 * y));
      values.push_back(0.4f + 0.2f * x * y);
      mask.push_back(p % 3 != 2);
    }
  }
};

// The compressor's fields in C++: a trainer, the prepared tables, and a resident step a test
// may replace.
class TableSite final : public FitSite {
 public:
  TableSite(engine::EngineTrainer* trainer, const Prepared& data)
      : trainer_(trainer), data_(data) {}

  engine::EngineTrainer* trainer() override { return trainer_; }
  bool has_streaming_source() override { return streaming; }
  bool fit_streaming() override {
    ++streaming_runs;
    return true;
  }
  bool has_training_data() override { return true; }
  FitRequest request() override { return req; }
  FitTables tables() override {
    FitTables t;
    t.values = {data_.values.data(), data_.frames * data_.spatial, 2, ValueType::kFloat32};
    t.mask = mask.empty() ? std::span<const uint8_t>(data_.mask) : std::span<const uint8_t>(mask);
    t.spatial_coords = data_.xy;
    t.time_values = data_.times;
    return t;
  }
  int64_t spatial_size() override { return data_.spatial; }
  int64_t grid_width() override { return 4; }
  std::vector<double> data_range() override { return {0.0, 100.0, 0.0, 200.0}; }
  bool use_log() override { return false; }
  std::string array_text(std::span<const float>, int) override { return "[...]"; }
  std::string array_text(std::span<const double>, int) override { return "[...]"; }
  bool offers_fused_gather() override { return false; }
  std::optional<int64_t> available_memory() override { return std::nullopt; }
  ResidentOutcome fit_resident(const ResidentCall& call) override {
    calls.push_back(call);
    return resident ? resident(call) : run_resident_pools(*trainer_, call);
  }

  FitRequest req = [] {
    FitRequest r;
    r.epochs = 1;
    r.batch_size = 8;
    r.early_stop.enabled = false;
    return r;
  }();
  bool streaming = false;
  int streaming_runs = 0;
  std::vector<uint8_t> mask;  // empty: the prepared one
  std::function<ResidentOutcome(const ResidentCall&)> resident;
  std::vector<ResidentCall> calls;

 private:
  engine::EngineTrainer* trainer_;
  const Prepared& data_;
};

class CompressorFitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_output_sink([this](std::string_view line) { lines_.emplace_back(line); });
    unsetenv("ZEMAKIT_NATIVE_RESIDENT_POOL");
  }
  void TearDown() override {
    set_output_sink({});
    unsetenv("ZEMAKIT_NATIVE_RESIDENT_POOL");
  }
  std::unique_ptr<engine::EngineTrainer> trainer(Device d) {
    auto t = std::make_unique<engine::EngineTrainer>(testing::small_model_config(2), d, provider_);
    t->initialize_weights(42);
    return t;
  }
  bool printed(const std::string& line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

  Prepared data_;
  std::shared_ptr<testing::FakeTrainerProvider> provider_ =
      std::make_shared<testing::FakeTrainerProvider>();
  std::vector<std::string> lines_;
  Compressor compressor_{"native_cpu", "float32"};
};

struct PathCase {
  const char* name;
  Device device;
  const char* resident_setting;  // nullptr: unset
  bool streaming;
  FitPath path;
  int64_t steps;  // trainer steps the run leaves
};

class FitPathTest : public CompressorFitTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(FitPathTest, ChoosesItsPathAndTrainsOnIt) {
  const PathCase& c = GetParam();
  if (c.resident_setting) setenv("ZEMAKIT_NATIVE_RESIDENT_POOL", c.resident_setting, 1);
  auto t = trainer(c.device);
  TableSite site(t.get(), data_);
  site.streaming = c.streaming;
  const FitOutcome out = compressor_.fit(site);
  EXPECT_EQ(out.path, c.path);
  EXPECT_TRUE(out.stepped);
  EXPECT_FALSE(out.fallback);
  EXPECT_EQ(site.streaming_runs, c.streaming ? 1 : 0);
  EXPECT_EQ(site.calls.size(), c.path == FitPath::kResident ? 1u : 0u);
  EXPECT_EQ(t->step(), c.steps);
}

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
  auto t = trainer(Device::kWgpu);
  TableSite site(t.get(), data_);
  site.resident = [](const ResidentCall&) {
    return ResidentOutcome{false, ResidentFailure{"pool upload failed", 1000, 2000}};
  };
  const FitOutcome out = compressor_.fit(site);
  ASSERT_EQ(site.calls.size(), 1u);
  EXPECT_EQ(site.calls[0].valid_positions.size(), 32u);
  EXPECT_EQ(out.path, FitPath::kHostStreaming);
  ASSERT_TRUE(out.fallback);
  EXPECT_EQ(out.fallback->message, "pool upload failed");
  EXPECT_EQ(out.fallback->completed_steps, 1000);
  EXPECT_EQ(out.fallback->total_steps, 2000);
  EXPECT_EQ(out.first_host_step, resumed_step(1000, 2000, 2005));
  EXPECT_GT(out.first_host_step, 0);
  EXPECT_TRUE(out.stepped);
  EXPECT_EQ(t->step(), 2005 - out.first_host_step);  // only the rest of the schedule
  EXPECT_EQ(provider_->script(Device::kWgpu).count("clear_training_pools"), 1);
  EXPECT_TRUE(
      printed("Native resident GPU pool unavailable; using CPU batches: pool upload failed"));
}

TEST_F(CompressorFitTest, ARuntimeErrorOfTheBuiltInResidentRunIsCarriedWithItsProgress) {
  auto t = trainer(Device::kWgpu);
  // The second loss read (step 200) finds the pools lost.
  provider_->script(Device::kWgpu).failing["train_step_from_pool_range"] = [n = 0]() mutable {
    if (++n == 2) throw RuntimeError("pool lost");
  };
  TableSite site(t.get(), data_);
  const FitOutcome out = compressor_.fit(site);
  EXPECT_EQ(out.path, FitPath::kHostStreaming);
  ASSERT_TRUE(out.fallback);
  EXPECT_EQ(out.fallback->message, "pool lost");
  const int64_t done = out.fallback->completed_steps.value_or(0);
  EXPECT_GE(done, 100);
  EXPECT_LT(done, 200);
  EXPECT_EQ(out.fallback->total_steps, 2008);
  EXPECT_EQ(out.first_host_step, resumed_step(done, 2008, 2005));
  EXPECT_GT(out.first_host_step, 0);
  EXPECT_EQ(t->step(), done + 2005 - out.first_host_step);  // nothing trained twice
  EXPECT_TRUE(out.stepped);
  EXPECT_TRUE(printed("Native resident GPU pool unavailable; using CPU batches: pool lost"));
}

TEST_F(CompressorFitTest, OtherErrorsOfTheResidentRunPropagate) {
  auto t = trainer(Device::kWgpu);
  TableSite site(t.get(), data_);
  site.resident = [](const ResidentCall&) -> ResidentOutcome { throw ValueError("bad pool"); };
  EXPECT_THROW(compressor_.fit(site), ValueError);
  EXPECT_EQ(provider_->script(Device::kWgpu).count("clear_training_pools"), 0);
}

TEST_F(CompressorFitTest, NoValidSampleTrainsNothingAndLeavesTheLossWeights) {
  auto t = trainer(Device::kCpu);
  TableSite site(t.get(), data_);
  site.mask.assign(data_.mask.size(), 0);
  const FitOutcome out = compressor_.fit(site);
  EXPECT_EQ(out.path, FitPath::kNone);
  EXPECT_FALSE(out.stepped);
  EXPECT_EQ(provider_->script(Device::kCpu).count("set_loss_weights"), 0);
  EXPECT_TRUE(printed("Warning: No valid pixels found! Skipping training."));
}

struct BadRequest {
  std::function<void(FitRequest&)> change;
  const char* message;
};

TEST_F(CompressorFitTest, RefusesArgumentsBeforeTraining) {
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
  auto t = trainer(Device::kCpu);
  for (const BadRequest& c : cases) {
    TableSite site(t.get(), data_);
    c.change(site.req);
    try {
      compressor_.fit(site);
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(t->step(), 0);
  TableSite none(nullptr, data_);
  EXPECT_THROW(compressor_.fit(none), RuntimeError);
}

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
      compressor_.streaming_options(r, {});
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  FitRequest r;
  r.loss_type = "Mse";
  r.epochs = 7;
  r.lr_hash = 0.5;
  StreamingOptions base;
  base.chunk_size_t = 3;
  const StreamingOptions o = compressor_.streaming_options(r, base);
  EXPECT_EQ(o.epochs, 7);
  EXPECT_EQ(o.chunk_size_t, 3);  // the caller's pool settings stay
  EXPECT_TRUE(printed("Native training uses one Adam learning rate; lr_hash is ignored."));
}

// ---- residuals and quality metrics ----

// Predicts 0.5 for every value, so a value's residual is (v - 0.5) x its band's span.
class HalfModel final : public engine::ForwardModel {
 public:
  void forward(std::span<const float>, std::span<float> out) override {
    ++calls;
    std::fill(out.begin(), out.end(), 0.5f);
  }
  int calls = 0;
};

template <class T>
HostArray host_array(Element type, std::vector<int64_t> shape, const std::vector<T>& values) {
  HostArray a = HostArray::allocate(type, std::move(shape));
  std::copy(values.begin(), values.end(), a.as<T>().begin());
  return a;
}

// The frames of a training table, read `count` frames at a time.
class TableFrames final : public FrameReader {
 public:
  TableFrames(std::vector<float> rows, int64_t frame_values)
      : rows_(std::move(rows)), frame_(frame_values) {}
  std::span<const float> read(int64_t t0, int64_t count) override {
    reads.push_back(count);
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
  int64_t block;  // square blocks of this side
  int64_t bands;
  bool streaming;
  std::vector<std::pair<size_t, float>> changed;  // (value of the table, normalised value)
  std::vector<int64_t> positions;                 // corrections expected, in scan order
  std::vector<float> values;
  int64_t n_valid;
  std::string track;
};

class CompressorMeasureTest : public ::testing::TestWithParam<MeasureCase> {
 protected:
  void SetUp() override {
    set_output_sink([this](std::string_view line) { lines_.emplace_back(line); });
    const MeasureCase& c = GetParam();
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
      layout_.lower.push_back(10.0f * static_cast<float>(b));
      layout_.upper.push_back(10.0f * static_cast<float>(b) + 1.0f + 9.0f * static_cast<float>(b));
    }
    const int64_t rows = 2 * side * side, cols = slots * c.bands;
    rows_.assign(static_cast<size_t>(rows * cols), 0.5f);
    for (const auto& [i, v] : c.changed) rows_[i] = v;
    std::vector<uint8_t> mask(static_cast<size_t>(rows), 1);
    std::vector<float> coords;
    for (int64_t s = 0; s < side * side; ++s) coords.insert(coords.end(), {0.1f, 0.2f});
    CompressorState& state = compressor_.state();
    if (c.streaming) {
      state.streaming_source = std::make_shared<Origin>();
    } else {
      state.values = host_array(Element::kFloat32, {rows, cols}, rows_);
      if (c.block == 1) mask[13] = 0;  // trained on nothing there: never measured
      state.mask = host_array(Element::kBool, {rows}, mask);
      if (c.block == 1) state.pixel_mask = state.mask;
    }
    state.coords = host_array(Element::kFloat32, {side * side, 2}, coords);
    state.times = host_array(Element::kFloat32, {2}, std::vector<float>{0.0f, 1.0f});
    state.model.model = model_;
  }
  void TearDown() override { set_output_sink({}); }

  MeasuredResiduals residuals(std::span<const float> thresholds) {
    if (!GetParam().streaming)
      return compressor_.residuals_in_memory(layout_, thresholds, 4, nullptr);
    return compressor_.residuals_streaming(layout_, thresholds, 4, 1, frames_);
  }

  MeasureLayout layout_;
  std::vector<float> rows_;
  std::shared_ptr<HalfModel> model_ = std::make_shared<HalfModel>();
  TableFrames frames_{rows_, 0};
  std::vector<std::string> lines_;
  Compressor compressor_{"native_cpu", "float32"};
};

TEST_P(CompressorMeasureTest, CorrectsWhatTheModelMissesAndMeasuresTheRest) {
  const MeasureCase& c = GetParam();
  frames_ = TableFrames(rows_, static_cast<int64_t>(rows_.size()) / 2);
  const std::vector<float> thresholds(static_cast<size_t>(c.bands), 0.2f);
  const MeasuredResiduals m = residuals(thresholds);
  EXPECT_EQ(m.result.positions, c.positions);
  ASSERT_EQ(m.result.values.size(), c.values.size());
  for (size_t i = 0; i < c.values.size(); ++i) EXPECT_NEAR(m.result.values[i], c.values[i], 1e-5);
  ASSERT_TRUE(m.base && m.resid);
  EXPECT_EQ(m.base->source, "model");
  EXPECT_EQ(m.resid->source, "residual");
  EXPECT_EQ(m.base->n_valid, c.n_valid);
  EXPECT_EQ(m.resid->n_valid, c.n_valid);
  double largest = 0.0;
  for (const float v : c.values) largest = std::max(largest, std::abs(static_cast<double>(v)));
  double base_max = 0.0;
  for (const BandMetrics& b : m.base->bands) base_max = std::max(base_max, b.max);
  EXPECT_NEAR(base_max, largest, 1e-5);
  for (const BandMetrics& b : m.resid->bands) EXPECT_EQ(b.max, 0.0);  // corrected: exact
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), c.track), lines_.end()) << c.track;
  if (c.streaming) {
    EXPECT_EQ(frames_.reads, (std::vector<int64_t>{1, 1}));
  } else {
    // The passes change no state.
    const std::span<const float> kept = compressor_.state().values.as<const float>();
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), rows_.begin()));
  }
}

TEST_P(CompressorMeasureTest, SampledMetricsCountEveryMeasuredSlot) {
  const MeasureCase& c = GetParam();
  frames_ = TableFrames(rows_, static_cast<int64_t>(rows_.size()) / 2);
  if (c.streaming) {
    const MeasuredMetrics m = compressor_.quality_metrics_streaming(layout_, 24, 4, frames_);
    EXPECT_EQ(m.source, "streaming-sampled(2 frames)");
    EXPECT_EQ(m.count, c.n_valid);
    ASSERT_TRUE(m.record);
    EXPECT_EQ(m.record->n_valid, c.n_valid);
    return;
  }
  const std::optional<MetricsRecord> r = compressor_.quality_metrics_in_memory(layout_, 24, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "sampled(2 frames, up to 1048576 spatial queries/frame)");
  EXPECT_EQ(r->n_valid, c.n_valid);
  ASSERT_EQ(r->bands.size(), static_cast<size_t>(c.bands));
  EXPECT_EQ(r->bands[0].n_valid, c.n_valid);
}

TEST_P(CompressorMeasureTest, RefusesAnEngineModelOfAnotherWidthAndNoModel) {
  auto provider = std::make_shared<testing::FakeTrainerProvider>();
  const int64_t width = layout_.block_rows * layout_.block_cols * layout_.bands;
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
  for (const std::string& line : lines_) EXPECT_NE(line.rfind(" -> ", 0), 0u) << line;
  compressor_.state().model = {};
  EXPECT_THROW(residuals(thresholds), RuntimeError);
  EXPECT_THROW(compressor_.residual_source("int8", "int8"), RuntimeError);
  EXPECT_FALSE(compressor_.metrics_source());
  compressor_.state().model.model = model_;
  EXPECT_EQ(compressor_.residual_source("int8", "int8"),
            GetParam().streaming ? PassSource::kStreaming : PassSource::kInMemory);
  EXPECT_EQ(model_->calls, 0);
}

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
