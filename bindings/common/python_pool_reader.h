// A Python streaming source as core's PoolReader: the source's read_timesteps, then the
// caller's transform into the training layout (for the compressor, its
// _transform_native_streaming_pool, which a caller may have replaced). The one wrapper of a
// Python source for the pool loader. REQUIRES: the GIL is held to build one; read_pool and the
// destructor take it themselves.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bindings/common/py.h"
#include "zema/encoder/train/streaming_fit.h"

namespace zema::pyb {

class PythonPoolReader final : public encoder::PoolReader {
 public:
  PythonPoolReader(py::object source, py::object transform);
  void read_pool(std::span<const int64_t> time_indices, std::vector<float>& rows,
                 encoder::WorkerPool& workers) override;

 private:
  GilHeld<> source_, transform_;
};

}  // namespace zema::pyb
