// ZEMACompressor: training on the native engine.
#pragma once

#include "bindings/encoder/compressor/compressor.h"

namespace zema::pyb::compressor {

inline void add_fit(py::module_& m, Class& cls) {}

}  // namespace zema::pyb::compressor
