// Shared by the reader-side binding files: the quantisation-info keys that the weight decoding
// reads, taken out of a caller's dictionary as JSON. Only those keys are converted, so other
// entries of any kind may ride along; numpy scalars and arrays convert through tolist().
#pragma once

#include "bindings/common/py.h"

namespace zema::pyb {

inline Json quant_info_json(const py::dict& info) {
  static constexpr const char* kKeys[] = {"mode", "scale", "sizes", "scales", "decoder_size"};
  Json out = Json::object();
  for (const char* key : kKeys) {
    if (!info.contains(key)) continue;
    py::object value = info[key];
    try {
      out[key] = to_json(value);
    } catch (const TypeError&) {
      if (!py::hasattr(value, "tolist")) throw;
      out[key] = to_json(value.attr("tolist")());
    }
  }
  return out;
}

}  // namespace zema::pyb
