// A Python model as a core ForwardModel, and the two conversions every such wrapper needs:
// the query rows as a numpy view, the answer copied into core's memory. One wrapper for
// every binding that hands a caller's model (a stand-in engine, a torch network, an object
// with `forward`) to core, so they all word a bad answer the same way.
// REQUIRES: the GIL is held to build one; forward() takes it itself.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "bindings/common/py.h"
#include "zema/engine/forward_model.h"

namespace zema::pyb {

// coords as an (n, 3) float32 array over the caller's memory, valid while that memory is.
// Read-only unless `writable` (torch refuses read-only arrays; models never write their input).
py::array_t<float> coords_view(std::span<const float> coords, bool writable = false);

// Copies a model's answer into `out`. TypeError when it is no array of numbers, ValueError
// when it holds another number of values, so a model cannot leave part of `out` unwritten.
void copy_answer(py::handle answer, std::span<float> out);

// `model.forward(coords)` with the GIL, one call per batch, `width` values per query.
// `writable_coords` hands the rows over writable (for torch, see coords_view).
class PythonForward final : public engine::ForwardModel {
 public:
  PythonForward(py::object model, int64_t width, bool writable_coords = false);
  ~PythonForward() override;
  void forward(std::span<const float> coords, std::span<float> out) override;

 private:
  py::object forward_;
  int64_t width_;
  bool writable_;
};

}  // namespace zema::pyb
