// zemakit.analysis.vegetation: spectral indices of band planes and the temporal and Sobel
// gradients, computed by core over numpy arrays in the inputs' own precision.
#include "zema/analysis/vegetation.h"

#include "zema/analysis/gradients.h"

#include <string>
#include <type_traits>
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
  py::module_ np = zema::pyb::numpy();
  Planes<T> p;
  for (py::handle d : shape) p.shape.push_back(d.cast<py::ssize_t>());
  for (const py::array& a : arrays) {
    // A band of the full shape or of one value is used as it is; any other broadcast is
    // spelled out, since core walks a band element by element or repeats its one value.
    const bool direct = a.size() == 1 || py::tuple(a.attr("shape")).equal(shape);
    py::object src = direct ? py::object(a) : np.attr("broadcast_to")(a, shape);
    p.bands.push_back(Array(src));
  }
  return p;
}

// The bands of one call as numpy sees them: arrays, the numpy scalar of each 0-d band
// (integer and boolean values as float64, so a difference never wraps), the dtype numpy's
// promotion gives the bands with the coefficients and the epsilon, and the broadcast shape.
// Integer arrays with no float band among them promote to float64 through the epsilon.
struct Bands {
  std::vector<py::array> arrays;
  std::vector<py::object> scalars;  // None for a band with dimensions
  py::dtype result;
  py::tuple shape;
  bool all_scalar = true;
};

Bands bands_of(const char* func, std::initializer_list<NamedBand> bands,
               const std::vector<py::object>& coefficients) {
  py::module_ np = zema::pyb::numpy();
  Bands out;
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
    if (a.ndim() == 0) {
      py::object v = a[py::tuple()];
      out.scalars.push_back(kind == 'f' ? v : np.attr("float64")(v));
    } else {
      out.scalars.push_back(py::none());
      out.all_scalar = false;
    }
    out.arrays.push_back(std::move(a));
  }
  for (const py::object& c : coefficients) promoted.append(c);
  promoted.append(py::float_(analysis::kIndexEpsilon));
  out.result = np.attr("result_type")(*promoted);
  out.shape = np.attr("broadcast_shapes")(*shapes);
  return out;
}

// Runs `kernel(planes, out)` in float32 for a float32 (or float16) result and in double
// otherwise, and hands the result back in numpy's dtype.
template <class Kernel>
py::object run_kernel(const Bands& b, Kernel kernel) {
  const bool single = b.result.kind() == 'f' && b.result.itemsize() <= 4;
  auto run = [&](auto tag) -> py::object {
    using T = decltype(tag);
    const Planes<T> p = planes_of<T>(b.arrays, b.shape);
    auto [out, span] = zema::pyb::new_array<T>(p.shape);
    zema::pyb::nogil([&] { kernel(p, span); });
    if (py::dtype::of<T>().equal(b.result)) return std::move(out);
    return out.attr("astype")(b.result);
  };
  return single ? run(float{}) : run(double{});
}

