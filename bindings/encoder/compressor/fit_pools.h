// ZEMACompressor: training from resident pools and out of core from a streaming source.
#pragma once

#include "bindings/encoder/compressor/compressor.h"

namespace zema::pyb::compressor {

inline void add_fit_pools(py::module_& m, Class& cls) {}

}  // namespace zema::pyb::compressor
