// A caller's frame source as a core FrameReader: the source's read_timesteps, then a
// transform into the training layout (the compressor's _transform_native_streaming_pool), one
// call each per read, with the GIL.
// REQUIRES: the GIL is held to build one; read() takes it itself.
#pragma once

#include <cstdint>
#include <span>

#include "bindings/common/py.h"
#include "zema/encoder/measure/error_scan.h"

namespace zema::pyb {

class PythonFrameReader final : public encoder::FrameReader {
 public:
  // `as_list`: the frames go to read_timesteps as a list of ints, else as an int64 array.
  PythonFrameReader(py::object source, py::object transform, bool as_list);
  // The transformed frames as float32, row-contiguous; valid until the next read.
  std::span<const float> read(int64_t t0, int64_t count) override;

 private:
  GilHeld<> source_, transform_;
  bool as_list_;
  GilHeld<py::array_t<float>> block_;
};

}  // namespace zema::pyb