// Bands that are all scalars: the formula in numpy's own scalar arithmetic, with its division
// warnings silenced and a quotient that is not finite as NaN, as a 0-d array.
template <class Formula>
py::object scalar_index(Formula formula) {
  using namespace pybind11::literals;
  py::module_ np = zema::pyb::numpy();
  py::object state = np.attr("errstate")("divide"_a = "ignore", "invalid"_a = "ignore");
  state.attr("__enter__")();
  py::object q;
  try {
    q = formula();
  } catch (...) {
    state.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  state.attr("__exit__")(py::none(), py::none(), py::none());
  return np.attr("where")(np.attr("isfinite")(q), q, np.attr("nan"));
}

py::object normalised_difference(const char* func, NamedBand first, NamedBand second,
                                 void (*f32)(std::span<const float>, std::span<const float>,
                                             std::span<float>),
                                 void (*f64)(std::span<const double>, std::span<const double>,
                                             std::span<double>)) {
  const Bands b = bands_of(func, {first, second}, {});
  if (b.all_scalar) {
    // The index's own band order: first minus second for NDWI and NDMI, nir - red for NDVI.
    return scalar_index([&] {
      const py::object& x = b.scalars[0];
      const py::object& y = b.scalars[1];
      return py::object((x - y) / ((x + y) + py::float_(analysis::kIndexEpsilon)));
    });
  }
  return run_kernel(b, [&](const auto& p, auto out) {
    if constexpr (std::is_same_v<typename decltype(out)::element_type, float>) {
      f32(p[0], p[1], out);
    } else {
      f64(p[0], p[1], out);
    }
  });
}

// nir first: (nir - red) / ..., as the other two take their first band first.
void ndvi32(std::span<const float> nir, std::span<const float> red, std::span<float> out) {
  analysis::compute_ndvi(red, nir, out);
}
void ndvi64(std::span<const double> nir, std::span<const double> red, std::span<double> out) {
  analysis::compute_ndvi(red, nir, out);
}
void ndwi32(std::span<const float> a, std::span<const float> b, std::span<float> out) {
  analysis::compute_ndwi(a, b, out);
}
void ndwi64(std::span<const double> a, std::span<const double> b, std::span<double> out) {
  analysis::compute_ndwi(a, b, out);
}
void ndmi32(std::span<const float> a, std::span<const float> b, std::span<float> out) {
  analysis::compute_ndmi(a, b, out);
}
void ndmi64(std::span<const double> a, std::span<const double> b, std::span<double> out) {
  analysis::compute_ndmi(a, b, out);
}

py::object compute_ndvi(py::handle red, py::handle nir) {
  return normalised_difference("compute_ndvi", {nir, "nir"}, {red, "red"}, ndvi32, ndvi64);
}

py::object compute_ndwi(py::handle green, py::handle nir) {
  return normalised_difference("compute_ndwi", {green, "green"}, {nir, "nir"}, ndwi32, ndwi64);
}

py::object compute_ndmi(py::handle nir, py::handle swir) {
  return normalised_difference("compute_ndmi", {nir, "nir"}, {swir, "swir"}, ndmi32, ndmi64);
}

py::object compute_evi(py::handle blue, py::handle red, py::handle nir, py::handle g,
                       py::handle c1, py::handle c2, py::handle l) {
  using zema::pyb::arg_real;
  const analysis::EviCoefficients k{.g = arg_real(g, "g"),
                                    .c1 = arg_real(c1, "c1"),
                                    .c2 = arg_real(c2, "c2"),
                                    .l = arg_real(l, "l")};
  const auto obj = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
  const py::object G = obj(g), C1 = obj(c1), C2 = obj(c2), L = obj(l);
  const Bands b = bands_of("compute_evi", {{blue, "blue"}, {red, "red"}, {nir, "nir"}},
                           {G, C1, C2, L});
  const py::object &sb = b.scalars[0], &sr = b.scalars[1], &sn = b.scalars[2];
  const py::float_ eps(analysis::kIndexEpsilon);
  if (b.all_scalar) {
    return scalar_index(
        [&] { return py::object(G * (sn - sr) / ((((sn + C1 * sr) - C2 * sb) + L) + eps)); });
  }
  // Terms between scalars are numpy's to round, before they meet an array.
  analysis::EviFolded folded;
  if (!sr.is_none()) {
    const py::object c1r = C1 * sr;
    folded.c1_red = zema::pyb::py_float(c1r);
    if (!sn.is_none()) {
      folded.num = zema::pyb::py_float(G * (sn - sr));
      folded.nir_c1_red = zema::pyb::py_float(sn + c1r);
    }
  }
  if (!sb.is_none()) folded.c2_blue = zema::pyb::py_float(C2 * sb);
  return run_kernel(b, [&](const auto& p, auto out) {
    analysis::compute_evi(p[0], p[1], p[2], k, out, folded);
  });
}

// ---- gradients ----

// How a gradient runs for an array: in float32 for float32 input, in double otherwise, and
// which dtype it hands back. Integer and boolean arrays give float64 results, so that an
// unsigned difference never wraps; other floating types (float16, long double) are computed
// in double and returned in their own type.
struct GradientTypes {
  bool single = false;
  py::dtype result;
};

GradientTypes gradient_types(const py::array& a, const char* func, const char* arg) {
  const py::dtype dt = a.dtype();
  const char kind = dt.kind();
  if (kind == 'f') {
    return {dt.itemsize() == 4, dt};
  }
  if (kind == 'b' || kind == 'i' || kind == 'u') return {false, py::dtype::of<double>()};
  throw zema::TypeError(std::string(func) + ": " + arg + " holds " +
                        py::str(py::handle(dt)).cast<std::string>() + " values; pass an array of real numbers");
}

template <class T>
py::array_t<T, py::array::c_style | py::array::forcecast> contiguous(const py::array& a) {
  return zema::pyb::as_c_array<T>(a);
}

std::vector<py::ssize_t> shape_of(const py::array& a) {
  return {a.shape(), a.shape() + a.ndim()};
}

// The result in the dtype the caller gets.
py::object as_result(py::array out, const py::dtype& result) {
  if (out.dtype().equal(result)) return std::move(out);
  return out.attr("astype")(result);
}

py::object compute_temporal_gradient(py::handle time_series_data) {
  py::array a = zema::pyb::numpy().attr("asarray")(time_series_data);
  if (a.ndim() == 0) {
    throw zema::IndexError(
        "too many indices for array: array is 0-dimensional, but 1 were indexed; pass an array "
        "whose first axis is time");
  }
  const GradientTypes types = gradient_types(a, "compute_temporal_gradient", "time_series_data");
  const int64_t frames = a.shape(0);
  int64_t slice = 1;
  for (py::ssize_t k = 1; k < a.ndim(); ++k) slice *= a.shape(k);
  auto run = [&](auto tag) -> py::object {
    using T = decltype(tag);
    const auto in = contiguous<T>(a);
    auto [out, span] = zema::pyb::new_array<T>(shape_of(a));
    zema::pyb::nogil(
        [&] { analysis::temporal_gradient(zema::pyb::span_of<T>(in), frames, slice, span); });
    return as_result(out, types.result);
  };
  return types.single ? run(float{}) : run(double{});
}

// gx and gy of an (H, W) image or an (H, W, C) stack, channel by channel.
py::tuple sobel(const py::array& a, const GradientTypes& types) {
  const int64_t h = a.shape(0), w = a.shape(1), c = a.ndim() == 3 ? a.shape(2) : 1;
  auto run = [&](auto tag) -> py::tuple {
    using T = decltype(tag);
    const auto in = contiguous<T>(a);
    auto [gx, sx] = zema::pyb::new_array<T>(shape_of(a));
    auto [gy, sy] = zema::pyb::new_array<T>(shape_of(a));
    zema::pyb::nogil(
        [&] { analysis::sobel_gradients(zema::pyb::span_of<T>(in), h, w, c, sx, sy); });
    return py::make_tuple(as_result(gx, types.result), as_result(gy, types.result));
  };
  return types.single ? run(float{}) : run(double{});
}

py::tuple compute_spatial_gradient(py::handle image_data) {
  py::array a = zema::pyb::numpy().attr("asarray")(image_data);
  if (a.ndim() != 2 && a.ndim() != 3) {
    throw zema::ValueError("compute_spatial_gradient takes an (H, W) image or an (H, W, C) "
                           "stack of channels; got an array of " +
                           std::to_string(a.ndim()) + " dimensions");
  }
  return sobel(a, gradient_types(a, "compute_spatial_gradient", "image_data"));
}

py::tuple sobel_2d(py::handle img) {
  py::array a = zema::pyb::numpy().attr("asarray")(img);
  if (a.ndim() != 2) {
    throw zema::ValueError("_sobel_2d takes one (H, W) image; got an array of " +
                           std::to_string(a.ndim()) + " dimensions");
  }
  return sobel(a, gradient_types(a, "_sobel_2d", "img"));
}

}  // namespace

