// zemakit.overview: the overview.tif sidecar of a container. Rendering samples one frame
// through the mosaic reader; the GeoTIFF is written and read in memory by core/io, and the
// container is rewritten by core/format. This file converts arguments and calls them.
#include "zema/render/overview.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "bindings/common/py.h"
#include "bindings/format/py_container.h"
#include "zema/base/output.h"
#include "zema/dataset/properties.h"
#include "zema/format/container.h"
#include "zema/format/container_rewrite.h"
#include "zema/io/overview_tif.h"

namespace py = pybind11;

namespace {

namespace pyb = zema::pyb;
using zema::render::kOverviewSidecar;

// rasterio's transform type (rasterio.Affine is affine.Affine).
py::object affine_of(const std::array<double, 6>& t) {
  // The six coefficients go in the order a to f; Affine supplies the constant bottom row itself.
  return py::module_::import("affine").attr("Affine")(t[0], t[1], t[2], t[3], t[4], t[5]);
}

std::optional<std::array<double, 6>> transform_arg(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  std::array<double, 6> t{};
  const char* names[] = {"a", "b", "c", "d", "e", "f"};
  for (int k = 0; k < 6; ++k) {
    // Only objects with all six attributes are accepted, so a plain list of six numbers is a type
    // error here.
    if (!py::hasattr(obj, names[k])) pyb::throw_arg_type("transform", "Affine or None", obj);
    t[k] = pyb::arg_real(obj.attr(names[k]), "transform");
  }
  return t;
}

// The CRS as WKT, read with GDAL's limits (no file reads, no network): a text or a stored
// record as meta.json holds it, or an object with to_wkt such as rasterio's CRS.
std::optional<std::string> crs_arg(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  // to_wkt is tried first, so a CRS object is reduced to its WKT text; everything else is
  // converted to JSON as it stands.
  zema::Json crs = py::hasattr(obj, "to_wkt") ? zema::Json(pyb::utf8_of(obj.attr("to_wkt")()))
                                              : pyb::to_json(obj);
  // crs is a C++ value by now, so it can be interpreted without the GIL.
  return pyb::nogil([&] { return zema::dataset::crs_wkt(crs); });
}

// Feeds the encoder one of two element types: floats wider than four bytes go in as double,
// everything else as float32.
py::bytes encode(py::handle arr_obj, const zema::io::OverviewTifOptions& options) {
  py::module_ np = pyb::numpy();
  // A list or other array-like is accepted; an existing numpy array passes through without a copy.
  py::array arr = np.attr("asarray")(arr_obj);
  if (arr.ndim() != 3) {
    throw zema::ValueError(
        "arr must be a three-dimensional (rows, columns, bands) array, got "
        "shape " +
        py::repr(arr.attr("shape")).cast<std::string>());
  }
  const char kind = arr.dtype().kind();
  // Complex, text, object and date arrays stop here, before a cast could drop or reinterpret part
  // of their values; a complex array, for instance, would lose its imaginary part.
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') {
    throw zema::TypeError("arr holds " + py::str(arr.dtype()).cast<std::string>() +
                          " values; give a real-valued array");
  }
  const int64_t h = arr.shape(0), w = arr.shape(1), c = arr.shape(2);
  std::string out;
  if (kind == 'f' && arr.itemsize() > 4) {
    // Kept as double so that the encoder sees the real values: casting 1e39 to float32 here would
    // already have made it infinite. The local a owns or shares the memory that values points
    // into, so it must outlive the call.
    auto a = pyb::as_c_array<double>(arr);
    auto values = pyb::span_of<double>(a);
    out = pyb::nogil([&] { return zema::io::encode_overview_tif(values, h, w, c, options); });
  } else {
    // float16 keeps its own finite ends; integers have no NaN or infinity to replace.
    const float inf_as = kind == 'f' && arr.itemsize() == 2 ? 65504.0f : FLT_MAX;
    // Integers and booleans are converted too. Float32 holds integers exactly up to 16777216, so
    // 8-bit and 16-bit data is unchanged while 16777217 becomes 16777216.
    auto a = pyb::as_c_array<float>(arr);
    auto values = pyb::span_of<float>(a);
    out =
        pyb::nogil([&] { return zema::io::encode_overview_tif(values, h, w, c, options, inf_as); });
  }
  // Building the bytes object needs the GIL, which is held again by this point.
  return pyb::to_bytes(out);
}

// Leaves options.t_idx unset, whereas bake_overview fills it in to record which frame was drawn.
py::bytes overview_tif_bytes(py::object arr, py::object transform, py::object crs) {
  zema::io::OverviewTifOptions options;
  options.transform = transform_arg(transform);
  options.crs_wkt = crs_arg(crs);
  return encode(arr, options);
}

