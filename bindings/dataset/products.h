// What ZEMADataset makes of its reads: the spectral-index shortcuts (over zemakit.analysis,
// imported at each call), the frame gradient (core's central differences) and the exports
// (over zemakit.interop.interop, imported at each call; the file names and the no-data
// value an integer file declares are core's).
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bindings/dataset/reads.h"
#include "zema/analysis/frame_gradient.h"
#include "zema/dataset/exports.h"
#include "zema/dataset/properties.h"

namespace zema::pyb {

// Derives products from the dataset's decoded frames and binds them as Python methods: band
// indices, gradients, tif files and an xarray view. Every path but to_xarray's gets its pixels
// from read() or interpolate() in this process; to_xarray hands the dataset object itself to a
// Python helper. The Python helpers are looked up before a frame is decoded, so a missing module
// fails before the costly work. to_tifs runs to_tif once per frame, so both write files under the
// same checks and the same no-data handling. Nothing is kept between calls.
inline py::object analysis_function(const char* name) {
  return py::module_::import("zemakit.analysis").attr(name);
}

// read() of the index's bands in order, handed to the index function as planes.
inline py::object spectral_index(PyDataset& d, const char* function, py::handle t,
                                 std::vector<std::pair<const char*, py::handle>> bands,
                                 py::handle window, py::handle bbox) {
  py::object fn = analysis_function(function);
  py::list list;
  // The keyword's name goes along with its value, so a bad argument can be reported as `red_band`,
  // say, instead of by position.
  for (const auto& [name, value] : bands) list.append(py::int_(arg_int(value, name)));
  py::array frame = read(d, t, window, bbox, py::none(), py::none(), list);
  py::tuple planes(bands.size());
  // k is the place in the requested list, not the dataset's band number: red_band=3 and nir_band=7
  // read bands [3, 7], and the function then gets frame[..., 0] and frame[..., 1].
  for (size_t k = 0; k < bands.size(); ++k) planes[k] = frame[py::make_tuple(py::ellipsis(), k)];
  return fn(*planes);
}

// Element-wise f1 - f0 in a new array of f1's shape. The loop walks both buffers flat and takes
// its length from f1, so the two must have the same shape and memory order; the callers pass two
// reads made with the same window and bbox.
inline py::array_t<float> difference(const py::array_t<float>& f1, const py::array_t<float>& f0) {
  std::vector<py::ssize_t> shape(f1.shape(), f1.shape() + f1.ndim());
  auto [out, span] = new_array<float>(shape);
  const float* a = f1.data();
  const float* b = f0.data();
  for (size_t i = 0; i < span.size(); ++i) span[i] = a[i] - b[i];
  return out;
}

// The temporal mode subtracts two frames and returns early; the other modes decode one frame and
// differentiate it in space. `spatial` returns the pair (dx, dy), `dx` and `dy` one of them, and
// `mag` or `spatial_mag` a magnitude made from both.
inline py::object gradient(PyDataset& d, py::handle t, py::handle mode, py::handle window,
                           py::handle bbox) {
  if (!PyUnicode_Check(mode.ptr())) throw_arg_type("mode", "str", mode);
  const std::string m = utf8_of(mode);
  const py::none none;
  if (m == "temporal") {
    // The Python type picks the meaning: 1.0 is a normalised time and is interpolated, while 1
    // goes on to the observed-frame path below.
    if (PyFloat_Check(t.ptr())) {
      const double tn = PyFloat_AS_DOUBLE(t.ptr());
      auto f0 = interpolate(d, t, window, bbox, none, none, none);
      // The second sample lies 0.001 later, so t=0.5 is compared with 0.501. The min keeps it from
      // passing 1.0, the end of the normalised range.
      auto f1 = interpolate(d, py::float_(std::min(tn + 0.001, 1.0)), window, bbox, none, none,
                            none);
      return difference(f1, f0);
    }
    const int64_t idx = d.ds().time_rules().resolve_observed_time(time_spec(t));
    // A forward difference needs a following frame: with 10 frames, index 8 uses frames 8 and 9,
    // and index 9 is refused before anything is decoded.
    if (idx >= d.ds().meta().n_frames() - 1) {
      throw ValueError("temporal gradient unavailable at last frame");
    }
    auto f0 = read(d, py::int_(idx), window, bbox, none, none, none);
    auto f1 = read(d, py::int_(idx + 1), window, bbox, none, none, none);
    return difference(f1, f0);
  }
  py::array_t<float> frame = read(d, t, window, bbox, none, none, none);
  // The three axes are read right below, so a result with fewer of them has to be turned away
  // first.
  if (frame.ndim() != 3) throw ValueError("gradient needs a frame window, not a point");
  const analysis::FrameShape shape{frame.shape(0), frame.shape(1), frame.shape(2)};
  auto [dx, dx_span] = new_array<float>({shape.h, shape.w, shape.c});
  auto [dy, dy_span] = new_array<float>({shape.h, shape.w, shape.c});
  // Borrows the frame's buffer; `frame` must stay alive until both derivative passes are done.
  const std::span<const float> in(frame.data(), static_cast<size_t>(frame.size()));
  analysis::frame_dx_into(in, shape, dx_span);
  analysis::frame_dy_into(in, shape, dy_span);
  if (m == "spatial") return py::make_tuple(dx, dy);
  if (m == "dx") return dx;
  if (m == "dy") return dy;
  if (m == "mag" || m == "spatial_mag") {
    auto [mag, mag_span] = new_array<float>({shape.h, shape.w, shape.c});
    analysis::gradient_magnitude_into(dx_span, dy_span, mag_span);
    return mag;
  }
  throw ValueError("unknown gradient mode: " + quoted_value(mode));
}

inline py::object interop_function(const char* name) {
  return py::module_::import("zemakit.interop.interop").attr(name);
}

// Exports one frame. `self` comes in as the Python object because the georeferencing and band
// names are read from it as attributes further down, while the C++ dataset behind it does the
// decoding.
inline void to_tif(py::object self, py::handle path, py::handle t, py::handle out_dtype) {
  if (!PyUnicode_Check(path.ptr())) throw_arg_type("path", "str", path);
  if (!PyUnicode_Check(out_dtype.ptr())) throw_arg_type("out_dtype", "str", out_dtype);
  checked_path(utf8_of(path));  // before the frame is decoded
  py::object save = interop_function("save_frame_as_tif");
  PyDataset& d = self.cast<PyDataset&>();
  d.ds().check_open();
  py::array_t<float> frame =
      read(d, t, py::none(), py::none(), py::none(), py::none(), py::none());
  // The span covers the frame's own buffer and is writable, so whatever the preparation for
  // out_dtype changes is what gets saved. It must therefore run before `save`.
  const std::span<float> values(frame.mutable_data(), static_cast<size_t>(frame.size()));
  const std::optional<double> nodata = dataset::prepare_frame_export(
      values, dataset::nodata(d.ds().meta()), utf8_of(out_dtype));
  // The writer is given a trailing band axis in each case: a (256, 256) frame becomes (256, 256,
  // 1), and a frame with bands passes as it is.
  py::object shaped = frame;
  if (frame.ndim() == 2) shaped = frame[py::make_tuple(py::ellipsis(), py::none())];
  using namespace py::literals;
  // An empty `nodata` is passed as None, so the keyword is present on every call.
  save(shaped, path, self.attr("crs"), self.attr("transform"), out_dtype,
       "band_names"_a = self.attr("band_names"),
       "nodata"_a = nodata ? py::object(py::float_(*nodata)) : py::none());
}

// Exports frames 0 to n-1 in order, one file each. A failure part-way raises at once and leaves
// the files already written in place.
inline void to_tifs(py::object self, py::handle output_dir, py::handle out_dtype,
                    py::handle progress, py::handle name_prefix) {
  if (!PyUnicode_Check(output_dir.ptr())) throw_arg_type("output_dir", "str", output_dir);
  if (!PyUnicode_Check(out_dtype.ptr())) throw_arg_type("out_dtype", "str", out_dtype);
  if (!PyUnicode_Check(name_prefix.ptr())) throw_arg_type("name_prefix", "str", name_prefix);
  // The path and the prefix are both checked before the directory is created, so a refused
  // argument leaves nothing on disk.
  const std::filesystem::path dir(checked_path(utf8_of(output_dir)));
  PyDataset& d = self.cast<PyDataset&>();
  const std::string prefix = utf8_of(name_prefix);
  dataset::check_name_prefix(prefix);
  std::filesystem::create_directories(dir);
  const int64_t n = d.ds().meta().n_frames();
  // All names are made up front and indexed by frame number, so names[k] belongs to frame k.
  const auto names =
      dataset::frame_export_names(prefix, d.ds().time_rules().timestamps(), n);
  // A Python range instead of a C++ counter, so that tqdm can wrap it and the loop below stays the
  // same with or without a progress bar.
  py::object frames = py::module_::import("builtins").attr("range")(n);
  if (py_truth(progress)) {
    try {
      frames = py::module_::import("tqdm").attr("tqdm")(frames,
                                                        py::arg("desc") = "exporting frames");
    } catch (py::error_already_set& e) {
      // Only a failed import is dropped. The assignment did not happen then, so `frames` is still
      // the plain range and the export goes on without a bar.
      if (!e.matches(PyExc_ImportError)) throw;
    }
  }
  for (py::handle i : frames) {
    const auto k = static_cast<size_t>(py_int(i));
    // `i` is handed on as the Python int it is, which selects the stored frame by index.
    to_tif(self, py::str((dir / names[k]).string()), i, out_dtype);
  }
}

// `index` builds one binding per band count, since each keyword is a separate C++ parameter. It
// takes two bands or three: any count other than 2 goes to the branch that reads bands[2].
template <class Class>
void register_products(Class& cls) {
  using py::arg;
  auto index = [&cls](const char* name, const char* function,
                      std::vector<std::pair<const char*, int>> bands) {
    // Up to three band keywords; the unused ones stay out of the signature.
    if (bands.size() == 2) {
      // The lambda keeps bare `const char*` names, so the strings given to `index` must outlive
      // the class; the literals below do.
      cls.def(
          name,
          [function, b0 = bands[0].first, b1 = bands[1].first](
              PyDataset& d, py::handle t, py::handle x0, py::handle x1, py::handle window,
              py::handle bbox) {
            return spectral_index(d, function, t, {{b0, x0}, {b1, x1}}, window, bbox);
          },
          arg("t") = 0, py::kw_only(), arg(bands[0].first) = bands[0].second,
          arg(bands[1].first) = bands[1].second, arg("window") = py::none(),
          arg("bbox") = py::none());
    } else {
      cls.def(
          name,
          [function, b0 = bands[0].first, b1 = bands[1].first, b2 = bands[2].first](
              PyDataset& d, py::handle t, py::handle x0, py::handle x1, py::handle x2,
              py::handle window, py::handle bbox) {
            return spectral_index(d, function, t, {{b0, x0}, {b1, x1}, {b2, x2}}, window, bbox);
          },
          arg("t") = 0, py::kw_only(), arg(bands[0].first) = bands[0].second,
          arg(bands[1].first) = bands[1].second, arg(bands[2].first) = bands[2].second,
          arg("window") = py::none(), arg("bbox") = py::none());
    }
  };
  // Each number is the default of its keyword, a band position the caller can override by name;
  // only `t` may be passed by position.
  index("ndvi", "compute_ndvi", {{"red_band", 0}, {"nir_band", 1}});
  index("evi", "compute_evi", {{"blue_band", 0}, {"red_band", 1}, {"nir_band", 2}});
  index("ndwi", "compute_ndwi", {{"green_band", 0}, {"nir_band", 1}});
  index("ndmi", "compute_ndmi", {{"nir_band", 0}, {"swir_band", 1}});
  cls.def("gradient", &gradient, arg("t") = 0, py::kw_only(), arg("mode") = "spatial",
          arg("window") = py::none(), arg("bbox") = py::none())
      .def(
          "to_numpy",
          [](PyDataset& d, py::handle t, py::handle window, py::handle bbox, py::handle bands) {
            return read(d, t, window, bbox, py::none(), py::none(), bands);
          },
          arg("t") = 0, py::kw_only(), arg("window") = py::none(), arg("bbox") = py::none(),
          arg("bands") = py::none())
      .def("to_tif", &to_tif, arg("path"), arg("t") = 0, py::kw_only(),
           arg("out_dtype") = "float32")
      .def("to_tifs", &to_tifs, arg("output_dir"), py::kw_only(), arg("out_dtype") = "float32",
           arg("progress") = true, arg("name_prefix") = "Frame")
      .def(
          "to_xarray",
          [](py::object self, py::handle times) {
            // An exact check: a tuple, an array or even a subclass of list is refused. None passes
            // through to the helper.
            if (!times.is_none() && !PyList_CheckExact(times.ptr())) {
              throw_arg_type("times", "list", times);
            }
            py::object fn = interop_function("dataset_to_xarray");
            self.cast<PyDataset&>().ds().check_open();
            using namespace py::literals;
            return fn(self, "times"_a = times);
          },
          arg("times") = py::none());
}

}  // namespace zema::pyb
