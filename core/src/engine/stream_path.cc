/*
 * Picks the streaming path for a device from what the device offers and two environment switches.
 * The device is asked through callbacks, and the switches are looked up at each call, not once at
 * start. A path other than kSync needs has_streaming to answer true.
 */
#include "zema/engine/stream_path.h"

#include <cctype>
#include <string>

#include "zema/base/env.h"

namespace zema::engine {
namespace {

// `rule` applied to the variable as it is set now.
bool read_switch(const char* name, bool (*rule)(std::optional<std::string_view>)) {
  // The string must stay alive while the rule runs, since the view points into it.
  std::optional<std::string> v = env_text(name);
  return rule(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

}  // namespace

bool wgpu_stream_async(std::optional<std::string_view> value) { return !(value && *value == "0"); }

// Half precision is the default: unset, empty or unknown text keeps it, while " F32 " is reduced
// to "f32" and turns it off.
bool cuda_stream_half_targets(std::optional<std::string_view> value) {
  if (!value) return true;
  std::string_view v = *value;
  // Python's str.strip() white space, ASCII part.
  auto space = [](char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
  };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  std::string lower(v);
  // std::tolower is undefined for negative char values, hence the cast to unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(lower == "float32" || lower == "f32" || lower == "off" || lower == "0");
}

bool cuda_stream_half_targets() {
  return read_switch("ZEMAKIT_CUDA_STREAM_TARGET_DTYPE", &cuda_stream_half_targets);
}

StreamPath choose_stream_path(Device device, const std::function<bool()>& has_streaming,
                              const std::function<bool()>& has_streaming_f16) {
  if (device == Device::kWgpu && has_streaming()) {
    return read_switch("ZEMAKIT_WGPU_STREAM_ASYNC", &wgpu_stream_async) ? StreamPath::kWgpuAsync
                                                                        : StreamPath::kSync;
  }
  if (device == Device::kCuda && has_streaming()) {
    // The f16 callback runs only when the switch allows half targets.
    return cuda_stream_half_targets() && has_streaming_f16() ? StreamPath::kCudaHalf
                                                             : StreamPath::kCudaFloat;
  }
  return StreamPath::kSync;
}

}  // namespace zema::engine
