// ZEMACompressor: saved artifacts: payloads, metadata, containers and the chunk blob.
#pragma once

#include "bindings/encoder/compressor/compressor.h"

namespace zema::pyb::compressor {

inline void add_packaging(py::module_& m, Class& cls) {}

}  // namespace zema::pyb::compressor