PYBIND11_MODULE(vegetation, m) {
  zema::pyb::init_module(m);
  m.doc() = "Spectral indices of band planes (non-finite results are NaN) and gradients.";
  m.def("compute_ndvi", &compute_ndvi, py::arg("red"), py::arg("nir"),
        "Normalised difference vegetation index (nir - red) / (nir + red + 1e-8).");
  m.def("compute_evi", &compute_evi, py::arg("blue"), py::arg("red"), py::arg("nir"),
        py::arg("g") = 2.5, py::arg("c1") = 6, py::arg("c2") = 7.5, py::arg("l") = 1,
        "Enhanced vegetation index g (nir - red) / (nir + c1 red - c2 blue + l + 1e-8).");
  m.def("compute_ndwi", &compute_ndwi, py::arg("green"), py::arg("nir"),
        "Normalised difference water index (green - nir) / (green + nir + 1e-8).");
  m.def("compute_ndmi", &compute_ndmi, py::arg("nir"), py::arg("swir"),
        "Normalised difference moisture index (nir - swir) / (nir + swir + 1e-8).");
  m.def("compute_temporal_gradient", &compute_temporal_gradient, py::arg("time_series_data"),
        "First derivative along the first (time) axis: central differences inside, one-sided "
        "at both ends, per frame step.");
  m.def("compute_spatial_gradient", &compute_spatial_gradient, py::arg("image_data"),
        "(grad_x, grad_y): 3 x 3 Sobel sums of an (H, W) image or of each channel of an "
        "(H, W, C) stack, edges replicated.");
  m.def("_sobel_2d", &sobel_2d, py::arg("img"), "(gx, gy) of one (H, W) image.");
  py::list names;
  for (const char* name : {"compute_ndvi", "compute_evi", "compute_ndwi", "compute_ndmi",
                           "compute_temporal_gradient", "compute_spatial_gradient"}) {
    names.append(name);
  }
  m.attr("__all__") = names;
}
