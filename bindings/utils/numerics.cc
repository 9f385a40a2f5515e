// zemakit.utils.numerics: sizing helpers for configuring a neural field by hand.
#include "zema/plan/field_sizing.h"

#include "bindings/common/py.h"

namespace py = pybind11;

namespace {

// Converts the Python arguments into a ZmcInputs, lets core choose the configuration and copies
// the result into a dict. The parameters are plain handles, so pybind11 accepts whatever object is
// passed and the arg helpers convert it, each told the parameter's name. Conversion follows the
// order below, so with several bad arguments the first one raises.
py::dict suggest_zmc_config(py::handle width, py::handle height, py::handle num_timestamps,
                            py::handle base_resolution, py::handle n_levels,
                            py::handle valid_pixel_ratio, py::handle gpu_mem_gb) {
  using zema::pyb::arg_int;
  zema::plan::ZmcInputs in;
  in.width = arg_int(width, "width");
  in.height = arg_int(height, "height");
  in.num_timestamps = arg_int(num_timestamps, "num_timestamps");
  in.base_resolution = arg_int(base_resolution, "base_resolution");
  in.n_levels = arg_int(n_levels, "n_levels");
  in.valid_pixel_ratio = zema::pyb::arg_real(valid_pixel_ratio, "valid_pixel_ratio");
  in.gpu_mem_gb = arg_int(gpu_mem_gb, "gpu_mem_gb");
  const zema::plan::ZmcConfig c = zema::plan::suggest_zmc_config(in);
  py::dict out;
  out["n_levels"] = c.n_levels;
  out["base_resolution"] = c.base_resolution;
  out["per_level_scale"] = c.per_level_scale;
  out["xy_hash_size"] = c.xy_hash_size;
  out["t_hash_size"] = c.t_hash_size;
  // The config carries a single time-table size, so the t, xt and yt keys report the same number.
  out["xt_hash_size"] = c.t_hash_size;
  out["yt_hash_size"] = c.t_hash_size;
  return out;
}

// A numeric argument as given: integers stay exact, and it prints as Python's str() of it.
zema::plan::Number number_arg(py::handle obj, const char* name) {
  PyObject* o = obj.ptr();
  zema::plan::Number n;
  // Index types such as numpy integers count as integers here, while Python floats are kept out. A
  // bool passes too, being a subclass of int: True gives i = 1 and the text "True".
  if (PyLong_Check(o) || (PyIndex_Check(o) && !PyFloat_Check(o))) {
    int overflow = 0;
    const py::int_ as_int(py::reinterpret_borrow<py::object>(obj));
    // An out-of-range value sets overflow instead of raising. 2**63 is one past the largest long
    // long, so it is stored in d as a double while text keeps its exact digits.
    long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (overflow == 0) {
      n.is_int = true;
      n.i = v;
    } else {
      n.d = py::float_(py::reinterpret_borrow<py::object>(obj)).cast<double>();
    }
  } else if (PyNumber_Check(o) && !PyUnicode_Check(o) && !PyComplex_Check(o)) {
    n.d = zema::pyb::arg_real(obj, name);
  } else {
    zema::pyb::throw_arg_type(name, "float", obj);
  }
  // Equal values can differ here: 5 gives "5" with is_int set, and 5.0 gives "5.0" with the value
  // in d.
  n.text = py::str(obj).cast<std::string>();
  return n;
}

py::tuple calculate_time_params(py::handle start_date_str, py::handle base_res, py::handle n_levels,
                                py::handle scale, py::handle days_per_cell,
                                py::handle smooth_interval_days) {
  // Declared text: a str subclass is refused like any other kind.
  const std::string start = zema::pyb::arg_text(start_date_str, "start_date_str");
  const auto b = number_arg(base_res, "base_res");
  const auto n = number_arg(n_levels, "n_levels");
  const auto s = number_arg(scale, "scale");
  const auto d = number_arg(days_per_cell, "days_per_cell");
  const auto e = number_arg(smooth_interval_days, "smooth_interval_days");
  const zema::plan::TimeParams p = zema::plan::calculate_time_params(start, b, n, s, d, e);
  return py::make_tuple(p.end_date, p.eps);
}

}  // namespace

PYBIND11_MODULE(numerics, m) {
  zema::pyb::init_module(m);
  m.doc() = "Sizing helpers for hash-grid neural field configurations.";
  m.def("suggest_zmc_config", &suggest_zmc_config, py::arg("width"), py::arg("height"),
        py::arg("num_timestamps"), py::arg("base_resolution") = 256, py::arg("n_levels") = 8,
        py::arg("valid_pixel_ratio") = 0.5, py::arg("gpu_mem_gb") = 24,
        "Proposes levels, scale and hash-table sizes and prints how they were found.");
  m.def("calculate_time_params", &calculate_time_params, py::arg("start_date_str"),
        py::arg("base_res"), py::arg("n_levels"), py::arg("scale"), py::arg("days_per_cell") = 5.0,
        py::arg("smooth_interval_days") = 1.0,
        "The global end date and the smoothing epsilon of a multi-resolution time grid.");
}
