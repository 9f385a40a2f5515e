/*
 * Tests the trainer device from native_trainer and its use through EngineTrainer. The CPU trainer
 * has to report fixed capabilities and train from an uploaded pool, GPU construction has to fail
 * as DeviceFailure with the text of its cause, and the adapter has to end on the CPU. The last two
 * hold only in a build without a GPU device.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/engine/engine_trainer.h"
#include "zema/engine/native_device.h"
#include "zema/field/gpu.h"

namespace zema::engine {
namespace {

// Shared by the tests below, which pass two target values for each row of three coordinates.
const char* kConfig =
    R"({"xy_hash_size": 10, "xy_base_resolution": 4, "xy_n_levels": 3, "xy_per_level_scale": 2.0,
        "xy_features_per_level": 2, "t_hash_size": 10, "t_base_resolution": 2, "t_n_levels": 2,
        "t_per_level_scale": 2.0, "t_features_per_level": 2, "decoder_hidden": 16,
        "n_hidden_layers": 1, "n_bands": 2})";

TEST(NativeTrainerTest, CpuReportsWhatTheEngineModuleReports) {
  auto t = native_trainer(Device::kCpu, kConfig);
  EXPECT_EQ(t->text_capability("adapter_name"), "CPU");
  EXPECT_EQ(t->int_capability("weight_buffer_count"), 1);
  EXPECT_EQ(t->int_capability("storage_limit_bytes"), 0);
  EXPECT_EQ(t->int_capability("fused_mlp_min_batch"), 0);
  // No answer at all, as opposed to the zeros above.
  EXPECT_EQ(t->int_capability("training_scratch_bytes_per_query"), std::nullopt);
  EXPECT_EQ(t->flag_capability("cooperative_matrix_enabled"), false);
  EXPECT_EQ(t->flag_capability("fused_mlp_enabled"), false);
  for (const char* op :
       {"forward", "train_step_streaming", "set_loss_weights", "clear_training_pools"}) {
    EXPECT_TRUE(t->offers(op)) << op;
  }
  // The half-precision step throws in this trainer, so it must not be offered.
  EXPECT_FALSE(t->offers("train_step_streaming_f16"));

  // Six coordinates and four targets make two rows. The upload therefore returns 2, and afterwards
  // there is one pool with a total of 2.
  const std::vector<float> coords = {0.1f, 0.2f, 0.3f, 0.7f, 0.6f, 0.5f};
  const std::vector<float> targets = {1, 2, 3, 4};
  EXPECT_EQ(t->int_capability("resident_training_pool_count"), 0);
  EXPECT_EQ(t->upload_training_pool(coords, targets), 2);
  EXPECT_EQ(t->int_capability("resident_training_pool_count"), 1);
  EXPECT_EQ(t->int_capability("resident_training_pool_total"), 2);
  t->train_step_from_pool_async(2, 1e-2, false);  // runs at once on the CPU
  // The counter has moved without any wait in between, so the step was complete when the call
  // returned.
  EXPECT_EQ(t->step(), 1);
}

TEST(NativeTrainerTest, GpuConstructionFailsAsTheDeviceWithItsOwnError) {
  for (Device d : {Device::kWgpu, Device::kCuda}) {
    try {
      native_trainer(d, kConfig);
      ADD_FAILURE() << device_name(d);
    } catch (const DeviceFailure& failure) {
      const std::string text = failure.what();
      // The failure has to repeat its cause's text unchanged, and that text has to name the API
      // that was asked for.
      EXPECT_EQ(text, testutil::message_of<RuntimeError>([&] { failure.rethrow_cause(); }));
      EXPECT_NE(text.find(field::gpu_api_name(d == Device::kWgpu ? field::GpuApi::kWgpu
                                                                 : field::GpuApi::kCuda)),
                std::string::npos)
          << text;
    }
    // A bad configuration is the parser's error, not the device's.
    EXPECT_THROW(native_trainer(d, R"({"xy_n_levels": 3})"), KeyError);
  }
}

TEST(NativeTrainerTest, AdapterOverTheEngineFallsBackToTheCpu) {
  EngineTrainer t(parse_json(kConfig), Device::kWgpu, native_provider());
  EXPECT_EQ(t.device(), Device::kCpu);
  EXPECT_EQ(t.fallback_reason().value_or(""),
            testutil::message_of<DeviceFailure>([] { native_trainer(Device::kWgpu, kConfig); }));
  EXPECT_EQ(t.initialize_weights(1), t.weight_count());
  const std::vector<float> coords = {0.1f, 0.2f, 0.3f}, targets = {1, 2};
  // One row with two targets. The last argument, read_loss, is false, yet a loss is expected back.
  const auto loss = t.train_step_streaming(coords, std::span<const float>(targets), 1e-2, false);
  ASSERT_TRUE(loss.has_value());  // the synchronous CPU step
  EXPECT_GT(*loss, 0.0);
}

}  // namespace
}  // namespace zema::engine
