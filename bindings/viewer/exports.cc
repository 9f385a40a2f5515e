// zemakit.viewer._exports: the viewer's GeoTIFF exports, written by core's frame writer.
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/common/py.h"
#include "zema/format/affine.h"
#include "zema/io/frame_export.h"

namespace py = pybind11;

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Reads six numbers in the order a, b, c, d, e, f. None has its own message because it means the
// dataset has no geotransform, which is not the same mistake as a malformed one.
zema::format::Affine transform_arg(py::handle t, const char* name) {
  if (t.is_none()) {
    throw zema::ValueError(std::string(name) +
                           " is None: the dataset has no geotransform to write; give six "
                           "numbers a, b, c, d, e, f");
  }
  const std::vector<py::object> items = zema::pyb::arg_items(t, name);
  // The loop below indexes items 0 to 5, so the count has to be dealt with before it.
  zema::format::check_affine_count(items.size());
  double v[6];
  for (int i = 0; i < 6; ++i) v[i] = zema::pyb::arg_real(items[i], name);
  return zema::format::Affine{v[0], v[1], v[2], v[3], v[4], v[5]};
}

py::list to_list(const zema::format::Affine& t) {
  py::list out;
  for (double v : t.to_list()) out.append(v);
  return out;
}

// Moves the origin by whole pixels; both offsets go through arg_int and become doubles only for
// the affine arithmetic.
py::list shift_transform(py::handle transform, py::handle col_off, py::handle row_off) {
  const zema::format::Affine t = transform_arg(transform, "transform");
  return to_list(t.translate_pixel(static_cast<double>(zema::pyb::arg_int(col_off, "col_off")),
                                   static_cast<double>(zema::pyb::arg_int(row_off, "row_off"))));
}

// The transform of a grid of `dims` (columns, rows) samples spread over the pixel window
// `extent` (x0, y0, x1, y1): origin at the window's corner, pixel size scaled per axis.
py::list grid_transform(py::handle transform, py::handle extent, py::handle dims) {
  const zema::format::Affine t = transform_arg(transform, "transform");
  const std::vector<int64_t> e = zema::pyb::arg_int_list(extent, "extent");
  const std::vector<int64_t> d = zema::pyb::arg_int_list(dims, "dims");
  // The sizes are tested first, so d[0] and d[1] are read only when they exist. Requiring both
  // above 0 also keeps the divisions below from dividing by zero.
  if (e.size() != 4 || d.size() != 2 || d[0] <= 0 || d[1] <= 0) {
    throw zema::ValueError(
        "extent must be (x0, y0, x1, y1) and dims (columns, rows) with both above 0");
  }
  const zema::format::Affine o =
      t.translate_pixel(static_cast<double>(e[0]), static_cast<double>(e[1]));
  // Window pixels per grid sample, for each axis. An extent of (100, 50, 300, 150) with dims (100,
  // 50) gives sx = 200 / 100 = 2 and sy = 100 / 50 = 2, so a 10-unit pixel becomes a 20-unit one.
  const double sx = static_cast<double>(e[2] - e[0]) / static_cast<double>(d[0]);
  const double sy = static_cast<double>(e[3] - e[1]) / static_cast<double>(d[1]);
  // a and d belong to the column axis and take sx; b and e belong to the row axis and take sy. c
  // and f are the origin, already moved to the window's corner, and stay unscaled.
  return to_list(zema::format::Affine{o.a * sx, o.b * sy, o.c, o.d * sx, o.e * sy, o.f});
}

// The converted arguments of one write, shared by the blocking and the threaded route. The member
// order matters, because geotiff_args fills the struct by position.
struct GeotiffArgs {
  FloatArray frame;
  std::string path;
  zema::io::FrameTifOptions options;
};

GeotiffArgs geotiff_args(py::handle data, py::handle path, py::handle transform, py::handle crs,
                         py::handle dtype, py::handle compress, py::handle predictor,
                         py::handle bigtiff, py::handle band_names) {
  // An array that is already float32 in C order is used without a copy, so the frame may share the
  // caller's memory; other input is converted into a new array. A failed conversion gives a null
  // array, not an exception.
  FloatArray a = FloatArray::ensure(data);
  if (!a) {
    throw zema::TypeError("data is not an array of numbers (got " + zema::pyb::type_name(data) +
                          ")");
  }
  // A single plane gets a band axis of length 1, so a 100 x 200 array becomes 100 x 200 x 1 and
  // passes the check that follows.
  if (a.ndim() == 2) a = a.reshape({a.shape(0), a.shape(1), py::ssize_t{1}});
  if (a.ndim() != 3) {
    throw zema::ValueError("data has shape " + py::str(a.attr("shape")).cast<std::string>() +
                           "; give (height, width, bands) or (height, width)");
  }
  GeotiffArgs g{a, zema::pyb::arg_path(path, "path"), {}};
  zema::io::FrameTifOptions& o = g.options;
  o.transform = transform_arg(transform, "transform");
  o.crs_wkt = zema::pyb::arg_opt_text(crs, "crs");
  o.crs_user_input = true;
  o.out_dtype = zema::pyb::arg_text(dtype, "dtype");
  o.compress = zema::pyb::arg_text(compress, "compress");
  o.predictor = static_cast<int>(zema::pyb::arg_int(predictor, "predictor"));
  o.bigtiff = zema::pyb::py_truth(bigtiff);
  if (!band_names.is_none()) o.band_names = zema::pyb::arg_text_list(band_names, "band_names");
  return g;
}

