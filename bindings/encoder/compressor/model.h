// ZEMACompressor: the model configuration and its trainer.
#pragma once

#include "bindings/encoder/compressor/compressor.h"

namespace zema::pyb::compressor {

inline void add_model(py::module_& m, Class& cls) {}

}  // namespace zema::pyb::compressor
