// ZEMACompressor: residuals and quality metrics.
#pragma once

#include "bindings/encoder/compressor/compressor.h"

namespace zema::pyb::compressor {

inline void add_residuals(py::module_& m, Class& cls) {}

}  // namespace zema::pyb::compressor
