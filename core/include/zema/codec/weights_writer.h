// Encoding of a network's weights into the uncompressed weights payload that weights.h decodes
// (docs/field.md gives the component order): per-tensor integer modes, where every encoding
// grid is quantised to int8 or int16 with one scale and the decoder stays half precision, and
// the plain half-precision mode. Stateless functions over caller-owned weights; safe from any
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zema/base/json.h"
#include "zema/codec/weights.h"

namespace zema::codec {

// One named component of the flat weight vector, in the order of that vector; the last one
// of a list is the decoder, every other one an encoding grid.
struct NamedWeights {
  std::string name;
  std::span<const float> values;
};

// What the quantiser measured on one component.
struct ComponentStats {
  std::string name;
  uint64_t count = 0;
  double max_abs = 0.0;  // largest |weight|, as float32 measures it
  double scale = 1.0;    // integer limit / (max_abs + 1e-9); 1 for the half-precision decoder
};

struct QuantizedWeights {
  std::string raw;  // the uncompressed payload
  // "mode", and in the per-tensor modes "scales", "sizes", "components", "decoder_size",
  // "decoder_name", in that order: the record decode_layout reads back.
  Json record;
  std::vector<ComponentStats> grids;  // the encoding grids (per-tensor modes only)
  ComponentStats decoder;             // the last component (per-tensor modes only)
};

// The per-tensor mode of `bits` ("int8_per_tensor_f16dec", "int16_per_tensor_f16dec"), or
// "float16" for any other width.
std::string weights_mode(int64_t bits);

// bits 8 or 16: each grid's integers are rint(w * float32(scale)), ties to even, computed in
// float32, so the largest |w| maps to at most the limit (127 or 32767); then the decoder as
// half floats. Any other width: every component as half floats. No padding anywhere: in the
// 8-bit mode the decoder may start at an odd offset.
// Throws ValueError for an empty component list, and in the integer modes for a grid without
// values (its maximum is undefined), a decoder without values, or weights that are not
// finite (their scale would be).
QuantizedWeights quantize_weights(std::span<const NamedWeights> components, int64_t bits);

}  // namespace zema::codec
