// The built-in engine (core/field) as devices of the adapters: the CPU decoder and trainer,
// and the WGPU and CUDA classes, whose construction fails here with DeviceFailure because this
// build has no GPU back end. No Python anywhere: with these devices the adapters run without
// the GIL.
#pragma once

#include <memory>
#include <string>

#include "zema/engine/device.h"

namespace zema::engine {

// Configuration errors are the parser's own (ValueError and friends, never DeviceFailure);
// a GPU device that cannot be used is DeviceFailure.
std::unique_ptr<DeviceDecoder> native_decoder(Device device, const std::string& config_json);
std::unique_ptr<DeviceTrainer> native_trainer(Device device, const std::string& config_json);

// A provider over the two functions above; available() is true.
ProviderPtr native_provider();

}  // namespace zema::engine
