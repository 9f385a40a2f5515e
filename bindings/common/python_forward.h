// A Python model as a core ForwardModel, with the query rows as a numpy view and the answer
// copied into core's memory through the one copy_answer. One wrapper for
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
// `columns` floats per query (3 unless a torch network takes spherical coordinates).
py::array_t<float> coords_view(std::span<const float> coords, bool writable = false,
                               int64_t columns = 3);

// `model.forward(coords)` with the GIL, one call per batch, `width` values per query.
// `writable_coords` hands the rows over writable (for torch, see coords_view).
class PythonForward final : public engine::ForwardModel {
 public:
  PythonForward(py::object model, int64_t width, bool writable_coords = false);
  // A model held for later use, whatever it is when wrapped: `forward` is looked up at each
  // call, and the answer must fill `out`.
  explicit PythonForward(py::object model);
  void forward(std::span<const float> coords, std::span<float> out) override;
  // forward() for rows of `columns` floats.
  void forward_rows(std::span<const float> coords, int64_t columns, std::span<float> out);

 private:
  GilHeld<> model_, forward_;  // forward_ unset: looked up on model_ at each call
  int64_t width_;
  bool writable_;
};

}  // namespace zema::pyb