// The container's sidecar opened, or none when the container has none. An entry that would
// expand past what a container entry may is refused before it is read.
std::unique_ptr<zema::io::OverviewTif> open_tif(py::handle container) {
  using zema::io::OverviewTif;
  constexpr uint64_t kMax = zema::format::kMaxChunkEntryBytes;
  if (py::isinstance<pyb::PyContainer>(container)) {
    // Only a reference is taken; the caller's handle keeps the container alive while the lookup,
    // read and parse run without the GIL.
    const auto& core = container.cast<pyb::PyContainer&>().core();
    return pyb::nogil([&]() -> std::unique_ptr<OverviewTif> {
      if (!core.has_sidecar(kOverviewSidecar)) return nullptr;
      const uint64_t size = core.chunk_size(kOverviewSidecar);
      if (size > kMax) {
        throw zema::ValueError("overview.tif holds " + std::to_string(size) +
                               " bytes, more than the " + std::to_string(kMax) +
                               " bytes a container entry may expand to; bake the overview again");
      }
      return std::make_unique<OverviewTif>(core.read_sidecar_buffer(kOverviewSidecar), kMax);
    });
  }
  // Any other object is asked through its Python methods has_sidecar and read_sidecar, which need
  // the GIL; only the parsing afterwards runs without it.
  if (!pyb::py_truth(container.attr("has_sidecar")(kOverviewSidecar))) return nullptr;
  std::string bytes =
      pyb::arg_bytes(container.attr("read_sidecar")(kOverviewSidecar), "read_sidecar()");
  // The buffer is moved into the reader to avoid copying the entry, so bytes must not be used
  // after this line.
  return pyb::nogil([&] { return std::make_unique<OverviewTif>(std::move(bytes), kMax); });
}

// (float32 array, Affine) of an opened sidecar.
py::tuple array_and_transform(const zema::io::OverviewTif& tif) {
  // Imported up front so that a missing package raises before the pixels are decoded; affine_of
  // imports it again at little cost.
  py::module_::import("affine");
  auto [arr, span] = pyb::new_array<float>({tif.height(), tif.width(), tif.bands()});
  // span is copied into the lambda by name because it is a structured binding, which not every
  // compiler can capture by reference.
  pyb::nogil([&, span = span] { tif.read_into(span); });
  return py::make_tuple(arr, affine_of(tif.transform()));
}

py::object read_overview(py::object container) {
  // A null pointer means the container has no sidecar, which is an ordinary answer and becomes
  // None; failures to read or parse are thrown instead.
  auto tif = open_tif(container);
  if (!tif) return py::none();
  return array_and_transform(*tif);
}

// What read_overview gives and the frame, from one read of the sidecar (the viewer's first
// picture needs both, and each read copies and checks the whole entry).
py::object overview_with_frame(py::object container) {
  auto tif = open_tif(container);
  if (!tif) return py::none();
  // A sidecar that records no frame counts as frame 0, as in overview_frame, so the two calls
  // agree.
  const int64_t frame = tif->t_idx().value_or(0);
  py::tuple pair = array_and_transform(*tif);
  return py::make_tuple(pair[0], pair[1], frame);
}

int64_t overview_frame(py::object container) {
  auto tif = open_tif(container);
  // 0 covers both a missing sidecar and one without a recorded frame. A caller that must tell
  // whether a sidecar exists can use overview_with_frame, which gives None when there is none.
  if (!tif) return 0;
  return tif->t_idx().value_or(0);
}

py::tuple render_overview(py::object ds, py::object max_dim, py::object t_idx) {
  const int64_t dim = pyb::arg_int(max_dim, "max_dim");
  const int64_t t = pyb::arg_int(t_idx, "t_idx");
  // As with the argument checks above, a missing package is found before any frame is rendered.
  py::module_::import("affine");
  py::object shim_type =
      py::module_::import("zemakit.viewer.tilemosaic").attr("MultiChunkReaderShim");
  const int64_t h = pyb::py_int(ds.attr("height"));
  const int64_t w = pyb::py_int(ds.attr("width"));
  // Decides which source rows and columns are sampled; the reader then gets those index lists and
  // not a scale factor.
  const zema::render::OverviewGrid grid = zema::render::overview_grid(h, w, dim);
  auto [rows, row_span] = pyb::new_array<int64_t>({grid.oh});
  auto [cols, col_span] = pyb::new_array<int64_t>({grid.ow});
  // The copies rely on grid.rows holding exactly oh entries and grid.cols exactly ow, since the
  // arrays were sized from those two numbers.
  std::copy(grid.rows.begin(), grid.rows.end(), row_span.begin());
  std::copy(grid.cols.begin(), grid.cols.end(), col_span.begin());

  using namespace pybind11::literals;
  py::object shim = shim_type(ds);
  // Everything is passed by keyword, so these names must match the Python method's parameters; a
  // rename there shows up only when this runs.
  py::object res = shim.attr("render_decimated_window")(
      "t_norm"_a = py::none(), "t_idx"_a = t, "row_idx_np"_a = rows, "col_idx_np"_a = cols,
      "apply_mask"_a = true, "add_residuals"_a = true, "retain_readers"_a = false);
  py::module_ np = pyb::numpy();
  py::object arr = np.attr("asarray")(res, "dtype"_a = np.attr("float32"));

  py::object full = ds.attr("_meta").attr("transform");
  // Stays empty when the dataset has no transform. overview_transform is called either way, so the
  // second item returned is an Affine in both cases.
  std::optional<std::array<double, 6>> full_t;
  if (!full.is_none()) {
    std::vector<py::object> v = pyb::unpack(full.attr("to_list")(), 6);
    full_t = std::array<double, 6>{};
    for (int k = 0; k < 6; ++k) (*full_t)[k] = pyb::py_float(v[k]);
  }
  // Both sizes are needed because an overview pixel spans several source pixels: 4096 rows shown
  // as 1024 make each one four source rows high.
  return py::make_tuple(
      arr, affine_of(zema::render::overview_transform(full_t, h, w, grid.oh, grid.ow)));
}

