#include "zema/engine/native_device.h"

namespace zema::engine {

std::unique_ptr<DeviceTrainer> native_trainer(Device device, const std::string& config_json) {
  throw NotImplementedError("native_trainer");
}

}  // namespace zema::engine
