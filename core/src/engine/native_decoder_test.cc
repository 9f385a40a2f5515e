/*
 * Checks the decoder device that native_decoder hands out and the way its failures reach callers.
 * The CPU device is compared with a field::Decoder built from the same configuration, GPU
 * construction has to throw DeviceFailure, and EngineDecoder has to carry on with the CPU after
 * such a failure. The GPU expectations hold only in a build without a GPU device.
 */
#include <gtest/gtest.h>

#include <vector>

#include "testing/fake_decoder.h"
#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/engine/decoder_pool.h"
#include "zema/engine/engine_decoder.h"
#include "zema/engine/native_device.h"
#include "zema/field/decoder.h"

namespace zema::engine {
namespace {

using testing::fake_config_json;
using testutil::message_of;

TEST(EngineNativeDecoder, CpuDecoderIsTheFieldDecoder) {
  const std::string config = fake_config_json();
  auto d = native_decoder(Device::kCpu, config);
  field::Decoder ref(config);
  EXPECT_EQ(d->output_dim(), ref.output_dim());
  EXPECT_EQ(d->decoder_in_dim(), ref.decoder_in_dim());
  std::vector<float> w(ref.weight_count(), 0.01f);
  EXPECT_EQ(d->load_weights(w), static_cast<int64_t>(w.size()));
  ref.load_weights(w);
  // Two rows of three coordinates; the six output slots below are three values for each row.
  const std::vector<float> coords = {0.1f, 0.2f, 0.3f, 0.9f, 0.8f, 0.7f};
  std::vector<float> got(6), want(6);
  d->forward(coords, got);
  ref.forward(coords, want);
  // Exact equality rather than a tolerance, so both sides have to do the same arithmetic.
  EXPECT_EQ(got, want);
  // Capabilities as zemakit._native reports them for its decoder classes.
  EXPECT_TRUE(d->offers_weightpack());
  EXPECT_EQ(d->text_capability("adapter_name"), "CPU");
  EXPECT_EQ(d->int_capability("area_query_limit"), 0);
  EXPECT_EQ(d->int_capability("fused_decode_min_batch"), 0);
  EXPECT_EQ(d->flag_capability("cooperative_decode_enabled"), false);
  EXPECT_EQ(d->flag_capability("fused_decode_enabled"), false);
  EXPECT_FALSE(d->int_capability("weight_buffer_count"));
  // CPU errors are the engine's own, not device failures.
  EXPECT_THROW(
      {
        try {
          // Three weights do not match the model's count. The ValueError has to leave the inner
          // try untouched to satisfy EXPECT_THROW, while a DeviceFailure is caught here and
          // reported by name.
          d->load_weights(std::vector<float>(3));
        } catch (const DeviceFailure&) {
          FAIL() << "a CPU error became a device failure";
        }
      },
      ValueError);
}

TEST(EngineNativeDecoder, GpuConstructionIsADeviceFailure) {
  for (Device device : {Device::kWgpu, Device::kCuda}) {
    try {
      native_decoder(device, fake_config_json());
      FAIL() << "this build has a GPU device";
    } catch (const DeviceFailure& failure) {
      // The failure keeps its cause: kind() classifies it and rethrow_cause() throws the
      // underlying error again.
      EXPECT_EQ(failure.kind(), ErrorKind::kRuntime);
      EXPECT_THROW(failure.rethrow_cause(), RuntimeError);
    }
  }
  // A bad configuration is the parser's error, never the device's.
  EXPECT_THROW(
      {
        try {
          native_decoder(Device::kWgpu, R"({"n_output_dims": -1})");
        } catch (const DeviceFailure&) {
          FAIL() << "a configuration error became a device failure";
        }
      },
      Error);
}

// The adapters over the built-in engine of this build, which has no GPU device: WGPU requests
// end on the CPU with the engine's reason, with or without a pool.
TEST(EngineNativeDecoder, AdaptersFallBackToTheCpuEngine) {
  const Json config = parse_json(fake_config_json());
  // The reason comes from a direct construction instead of a literal, so the comparison below
  // follows the engine's wording.
  const std::string reason =
      message_of<DeviceFailure>([&] { native_decoder(Device::kWgpu, fake_config_json()); });
  field::Decoder ref(fake_config_json());
  const std::vector<float> w(ref.weight_count(), 0.02f);
  ref.load_weights(w);
  const std::vector<float> coords = {0.5f, 0.25f, 0.75f};
  std::vector<float> want(3);
  ref.forward(coords, want);

  auto pool = std::make_shared<WgpuDecoderPool>(1, native_provider());
  // The first pass hands over a null pool and the second a real one; device, reason and output
  // have to agree in both.
  for (SharedPoolPtr p : {SharedPoolPtr(), SharedPoolPtr(pool)}) {
    EngineDecoder d(config, "wgpu", native_provider(), p);
    d.load_weights(float32_weights(w));
    EXPECT_EQ(d.device(), Device::kCpu);
    EXPECT_EQ(d.fallback_reason(), reason);
    std::vector<float> got(3);
    d.forward(coords, got);
    EXPECT_EQ(got, want);
  }
  // A decoder that ended on the CPU must not occupy a slot in the pool.
  EXPECT_EQ(pool->cache_info()["slots"], 0);
}

}  // namespace
}  // namespace zema::engine