void write_geotiff(py::handle data, py::handle path, py::handle transform, py::handle crs,
                   py::handle dtype, py::handle compress, py::handle predictor, py::handle bigtiff,
                   py::handle band_names) {
  // Conversion needs the GIL and finishes before it is released. g stays on the stack for the
  // whole write and keeps the frame's buffer alive.
  GeotiffArgs g =
      geotiff_args(data, path, transform, crs, dtype, compress, predictor, bigtiff, band_names);
  const FloatArray& a = g.frame;
  zema::pyb::nogil([&] {
    zema::io::save_frame_as_tif(zema::pyb::span_of<float>(a), a.shape(0), a.shape(1), a.shape(2),
                                g.path, g.options);
  });
}

// A write running on a thread of core's; it holds the frame until the file is complete.
class GeotiffWrite {
 public:
  // The frame moves into the member before the write starts, since the span given to core points
  // into its buffer and must outlive this constructor. The path and options are handed over by
  // move.
  explicit GeotiffWrite(GeotiffArgs g) : frame_(std::move(g.frame)) {
    const FloatArray& a = frame_;
    done_ = zema::io::start_save_frame_as_tif(zema::pyb::span_of<float>(a), a.shape(0), a.shape(1),
                                              a.shape(2), std::move(g.path), std::move(g.options));
  }
  GeotiffWrite(const GeotiffWrite&) = delete;
  GeotiffWrite& operator=(const GeotiffWrite&) = delete;
  // Dropped unwaited: the write still ends before the frame is let go; its error is lost.
  ~GeotiffWrite() {
    if (done_.valid()) {
      // Lets other Python threads run during the wait. The inner scope takes the GIL back before
      // frame_ is destroyed, which drops a Python reference.
      py::gil_scoped_release release;
      done_.wait();
    }
  }

  // Returns once the file is complete, raising the write's error; later calls return at once.
  void wait() {
    if (!done_.valid()) return;
    // Moving the future out leaves done_ invalid, so a later call or the destructor has nothing
    // left to wait for, even when get() throws.
    std::future<void> done = std::move(done_);
    zema::pyb::nogil([&] { done.get(); });
  }

 private:
  FloatArray frame_;
  std::future<void> done_;
};

}  // namespace

PYBIND11_MODULE(_exports, m) {
  zema::pyb::init_module(m);
  m.doc() = "GeoTIFF writing and geotransform shifts of the viewer's exports.";
  m.def("shift_transform", &shift_transform, py::arg("transform"), py::arg("col_off"),
        py::arg("row_off"));
  m.def("grid_transform", &grid_transform, py::arg("transform"), py::arg("extent"),
        py::arg("dims"));
  m.def("write_geotiff", &write_geotiff, py::arg("data"), py::arg("path"), py::kw_only(),
        py::arg("transform"), py::arg("crs") = py::none(), py::arg("dtype") = "float32",
        py::arg("compress") = "lzw", py::arg("predictor") = 0, py::arg("bigtiff") = false,
        py::arg("band_names") = py::none());
  // No constructor is registered, so Python code obtains one only through start_geotiff.
  py::class_<GeotiffWrite>(m, "GeotiffWrite",
                           "A GeoTIFF being written by start_geotiff; wait() ends it.")
      .def("wait", &GeotiffWrite::wait);
  m.def(
      "start_geotiff",
      [](py::handle data, py::handle path, py::handle transform, py::handle crs, py::handle dtype,
         py::handle compress, py::handle predictor, py::handle bigtiff, py::handle band_names) {
        // Bad arguments raise here, in the caller, before a thread starts; errors of the write
        // itself come out of wait(). The class can be neither copied nor moved, so it is built on
        // the heap and pybind11 takes over the pointer.
        return std::make_unique<GeotiffWrite>(geotiff_args(
            data, path, transform, crs, dtype, compress, predictor, bigtiff, band_names));
      },
      py::arg("data"), py::arg("path"), py::kw_only(), py::arg("transform"),
      py::arg("crs") = py::none(), py::arg("dtype") = "float32", py::arg("compress") = "lzw",
      py::arg("predictor") = 0, py::arg("bigtiff") = false, py::arg("band_names") = py::none(),
      "write_geotiff on a thread of its own: returns a GeotiffWrite at once; the data must not "
      "change until its wait() returns.");
}
