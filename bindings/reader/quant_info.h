// Shared by the reader-side binding files: the quantisation-info keys that the weight decoding
// reads, taken out of a caller's dictionary as JSON. Only those keys are converted, so other
// entries of any kind may ride along; numpy scalars and arrays convert through tolist(), and
// other numbers (Fraction, Decimal) as int() or float() would take them.
#pragma once

#include "bindings/common/py.h"

namespace zema::pyb {

// Sizes and scales are read with int() and float(), so any number stands, also inside a list.
inline Json quant_value_json(py::handle value) {
  try {
    return to_json(value);
  } catch (const TypeError&) {
    PyObject* o = value.ptr();
    if (py::hasattr(value, "tolist")) return to_json(value.attr("tolist")());
    if (PyList_Check(o) || PyTuple_Check(o)) {
      Json out = Json::array();
      for (py::handle item : value) out.push_back(quant_value_json(item));
      return out;
    }
    if (PyIndex_Check(o)) return Json(py_int(value));
    if (PyNumber_Check(o) && !PyComplex_Check(o)) return Json(py_float(value));
    throw;
  }
}

inline Json quant_info_json(const py::dict& info) {
  static constexpr const char* kKeys[] = {"mode", "scale", "sizes", "scales", "decoder_size"};
  Json out = Json::object();
  for (const char* key : kKeys) {
    if (!info.contains(key)) continue;
    out[key] = quant_value_json(info[key]);
  }
  return out;
}

}  // namespace zema::pyb
