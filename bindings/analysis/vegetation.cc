// zemakit.analysis.vegetation: spectral indices of band planes, computed by core over numpy
// arrays in the bands' own precision.
#include "zema/analysis/vegetation.h"

#include <string>
#include <vector>

#include "bindings/common/py.h"

namespace py = pybind11;

namespace {

namespace analysis = zema::analysis;

struct NamedBand {
  py::handle value;
  const char* name;
};

// The bands as arrays of one kernel type T, each either the full broadcast shape or one value.
template <class T>
struct Planes {
  std::vector<py::array_t<T, py::array::c_style | py::array::forcecast>> bands;
  std::vector<py::ssize_t> shape;
  std::span<const T> operator[](size_t i) const { return zema::pyb::span_of<T>(bands[i]); }
};

template <class T>
Planes<T> planes_of(const std::vector<py::array>& arrays, const py::tuple& shape) {
  using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;
  py::module_ np = py::module_::import("numpy");
  Planes<T> p;
  for (py::handle d : shape) p.shape.push_back(d.cast<py::ssize_t>());
  for (const py::array& a : arrays) {
    // A band of the full shape or of one value is used as it is; any other broadcast is
    // spelled out, since core walks a band element by element or repeats its one value.
    const bool direct = a.size() == 1 || py::tuple(a.attr("shape")).equal(shape);
    py::object src = direct ? py::object(a) : np.attr("broadcast_to")(a, shape);
    p.bands.push_back(Array::ensure(src));
    if (!p.bands.back()) throw py::error_already_set();
  }
  return p;
}

// Runs `kernel(planes, out)` in the precision numpy's promotion gives the bands together with
// the coefficients and the epsilon: float32 for float32 (and float16) bands, double otherwise.
// Integer bands are taken as float64 values. The result has numpy's dtype for the expression.
template <class Kernel>
py::array compute(const char* func, std::initializer_list<NamedBand> bands,
                  const std::vector<py::object>& coefficients, Kernel kernel) {
  py::module_ np = py::module_::import("numpy");
  std::vector<py::array> arrays;
  py::list promoted, shapes;
  for (const NamedBand& b : bands) {
    py::array a = np.attr("asarray")(b.value);
    const char kind = a.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
      throw zema::TypeError(std::string(func) + ": " + b.name + " holds " +
                            py::str(a.dtype()).cast<std::string>() +
                            " values; pass real numbers (an array or a number)");
    }
    promoted.append(a);
    shapes.append(a.attr("shape"));
    arrays.push_back(std::move(a));
  }
  for (const py::object& c : coefficients) promoted.append(c);
  promoted.append(py::float_(analysis::kIndexEpsilon));
  const py::dtype result = np.attr("result_type")(*promoted);
  const py::tuple shape = np.attr("broadcast_shapes")(*shapes);

  const bool single = result.kind() == 'f' && result.itemsize() <= 4;
  auto run = [&](auto tag) -> py::array {
    using T = decltype(tag);
    const Planes<T> p = planes_of<T>(arrays, shape);
    auto [out, span] = zema::pyb::new_array<T>(p.shape);
    zema::pyb::nogil([&] { kernel(p, span); });
    if (py::dtype::of<T>().equal(result)) return out;
    return out.attr("astype")(result);
  };
  return single ? run(float{}) : run(double{});
}

py::array compute_ndvi(py::handle red, py::handle nir) {
  return compute("compute_ndvi", {{red, "red"}, {nir, "nir"}}, {},
                 [](const auto& p, auto out) { analysis::compute_ndvi(p[0], p[1], out); });
}

py::array compute_evi(py::handle blue, py::handle red, py::handle nir, py::handle g, py::handle c1,
                      py::handle c2, py::handle l) {
  using zema::pyb::arg_real;
  const analysis::EviCoefficients k{.g = arg_real(g, "g"),
                                    .c1 = arg_real(c1, "c1"),
                                    .c2 = arg_real(c2, "c2"),
                                    .l = arg_real(l, "l")};
  const std::vector<py::object> coefficients{
      py::reinterpret_borrow<py::object>(g), py::reinterpret_borrow<py::object>(c1),
      py::reinterpret_borrow<py::object>(c2), py::reinterpret_borrow<py::object>(l)};
  return compute(
      "compute_evi", {{blue, "blue"}, {red, "red"}, {nir, "nir"}}, coefficients,
      [&k](const auto& p, auto out) { analysis::compute_evi(p[0], p[1], p[2], k, out); });
}

py::array compute_ndwi(py::handle green, py::handle nir) {
  return compute("compute_ndwi", {{green, "green"}, {nir, "nir"}}, {},
                 [](const auto& p, auto out) { analysis::compute_ndwi(p[0], p[1], out); });
}

py::array compute_ndmi(py::handle nir, py::handle swir) {
  return compute("compute_ndmi", {{nir, "nir"}, {swir, "swir"}}, {},
                 [](const auto& p, auto out) { analysis::compute_ndmi(p[0], p[1], out); });
}

}  // namespace

PYBIND11_MODULE(vegetation, m) {
  zema::pyb::init_module(m);
  m.doc() = "Spectral indices of band planes; non-finite results are NaN.";
  m.def("compute_ndvi", &compute_ndvi, py::arg("red"), py::arg("nir"),
        "Normalised difference vegetation index (nir - red) / (nir + red + 1e-8).");
  m.def("compute_evi", &compute_evi, py::arg("blue"), py::arg("red"), py::arg("nir"),
        py::arg("g") = 2.5, py::arg("c1") = 6, py::arg("c2") = 7.5, py::arg("l") = 1,
        "Enhanced vegetation index g (nir - red) / (nir + c1 red - c2 blue + l + 1e-8).");
  m.def("compute_ndwi", &compute_ndwi, py::arg("green"), py::arg("nir"),
        "Normalised difference water index (green - nir) / (green + nir + 1e-8).");
  m.def("compute_ndmi", &compute_ndmi, py::arg("nir"), py::arg("swir"),
        "Normalised difference moisture index (nir - swir) / (nir + swir + 1e-8).");
  py::list names;
  for (const char* name : {"compute_ndvi", "compute_evi", "compute_ndwi", "compute_ndmi"}) {
    names.append(name);
  }
  m.attr("__all__") = names;
}
