#include "bindings/common/python_forward.h"

#include <string>
#include <utility>

namespace zema::pyb {

py::array_t<float> coords_view(std::span<const float> coords, bool writable) {
  static int tag = 0;
  py::capsule no_owner(&tag, [](void*) {});
  py::array_t<float> a({static_cast<py::ssize_t>(coords.size() / 3), py::ssize_t{3}},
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

PythonForward::~PythonForward() {
  py::gil_scoped_acquire gil;
  forward_ = py::object();
  model_ = py::object();
}

void PythonForward::forward(std::span<const float> coords, std::span<float> out) {
  py::gil_scoped_acquire gil;
  if (!forward_) {
    copy_answer(model_.attr("forward")(coords_view(coords)), out, "the model", ErrorKind::kValue);
    return;
  }
  if (out.size() != coords.size() / 3 * static_cast<size_t>(width_)) {
    throw ValueError("forward of " + std::to_string(coords.size() / 3) + " queries needs " +
                     std::to_string(coords.size() / 3 * static_cast<size_t>(width_)) +
                     " output values, got room for " + std::to_string(out.size()));
  }
  copy_answer(forward_(coords_view(coords, writable_)), out, "the model", ErrorKind::kValue);
}

}  // namespace zema::pyb