std::string file_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

bool bake_overview(py::object path, py::object max_dim, py::object t_idx, py::object verbose) {
  py::object front_door = py::module_::import("zemakit").attr("open");
  const std::string p = pyb::arg_path(path, "path");
  // Both numbers are checked before the container is opened, so a bad argument cannot leave a
  // dataset open.
  py::object max_dim_i = py::int_(pyb::arg_int(max_dim, "max_dim"));
  const int64_t t = pyb::arg_int(t_idx, "t_idx");

  py::object ds = front_door(p);
  py::object crs;
  py::tuple rendered;
  // Catches every exception, C++ ones included, so the dataset is closed on failure too, and then
  // rethrows the original.
  try {
    crs = ds.attr("_meta").attr("crs");
    rendered = render_overview(ds, max_dim_i, py::int_(t));
  } catch (...) {
    ds.attr("close")();
    throw;
  }
  // Closed before the container is rewritten below; on Windows in particular, a file that is still
  // open may refuse to be replaced.
  ds.attr("close")();

  zema::io::OverviewTifOptions options;
  options.transform = transform_arg(rendered[1]);
  options.crs_wkt = crs_arg(crs);
  // Stored with the picture so that overview_frame can later report which frame it shows.
  options.t_idx = t;
  py::array arr = rendered[0];
  const std::string bytes = encode(arr, options);
  pyb::nogil([&] { zema::format::put_sidecar(p, kOverviewSidecar, bytes); });

  if (pyb::py_truth(verbose)) {
    char kb[64];
    // Sizes are in units of 1024 bytes rounded to a whole number: 1536000 bytes print as 1500, and
    // 300 bytes as 0.
    std::snprintf(kb, sizeof kb, "%.0f", static_cast<double>(bytes.size()) / 1024.0);
    zema::print_line("[overview] baked " + std::to_string(arr.shape(0)) + "x" +
                     std::to_string(arr.shape(1)) + "x" + std::to_string(arr.shape(2)) + " -> " +
                     kOverviewSidecar + " (" + kb + " KB) into " + file_name(p));
  }
  return true;
}

bool strip_overview(py::object path, py::object verbose) {
  const std::string p = pyb::arg_path(path, "path");
  // Finding nothing to remove is not an error: a second call on the same container returns false
  // and, if verbose, says there was none.
  const bool removed =
      pyb::nogil([&] { return zema::format::remove_sidecar(p, kOverviewSidecar); });
  if (pyb::py_truth(verbose)) {
    zema::print_line(
        removed ? std::string("[overview] removed ") + kOverviewSidecar + " from " + file_name(p)
                : std::string("[overview] no ") + kOverviewSidecar + " in " + file_name(p));
  }
  return removed;
}

}  // namespace

PYBIND11_MODULE(overview, m) {
  pyb::init_module(m);
  py::module_::import("zemakit.format.container");  // registers Container
  m.doc() = "The overview.tif sidecar: render, encode and read it; bake it in or strip it out.";
  // Exposed from the C++ constant so that Python code and the calls above use one name for the
  // entry.
  m.attr("SIDECAR_NAME") = kOverviewSidecar;
  m.def("render_overview", &render_overview, py::arg("ds"), py::arg("max_dim") = 2048,
        py::arg("t_idx") = 0,
        "(array, transform) of frame t_idx sampled at most max_dim pixels on each side.");
  m.def("_overview_tif_bytes", &overview_tif_bytes, py::arg("arr"), py::arg("transform"),
        py::arg("crs"), "Bytes of the sidecar GeoTIFF of an (rows, columns, bands) array.");
  m.def("read_overview", &read_overview, py::arg("container"),
        "(float32 array, transform) of the container's sidecar, or None without one.");
  m.def("_overview_frame", &overview_frame, py::arg("container"),
        "The frame the container's sidecar shows; 0 when it records none.");
  m.def("_overview_with_frame", &overview_with_frame, py::arg("container"),
        "(float32 array, transform, frame) of the container's sidecar, or None without one.");
  m.def("bake_overview", &bake_overview, py::arg("path"), py::arg("max_dim") = 2048,
        py::arg("t_idx") = 0, py::arg("verbose") = true,
        "Renders the overview and stores it in the container as its last entry.");
  m.def("strip_overview", &strip_overview, py::arg("path"), py::arg("verbose") = true,
        "Removes the sidecar; False when the container had none.");
}
