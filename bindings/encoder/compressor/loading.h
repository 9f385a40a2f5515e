// ZEMACompressor: dataset loading and the dataset metadata.
#pragma once

#include "bindings/encoder/compressor/compressor.h"

namespace zema::pyb::compressor {

inline void add_loading(py::module_& m, Class& cls) {}

}  // namespace zema::pyb::compressor
