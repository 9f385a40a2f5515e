/*
 * Reads `count` consecutive timesteps through a Python source and its transform. The result is
 * kept in block_ as C-ordered float32, because the returned span points into that array and
 * nothing else holds it.
 */
#include "bindings/common/python_frames.h"

#include <utility>

namespace zema::pyb {

PythonFrameReader::PythonFrameReader(py::object source, py::object transform, bool as_list)
    : source_(std::move(source)), transform_(std::move(transform)), as_list_(as_list) {}

std::span<const float> PythonFrameReader::read(int64_t t0, int64_t count) {
  py::gil_scoped_acquire gil;
  py::object indices;
  if (as_list_) {
    // t0 = 5 with count = 3 asks for 5, 6, 7.
    py::list l;
    for (int64_t t = t0; t < t0 + count; ++t) l.append(t);
    indices = l;
  } else {
    auto [a, s] = new_array<int64_t>({static_cast<py::ssize_t>(count)});
    for (int64_t i = 0; i < count; ++i) s[static_cast<size_t>(i)] = t0 + i;
    indices = a;
  }
  *block_ = as_c_array<float>((*transform_)(source_->attr("read_timesteps")(indices)));
  return {block_->data(), static_cast<size_t>(block_->size())};
}

}  // namespace zema::pyb
