// ZEMACompressor: training-data preparation.
#pragma once

#include "bindings/encoder/compressor/compressor.h"

namespace zema::pyb::compressor {

inline void add_prepare(py::module_& m, Class& cls) {}

}  // namespace zema::pyb::compressor
