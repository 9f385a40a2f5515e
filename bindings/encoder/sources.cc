// zemakit.encoder.sources: the data-source layer's base class, the sources of the compound
// dataset modes (open_source) and their description as an input probe (source_to_probe).
#include <fmt/format.h>

#include "bindings/common/dates.h"
#include "bindings/common/py.h"
#include "bindings/encoder/data_source.h"
#include "zema/encoder/tiled.h"
#include "zema/format/affine.h"
#include "zema/io/inputscan.h"
#include "zema/plan/front_end.h"

namespace zema::pyb {
namespace {

// Quoted by both refusals in open_source; a mode added to its branches has to be added to this
// text too.
constexpr const char* kSupported = "hls, higlass, higlass_lai_fpar";

// A HiGLASS product folder (or the LAI/FPAR pair of one tile) read through the folder loader.
struct FolderLayoutSource : DataSource {
  // `tile` stays empty for the plain "higlass" mode, and the tile_name property turns that into
  // None.
  std::string root, mode, tile;
  // The plan made once by open_source. The properties and read_window answer from it, so the
  // folder is not planned again for each window.
  encoder::InputPlan in;
};

// The tile a HiGLASS layout names in its subfolders ("LAI/<tile>"), checked.
std::optional<std::string> layout_tile(py::handle layout) {
  // Anything but a dict, None included, counts as naming no tile; open_source turns that into its
  // own error when the mode needs one.
  if (!py::isinstance<py::dict>(layout)) return std::nullopt;
  py::object vars = layout.attr("get")("variables");
  if (vars.is_none()) return std::nullopt;
  for (py::handle v : vars) {
    // A variable without a "subdir" gives empty text here, which still goes through the name check
    // below.
    std::string subdir = utf8_of(py::str(v.attr("get")("subdir", "")));
    const auto slash = subdir.find('/');
    // Drops the part up to the first slash: "LAI/T1" gives "T1", and a subdir without a slash is
    // taken whole. With "LAI/a/b" the rest is "a/b", and check_tile_name judges it as it stands.
    std::string tile = slash == std::string::npos ? subdir : subdir.substr(slash + 1);
    plan::check_tile_name(tile);
    // Returns within the first pass, so the first variable decides the tile and the others are not
    // compared with it.
    return tile;
  }
  return std::nullopt;
}

// Picks the source by the lower-cased mode. "hls" is handed to the Python class; the HiGLASS modes
// are planned here and returned as a FolderLayoutSource that holds its plan.
py::object open_source(py::handle path, py::handle dataset_mode, py::handle layout) {
  const std::string root = arg_path(path, "path");
  // Kept in the caller's own spelling for the error messages, while the comparisons use the
  // lower-cased copy: "HLS" selects "hls", and a refused "Foo" is quoted as "Foo".
  const std::string written = dataset_mode.is_none() ? "None" : utf8_of(py::str(dataset_mode));
  const std::string mode = io::lower_name(written);
  if (mode == "hls") {
    // Imported only when this mode is asked for, and given the caller's path object rather than
    // the converted text.
    return py::module_::import("zemakit.encoder.hls").attr("HlsTileSource")(path);
  }
  // Tested before the general refusal so that a mode that is known but has no source raises
  // NotImplementedError, not the ValueError of an unknown one.
  if (mode == "dual_var_multiband") {
    throw NotImplementedError(fmt::format(
        "dataset_mode '{}' has no data source here; supported compound modes: {}", written,
        kSupported));
  }
  if (mode != "higlass" && mode != "higlass_lai_fpar") {
    throw ValueError(fmt::format("dataset_mode '{}' is no compound mode; supported: {}", written,
                                 kSupported));
  }
  FolderLayoutSource s;
  s.root = root;
  s.mode = mode;
  // Only the LAI/FPAR pair needs a tile, so the layout is not looked at in plain "higlass" mode.
  if (mode == "higlass_lai_fpar") {
    const auto tile = layout_tile(layout);
    if (!tile) {
      throw ValueError(fmt::format("dataset_mode='{}' requires data.tile_name or data.layout",
                                   written));
    }
    s.tile = *tile;
  }
  // Planning happens at opening, so a folder that cannot be planned fails here and not at the
  // first read_window. The lambda uses C++ values only, as it runs without the interpreter lock.
  s.in = nogil([&] { return encoder::plan_input(root, mode, s.tile, std::nullopt, std::nullopt); });
  return py::cast(std::move(s));
}

// Gathers the same set of values by one of two routes, from the stored plan of a
// FolderLayoutSource or from the Python attributes of another source, then builds one ProbeResult
// from them.
py::object source_to_probe(py::handle source, py::handle path) {
  py::object Path = py::module_::import("pathlib").attr("Path");
  py::object ProbeResult = py::module_::import("zemakit.encoder.inputscan").attr("ProbeResult");
  const std::string root = arg_path(path, "path");
  // The error code form does not throw: a path that cannot be examined counts as no folder, and
  // its parent is reported instead.
  std::error_code ec;
  py::object folder =
      std::filesystem::is_directory(root, ec) ? Path(root) : Path(root).attr("parent");
  std::vector<std::string> files;
  py::list input_files, dates;
  std::array<double, 6> transform{};
  int64_t H = 0, W = 0, T = 0, C = 0;
  std::string dtype;
  py::object crs = py::none();
  bool has_nodata = false;
  if (py::isinstance<FolderLayoutSource>(source)) {
    const FolderLayoutSource& s = source.cast<const FolderLayoutSource&>();
    const io::FolderPlan& p = s.in.plan;
    // Frames may consist of several files, so the list is flattened: 3 frames of 2 files give 6
    // input files, while T stays 3.
    for (const auto& frame : p.frames) {
      for (const std::string& f : frame) {
        files.push_back(f);
        input_files.append(Path(f));
      }
    }
    for (const auto& d : p.dates) dates.append(to_datetime(d));
    for (size_t i = 0; i < 6; ++i) transform[i] = p.meta.at("transform")[i].get<double>();
    H = p.height, W = p.width, T = static_cast<int64_t>(p.frames.size()), C = p.bands;
    dtype = p.meta.at("dtype").get<std::string>();
    // `crs` stays None unless the plan holds it as text.
    if (p.meta.at("crs").is_string()) crs = py::str(p.meta.at("crs").get<std::string>());
    has_nodata = !p.meta.at("missing_fill").is_null();
  } else {
    // Any other source answers by its attributes, as HlsTileSource does.
    for (py::handle g : source.attr("_granules")) {
      // One path per granule goes into both lists, as text for the size total and as the source's
      // own object for the record.
      py::object dir = g["dir"];
      files.push_back(utf8_of(py::str(dir)));
      input_files.append(dir);
    }
    dates = py::list(source.attr("dates"));
    const std::vector<py::object> t = arg_items(source.attr("transform"), "transform");
    for (size_t i = 0; i < 6 && i < t.size(); ++i) transform[i] = py_float(t[i]);
    H = py_int(source.attr("H")), W = py_int(source.attr("W")), T = py_int(source.attr("T"));
    C = py_int(source.attr("C"));
    dtype = utf8_of(py::str(source.attr("dtype")));
    crs = source.attr("crs");
    has_nodata = !source.attr("nodata").is_none();
  }
  const auto b =
      zema::format::Affine::from_list(transform).bounds(H, W, zema::format::BoundsRule::kCorners);
  // Adding up the sizes touches the file system, so it runs without the interpreter lock on the
  // C++ copy of the paths.
  const int64_t size = nogil([&] { return plan::total_file_size(files); });
  return ProbeResult(py::arg("input_folder") = folder, py::arg("input_files") = input_files,
                     py::arg("H") = H, py::arg("W") = W, py::arg("T") = T,
                     py::arg("n_bands") = C, py::arg("dtype") = dtype,
                     py::arg("dates") = dates, py::arg("has_nodata") = has_nodata,
                     py::arg("crs") = crs, py::arg("bounds") = py::make_tuple(b[0], b[1], b[2], b[3]),
                     py::arg("file_size_total") = size, py::arg("notes") = py::list());
}

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(sources, m) {
  namespace py = pybind11;
  using namespace zema::pyb;
  init_module(m);
  // Done at import, ahead of any call that converts dates with to_datetime.
  datetime_api();
  m.doc() = "The data-source layer: DataSource, the compound sources and their probe records.";
  // dynamic_attr gives instances a __dict__, without which a source could not set attributes of
  // its own. The class must be registered before FolderLayoutSource, which names it as its base.
  py::class_<DataSource>(m, "DataSource", py::dynamic_attr(), R"doc(
Base class of the training-data sources (HlsTileSource and the like).

It holds no state and defines no operation: a source sets its own attributes and answers
``read_window``.
)doc")
      .def(py::init<>());

  py::class_<FolderLayoutSource, DataSource>(
      m, "FolderLayoutSource",
      "A HiGLASS product folder, or the LAI/FPAR pair of one tile, through the folder loader.")
      .def_property_readonly("root", [](const FolderLayoutSource& s) { return s.root; })
      .def_property_readonly("dataset_mode", [](const FolderLayoutSource& s) { return s.mode; })
      .def_property_readonly("tile_name", [](const FolderLayoutSource& s) -> py::object {
        return s.tile.empty() ? py::object(py::none()) : py::object(py::str(s.tile));
      })
      .def_property_readonly("H", [](const FolderLayoutSource& s) { return s.in.plan.height; })
      .def_property_readonly("W", [](const FolderLayoutSource& s) { return s.in.plan.width; })
      .def_property_readonly("T", [](const FolderLayoutSource& s) { return s.in.plan.frames.size(); })
      .def_property_readonly("C", [](const FolderLayoutSource& s) { return s.in.plan.bands; })
      .def_property_readonly("dates", [](const FolderLayoutSource& s) {
        py::list out;
        for (const auto& d : s.in.plan.dates) out.append(to_datetime(d));
        return out;
      })
      .def(
          "read_window",
          [](const FolderLayoutSource& s, int64_t t, int64_t r0, int64_t r1, int64_t c0,
             int64_t c1) {
            // The window's ends are exclusive, so t to t + 1 is exactly one frame. Rows 10 to 14
            // and columns 0 to 3 give an array of shape (4, 3, C) and a mask of 12 entries.
            const zema::io::FolderWindow w{t, t + 1, r0, r1, c0, c1};
            py::array_t<float> out(std::vector<py::ssize_t>{r1 - r0, c1 - c0, s.in.plan.bands});
            // The reader fills a no-data mask along with the values. It is scratch space here:
            // only the values are returned.
            std::vector<uint8_t> mask(static_cast<size_t>(std::max<int64_t>(0, (r1 - r0) * (c1 - c0))));
            // Taken before the lock is released, so that the read works through a plain pointer
            // into the array, which `out` keeps alive.
            float* dst = out.mutable_data();
            nogil([&] {
              zema::io::read_folder_window_into(s.in.plan, s.in.options,
                                                zema::io::FrameType::kFloat32, w, dst, mask);
            });
            return out;
          },
          py::arg("t"), py::arg("r0"), py::arg("r1"), py::arg("c0"), py::arg("c1"),
          "Frame t over rows [r0, r1) and columns [c0, c1): float32 (rows, cols, C), 0 at no data.");

  m.def("open_source", &open_source, py::arg("path"), py::kw_only(),
        py::arg("dataset_mode") = py::none(), py::arg("layout") = py::none(),
        R"doc(The data source of a compound input: "hls" through HlsTileSource, "higlass" and
"higlass_lai_fpar" through the folder loader's layouts (modes compared lower-cased).

Raises
------
NotImplementedError
    "dual_var_multiband", with the supported modes.
ValueError
    Any other mode; "higlass_lai_fpar" without a layout naming its tile.
)doc");
  m.def("source_to_probe", &source_to_probe, py::arg("source"), py::arg("path"),
        "The ProbeResult describing a compound source, for the estimator.");
}
