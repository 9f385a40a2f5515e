// A fault-injecting device for the adapters' tests: FakeDecoder answers as the real CPU field
// decoder does (so results can be compared with it), counts its calls, and fails on command
// at construction, at either upload or at any query. FakeProvider builds fakes for the GPU
// devices and the built-in CPU decoder (or a fake) for the CPU. Header only: core/src/testing
// is not part of the library. Not thread-safe beyond what the adapters serialise.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zema/base/error.h"
#include "zema/engine/device.h"
#include "zema/engine/native_device.h"
#include "zema/field/decoder.h"

namespace zema::testing {

// A small field: 3 bands, two 2-level grids, one hidden layer of 16.
inline std::string fake_config_json(int decoder_hidden = 16) {
  return R"({"type": "ZEMANetwork", "n_output_dims": 3, "xy_hash_size": 8, )"
         R"("xy_base_resolution": 4, "xy_n_levels": 2, "xy_per_level_scale": 2.0, )"
         R"("xy_features_per_level": 2, "t_hash_size": 8, "t_base_resolution": 2, )"
         R"("t_n_levels": 2, "t_per_level_scale": 2.0, "t_features_per_level": 2, )"
         R"("spatial_scale": 1.0, "decoder_hidden": )" +
         std::to_string(decoder_hidden) + R"(, "n_hidden_layers": 1, "norm_mode": 3})";
}

// What the fakes of one device do, and what happened to them.
struct FakeScript {
  // Operation ("init", "load_weights", "load_weightpack", "forward", "forward_window",
  // "forward_area") -> the error it raises every time.
  struct Failure {
    ErrorKind kind = ErrorKind::kRuntime;
    std::string message;
    bool device_failure = true;  // false: a plain zema::Error, as an argument error would be
  };
  std::map<std::string, Failure> fail;
  bool packed = true;  // offers load_weightpack
  std::string adapter_name = "Fake WGPU adapter";
  int64_t area_query_limit = 4096;
  std::map<std::string, int> calls;      // calls per operation, failed ones included
  int built = 0;                         // decoders built successfully
  std::optional<std::string> loaded_as;  // "packed" or "float32", the last upload

  void fail_at(const std::string& op, ErrorKind kind = ErrorKind::kRuntime,
               std::string message = "", bool device_failure = true) {
    if (message.empty()) message = "fake device failed at " + op;
    fail[op] = Failure{kind, std::move(message), device_failure};
  }
  void recover() { fail.clear(); }

  void enter(const std::string& op) {
    ++calls[op];
    auto it = fail.find(op);
    if (it == fail.end()) return;
    const Failure& f = it->second;
    std::exception_ptr error = as_error(f.kind, f.message);
    if (!f.device_failure) std::rethrow_exception(error);
    throw engine::DeviceFailure(f.message, f.kind, error);
  }

  // The zema::Error subclass of `kind`, so callers can catch it by name.
  static std::exception_ptr as_error(ErrorKind kind, const std::string& message) {
    switch (kind) {
      case ErrorKind::kValue:
        return std::make_exception_ptr(ValueError(message));
      case ErrorKind::kKey:
        return std::make_exception_ptr(KeyError(message));
      case ErrorKind::kType:
        return std::make_exception_ptr(TypeError(message));
      case ErrorKind::kOS:
        return std::make_exception_ptr(OSError(message));
      case ErrorKind::kRuntime:
        return std::make_exception_ptr(RuntimeError(message));
      default:
        return std::make_exception_ptr(Error(kind, message));
    }
  }
};

class FakeDecoder final : public engine::DeviceDecoder {
 public:
  FakeDecoder(FakeScript& script, const std::string& config_json)
      : script_(script), cpu_((script.enter("init"), config_json)) {
    ++script_.built;
  }

  int64_t output_dim() const override { return cpu_.output_dim(); }
  int64_t decoder_in_dim() const override { return cpu_.decoder_in_dim(); }
  int64_t load_weights(std::span<const float> w) override {
    script_.enter("load_weights");
    const auto n = static_cast<int64_t>(cpu_.load_weights(w));
    script_.loaded_as = "float32";
    weight_buffers_ = 1;
    return n;
  }
  bool offers_weightpack() const override { return script_.packed; }
  int64_t load_weightpack(ByteView raw, std::span<const uint32_t> recipe) override {
    script_.enter("load_weightpack");
    const auto n = static_cast<int64_t>(cpu_.load_weightpack(raw, recipe));
    script_.loaded_as = "packed";
    weight_buffers_ = 1;
    return n;
  }
  void forward(std::span<const float> coords, std::span<float> out) override {
    script_.enter("forward");
    cpu_.forward(coords, out);
  }
  void forward_window(const engine::WindowQuery& q, std::span<float> out) override {
    script_.enter("forward_window");
    cpu_.forward_window(q.off_c, q.off_r, q.div_w, q.div_h, q.width, q.n, q.t_val, out);
  }
  // The column sums of forward(coords), then the point count.
  std::vector<float> forward_area(std::span<const float> coords, std::span<const uint32_t>,
                                  std::span<const float>, std::span<const float>) override {
    script_.enter("forward_area");
    const size_t n = coords.size() / 3, dim = static_cast<size_t>(output_dim());
    std::vector<float> rows(n * dim), sums(dim + 1, 0.0f);
    cpu_.forward(coords, rows);
    for (size_t i = 0; i < rows.size(); ++i) sums[i % dim] += rows[i];
    sums[dim] = static_cast<float>(n);
    return sums;
  }
  std::optional<std::string> text_capability(std::string_view name) const override {
    if (name == "adapter_name") return script_.adapter_name;
    return std::nullopt;
  }
  std::optional<int64_t> int_capability(std::string_view name) const override {
    if (name == "area_query_limit") return script_.area_query_limit;
    if (name == "weight_buffer_count") return weight_buffers_;
    if (name == "cache_allocation_count") return 0;
    return std::nullopt;  // fused_decode_min_batch: not offered
  }
  std::optional<bool> flag_capability(std::string_view) const override { return std::nullopt; }

 private:
  FakeScript& script_;
  field::Decoder cpu_;
  int64_t weight_buffers_ = 0;
};

// GPU devices are fakes driven by their scripts; the CPU is the built-in decoder unless
// fake_cpu is set. Outlives every decoder it builds (they refer to its scripts).
class FakeProvider final : public engine::DeviceProvider {
 public:
  FakeScript wgpu, cuda, cpu;
  bool fake_cpu = false;
  bool engine_present = true;
  bool has_wgpu_class = true;  // false: make_decoder answers nullptr for WGPU

  bool available() const override { return engine_present; }
  std::unique_ptr<engine::DeviceDecoder> make_decoder(engine::Device device,
                                                      const std::string& config_json) override {
    switch (device) {
      case engine::Device::kWgpu:
        if (!has_wgpu_class) return nullptr;
        return std::make_unique<FakeDecoder>(wgpu, config_json);
      case engine::Device::kCuda:
        return std::make_unique<FakeDecoder>(cuda, config_json);
      case engine::Device::kCpu:
        if (fake_cpu) return std::make_unique<FakeDecoder>(cpu, config_json);
        return engine::native_decoder(engine::Device::kCpu, config_json);
    }
    return nullptr;
  }
  std::unique_ptr<engine::DeviceTrainer> make_trainer(engine::Device, const std::string&) override {
    return nullptr;
  }
};

}  // namespace zema::testing
