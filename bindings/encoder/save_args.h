// What both back ends' save bindings convert the same way: the save settings from the
// caller's arguments, and the built artifacts as the dict the Python side reads.
#pragma once

#include <memory>
#include <utility>

#include "bindings/common/bytes_arg.h"
#include "bindings/common/py.h"
#include "zema/encoder/package/save.h"
#include "zema/format/chunk_io.h"

namespace zema::pyb {

// The weights' integer width: 8 or 16 when `quantization_bit` equals one, else 0 (float16).
inline int64_t quantization_bits(py::handle quantization_bit) {
  if (quantization_bit.equal(py::int_(8))) return 8;
  return quantization_bit.equal(py::int_(16)) ? 16 : 0;
}

inline encoder::SaveSettings save_settings(py::handle quantization_bit, py::handle mask_mode,
                                           py::handle save_residuals) {
  encoder::SaveSettings s;
  s.quantization_bit = quantization_bits(quantization_bit);
  s.mask_mode = PyUnicode_Check(mask_mode.ptr()) ? utf8_of(mask_mode) : utf8_of(py::str(mask_mode));
  s.save_residuals = py_truth(save_residuals);
  return s;
}

inline py::object chunk_meta_object(format::ChunkMeta meta) {
  py::module_::import("zemakit.format.chunk_io");
  return py::cast(std::make_shared<format::ChunkMeta>(std::move(meta)));
}

inline py::dict artifacts_dict(encoder::SaveArtifacts art) {
  py::module_::import("zemakit.format.meta");
  py::dict out;
  out["meta"] = py::cast(std::move(art.meta));
  out["chunk_meta_std"] = chunk_meta_object(std::move(art.standard));
  out["chunk_meta_rect"] =
      art.rectified ? chunk_meta_object(std::move(*art.rectified)) : py::object(py::none());
  out["weights_bytes"] = to_bytes(art.weights);
  out["mask_bytes"] = to_bytes(art.mask);
  out["residual_bytes"] = to_bytes(art.residuals);
  out["residual_outliers"] = art.residual_outliers;
  return out;
}

}  // namespace zema::pyb
