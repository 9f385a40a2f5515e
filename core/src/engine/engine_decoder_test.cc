/*
 * Checks where an EngineDecoder runs, which weights it holds on to, and when it gives up WGPU for
 * the CPU, using a FakeProvider whose devices can be scripted to fail. The fixture makes one
 * seeded set of weights and coordinates; tests build decoders from it with make(), load weights,
 * script a failure with fail_at, and then query. Results are compared exactly with reference(),
 * which runs field::Decoder directly, or with a second decoder on the CPU. Decoders built from the
 * fixture share its provider, so the moment of a fail_at call decides which step it hits. The pool
 * tests let several decoders compete for the slots of one WgpuDecoderPool and read its counters.
 */
#include "zema/engine/engine_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "testing/fake_decoder.h"
#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/engine/decoder_pool.h"
#include "zema/engine/upload.h"

namespace zema::engine {
namespace {

using testing::fake_config_json;
using testing::FakeProvider;
using testutil::message_of;

// GoogleTest builds a new fixture for each test, so scripted failures, call counts and weights do
// not carry over from one test to the next.
class EngineDecoderTest : public ::testing::Test {
 protected:
  // The coordinates are 10 rows of 3 values. With the 3 outputs of this config, a full query
  // therefore writes 30 floats.
  EngineDecoderTest()
      : provider_(std::make_shared<FakeProvider>()),
        config_text_(fake_config_json()),
        config_(parse_json(config_text_)),
        coords_(10 * 3) {
    // This decoder is built just to ask how many weights the config needs, so values_ keeps the
    // right length if the fake config changes.
    field::Decoder probe(config_text_);
    values_.resize(probe.weight_count());
    // The fixed seed gives the same numbers on each run. Weights and coordinates are drawn from
    // one generator in this order, so a different weight count also changes the coordinates.
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    for (float& v : values_) v = normal(rng);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (float& c : coords_) c = u(rng);
    weights_ = float32_weights(values_);
  }

  // A null pool gives the decoder its own device decoder; a pool puts it in shared mode. Since
  // provider_ is passed to each decoder, one script acts on every decoder made for that device.
  std::unique_ptr<EngineDecoder> make(const char* device, SharedPoolPtr pool = nullptr) {
    return std::make_unique<EngineDecoder>(config_, device, provider_, std::move(pool));
  }
  std::shared_ptr<WgpuDecoderPool> pool(int64_t slots) {
    return std::make_shared<WgpuDecoderPool>(slots, provider_);
  }
  // The result buffer must be sized before the call: one row per 3 coordinates, out_dim() values
  // per row.
  static std::vector<float> forward(EngineDecoder& d, std::span<const float> coords) {
    std::vector<float> out(coords.size() / 3 * static_cast<size_t>(d.out_dim()));
    d.forward(coords, out);
    return out;
  }
  // The number of points comes from q.n here, since no coordinates are passed: n = 12 with 3
  // outputs gives 36 floats.
  static std::vector<float> window(EngineDecoder& d, const WindowQuery& q) {
    std::vector<float> out(static_cast<size_t>(q.n * d.out_dim()));
    d.forward_window(q, out);
    return out;
  }
  // Bypasses EngineDecoder and the provider, so a scripted failure cannot affect the expected
  // values.
  std::vector<float> reference(const std::vector<float>& w) {
    field::Decoder d(config_text_);
    d.load_weights(w);
    std::vector<float> out(coords_.size() / 3 * d.output_dim());
    d.forward(coords_, out);
    return out;
  }
  // Gives a second model of the same size whose values differ, so that an answer computed with the
  // wrong weights can be noticed.
  std::vector<float> scaled(float factor) {
    std::vector<float> w = values_;
    for (float& v : w) v *= factor;
    return w;
  }

