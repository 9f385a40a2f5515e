// zemakit.interop.interop: decoded frames to other tools. save_frame_as_tif hands a frame to
// core's GeoTIFF writer; dataset_to_xarray stacks a dataset's frames into an xarray Dataset
// (xarray is imported on call, so this module loads without it).
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bindings/common/dates.h"
#include "bindings/common/py.h"
#include "zema/format/affine.h"
#include "zema/io/frame_export.h"

namespace py = pybind11;

namespace {

using zema::pyb::arg_real;
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The WKT of a raster-library CRS (anything with to_wkt()); nullopt for None.
std::optional<std::string> crs_wkt(py::handle crs, const char* name) {
  if (crs.is_none()) return std::nullopt;
  // CRS objects are recognised by their to_wkt method alone, so a plain WKT string is refused here
  // with a type error and is not passed through as if it were a CRS.
  if (!py::hasattr(crs, "to_wkt")) zema::pyb::throw_arg_type(name, "CRS or None", crs);
  return zema::pyb::arg_text(crs.attr("to_wkt")(), "crs.to_wkt()");
}

// An affine transform from its a..f attributes (rasterio's Affine, ours), or six numbers in
// the order a, b, c, d, e, f; nullopt for None.
std::optional<zema::format::Affine> affine_arg(py::handle t, const char* name) {
  if (t.is_none()) return std::nullopt;
  double v[6];
  static const char* const kKeys[] = {"a", "b", "c", "d", "e", "f"};
  bool attributes = true;
  // All six names must be present for the attribute route; an object that has only some of them is
  // treated as a sequence. Attributes are tried first because rasterio's Affine iterates as nine
  // numbers, which is not the six-number form read below.
  for (const char* k : kKeys) attributes = attributes && py::hasattr(t, k);
  if (attributes) {
    for (int i = 0; i < 6; ++i) v[i] = arg_real(t.attr(kKeys[i]), name);
  } else {
    const std::vector<py::object> items = zema::pyb::arg_items(t, name);
    // The loop below indexes items 0 to 5 without a bounds check, so the count has to be checked
    // first.
    zema::format::check_affine_count(items.size());
    for (int i = 0; i < 6; ++i) v[i] = arg_real(items[i], name);
  }
  return zema::format::Affine{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// A frame as (H, W, C) float32; a 2-D frame is one band.
FloatArray frame_arg(py::handle obj, const char* what) {
  // An input that is already C-contiguous float32 is used in place, and anything else is converted
  // into a new array. A failed conversion yields an empty object with the Python error cleared,
  // which is why the test below raises its own error.
  FloatArray a = FloatArray::ensure(obj);
  if (!a) {
    throw zema::TypeError(std::string(what) + " is not an array of numbers (got " +
                          zema::pyb::type_name(obj) + ")");
  }
  // A (480, 640) frame becomes (480, 640, 1), so callers can read shape(2) without a special case.
  if (a.ndim() == 2) a = a.reshape({a.shape(0), a.shape(1), py::ssize_t{1}});
  if (a.ndim() != 3) {
    throw zema::ValueError(std::string(what) + " has shape " +
                           py::str(a.attr("shape")).cast<std::string>() +
                           "; a frame is (H, W, C) or (H, W)");
  }
  return a;
}

// Every Python argument is turned into a C++ value before the write starts, so a bad one raises
// before the writer is called and the writer itself needs no GIL.
void save_frame_as_tif(py::handle frame, py::handle path, py::handle crs, py::handle transform,
                       py::handle out_dtype, py::handle band_names, py::handle nodata) {
  const FloatArray f = frame_arg(frame, "frame");
  const std::string where = zema::pyb::arg_path(path, "path");
  zema::io::FrameTifOptions o;
  o.crs_wkt = crs_wkt(crs, "crs");
  o.transform = affine_arg(transform, "transform");
  o.out_dtype = zema::pyb::arg_text(out_dtype, "out_dtype");
  // None leaves the option at its default instead of storing an empty list; nodata below follows
  // the same rule.
  if (!band_names.is_none()) o.band_names = zema::pyb::arg_text_list(band_names, "band_names");
  if (!nodata.is_none()) o.nodata = arg_real(nodata, "nodata");
  // f outlives this call and keeps the pixels alive while the writer reads them through the span.
  // Code added in here must not create, copy or release Python objects.
  zema::pyb::nogil([&] {
    zema::io::save_frame_as_tif(zema::pyb::span_of<float>(f), f.shape(0), f.shape(1), f.shape(2),
                                where, o);
  });
}

py::array int64_axis(const std::vector<int64_t>& values) {
  auto [a, s] = zema::pyb::new_array<int64_t>({static_cast<py::ssize_t>(values.size())});
  std::copy(values.begin(), values.end(), s.begin());
  return a;
}

// A negative n is clamped to 0 before the cast, since -1 as size_t would ask for an enormous
// vector. The loop then runs no times and the axis is empty; n = 3 gives 0, 1, 2.
py::array int64_range(int64_t n) {
  std::vector<int64_t> values(static_cast<size_t>(std::max<int64_t>(n, 0)));
  for (int64_t i = 0; i < n; ++i) values[i] = i;
  return int64_axis(values);
}

py::array float_axis(const std::vector<double>& values) {
  auto [a, s] = zema::pyb::new_array<double>({static_cast<py::ssize_t>(values.size())});
  std::copy(values.begin(), values.end(), s.begin());
  return a;
}

// The selected frames' times as datetime64 (aware times in UTC, naive ones as they read).
py::object time_axis(py::handle timestamps, const std::vector<int64_t>& idx) {
  auto [us, s] = zema::pyb::new_array<int64_t>({static_cast<py::ssize_t>(idx.size())});
  for (size_t k = 0; k < idx.size(); ++k) {
    // The lookup uses the selected frame index and the result goes to slot k, so idx = [5, 2] puts
    // timestamps[5] first and timestamps[2] second.
    const auto tp = zema::pyb::time_or_nat_arg(timestamps[py::int_(idx[k])], "timestamps",
                                               /*date_as_midnight=*/true);
    // numpy reads the smallest int64 as NaT, so a missing time survives both steps of the
    // conversion below.
    s[k] = tp ? tp->time_since_epoch().count() : std::numeric_limits<int64_t>::min();
  }
  // view relabels the same eight bytes as microseconds without changing them; astype then
  // rescales, so 1000000 us becomes 1000000000 ns.
  return us.attr("view")("datetime64[us]").attr("astype")("datetime64[ns]");
}

// Settles the frame indices, reads every selected frame, copies them into one (time, y, x, band)
// block and then builds the coordinates. The separate frames stay alive until the return, next to
// the block, which matters for memory on long selections.
py::object dataset_to_xarray(py::handle dataset, py::handle times) {
  py::module_ xr = py::module_::import("xarray");
  const int64_t n = zema::pyb::arg_int(dataset.attr("n_timestamps"), "n_timestamps");
  std::vector<int64_t> idx;
  if (times.is_none()) {
    for (int64_t i = 0; i < n; ++i) idx.push_back(i);
  } else {
    idx = zema::pyb::arg_int_list(times, "times");
    for (size_t k = 0; k < idx.size(); ++k) {
      // Negative indices do not count from the end: with n = 4 only 0 to 3 pass. Order and repeats
      // are kept, so [3, 0, 0] gives three time steps. The check finishes before any frame is
      // read.
      if (idx[k] < 0 || idx[k] >= n) {
        throw zema::IndexError("times[" + std::to_string(k) + "] = " + std::to_string(idx[k]) +
                               " is not a frame index of the dataset (0 to " +
                               std::to_string(n - 1) + ")");
      }
    }
  }

  // Frame shape from the first read; with no frame selected, from the dataset's sizes.
  std::vector<FloatArray> frames;
  for (int64_t i : idx) {
    // The message text is a temporary that lives until the end of this statement, long enough for
    // frame_arg to use the pointer.
    frames.push_back(frame_arg(dataset.attr("read")(py::arg("time") = i),
                               ("dataset.read(time=" + std::to_string(i) + ")").c_str()));
  }
  py::ssize_t h, w, c;
  if (!frames.empty()) {
    h = frames[0].shape(0), w = frames[0].shape(1), c = frames[0].shape(2);
  } else {
    h = zema::pyb::arg_int(dataset.attr("height"), "height");
    w = zema::pyb::arg_int(dataset.attr("width"), "width");
    c = zema::pyb::arg_int(dataset.attr("n_bands"), "n_bands");
  }
  // With nothing selected this is a (0, h, w, c) array, so the result still has its four
  // dimensions.
  auto [data, out] = zema::pyb::new_array<float>({static_cast<py::ssize_t>(idx.size()), h, w, c});
  const size_t frame_size = static_cast<size_t>(h * w * c);
  for (size_t k = 0; k < frames.size(); ++k) {
    const FloatArray& f = frames[k];
    // This has to come before the copy, which moves frame_size floats whatever size f really has.
    if (f.shape(0) != h || f.shape(1) != w || f.shape(2) != c) {
      throw zema::ValueError("dataset.read(time=" + std::to_string(idx[k]) + ") gave shape " +
                             py::str(f.attr("shape")).cast<std::string>() + " after (" +
                             std::to_string(h) + ", " + std::to_string(w) + ", " +
                             std::to_string(c) + "); every frame must have one shape");
    }
    // Both sides are C-contiguous, so a frame is one unbroken run. A 2 x 3 x 4 frame holds 24
    // floats, and frame 2 starts at float 48.
    std::memcpy(out.data() + k * frame_size, f.data(), frame_size * sizeof(float));
  }

  py::dict coords;
  py::object timestamps = dataset.attr("timestamps");
  const bool timed = !timestamps.is_none() && py::len(timestamps) > 0;
  // Without timestamps the axis carries the frame indices themselves, so times = [4, 7] is
  // labelled 4 and 7, not 0 and 1.
  coords["time"] = timed ? time_axis(timestamps, idx) : py::object(int64_axis(idx));
  py::dict attrs;
  if (const auto wkt = crs_wkt(dataset.attr("crs"), "crs")) attrs["crs"] = *wkt;
  if (const auto t = affine_arg(dataset.attr("transform"), "transform")) {
    // y takes one value per row and x one per column, both derived from the transform; without a
    // transform they are plain pixel indices starting at 0.
    coords["y"] = float_axis(zema::io::row_centres(*t, h));
    coords["x"] = float_axis(zema::io::column_centres(*t, w));
    attrs["transform"] = py::make_tuple(t->a, t->b, t->c, t->d, t->e, t->f);
  } else {
    coords["y"] = int64_range(h);
    coords["x"] = int64_range(w);
  }
  py::object names = dataset.attr("band_names");
  if (!names.is_none() && py::len(names) > 0) {
    const std::vector<std::string> list = zema::pyb::arg_text_list(names, "band_names");
    // Checked here so that the error speaks of bands; xarray would otherwise report only
    // conflicting dimension sizes.
    if (static_cast<py::ssize_t>(list.size()) != c) {
      throw zema::ValueError("the dataset names " + std::to_string(list.size()) +
                             " bands but its frames hold " + std::to_string(c));
    }
    coords["band"] = py::cast(list);
  } else {
    coords["band"] = int64_range(c);
  }

  py::dict vars;
  // The dimension names must stay in the axis order of the block. The coordinate keys repeat these
  // names, which is what makes xarray treat them as index coordinates.
  vars["data"] = py::make_tuple(py::make_tuple("time", "y", "x", "band"), data);
  return xr.attr("Dataset")(py::arg("data_vars") = vars, py::arg("coords") = coords,
                            py::arg("attrs") = attrs);
}

}  // namespace

PYBIND11_MODULE(interop, m) {
  zema::pyb::init_module(m);
  zema::pyb::datetime_api();
  m.doc() = "Decoded frames to GeoTIFF files and xarray objects.";
  // band_names and nodata come after kw_only, so Python callers must pass them by name.
  m.def("save_frame_as_tif", &save_frame_as_tif, py::arg("frame"), py::arg("path"), py::arg("crs"),
        py::arg("transform"), py::arg("out_dtype"), py::kw_only(),
        py::arg("band_names") = py::none(), py::arg("nodata") = py::none(),
        "Writes an (H, W, C) or (H, W) frame as a deflate-compressed GeoTIFF.");
  m.def("dataset_to_xarray", &dataset_to_xarray, py::arg("dataset"), py::arg("times") = py::none(),
        "An xarray Dataset of the dataset's frames: variable \"data\" over (time, y, x, band).");
}
