/*
 * Reads the settings that control how host-fed training batches are prepared, and decides whether
 * the targets are worth copying to FP16 once, ahead of the batches. half_mirror asks
 * want_half_mirror first and hands back either the copy or the array it was given, so callers can
 * use the result without a check. Settings out of range raise ValueError.
 */
#include "zema/encoder/train/stream_tuning.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <thread>

#include "zema/base/env.h"
#include "zema/base/error.h"
#include "zema/base/float16.h"
#include "zema/base/output.h"
#include "zema/encoder/thread_policy.h"
#include "zema/encoder/train/schedule.h"

namespace zema::encoder {

int64_t stream_prep_threads() {
  const int64_t workers = env_int("ZEMAKIT_NATIVE_STREAM_PREP_THREADS", processor_threads(4));
  if (workers <= 0) throw ValueError("ZEMAKIT_NATIVE_STREAM_PREP_THREADS must be positive");
  return workers;
}

int64_t stream_buffer_count() {
  const int64_t count = env_int("ZEMAKIT_NATIVE_STREAM_BUFFERS", 3);
  // With two buffers, one can be filled while the trainer holds the other.
  if (count < 2) throw ValueError("ZEMAKIT_NATIVE_STREAM_BUFFERS must be at least 2");
  return count;
}

bool want_half_mirror(int64_t element_count,
                      const std::function<std::optional<int64_t>()>& available_memory) {
  const std::string setting = env_word("ZEMAKIT_NATIVE_STREAM_FP16_MIRROR").value_or("auto");
  if (setting == "0" || setting == "false" || setting == "no" || setting == "off") return false;
  const double mirror_bytes = static_cast<double>(element_count) * 2.0;
  const double max_mb = env_real("ZEMAKIT_NATIVE_STREAM_FP16_MIRROR_MAX_MB", 2048.0);
  // Written as a negation so that NaN is refused too.
  if (!(max_mb > 0.0)) {
    throw ValueError("ZEMAKIT_NATIVE_STREAM_FP16_MIRROR_MAX_MB must be positive");
  }
  const std::optional<int64_t> available = available_memory ? available_memory() : std::nullopt;
  bool within = mirror_bytes <= std::trunc(max_mb * 1048576.0);
  if (available)
    within = within && mirror_bytes <= std::trunc(static_cast<double>(*available) * 0.25);
  // A setting such as 1 asks for the copy whatever its size; under auto, 2 bytes an element must
  // fit both limits. With 8 GiB available a quarter is 2048 MiB, room for 1,073,741,824 elements.
  return setting != "auto" || within;
}

HostArray half_mirror(const HostArray& values,
                      const std::function<std::optional<int64_t>()>& available_memory) {
  if (values.type == Element::kFloat16 || !want_half_mirror(values.size(), available_memory)) {
    return values;
  }
  HostArray mirror;
  try {
    if (values.type == Element::kFloat32) {
      mirror = HostArray::allocate(Element::kFloat16, values.shape);
      floats_to_halves(values.as<const float>(), mirror.as<uint16_t>());
    } else {
      mirror = converted(values, Element::kFloat16);
    }
  } catch (const std::bad_alloc&) {
    // The copy just saves conversion work, so running out of memory for it falls back to the
    // original values.
    return values;
  }
  print_line("Native CUDA host target mirror: FP16 " +
             format_mb(static_cast<int64_t>(mirror.bytes())) +
             " (avoids per-batch FP32 conversion)");
  return mirror;
}

}  // namespace zema::encoder
