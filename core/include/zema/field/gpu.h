// The GPU decoders and trainers (WGPU and CUDA). This build has no GPU back end: the classes
// exist with the CPU interface so callers can name them, and their constructors throw
// RuntimeError saying that no usable device exists; the adapters then fall back to the CPU.
#pragma once

#include <string>
#include <string_view>

#include "zema/field/decoder.h"
#include "zema/field/trainer.h"

namespace zema::field {

enum class GpuApi { kWgpu = 0, kCuda = 1 };

// "WGPU" or "CUDA".
const char* gpu_api_name(GpuApi api);

class GpuDecoder : public Decoder {
 public:
  // Validates the configuration, then throws RuntimeError (no usable device).
  GpuDecoder(std::string_view config_json, GpuApi api);
};

class GpuTrainer : public Trainer {
 public:
  GpuTrainer(std::string_view config_json, GpuApi api);
};

// JSON text of the WGPU adapters this build sees: "[]".
std::string wgpu_adapters_json();

}  // namespace zema::field
