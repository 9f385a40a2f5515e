// ZEMACompressor: dataset loading and the dataset metadata.
//
// Each load fills `volume` and `nodata_mask_vol` (or `streaming_source`) and merges the
// loader's metadata into the live dictionary `meta_info`. A folder or in-memory load also
// drops an earlier streaming source, so that the data just loaded is the data encoded.
#pragma once

#include <fmt/format.h>

#include <string>

#include "bindings/encoder/compressor/compressor.h"
#include "zema/base/output.h"
#include "zema/encoder/load_bounds.h"
#include "zema/encoder/loaded_volume.h"

namespace zema::pyb::compressor {

// The default of load_dataset_folder's scale_factor when neither the caller nor the loader
// names one.
inline constexpr double kFolderScaleFactor = 0.1;

inline int64_t dim(const py::tuple& shape, size_t i) { return py_int(shape[i]); }

// The loader's result must describe one cube: values (T, H, W, C) within the bounds, a mask
// of T*H*W flags, and metadata whose sizes, where given, are the cube's. An outside loader
// is trusted with nothing that later steps index by.
inline void check_folder_result(py::handle volume, py::handle mask, py::handle meta) {
  py::module_ np = numpy();
  py::tuple shape = np.attr("shape")(volume);
  if (shape.size() != 4) {
    throw ValueError(fmt::format(
        "the folder loader returned values of {} dimensions; expected (T, H, W, C)", shape.size()));
  }
  const int64_t t = dim(shape, 0), h = dim(shape, 1), w = dim(shape, 2), c = dim(shape, 3);
  encoder::check_cube_shape(t, h, w, c);
  const int64_t flags = py_int(np.attr("size")(mask));
  if (flags != t * h * w) {
    throw ValueError(fmt::format(
        "the folder loader returned a no-data mask of {} flags for {} pixels", flags, t * h * w));
  }
  if (!py::isinstance<py::dict>(meta)) return;  // update() decides what it takes
  py::dict d = py::reinterpret_borrow<py::dict>(meta);
  const std::pair<const char*, int64_t> sizes[] = {{"n_bands", c}, {"height", h}, {"width", w}};
  for (const auto& [key, expected] : sizes) {
    if (!d.contains(key)) continue;
    py::object value = d[key];
    // Any integer kind (numpy's included) but a truth value.
    const bool integral = PyIndex_Check(value.ptr()) && !py::isinstance<py::bool_>(value);
    if (!integral || py_int(value) != expected) {
      throw ValueError(fmt::format("the folder loader's \"{}\" is {}, but its values hold {}", key,
                                   utf8_of(py::repr(value)), expected));
    }
  }
}

// The merged metadata's "trans_matrix", mirrored into the field of that name.
inline void merge_meta(py::handle self, py::handle loaded) {
  py::object meta = field(self, "meta_info");
  meta.attr("update")(loaded);
  if (meta.contains("trans_matrix")) self.attr("trans_matrix") = meta["trans_matrix"];
}

// A Zarr load's (vmin, vmax): finite and increasing, as the normalisation needs.
inline std::pair<double, double> checked_range(py::handle valid_range) {
  const double lo = py_float(valid_range[py::int_(0)]);
  const double hi = py_float(valid_range[py::int_(1)]);
  encoder::check_value_range(lo, hi);
  return {lo, hi};
}

inline py::object open_zarr_source(py::handle self, py::handle zarr_path, py::handle variable,
                                   py::handle scale_factor, py::handle valid_range) {
  py::object source_class =
      py::module_::import("zemakit.encoder.streamsrc").attr("ZarrStreamingSource");
  py::object source =
      source_class(py::arg("zarr_path") = zarr_path, py::arg("variable") = variable,
                   py::arg("global_start_date") = field(self, "global_start_date"),
                   py::arg("global_end_date") = field(self, "global_end_date"),
                   py::arg("scale_factor") = scale_factor, py::arg("valid_range") = valid_range,
                   py::arg("dtype_np") = field(self, "dtype_np"));
  encoder::check_cube_shape(py_int(source.attr("n_timesteps")), py_int(source.attr("height")),
                            py_int(source.attr("width")), py_int(source.attr("n_bands")));
  return source;
}

inline io::FrameType volume_type(const py::array& a) {
  if (a.dtype().kind() == 'f') {
    switch (a.itemsize()) {
      case 2:
        return io::FrameType::kFloat16;
      case 4:
        return io::FrameType::kFloat32;
      case 8:
        return io::FrameType::kFloat64;
      default:
        break;
    }
  }
  throw TypeError("the Zarr source returned " + utf8_of(py::str(py::handle(a.dtype()))) +
                  " frames; expected a floating-point type");
}

inline py::object load_folder(py::handle self, py::handle folder_path, py::handle mode,
                              py::handle tile_name, py::handle expected_bands,
                              py::handle scale_factor, py::handle valid_range,
                              py::handle p99_removal, py::handle year_range) {
  py::object loader = field(self, "loader");
  py::object start = field(self, "global_start_date"), end = field(self, "global_end_date");
  py::object result;
  if (mode.equal(py::str("higlass"))) {
    print_line(">>> Using HiGLASS Loader Mode <<<");
    result = loader.attr("load_folder_HiGLASS")(
        py::arg("folder_path") = folder_path, py::arg("scale_factor") = scale_factor,
        py::arg("valid_range") = valid_range, py::arg("p99_removal") = p99_removal,
        py::arg("global_start_date") = start, py::arg("global_end_date") = end);
  } else if (mode.equal(py::str("higlass_lai_fpar"))) {
    if (tile_name.is_none()) {
      throw ValueError("Mode 'higlass_lai_fpar' requires 'tile_name' to be specified.");
    }
    print_line(">>> Using HiGLASS Pair Loader (LAI + FPAR) for Tile " +
               utf8_of(py::str(tile_name)) + " <<<");
    result = loader.attr("load_folder_HiGLASS_LAI_FPAR")(
        py::arg("folder_path") = folder_path, py::arg("tile_name") = tile_name,
        py::arg("scale_factor") = scale_factor, py::arg("valid_range") = valid_range,
        py::arg("p99_removal") = p99_removal, py::arg("global_start_date") = start,
        py::arg("global_end_date") = end, py::arg("year_range") = year_range);
  } else {
    result = loader.attr("load_folder")(
        py::arg("folder_path") = folder_path, py::arg("expected_bands") = expected_bands,
        py::arg("scale_factor") = scale_factor, py::arg("valid_range") = valid_range,
        py::arg("p99_removal") = p99_removal, py::arg("global_start_date") = start,
        py::arg("global_end_date") = end);
  }
  const std::vector<py::object> items = unpack(result, 3);
  check_folder_result(items[0], items[1], items[2]);
  self.attr("volume") = items[0];
  self.attr("nodata_mask_vol") = items[1];
  const int has_scale = PySequence_Contains(items[2].ptr(), py::str("scale_factor").ptr());
  if (has_scale < 0) PyErr_Clear();  // update() reports what it cannot take
  const bool reported = has_scale == 1;
  merge_meta(self, items[2]);
  // The caller's factor wins; otherwise the loader's own report stays.
  py::object meta = field(self, "meta_info");
  if (!scale_factor.is_none()) {
    meta["scale_factor"] = scale_factor;
  } else if (!reported) {
    meta["scale_factor"] = kFolderScaleFactor;
  }
  self.attr("streaming_source") = py::none();
  return py::make_tuple(field(self, "volume"), field(self, "nodata_mask_vol"));
}

inline py::object load_zarr(py::handle self, py::handle zarr_path, py::handle variable,
                            py::handle scale_factor, py::handle valid_range) {
  py::module_ np = numpy();
  py::module_::import("zemakit.encoder.streamsrc");
  print_line(">>> Using Zarr In-Memory Loader (variable=" + utf8_of(py::repr(variable)) + ") <<<");
  if (valid_range.is_none()) {
    throw ValueError(
        "load_dataset_zarr requires input_valid_range (used as both physical-unit "
        "clip and normalisation endpoints).");
  }
  const auto [vmin, vmax] = checked_range(valid_range);
  py::object source = open_zarr_source(self, zarr_path, variable, scale_factor, valid_range);
  const int64_t t = py_int(source.attr("n_timesteps")), h = py_int(source.attr("height"));
  const int64_t w = py_int(source.attr("width")), c = py_int(source.attr("n_bands"));
  py::object dtype = np.attr("dtype")(field(self, "dtype_np"));
  const int64_t item = py_int(dtype.attr("itemsize"));
  const double gigabytes = static_cast<double>(t * h * w * c * item) / 1e9;
  print_line(
      fmt::format("  Loading full volume into RAM: ({}, {}, {}, {}) {} ~{:.1f} GB, "
                  "normalised to [0, 1] by valid_range",
                  t, h, w, c, utf8_of(dtype.attr("name")), gigabytes));

  encoder::require_memory_for_zarr_load(utf8_of(py::str(zarr_path)), t, h, w, c, item);
  py::object frames =
      source.attr("read_timesteps")(np.attr("arange")(t, py::arg("dtype") = "int64"));
  py::array volume = np.attr("ascontiguousarray")(frames);
  if (volume.ndim() != 4 || volume.shape(0) != t || volume.shape(1) != h || volume.shape(2) != w ||
      volume.shape(3) != c) {
    throw ValueError("the Zarr source returned frames of another shape than it reports");
  }
  self.attr("volume") = volume;
  const io::FrameType type = volume_type(volume);
  py::array_t<bool> mask(std::vector<py::ssize_t>{t, h, w});
  auto* flags = reinterpret_cast<uint8_t*>(mask.mutable_data());
  void* values = volume.mutable_data();
  {
    py::gil_scoped_release release;
    encoder::mask_nonfinite_in_place(type, values, t * h * w, c,
                                     std::span<uint8_t>(flags, static_cast<size_t>(t * h * w)));
  }
  self.attr("nodata_mask_vol") = mask;
  py::list ranges;
  for (int64_t k = 0; k < c; ++k) ranges.append(py::list(py::make_tuple(vmin, vmax)));
  self.attr("channel_ranges") = ranges;
  merge_meta(self, source.attr("build_meta_info")());
  py::object meta = field(self, "meta_info");
  meta["scale_factor"] = source.attr("scale_factor");
  meta["data_range"] = ranges;
  meta["use_log"] = false;
  self.attr("streaming_source") = py::none();
  return py::make_tuple(field(self, "volume"), field(self, "nodata_mask_vol"));
}

inline py::object load_zarr_streaming(py::handle self, py::handle zarr_path, py::handle variable,
                                      py::handle scale_factor, py::handle valid_range) {
  py::module_::import("zemakit.encoder.streamsrc");
  print_line(">>> Using Zarr Streaming Mode (variable=" + utf8_of(py::repr(variable)) + ") <<<");
  if (!valid_range.is_none()) checked_range(valid_range);
  py::object source = open_zarr_source(self, zarr_path, variable, scale_factor, valid_range);
  self.attr("streaming_source") = source;
  merge_meta(self, source.attr("build_meta_info")());
  field(self, "meta_info")["scale_factor"] = source.attr("scale_factor");
  print_line(fmt::format("  Streaming source: {} timesteps, {} x {} grid, {} channel(s)",
                         py_int(source.attr("n_timesteps")), py_int(source.attr("height")),
                         py_int(source.attr("width")), py_int(source.attr("n_bands"))));
  self.attr("volume") = py::none();
  self.attr("nodata_mask_vol") = py::none();
  return py::none();
}

inline void add_loading(py::module_& m, Class& cls) {
  cls.def("load_dataset_folder", &load_folder, py::arg("folder_path"), py::arg("mode") = "standard",
          py::arg("tile_name") = py::none(), py::arg("expected_bands") = 1,
          py::arg("scale_factor") = py::none(), py::arg("valid_range") = py::none(),
          py::arg("p99_removal") = false, py::arg("year_range") = py::none(),
          R"doc(Loads a folder of rasters into memory through the folder loader.

Parameters
----------
folder_path : str or os.PathLike
    Data folder.
mode : {"standard", "higlass", "higlass_lai_fpar"}
    Folder layout; any other text loads the standard layout.
tile_name : str, optional
    Tile for the HiGLASS LAI/FPAR mode (required there).
expected_bands : int, default 1
    Number of bands expected (standard layout).
scale_factor : float, optional
    Data scaling factor (stored to physical); None keeps the one the loader reports
    (0.1 when it reports none).
valid_range : (float, float), optional
    Valid value range (min, max).
p99_removal : bool, default False
    Remove 99th-percentile outliers.
year_range : (int, int), optional
    Passed to the LAI/FPAR loader only.

Returns
-------
(volume, nodata_mask_vol)

Raises
------
ValueError
    "higlass_lai_fpar" without a tile name; a loader result that is not three items, or
    whose values are not (T, H, W, C) within bounds with a mask of T*H*W flags and matching
    sizes.
)doc");
  cls.def("load_dataset_zarr", &load_zarr, py::arg("zarr_path"), py::arg("variable") = py::none(),
          py::arg("scale_factor") = py::none(), py::arg("valid_range") = py::none(),
          R"doc(Load a Zarr archive fully into RAM using the Native NumPy path.

Every frame of the variable is read, normalised to [0, 1] by valid_range, into `volume`
(T, H, W, 1); `nodata_mask_vol` flags the pixels that were not finite, which hold 0.

Returns
-------
(volume, nodata_mask_vol)

Raises
------
ValueError
    No valid_range, or one that is not two finite numbers with vmin < vmax; the source's
    errors.
)doc");
  cls.def("load_dataset_zarr_streaming", &load_zarr_streaming, py::arg("zarr_path"),
          py::arg("variable") = py::none(), py::arg("scale_factor") = py::none(),
          py::arg("valid_range") = py::none(),
          R"doc(Opens a Zarr store as a streaming (out-of-core) data source.

Unlike load_dataset_folder it does not hold the full volume in memory: a
ZarrStreamingSource is stored on the compressor (`streaming_source`) and training reads
(time, H, W, C) chunks on demand.

Parameters
----------
zarr_path : str
    A local Zarr version 2 or 3 store.
variable : str, optional
    Variable name; auto-detected for single-variable stores when None (stores with several
    variables then raise an error).
scale_factor : float, optional
    Storage-to-physical scale factor; the store's own attribute when None, 1.0 when it has
    none.
valid_range : (float, float), optional
    (vmin, vmax) in physical units, used both for clipping and as the normalisation range
    during training.
)doc");
}

}  // namespace zema::pyb::compressor
