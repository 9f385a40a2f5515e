// ZEMACompressor: dataset loading and the dataset metadata.
//
// The loaders are Python objects: the binding calls them, merges their metadata into the live
// dictionary `meta_info` and hands their arrays to core, which holds them (or the streaming
// source) in its state; a load of one kind drops the other, so that the data just loaded is the
// data encoded. The checks, the choices and the printed lines are core's.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/host_array.h"
#include "bindings/encoder/compressor/compressor.h"
#include "bindings/encoder/compressor/prepare.h"
#include "bindings/encoder/compressor/state.h"
#include "zema/encoder/prepare/load_bounds.h"

namespace zema::pyb::compressor {

// Turns what Python loaders return into data that core holds, by three routes: a folder read, a
// full Zarr read and a Zarr stream. Each route has the sizes checked before it merges the loader's
// metadata into the compressor's, and settles `scale_factor` after the merge so that the chosen
// value is the one left there. The two in-memory routes return the volume and mask read back from
// the compressor, while the stream returns None. The folder route is split in two: the shared part
// stops at checked arrays and merged metadata, and the bound method adds the hand-over to core.
inline std::vector<int64_t> shape_of(py::handle array) {
  std::vector<int64_t> shape;
  // numpy.shape also takes nested lists and scalars, so a loader result that is not an array still
  // gets a shape to be checked; a scalar gives an empty one.
  for (py::handle side : py::tuple(numpy().attr("shape")(array))) shape.push_back(py_int(side));
  return shape;
}

// The loader's reported sizes, where its metadata is a dict that names them.
inline std::vector<encoder::ReportedSize> reported_sizes(py::handle meta) {
  std::vector<encoder::ReportedSize> sizes;
  if (!py::isinstance<py::dict>(meta)) return sizes;  // update() decides what it takes
  py::dict d = py::reinterpret_borrow<py::dict>(meta);
  for (const char* key : {"n_bands", "height", "width"}) {
    // Absent keys are skipped, so core receives none to three entries, in the order of this key
    // list.
    if (!d.contains(key)) continue;
    py::object value = d[key];
    // Any integer kind (numpy's included) but a truth value.
    const bool integral = PyIndex_Check(value.ptr()) && !py::isinstance<py::bool_>(value);
    // A value that is not an integer still gets an entry, with no number but with its text, so
    // core can tell it from a missing key. A height of 64 carries 64, while 64.0 or True carries
    // no number.
    sizes.push_back({key, integral ? std::optional<int64_t>(py_int(value)) : std::nullopt,
                     quoted_value(value)});
  }
  return sizes;
}

// The merged metadata's "trans_matrix", mirrored into the field of that name.
inline void merge_meta(py::handle self, py::handle loaded) {
  // The update is made in place: keys the loader does not name keep their values from an earlier
  // load, and a named key is overwritten. Code that needs its own value to win must write it after
  // this call.
  py::object meta = field(self, "meta_info");
  meta.attr("update")(loaded);
  if (meta.contains("trans_matrix")) self.attr("trans_matrix") = meta["trans_matrix"];
}

// None means that no range was given. Otherwise items 0 and 1 are read by index, so a tuple, a
// list or an array will do; their order is not tested here.
inline std::optional<std::pair<double, double>> value_range(py::handle valid_range) {
  if (valid_range.is_none()) return std::nullopt;
  return std::pair{py_float(valid_range[py::int_(0)]), py_float(valid_range[py::int_(1)])};
}

// Gives the sizes in the order frames, height, width, bands, which the callers rely on when they
// pass them on one by one.
inline encoder::CubeSize source_size(py::handle source) {
  return {py_int(source.attr("n_timesteps")), py_int(source.attr("height")),
          py_int(source.attr("width")), py_int(source.attr("n_bands"))};
}

inline py::object open_zarr_source(py::handle self, py::handle zarr_path, py::handle variable,
                                   py::handle scale_factor, py::handle valid_range) {
  py::object source_class =
      py::module_::import("zemakit.encoder.streamsrc").attr("ZarrStreamingSource");
  // The date limits and the dtype come from the compressor's fields and not from the call, so they
  // must be set before a Zarr load starts.
  py::object source =
      source_class(py::arg("zarr_path") = zarr_path, py::arg("variable") = variable,
                   py::arg("global_start_date") = field(self, "global_start_date"),
                   py::arg("global_end_date") = field(self, "global_end_date"),
                   py::arg("scale_factor") = scale_factor, py::arg("valid_range") = valid_range,
                   py::arg("dtype_np") = field(self, "dtype_np"));
  const encoder::CubeSize n = source_size(source);
  // Both Zarr routes pass through this check before they read frames through the source or merge
  // its metadata, so a shape that core refuses leaves `meta_info` as it was.
  encoder::check_cube_shape(n.frames, n.height, n.width, n.bands);
  return source;
}

// The folder loader's arrays, checked, with its metadata merged into `comp`'s: the folder load of
// this class and of the CUDA compressor, which is a Python class of its own.
inline py::tuple load_folder_arrays(py::handle comp, py::handle folder_path, py::handle mode,
                                    py::handle tile_name, py::handle expected_bands,
                                    py::handle scale_factor, py::handle valid_range,
                                    py::handle p99_removal, py::handle year_range) {
  // A mode that is not a str counts as no mode text, whereas a tile name of any other type is
  // turned into text with str().
  std::optional<std::string> mode_text, tile_text;
  if (py::isinstance<py::str>(mode)) mode_text = utf8_of(mode);
  if (!tile_name.is_none()) tile_text = utf8_of(py::str(tile_name));
  const encoder::FolderLoaderCall call =
      encoder::Compressor::folder_loader(encoder::Compressor::folder_mode(mode_text, tile_text));
  using py::literals::operator""_a;
  // `given` holds all nine candidate arguments and `kwargs` takes just the ones core names for the
  // chosen method. The loader methods differ in what they accept, and Python raises TypeError for
  // a keyword a function does not know. A new keyword on core's side needs an entry in `given`
  // too, or its lookup raises KeyError.
  py::dict kwargs,
      given("folder_path"_a = folder_path, "tile_name"_a = tile_name,
            "expected_bands"_a = expected_bands, "scale_factor"_a = scale_factor,
            "valid_range"_a = valid_range, "p99_removal"_a = p99_removal,
            "global_start_date"_a = field(comp, "global_start_date"),
            "global_end_date"_a = field(comp, "global_end_date"), "year_range"_a = year_range);
  for (std::string_view key : call.keywords) {
    py::str name(key.data(), key.size());
    kwargs[name] = given[name];
  }
  py::object result =
      field(comp, "loader").attr(py::str(call.method.data(), call.method.size()))(**kwargs);
  const std::vector<py::object> items = unpack(result, 3);
  // The check comes before the merge, so a refused result does not leave its metadata behind. The
  // mask is judged by its number of elements, not its shape: a (10, 64, 64, 1) volume goes with
  // 10*64*64 = 40960 flags, flat or not.
  encoder::Compressor::check_folder_result(
      shape_of(items[0]), py_int(numpy().attr("size")(items[1])), reported_sizes(items[2]));
  // Asked of the loader's own metadata, because `meta_info` may still hold a `scale_factor` from
  // an earlier load.
  const int has_scale = PySequence_Contains(items[2].ptr(), py::str("scale_factor").ptr());
  // An error leaves a Python exception pending, which has to be cleared before further Python
  // calls. The result stays -1, so it counts as "not reported" below.
  if (has_scale < 0) PyErr_Clear();  // update() reports what it cannot take
  merge_meta(comp, items[2]);
  py::object meta = field(comp, "meta_info");
  const auto scale = encoder::Compressor::folder_scale(!scale_factor.is_none(), has_scale == 1);
  // With a caller's factor of 0.01 and a reported 0.1, the merged 0.1 is replaced by 0.01. With
  // None and a reported 0.1, neither line writes and the merged value stays.
  if (scale == encoder::ScaleSource::kCaller) meta["scale_factor"] = scale_factor;
  if (scale == encoder::ScaleSource::kDefault) meta["scale_factor"] = encoder::kFolderScaleFactor;
  return py::make_tuple(items[0], items[1]);
}

inline py::tuple held_volume(py::handle self) {
  return py::make_tuple(field(self, "volume"), field(self, "nodata_mask_vol"));
}

inline py::object load_zarr(py::handle self, py::handle zarr_path, py::handle variable,
                            py::handle scale_factor, py::handle valid_range) {
  using encoder::Compressor;
  py::module_ np = numpy();
  // Imported ahead of the announcement, so that a failing import raises before the load is
  // announced.
  py::module_::import("zemakit.encoder.streamsrc");
  Compressor::announce_zarr(utf8_of(py::repr(variable)), false);
  // This route needs a range, since the values are normalised by it: a missing or unusable one
  // raises here, before the store is opened.
  const auto range = Compressor::zarr_range(value_range(valid_range));
  py::object source = open_zarr_source(self, zarr_path, variable, scale_factor, valid_range);
  const encoder::CubeSize size = source_size(source);
  // numpy.dtype accepts any spelling of the type, and gives the element size and name that the
  // plan needs before the read: float32 gives 4 and "float32".
  py::object dtype = np.attr("dtype")(field(self, "dtype_np"));
  Compressor::plan_zarr_load(utf8_of(py::str(zarr_path)), size.frames, size.height, size.width,
                             size.bands, py_int(dtype.attr("itemsize")),
                             utf8_of(dtype.attr("name")));
  py::object frames =
      source.attr("read_timesteps")(np.attr("arange")(size.frames, py::arg("dtype") = "int64"));
  // Makes the frames one C-ordered block; numpy copies only when they are not one already.
  HostArray volume = host_array_of(np.attr("ascontiguousarray")(frames), "Zarr frames");
  Compressor& core = py::cast<Compressor&>(self);
  // The volume is moved into core and must not be used after this. The Python list of ranges is
  // built once the GIL is held again.
  py::list ranges =
      range_list(nogil([&] { return core.hold_zarr_volume(std::move(volume), size, range); }));
  self.attr("channel_ranges") = ranges;
  merge_meta(self, source.attr("build_meta_info")());
  py::object meta = field(self, "meta_info");
  // These three writes follow the merge, so they replace what the source's metadata or an earlier
  // load put under the same keys.
  meta["scale_factor"] = source.attr("scale_factor");
  meta["data_range"] = ranges;
  meta["use_log"] = false;
  return held_volume(self);
}

inline py::object load_zarr_streaming(py::handle self, py::handle zarr_path, py::handle variable,
                                      py::handle scale_factor, py::handle valid_range) {
  using encoder::Compressor;
  py::module_::import("zemakit.encoder.streamsrc");
  Compressor::announce_zarr(utf8_of(py::repr(variable)), true);
  // The range is optional here. A given one is checked before the store is opened and the result
  // is dropped, since the source receives `valid_range` itself.
  if (const auto range = value_range(valid_range)) Compressor::zarr_range(range);
  py::object source = open_zarr_source(self, zarr_path, variable, scale_factor, valid_range);
  merge_meta(self, source.attr("build_meta_info")());
  field(self, "meta_info")["scale_factor"] = source.attr("scale_factor");
  // Comes last, so an error while the metadata is built leaves core with the data it held before.
  py::cast<Compressor&>(self).hold_streaming_source(object_origin(source), source_size(source));
  return py::none();
}

inline void add_loading(py::module_& m, Class& cls) {
  m.def("_load_dataset_folder", &load_folder_arrays,
        "The folder loader's (volume, nodata_mask_vol) for `comp`, checked, with its metadata "
        "merged into comp.meta_info (see ZEMACompressor.load_dataset_folder).");
  cls.def(
      "load_dataset_folder",
      [](py::object self, py::handle folder_path, py::handle mode, py::handle tile_name,
         py::handle expected_bands, py::handle scale_factor, py::handle valid_range,
         py::handle p99_removal, py::handle year_range) {
        // The cast to core's class comes after this call, which needs only the fields of `self`;
        // that is why the module function can serve another class.
        py::tuple loaded = load_folder_arrays(self, folder_path, mode, tile_name, expected_bands,
                                              scale_factor, valid_range, p99_removal, year_range);
        py::cast<encoder::Compressor&>(self).hold_volume(
            host_array_of(loaded[0], "volume"), host_array_of(loaded[1], "nodata_mask_vol"));
        return held_volume(self);
      },
      py::arg("folder_path"), py::arg("mode") = "standard", py::arg("tile_name") = py::none(),
      py::arg("expected_bands") = 1, py::arg("scale_factor") = py::none(),
      py::arg("valid_range") = py::none(), py::arg("p99_removal") = false,
      py::arg("year_range") = py::none(),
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
  // `valid_range` has a default although the load needs one, so leaving it out raises ValueError
  // from the range check and not Python's TypeError for a missing argument.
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
