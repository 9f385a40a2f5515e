#include "bindings/common/python_filter.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zema::pyb {
namespace {

template <class T>
py::array_t<T> array_of(std::span<const T> values, std::vector<py::ssize_t> shape) {
  // The product of shape must equal values.size(), since the copy is not bounded by the array: 3
  // positions and 4 thresholds need 12 residuals.
  auto [a, s] = new_array<T>(shape);
  std::copy(values.begin(), values.end(), s.begin());
  return a;
}

template <class T>
std::vector<T> values_of(py::handle item) {
  auto a = as_c_array<T>(item);
  return {a.data(), a.data() + a.size()};
}

constexpr const char* kFilterName = "native_residual_filter_1x1";

PyObject*& builtin_filter() {
  static PyObject* f = nullptr;  // kept for the life of the process
  return f;
}

// zemakit._native, or none when the engine is missing.
py::object native_module() {
  try {
    return py::module_::import("zemakit._native");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return py::none();
  }
}

}  // namespace

void remember_engine_filter() {
  try {
    py::object f = py::getattr(native_module(), kFilterName, py::none());
    // Keeping the reference also keeps the address from being reused, so the identity test in
    // engine_filter stays valid.
    if (!f.is_none() && builtin_filter() == nullptr) builtin_filter() = f.release().ptr();
  } catch (py::error_already_set&) {
    // An engine that fails to import has no filter: the passes take the host branch.
  }
}

std::unique_ptr<encoder::ResidualFilter> engine_filter() {
  py::object f = py::getattr(native_module(), kFilterName, py::none());
  if (f.is_none()) return nullptr;
  if (f.ptr() == builtin_filter()) return encoder::engine_residual_filter();
  return std::make_unique<PythonFilter>(f);
}

PythonFilter::PythonFilter(py::object fn) : fn_(std::move(fn)) {}

field::ResidualFilterResult PythonFilter::filter(std::span<const int64_t> positions,
                                                 std::span<const float> residuals,
                                                 std::span<const float> thresholds) {
  py::gil_scoped_acquire gil;
  const auto n = static_cast<py::ssize_t>(positions.size());
  const auto c = static_cast<py::ssize_t>(thresholds.size());
  // The arrays own copies of the spans, so the function may keep them. Any count of results but 8
  // is a ValueError from unpack.
  const std::vector<py::object> items = unpack(
      (*fn_)(array_of(positions, {n}), array_of(residuals, {n, c}), array_of(thresholds, {c})), 8);
  field::ResidualFilterResult out;
  out.positions = values_of<int64_t>(items[0]);
  out.values = values_of<float>(items[1]);
  std::vector<double>* sums[] = {&out.sq_before, &out.abs_before, &out.max_before,
                                 &out.sq_after,  &out.abs_after,  &out.max_after};
  // Items 2 to 7 fill the sums in the order listed above.
  for (size_t i = 0; i < 6; ++i) *sums[i] = values_of<double>(items[2 + i]);
  return out;
}

}  // namespace zema::pyb
