// Host-side settings of streamed native training, read from the environment at every call:
// the gather worker count, the number of batch buffers kept ahead of the device, and whether
// to keep a float16 mirror of the training values when the device takes float16 targets.
// Stateless; errors are ValueErrors that name the variable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "zema/base/host_array.h"

namespace zema::encoder {

// ZEMAKIT_NATIVE_STREAM_PREP_THREADS, default min(logical processors, 4); at least 1.
int64_t stream_prep_threads();

// ZEMAKIT_NATIVE_STREAM_BUFFERS, default 3; at least 2.
int64_t stream_buffer_count();

// Whether to make the float16 mirror of `element_count` float32 values (the caller has
// checked that the targets are float16 and the values are not). ZEMAKIT_NATIVE_STREAM_FP16_MIRROR
// "0"/"false"/"no"/"off" never, "auto" (the default) within
// ZEMAKIT_NATIVE_STREAM_FP16_MIRROR_MAX_MB (default 2048, must be positive) and a quarter of
// `available_memory()` when that is known, anything else always. `available_memory` is asked after
// the maximum has been read.
bool want_half_mirror(int64_t element_count,
                      const std::function<std::optional<int64_t>()>& available_memory);

// The table float16 batch targets are gathered from: `values` itself when they are float16 or
// want_half_mirror says no (or memory runs out), else their float16 copy, announced with its
// size. want_half_mirror's errors.
HostArray half_mirror(const HostArray& values,
                      const std::function<std::optional<int64_t>()>& available_memory);

}  // namespace zema::encoder
