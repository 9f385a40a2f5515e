#include "zema/field/gpu.h"

#include <fmt/format.h>

#include "zema/base/error.h"

namespace zema::field {
namespace {

// Validates first so a bad configuration reports its own error, then refuses: this build has
// no GPU back end.
FieldConfig refuse(std::string_view config_json, GpuApi api) {
  FieldConfig config = FieldConfig::parse(config_json);
  throw RuntimeError(fmt::format(
      "no usable {} device: this build of zemakit._native has no {} support; use the CPU "
      "engine", gpu_api_name(api), gpu_api_name(api)));
  return config;
}

}  // namespace

const char* gpu_api_name(GpuApi api) { return api == GpuApi::kWgpu ? "WGPU" : "CUDA"; }

GpuDecoder::GpuDecoder(std::string_view config_json, GpuApi api)
    : Decoder(refuse(config_json, api)) {}

GpuTrainer::GpuTrainer(std::string_view config_json, GpuApi api)
    : Trainer(refuse(config_json, api)) {}

std::string wgpu_adapters_json() { return "[]"; }

}  // namespace zema::field