  std::shared_ptr<FakeProvider> provider_;
  // Must stay declared before config_: members are initialised in declaration order, and config_
  // is parsed from this text.
  std::string config_text_;
  Json config_;
  std::vector<float> values_, coords_;
  WeightsPtr weights_;
};

// ---- construction ----

TEST_F(EngineDecoderTest, ConstructionChecksInOrder) {
  // With the engine absent, this call has a bad config and a bad device name as well. The
  // capability error must win over the ValueError that a bad name gives on its own, which pins the
  // order of the checks.
  provider_->engine_present = false;
  EXPECT_THROW(EngineDecoder(parse_json(R"({"temporal_mode": "latent"})"), "tpu", provider_),
               NativeCapabilityError);
  // The engine is still absent, so getting the device message shows that the name is checked
  // first. Names are matched exactly: upper case and the empty string are refused.
  for (const char* device : {"CPU", "gpu", ""}) {
    EXPECT_EQ(message_of<ValueError>([&] { make(device); }),
              "native device must be 'cpu', 'wgpu', or 'cuda'");
  }
  EXPECT_THAT(message_of<RuntimeError>([&] { make("cpu"); }),
              ::testing::HasSubstr("zemakit._native"));
  provider_->engine_present = true;
  auto shared = pool(1);
  for (const char* device : {"cpu", "cuda"}) {
    EXPECT_EQ(message_of<ValueError>([&] { make(device, shared); }),
              "decoder_pool is only valid for device='wgpu'");
  }
  EXPECT_EQ(shared->new_owner(), 1);  // refused before it took an owner number
}

TEST_F(EngineDecoderTest, CpuDecoder) {
  auto d = make("cpu");
  EXPECT_EQ(d->device(), Device::kCpu);
  EXPECT_EQ(d->last_device(), Device::kCpu);
  EXPECT_FALSE(d->fallback_reason());
  EXPECT_FALSE(d->uses_shared_pool());
  EXPECT_EQ(d->out_dim(), 3);
  EXPECT_EQ(d->adapter_name(), "CPU");
  EXPECT_EQ(d->config_json(), native_config_json(config_));
  EXPECT_EQ(d->load_weights(weights_), static_cast<int64_t>(values_.size()));
  EXPECT_EQ(d->kept_weights(), nullptr);  // a CPU request keeps nothing
  // Exact float equality is intended: the CPU path has to give the same numbers as field::Decoder,
  // not merely close ones.
  EXPECT_EQ(forward(*d, coords_), reference(values_));
  EXPECT_EQ(d->area_query_limit(), 0);
  EXPECT_EQ(message_of<NativeCapabilityError>([&] { d->forward_area(coords_, {}, {}, {}); }),
            "GPU area reduction is unavailable");
  EXPECT_EQ(d->int_capability("fused_decode_min_batch"), 0);
  EXPECT_EQ(d->int_capability("weight_buffer_count"), 0);  // not offered: the default
  EXPECT_FALSE(d->flag_capability("fused_decode_enabled"));
}

// One cause of an unusable WGPU device. With has_class false there is no WGPU class to construct,
// so the expected reason is the engine's own text and not the scripted one.
struct ConstructionFallback {
  const char* name;
  bool has_class;
  const char* reason;
};

class EngineDecoderWgpuConstructionTest
    : public EngineDecoderTest,
      public ::testing::WithParamInterface<ConstructionFallback> {};

TEST_P(EngineDecoderWgpuConstructionTest, UnusableWgpuMeansCpuWithTheReason) {
  provider_->has_wgpu_class = GetParam().has_class;
  // Scripted for both cases, though the case without a class never reports this message. It has to
  // come before make(), because a decoder without a pool builds its device decoder in the
  // constructor.
  provider_->wgpu.fail_at("init", ErrorKind::kRuntime, "no usable WGPU adapter");
  auto d = make("wgpu");
  EXPECT_EQ(d->requested_device(), Device::kWgpu);
  EXPECT_EQ(d->device(), Device::kCpu);
  EXPECT_EQ(d->last_device(), Device::kCpu);
  EXPECT_EQ(d->fallback_reason(), GetParam().reason);
  EXPECT_EQ(d->adapter_name(), "CPU");
  // It still keeps what it loads: it was asked for WGPU.
  d->load_weights(weights_, {.copy_fallback = false});
  EXPECT_EQ(d->kept_weights(), weights_);
  EXPECT_EQ(forward(*d, coords_), reference(values_));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, EngineDecoderWgpuConstructionTest,
    ::testing::Values(ConstructionFallback{"device_refuses", true, "no usable WGPU adapter"},
                      ConstructionFallback{"no_class", false,
                                           "the native engine has no wgpu decoder"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineDecoderTest, CudaConstructionFailurePropagates) {
  // The same failure that moves a WGPU request to the CPU is an error for CUDA: the constructor
  // throws and no decoder results.
  provider_->cuda.fail_at("init", ErrorKind::kRuntime, "no CUDA device");
  EXPECT_EQ(message_of<DeviceFailure>([&] { make("cuda"); }), "no CUDA device");
}

// ---- kept weights ----

TEST_F(EngineDecoderTest, KeptWeightsOnAnOwnWgpuDecoder) {
  auto d = make("wgpu");
  ASSERT_EQ(d->device(), Device::kWgpu);
  d->load_weights(weights_, {.copy_fallback = false});
  EXPECT_EQ(d->kept_weights(), weights_);  // the caller's buffer itself
  d->load_weights(weights_);               // copy_fallback defaults to true
  // Weights kept with the default option are a separate buffer with equal values, so both the
  // handle and the data pointer differ from the caller's.
  ASSERT_NE(d->kept_weights(), weights_);
  EXPECT_NE(d->kept_weights()->values().data(), weights_->values().data());
  EXPECT_TRUE(std::ranges::equal(d->kept_weights()->values(), values_));
  // One byte per weight, which is why raw.size() also serves as the weight count expected from
  // load_weights below.
  const std::string raw(values_.size(), '\x08');
  const WeightsPtr packed = packed_host_weights(
      raw, {0, 0, static_cast<uint32_t>(raw.size()), 0, std::bit_cast<uint32_t>(1.0f / 64)},
      raw.size(), [] { return WeightsPtr(); }, nullptr);
  EXPECT_EQ(d->load_weights(packed, {.copy_fallback = true}), static_cast<int64_t>(raw.size()));
  EXPECT_EQ(d->kept_weights(), packed);  // never copied
  EXPECT_EQ(provider_->wgpu.loaded_as, "packed");
}

// ---- the switch to the CPU ----

TEST_F(EngineDecoderTest, FailedUploadSwitchesToCpu) {
  // Set before make(), but aimed at the upload: construction still succeeds on WGPU and the first
  // load fails. That load then finishes on the CPU and reports the full weight count, so the
  // caller sees no error.
  provider_->wgpu.fail_at("load_weights", ErrorKind::kRuntime, "device lost during upload");
  auto d = make("wgpu");
  EXPECT_EQ(d->load_weights(weights_), static_cast<int64_t>(values_.size()));
  EXPECT_EQ(d->device(), Device::kCpu);
  EXPECT_EQ(d->last_device(), Device::kCpu);
  EXPECT_EQ(d->fallback_reason(), "device lost during upload");
  EXPECT_NE(d->kept_weights(), nullptr);  // kept by the load, never used again
  EXPECT_EQ(forward(*d, coords_), reference(values_));
  // An upload failure after the switch is the CPU's, and reaches the caller.
  EXPECT_THROW(d->load_weights(float32_weights(std::vector<float>(10, 0.0f))), ValueError);
}

// The parameter picks the query: true asks by coordinates, false asks by window. Both must switch
// in the same way.
class EngineDecoderFailedQueryTest : public EngineDecoderTest,
                                     public ::testing::WithParamInterface<bool> {};

TEST_P(EngineDecoderFailedQueryTest, AnsweredOnCpuForGood) {
  const bool points = GetParam();
  const char* op = points ? "forward" : "forward_window";
  const WindowQuery q{
      .off_c = 1, .off_r = 2, .div_w = 8, .div_h = 8, .width = 4, .n = 12, .t_val = 0.25};
  auto d = make("wgpu");
  d->load_weights(weights_);
  auto ask = [&] { return points ? forward(*d, coords_) : window(*d, q); };
  // The expected values come from a separate CPU decoder. It is not touched by the WGPU script,
  // and after the switch the first decoder runs the same CPU code, so the results can be compared
  // exactly.
  auto cpu = make("cpu");
  cpu->load_weights(weights_);
  const std::vector<float> expected = points ? forward(*cpu, coords_) : window(*cpu, q);
  // Scripted after load_weights, so the weights are already kept when the query fails and the CPU
  // decoder can be filled from them.
  provider_->wgpu.fail_at(op, ErrorKind::kRuntime, "shader dispatch failed");
  EXPECT_EQ(ask(), expected);
  EXPECT_EQ(d->device(), Device::kCpu);
  EXPECT_EQ(d->last_device(), Device::kCpu);
  EXPECT_EQ(d->fallback_reason(), "shader dispatch failed");
  // A switch during a query uses up the kept weights and releases them, unlike a failed upload,
  // after which they are still there.
  EXPECT_EQ(d->kept_weights(), nullptr);
  // The WGPU device would work again from here on. Equal call counts before and after the next
  // query prove that the switch is permanent.
  provider_->wgpu.recover();
  const auto calls = provider_->wgpu.calls;
  EXPECT_EQ(ask(), expected);
  EXPECT_EQ(provider_->wgpu.calls, calls);  // the WGPU decoder is not touched again
}

INSTANTIATE_TEST_SUITE_P(Queries, EngineDecoderFailedQueryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "points" : "window"; });

// No weights were loaded, so there is nothing to fill a CPU decoder with. The device error reaches
// the caller and the decoder stays on WGPU without a fallback reason.
TEST_F(EngineDecoderTest, QueryFailureWithNothingKeptPropagates) {
  auto d = make("wgpu");
  provider_->wgpu.fail_at("forward", ErrorKind::kRuntime, "no weights on the device");
  EXPECT_FALSE(d->can_retry_on_cpu());
  EXPECT_EQ(message_of<DeviceFailure>([&] { forward(*d, coords_); }), "no weights on the device");
  EXPECT_EQ(d->device(), Device::kWgpu);
  EXPECT_EQ(d->last_device(), Device::kWgpu);
  EXPECT_FALSE(d->fallback_reason());
}

TEST_F(EngineDecoderTest, ErrorsThatAreNotDeviceFailuresNeverDemote) {
  auto d = make("wgpu");
  d->load_weights(weights_);
  // The weights are kept, so a switch would be possible here. With device_failure off, the error
  // arrives as a plain ValueError, and that type does not start one.
  provider_->wgpu.fail_at("forward", ErrorKind::kValue, "bad query", /*device_failure=*/false);
  EXPECT_THROW(forward(*d, coords_), ValueError);
  EXPECT_THROW(window(*d, WindowQuery{.div_w = 8, .div_h = 0, .width = 4, .n = 4}), ValueError);
  EXPECT_EQ(provider_->wgpu.calls["forward_window"], 0);  // refused before dispatch
  EXPECT_EQ(d->device(), Device::kWgpu);
  EXPECT_FALSE(d->fallback_reason());
}

class EngineDecoderNoFallbackTest : public EngineDecoderTest,
                                    public ::testing::WithParamInterface<const char*> {};

TEST_P(EngineDecoderNoFallbackTest, CpuAndCudaErrorsReachTheCaller) {
  // Elsewhere the CPU decoder computes real results. Here it has to be the fake, so that its calls
  // can be made to fail.
  provider_->fake_cpu = true;
  // Must be a reference: the failures set further down have to reach the provider's own script,
  // not a copy.
  testing::FakeScript& script = std::string(GetParam()) == "cpu" ? provider_->cpu : provider_->cuda;
  auto d = make(GetParam());
  d->load_weights(weights_);
  EXPECT_FALSE(d->can_retry_on_cpu());
  script.fail_at("forward", ErrorKind::kRuntime, "kernel failed");
  EXPECT_EQ(message_of<DeviceFailure>([&] { forward(*d, coords_); }), "kernel failed");
  script.fail_at("load_weights", ErrorKind::kRuntime, "out of memory");
  EXPECT_EQ(message_of<DeviceFailure>([&] { d->load_weights(weights_); }), "out of memory");
  EXPECT_EQ(d->area_query_limit(), 0);
  EXPECT_THROW(d->forward_area(coords_, {}, {}, {}), NativeCapabilityError);
  EXPECT_EQ(d->device(), d->requested_device());
  EXPECT_FALSE(d->fallback_reason());
  EXPECT_EQ(d->kept_weights(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Devices, EngineDecoderNoFallbackTest, ::testing::Values("cpu", "cuda"));

// ---- area queries ----

TEST_F(EngineDecoderTest, AreaQueriesOnAnOwnWgpuDecoder) {
  auto d = make("wgpu");
  d->load_weights(weights_);
  EXPECT_EQ(d->area_query_limit(), 4096);
  // Four values come back for 3 outputs; the last equals the 10 coordinate rows.
  const std::vector<float> sums = d->forward_area(coords_, {}, {}, {});
  ASSERT_EQ(sums.size(), 4u);
  EXPECT_EQ(sums[3], 10.0f);
  // Weights are kept, so a failing forward would move this decoder to the CPU. An area query has
  // no CPU counterpart to be repeated on, so its failure goes to the caller.
  provider_->wgpu.fail_at("forward_area");
  EXPECT_THROW(d->forward_area(coords_, {}, {}, {}), DeviceFailure);  // neither retried
  EXPECT_EQ(d->device(), Device::kWgpu);                              // nor demoted
}

// ---- pool mode ----

TEST_F(EngineDecoderTest, PoolModeConstructionAndGenerations) {
  // Two slots let both loads below stay resident. With one slot the second load would evict the
  // first, and the last check would fail.
  auto shared = pool(2);
  auto d = make("wgpu", shared);
  EXPECT_TRUE(d->uses_shared_pool());
  EXPECT_EQ(d->active_decoder(), nullptr);
  EXPECT_EQ(d->adapter_name(), "Shared WGPU decoder pool");
  EXPECT_EQ(d->out_dim(), 3);
  EXPECT_EQ(d->pool_owner(), 1);
  EXPECT_EQ(d->pool_generation(), 0);
  EXPECT_EQ(provider_->wgpu.built, 0);  // nothing on the device before a load
  EXPECT_EQ(d->pool_info().dump(), R"({"resident":false})");
  EXPECT_EQ(d->int_capability("weight_buffer_count"), 0);
  EXPECT_EQ(d->load_weights(weights_, {.copy_fallback = false}),
            static_cast<int64_t>(values_.size()));
  // Taken before the second load, because each load moves the generation on (0, 1, 2) and gives
  // the decoder a new key. The old upload stays in the pool under this one.
  const OwnerKeyPtr first = d->pool_owner_key();
  EXPECT_EQ(d->adapter_name(), "Fake WGPU adapter");
  EXPECT_EQ(d->kept_weights(), weights_);
  EXPECT_EQ(d->int_capability("weight_buffer_count"), 1);
  d->load_weights(weights_);
  EXPECT_EQ(d->pool_generation(), 2);
  EXPECT_FALSE(d->pool_owner_key()->equals(*first));
  EXPECT_EQ(shared->owner_info(first)["resident"], true);  // stays until evicted
}

TEST_F(EngineDecoderTest, PoolModeQueriesShareOneSlot) {
  // With one slot, each use of the other model forces an upload. Load a, load b, query a and query
  // b make 4 uploads, and each one after the first evicts a model, which makes 3 evictions.
  auto shared = pool(1);
  auto a = make("wgpu", shared);
  auto b = make("wgpu", shared);
  const std::vector<float> w_b = scaled(0.5f);
  a->load_weights(weights_);
  b->load_weights(float32_weights(w_b));
  EXPECT_EQ(forward(*a, coords_), reference(values_));
  EXPECT_EQ(forward(*b, coords_), reference(w_b));
  EXPECT_EQ(a->last_device(), Device::kWgpu);
  EXPECT_EQ(shared->counters().uploads, 4);
  EXPECT_EQ(shared->counters().evictions, 3);
}

TEST_F(EngineDecoderTest, ReloadCallbackIsTheOnlyWeightSource) {
  auto shared = pool(1);
  int calls = 0;
  auto d = make("wgpu", shared);
  auto other = make("wgpu", shared);
  d->load_weights(weights_, {.reload_callback = [&] {
                    ++calls;
                    return weights_;
                  }});
  EXPECT_EQ(d->kept_weights(), nullptr);
  EXPECT_TRUE(d->keeps_weight_loader());
  EXPECT_EQ(calls, 0);
  forward(*d, coords_);
  EXPECT_EQ(calls, 0);                                 // resident: a hit
  other->load_weights(float32_weights(scaled(2.0f)));  // evicts d's model
  forward(*d, coords_);
  EXPECT_EQ(calls, 1);
  provider_->wgpu.fail_at("forward", ErrorKind::kRuntime, "adapter removed");
  EXPECT_EQ(forward(*d, coords_), reference(values_));
  EXPECT_EQ(calls, 2);  // once more, for the CPU upload
  EXPECT_EQ(d->device(), Device::kCpu);
  EXPECT_EQ(d->fallback_reason(), "adapter removed");
  EXPECT_EQ(d->kept_weights(), nullptr);
  // The switch drops the callback and the tie to the pool together. pool_info() is then an empty
  // object, where a pooled decoder with nothing loaded reports resident as false.
  EXPECT_FALSE(d->keeps_weight_loader());
  EXPECT_FALSE(d->uses_shared_pool());
  EXPECT_EQ(d->pool_info().dump(), "{}");
}

TEST_F(EngineDecoderTest, FailingReloadCallbackLeavesTheDecoderOnWgpu) {
  auto shared = pool(1);
  auto d = make("wgpu", shared);
  auto other = make("wgpu", shared);
  // The callback throws the same type that a failing device does, yet this must not cause a
  // switch: the CPU would need its weights from the same source. The decoder keeps the loader and
  // stays on WGPU.
  d->load_weights(weights_, {.reload_callback = []() -> WeightsPtr {
                    throw DeviceFailure("chunk gone", ErrorKind::kOS, nullptr);
                  }});
  other->load_weights(weights_);  // d must reload
  EXPECT_EQ(message_of<DeviceFailure>([&] { forward(*d, coords_); }), "chunk gone");
  EXPECT_EQ(d->device(), Device::kWgpu);
  EXPECT_TRUE(d->keeps_weight_loader());
}

TEST_F(EngineDecoderTest, FailingPrepareSwitchesToCpu) {
  auto shared = pool(1);
  // Unlike a decoder without a pool, make() succeeds despite this failure, since pool mode builds
  // nothing on the device until the load. The load itself then switches.
  provider_->wgpu.fail_at("init", ErrorKind::kRuntime, "no adapter");
  auto d = make("wgpu", shared);
  int calls = 0;
  EXPECT_EQ(d->load_weights(weights_, {.reload_callback =
                                           [&] {
                                             ++calls;
                                             return weights_;
                                           }}),
            static_cast<int64_t>(values_.size()));
  EXPECT_EQ(d->device(), Device::kCpu);
  EXPECT_EQ(d->fallback_reason(), "no adapter");
  EXPECT_EQ(d->kept_weights(), nullptr);
  EXPECT_FALSE(d->keeps_weight_loader());
  // The weights passed to load_weights are still at hand when preparing fails, so the CPU is
  // filled from them without asking the callback.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(forward(*d, coords_), reference(values_));
  EXPECT_EQ(d->pool_generation(), 1);
}

TEST_F(EngineDecoderTest, PoolWeightsUnavailable) {
  auto d = make("wgpu", pool(1));
  EXPECT_EQ(message_of<RuntimeError>([&] { d->pool_weights(); }),
            "shared WGPU decoder weights are unavailable");
  // Missing weights are a usage error and not a device failure, so the same message comes through
  // a query and the decoder stays on WGPU.
  EXPECT_EQ(message_of<RuntimeError>([&] { forward(*d, coords_); }),
            "shared WGPU decoder weights are unavailable");
  EXPECT_EQ(d->device(), Device::kWgpu);
  EXPECT_FALSE(d->fallback_reason());
}

TEST_F(EngineDecoderTest, PoolModeAreaQueriesMakeTheModelResident) {
  auto shared = pool(1);
  auto d = make("wgpu", shared);
  auto other = make("wgpu", shared);
  d->load_weights(weights_);
  other->load_weights(weights_);  // d is no longer resident
  // Read after both loads, so the difference below counts just what area_query_limit() causes.
  const int64_t uploads = shared->counters().uploads;
  // Asking for the limit already uploads the model again. The forward_area that follows finds it
  // resident, which is the single hit counted at the end.
  EXPECT_EQ(d->area_query_limit(), 4096);
  EXPECT_EQ(shared->counters().uploads, uploads + 1);
  EXPECT_EQ(d->pool_info()["resident"], true);
  EXPECT_EQ(d->forward_area(coords_, {}, {}, {}).size(), 4u);
  EXPECT_EQ(shared->counters().hits, 1);
}

}  // namespace
}  // namespace zema::engine
