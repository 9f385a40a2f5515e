#include <utility>

#include "zema/base/error.h"
#include "zema/engine/native_device.h"
#include "zema/engine/wgpu_adapter.h"
#include "zema/field/decoder.h"
#include "zema/field/gpu.h"

namespace zema::engine {
namespace {

// The engine's decoder as a device. GPU classes run every call through device_call, so their
// failures are DeviceFailure; the CPU decoder's errors are the caller's to see as they are.
class NativeDecoder final : public DeviceDecoder {
  // Defined ahead of its uses, which deduce its return type.
  template <class F>
  decltype(auto) call(F&& f) {
    if (gpu_) return device_call(std::forward<F>(f));
    return f();
  }

 public:
  NativeDecoder(std::unique_ptr<field::Decoder> decoder, Device device)
      : decoder_(std::move(decoder)), gpu_(is_gpu(device)) {}

  int64_t output_dim() const override { return decoder_->output_dim(); }
  int64_t decoder_in_dim() const override { return decoder_->decoder_in_dim(); }
  int64_t load_weights(std::span<const float> weights) override {
    return call([&] { return static_cast<int64_t>(decoder_->load_weights(weights)); });
  }
  bool offers_weightpack() const override { return true; }
  int64_t load_weightpack(ByteView raw, std::span<const uint32_t> recipe) override {
    return call([&] { return static_cast<int64_t>(decoder_->load_weightpack(raw, recipe)); });
  }
  void forward(std::span<const float> coords, std::span<float> out) override {
    call([&] { decoder_->forward(coords, out); });
  }
  void forward_window(const WindowQuery& q, std::span<float> out) override {
    call([&] {
      // The CPU decoder de-normalises in its store loop, saving the reader a pass.
      const bool fuse = !gpu_ && !q.denorm_scale.empty() && q.denormalised != nullptr;
      const field::OutputAffine affine{q.denorm_scale, q.denorm_offset};
      decoder_->forward_window(q.off_c, q.off_r, q.div_w, q.div_h, q.width, q.n, q.t_val, out,
                               fuse ? &affine : nullptr);
      if (fuse) *q.denormalised = true;
    });
  }
  std::vector<float> forward_area(std::span<const float>, std::span<const uint32_t>,
                                  std::span<const float>, std::span<const float>) override {
    return call([]() -> std::vector<float> {
      throw NativeCapabilityError("GPU area reduction is unavailable");
    });
  }
  // As zemakit._native's decoder classes report them.
  std::optional<std::string> text_capability(std::string_view name) const override {
    if (name == "adapter_name") return "CPU";
    return std::nullopt;
  }
  std::optional<int64_t> int_capability(std::string_view name) const override {
    if (name == "area_query_limit" || name == "fused_decode_min_batch") return 0;
    return std::nullopt;
  }
  std::optional<bool> flag_capability(std::string_view name) const override {
    if (name == "cooperative_decode_enabled" || name == "fused_decode_enabled") return false;
    return std::nullopt;
  }

 private:
  std::unique_ptr<field::Decoder> decoder_;
  bool gpu_;
};

}  // namespace

std::unique_ptr<DeviceDecoder> native_decoder(Device device, const std::string& config_json) {
  if (device == Device::kCpu) {
    return std::make_unique<NativeDecoder>(std::make_unique<field::Decoder>(config_json), device);
  }
  // The configuration's own errors first; only the device refusing it is a device failure.
  field::FieldConfig::parse(config_json);
  const field::GpuApi api = device == Device::kWgpu ? field::GpuApi::kWgpu : field::GpuApi::kCuda;
  // The adapter preference is read once, here: a device keeps the adapter it was made on.
  const std::string adapter = device == Device::kWgpu
                                  ? describe_wgpu_adapter_preference(wgpu_adapter_preference())
                                  : std::string();
  std::unique_ptr<field::Decoder> gpu = device_call([&] {
    try {
      return std::make_unique<field::GpuDecoder>(config_json, api);
    } catch (const RuntimeError& e) {
      if (adapter.empty()) throw;  // no preference: the engine's own words
      throw RuntimeError(std::string(e.what()) + " (asked for the " + adapter + ")");
    }
  });
  return std::make_unique<NativeDecoder>(std::move(gpu), device);
}

}  // namespace zema::engine
