// PackedWeights: a chunk's decompressed weights payload kept in its encoded form (one or two
// bytes per weight) together with the dequantisation recipe that a GPU decoder applies to it,
// so a reader decoding on the device never holds a float32 copy on the host. float32 values
// are made only when a CPU path asks for them (decode).
// Ownership: the payload bytes are shared, never copied: `raw` views memory kept alive by
// `owner`. A value is immutable after packed_weights builds it and may be read from any
// number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/bytes.h"
#include "zema/base/json.h"
#include "zema/codec/weights.h"

namespace zema::codec {

struct PackedWeights {
  ByteView raw;                       // the decompressed weights payload
  std::shared_ptr<const void> owner;  // keeps the bytes of `raw` alive
  Json info;                          // the quantisation info that describes `raw`
  std::vector<uint32_t> recipe;       // kRecipeSegmentWords words per segment
  uint64_t count = 0;                 // total weights

  // The float32 footprint of the weights on the device, not the encoded size of `raw`.
  uint64_t nbytes() const { return count * 4; }

  // The flat float32 weight vector, as the CPU decode gives it. Decodes afresh every call.
  std::vector<float> decode() const { return decode_weights_from_raw(raw, info); }
};

// Validates `info` against the payload and builds the packed value. Throws ValueError when
// the payload cannot be described by a recipe (the caller then decodes to float32 instead),
// KeyError for a missing "sizes", "scales", "decoder_size" or (integer modes) "scale", and
// TypeError for a value of the wrong kind. Touches only the segment list.
PackedWeights packed_weights(ByteView raw, std::shared_ptr<const void> owner, const Json& info);

// The same over a string that the value then shares.
PackedWeights packed_weights(std::shared_ptr<const std::string> raw, const Json& info);

}  // namespace zema::codec

namespace zema::reader {
// The reader hands chunks' weights to GPU decoders in this form.
using codec::packed_weights;
using codec::PackedWeights;
}  // namespace zema::reader
