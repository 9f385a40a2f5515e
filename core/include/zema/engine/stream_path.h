// The path of a streamed training step: the asynchronous WGPU step, the CUDA step with packed
// half-precision or float32 targets, or the synchronous step, chosen from the device, what the
// device trainer offers and two ZEMAKIT_* switches read from the environment at every call
// (nothing is cached, so a change takes effect at the next step).
// Stateless functions; safe from any thread as long as nothing calls setenv at the same time.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "zema/engine/device.h"

namespace zema::engine {

enum class StreamPath {
  kWgpuAsync,  // the device's train_step_streaming on WGPU
  kCudaHalf,   // train_step_streaming_f16 with packed half-precision targets
  kCudaFloat,  // train_step_streaming with float32 targets on CUDA
  kSync,       // the synchronous train_step
};

// ZEMAKIT_WGPU_STREAM_ASYNC: the asynchronous WGPU step is on unless the value is exactly "0"
// (no trimming, no case folding).
bool wgpu_stream_async(std::optional<std::string_view> value);

// ZEMAKIT_CUDA_STREAM_TARGET_DTYPE: half-precision targets unless the trimmed, lower-cased
// value is "float32", "f32", "off" or "0".
bool cuda_stream_half_targets(std::optional<std::string_view> value);
// The same rule on the variable as it is set now; training loops size their host target
// buffers by it.
bool cuda_stream_half_targets();

// The path for `device`. The device's offers are asked only when they decide, in this order:
// has_streaming for WGPU and CUDA, then has_streaming_f16 for CUDA when half targets are asked
// for; the switch of the device is read after has_streaming said yes.
StreamPath choose_stream_path(Device device, const std::function<bool()>& has_streaming,
                              const std::function<bool()>& has_streaming_f16);

}  // namespace zema::engine
