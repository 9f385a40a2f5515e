/*
 * Lets core run a Python model on query rows: the rows go out as a numpy view over core's memory
 * and the answer comes back through copy_answer. The constructor used decides whether `forward` is
 * bound once with a fixed width, or looked up at each call with only the size of `out` to satisfy.
 */
#include "bindings/common/python_forward.h"

#include <string>
#include <utility>

namespace zema::pyb {

py::array_t<float> coords_view(std::span<const float> coords, bool writable, int64_t columns) {
  // The capsule owns nothing. Numpy copies the data unless the array is given a base object, so
  // this one exists only to keep it a view.
  static int tag = 0;
  py::capsule no_owner(&tag, [](void*) {});
  const auto n = static_cast<py::ssize_t>(coords.size() / static_cast<size_t>(columns));
  py::array_t<float> a({n, static_cast<py::ssize_t>(columns)},
                       const_cast<float*>(coords.data()), no_owner);
  if (!writable) {
    py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  }
  return a;
}

PythonForward::PythonForward(py::object model, int64_t width, bool writable_coords)
    : forward_(model.attr("forward")), width_(width), writable_(writable_coords) {}

PythonForward::PythonForward(py::object model)
    : model_(std::move(model)), width_(-1), writable_(false) {}

void PythonForward::forward(std::span<const float> coords, std::span<float> out) {
  forward_rows(coords, 3, out);
}

void PythonForward::forward_rows(std::span<const float> coords, int64_t columns,
                                 std::span<float> out) {
  py::gil_scoped_acquire gil;
  // This mode has width_ = -1, so it must return before the width arithmetic below.
  if (!*forward_) {
    copy_answer(model_->attr("forward")(coords_view(coords, false, columns)), out, "the model",
                ErrorKind::kValue);
    return;
  }
  const size_t n = coords.size() / static_cast<size_t>(columns);
  // Checked before the model runs: 10 queries at width 4 need room for exactly 40 values.
  if (out.size() != n * static_cast<size_t>(width_)) {
    throw ValueError("forward of " + std::to_string(n) + " queries needs " +
                     std::to_string(n * static_cast<size_t>(width_)) +
                     " output values, got room for " + std::to_string(out.size()));
  }
  copy_answer((*forward_)(coords_view(coords, writable_, columns)), out, "the model",
              ErrorKind::kValue);
}

}  // namespace zema::pyb
