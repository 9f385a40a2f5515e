#include "zema/engine/native_device.h"

namespace zema::engine {

std::unique_ptr<DeviceDecoder> native_decoder(Device device, const std::string& config_json) {
  throw NotImplementedError("native_decoder");
}

}  // namespace zema::engine
