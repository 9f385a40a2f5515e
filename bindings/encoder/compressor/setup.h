// ZEMACompressor: construction, the training mode and _as_numpy.
#pragma once

#include "bindings/encoder/compressor/compressor.h"

namespace zema::pyb::compressor {

inline void add_setup(py::module_& m, Class& cls) {}

}  // namespace zema::pyb::compressor
