// The one weight upload of the decoding adapters: every set of weights reaches a device
// decoder through upload_weights, packed when the decoder dequantises them itself, as float32
// otherwise. Also the packed form of HostWeights for C++ callers.
// Stateless; the caller serialises calls on one decoder (the pool under its lock, an engine
// decoder on its one thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "zema/engine/device.h"

namespace zema::engine {

struct UploadResult {
  int64_t count = 0;       // weights the decoder reports as loaded
  bool quantized = false;  // the packed path was used
  int64_t nbytes = 0;      // host bytes handed to the device: raw length, or 4 per float
};

// Loads `weights` into `decoder`:
// 1. packed weights, when the decoder offers load_weightpack: the recipe is checked against
//    the payload and the packed form uploaded. A value or runtime error there (a refusing
//    device, a recipe that does not describe the payload) means float32 instead; any other
//    error propagates.
// 2. packed weights not uploaded packed are decoded (errors of decode propagate);
// 3. the float32 values go through load_weights (its errors propagate).
UploadResult upload_weights(DeviceDecoder& decoder, const HostWeights& weights);

// Packed HostWeights over `raw` (kept alive by `owner`), with its recipe words, its weight
// count and a `decode` that gives the float32 weights afresh.
WeightsPtr packed_host_weights(ByteView raw, std::vector<uint32_t> recipe, uint64_t count,
                               std::function<WeightsPtr()> decode,
                               std::shared_ptr<const void> owner);

}  // namespace zema::engine
