/*
 * Fetches the asked timesteps from a Python source as one batch and hands the transformed values
 * to core as a flat float vector.
 */
#include "bindings/common/python_pool_reader.h"

#include <algorithm>
#include <utility>

namespace zema::pyb {

PythonPoolReader::PythonPoolReader(py::object source, py::object transform)
    : source_(std::move(source)), transform_(std::move(transform)) {}

void PythonPoolReader::read_pool(std::span<const int64_t> time_indices, std::vector<float>& rows,
                                 encoder::WorkerPool&) {
  py::gil_scoped_acquire gil;
  py::array_t<int64_t> indices(static_cast<py::ssize_t>(time_indices.size()));
  std::copy(time_indices.begin(), time_indices.end(), indices.mutable_data());
  py::array_t<float, py::array::c_style | py::array::forcecast> pool(
      (*transform_)(source_->attr("read_timesteps")(indices)));
  // Copied out while the GIL is held, since the array and its memory belong to Python and are let
  // go at the end of this call.
  rows.assign(pool.data(), pool.data() + pool.size());
}

}  // namespace zema::pyb
