// Conversions shared by the bindings that write chunk payloads (zemakit.encoder.payloads and
// the compressor's packaging): Python arrays and tensors as flat host arrays, the weights'
// integer width and the mask mode as the writers compare them.
#pragma once

#include <string>
#include <vector>

#include "bindings/common/py.h"
#include "zema/encoder/package/packaging.h"

namespace zema::pyb {

using Float32Flat = py::array_t<float, py::array::c_style | py::array::forcecast>;

// A host numpy array of a tensor (detached, on the host) or of any array-like.
inline py::object host_array(py::handle v) {
  if (py::hasattr(v, "detach")) return v.attr("detach")().attr("cpu")().attr("numpy")();
  return numpy().attr("asarray")(v);
}

// `v` as a flat contiguous array of the element type of `Flat`.
template <class Flat>
Flat flat(py::handle v) {
  return Flat(host_array(v).attr("reshape")(-1));
}

// The mask mode a caller names, compared as Python compares it.
inline encoder::MaskMode mask_mode_of(py::handle mode) {
  for (const encoder::MaskModeName& n : encoder::kMaskModeNames) {
    if (mode.equal(py::str(n.text))) return n.mode;
  }
  return encoder::MaskMode::kDynamic;
}

// The weights payload and its record of flat arrays and their names (one each, same order).
// `quantization_bit` equal to 8 or 16 picks that integer width; anything else float16.
inline py::tuple weights_payload_of(const std::vector<Float32Flat>& arrays,
                                    const std::vector<std::string>& names,
                                    py::handle quantization_bit) {
  std::vector<codec::NamedWeights> components;
  for (size_t i = 0; i < arrays.size(); ++i) {
    components.push_back({names[i], {arrays[i].data(), static_cast<size_t>(arrays[i].size())}});
  }
  const int64_t bits = quantization_bit.equal(py::int_(8))    ? 8
                       : quantization_bit.equal(py::int_(16)) ? 16
                                                              : 0;
  const std::string bits_text = utf8_of(py::str(quantization_bit));
  encoder::WeightsPayload w;
  {
    py::gil_scoped_release nogil;
    w = encoder::build_weights_payload(components, bits, bits_text);
  }
  return py::make_tuple(to_bytes(w.payload), from_json(w.record));
}

}  // namespace zema::pyb
