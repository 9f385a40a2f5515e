// zemakit.encoder.loaders: ZEMADatasetLoader, folders of GeoTIFF frames read into memory
// (zema/io/folder_loader.h).
#include "bindings/common/dates.h"
#include "bindings/common/py.h"
#include "zema/io/folder_loader.h"

namespace zema::pyb {
namespace {

using io::FolderLayout;
using io::FolderLoadOptions;
using io::FrameType;

// Both members describe one element type and must agree: `dtype` sizes the array that numpy
// allocates, `type` tells core what to write into that untyped buffer. A mismatch would make core
// write elements of the wrong width.
struct DatasetLoader {
  py::dtype dtype;
  FrameType type = FrameType::kFloat32;
};

// Maps numpy's kind and item size to core's enum. An int32 fails the kind test, and a long double
// passes it but matches no case; both end at the error below.
FrameType frame_type(const py::dtype& dtype) {
  if (dtype.kind() == 'f') {
    switch (dtype.itemsize()) {
      case 2:
        return FrameType::kFloat16;
      case 4:
        return FrameType::kFloat32;
      case 8:
        return FrameType::kFloat64;
      default:
        break;
    }
  }
  throw ValueError("ZEMADatasetLoader dtype must be float16, float32 or float64, got " +
                   utf8_of(py::str(py::handle(dtype))));
}

// None means no bound. NaT is refused with an error, so a missing date in the caller's data cannot
// pass for an open range. A plain date counts as midnight: 2020-03-01 becomes 2020-03-01 00:00.
std::optional<format::TimePoint> date_arg(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  const auto tp = time_or_nat_arg(obj, name, /*date_as_midnight=*/true);
  if (!tp) throw ValueError(std::string("Argument '") + name + "' is NaT");
  return tp;
}

// A (low, high) pair argument, or nullopt for None.
template <class T, class Convert>
std::optional<std::pair<T, T>> pair_arg(py::handle obj, const char* name, Convert convert) {
  // The number of items is what gets checked here; whether low lies below high is not tested at
  // this point. `convert` runs on the low value and the high value separately.
  if (obj.is_none()) return std::nullopt;
  const std::vector<py::object> items = arg_items(obj, name);
  if (items.size() != 2) {
    throw ValueError(std::string(name) + " must hold two values (low, high), got " +
                     std::to_string(items.size()));
  }
  return std::make_pair(convert(items[0]), convert(items[1]));
}

// Reads the arguments that the three load methods share. What belongs to one layout
// (expected_bands, tile_name, year_range) is set by that method on the returned options.
FolderLoadOptions common_options(FolderLayout layout, py::handle scale_factor,
                                 py::handle valid_range, py::handle p99_removal, py::handle start,
                                 py::handle end) {
  FolderLoadOptions opt;
  opt.layout = layout;
  // Left unset for None, which lets core tell "not given" from a real factor and fall back to the
  // raster's declared scale.
  if (!scale_factor.is_none()) opt.scale_factor = arg_real(scale_factor, "scale_factor");
  opt.valid_range =
      pair_arg<double>(valid_range, "valid_range", [](py::handle v) { return py_float(v); });
  // Taken by Python truth, so 1 works as well as True.
  opt.p99_removal = py_truth(p99_removal);
  opt.start = date_arg(start, "global_start_date");
  opt.end = date_arg(end, "global_end_date");
  return opt;
}

// Plans and reads the folder into new arrays: (values, no-data mask, metadata).
py::tuple load(const DatasetLoader& loader, py::handle folder_path, const FolderLoadOptions& opt) {
  // Works in two passes: the plan finds the frames and their common size, then arrays of that size
  // are allocated and filled. Python objects are created between the passes, so the GIL is
  // released twice and not once around everything.
  const std::string folder = arg_path(folder_path, "folder_path");
  io::FolderPlan plan;
  {
    py::gil_scoped_release release;
    plan = io::plan_folder(folder, opt);
    // Has to come before the arrays are allocated, so that a cube too large for the process ends
    // in a clear error before any pixel is read.
    io::require_memory_for(plan, opt, loader.type);
  }
  const auto t = static_cast<py::ssize_t>(plan.frames.size());
  // 12 frames of 100 rows, 200 columns and 2 bands give values of shape (12, 100, 200, 2). The
  // mask has no band axis: (12, 100, 200), which is 240,000 flags.
  py::array values(loader.dtype, std::vector<py::ssize_t>{t, plan.height, plan.width, plan.bands});
  py::array_t<bool> mask(std::vector<py::ssize_t>{t, plan.height, plan.width});
  // numpy stores a bool in one byte, so core can write the flags as uint8. Both data pointers are
  // fetched here, while the GIL is still held.
  auto* flags = reinterpret_cast<uint8_t*>(mask.mutable_data());
  void* out = values.mutable_data();
  {
    // Core fills memory owned by `values` and `mask`. These locals keep it alive, and no Python
    // code can see the arrays before the function returns.
    py::gil_scoped_release release;
    io::read_folder_into(plan, opt, loader.type, out,
                         std::span<uint8_t>(flags, static_cast<size_t>(mask.size())));
  }
  py::dict meta = from_json(plan.meta);
  meta["trans_matrix"] = meta["transform"];  // one list, as the Zarr source gives it
  return py::make_tuple(values, mask, meta);
}

// The return section that the docstrings of the three load methods share.
constexpr const char* kReturns = R"doc(
Returns
-------
volume : numpy.ndarray
    (T, H, W, C) stored values (the scale factor is not applied) of the loader's dtype;
    0 at no-data pixels.
nodata_mask : numpy.ndarray
    (T, H, W) bool, True where a band holds its file's no-data value, is not finite, lies
    outside valid_range or does not fit the dtype.
meta : dict
    "n_bands", "height", "width", "timestamps", "t_norms", "crs", "transform",
    "trans_matrix", "bounds", "scale_factor", "add_offset", "dtype", "missing_fill" and,
    where known, "band_names".
)doc";

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(loaders, m) {
  namespace py = pybind11;
  using namespace zema::pyb;
  init_module(m);
  datetime_api();
  m.doc() = "Folders of GeoTIFF frames read into memory as (T, H, W, C) arrays.";

  // Parameter text shared by the three load methods. Each of them joins it into a temporary
  // string; pybind11 copies the text while def runs, so the temporary may end with the statement.
  const std::string common = R"doc(
scale_factor : float, optional
    Storage-to-physical factor reported in the metadata; None takes the first raster's
    declared scale, else 0.1.
valid_range : (float, float), optional
    (min, max) in physical units (stored value x scale + offset); outside is no data.
p99_removal : bool, default False
    Clip every band at the 99th percentile of its valid values.
global_start_date, global_end_date : datetime-like or None
    Frames at or after the start and before the end; t_norms run from the start (else the
    first frame) to the end (else the last frame). Naive times and text without an offset
    are UTC.
)doc";

  py::class_<DatasetLoader>(m, "ZEMADatasetLoader", py::dynamic_attr(), R"doc(
Reads a folder of GeoTIFF frames into memory, in one of three layouts.

Parameters
----------
dtype : numpy dtype, default float32
    Element type of the loaded values: float16, float32 or float64.
)doc")
      .def(py::init([](py::handle dtype) {
             DatasetLoader loader;
             // Accepts what numpy.dtype accepts, such as "float32" or numpy.float16.
             loader.dtype = py::dtype::from_args(py::reinterpret_borrow<py::object>(dtype));
             // Throws for an unsupported type, so no loader with such a dtype ever comes into
             // being and load() need not check again.
             loader.type = frame_type(loader.dtype);
             return loader;
           }),
           py::arg("dtype") = numpy().attr("float32"))
      .def_property_readonly("dtype", [](const DatasetLoader& l) { return l.dtype; })
      .def(
          "load_folder",
          [](const DatasetLoader& self, py::handle folder_path, py::handle expected_bands,
             py::handle scale_factor, py::handle valid_range, py::handle p99_removal,
             py::handle start, py::handle end) {
            // The options are complete before load() touches the folder, so a bad argument is
            // reported without any file being opened.
            auto opt = common_options(FolderLayout::kStandard, scale_factor, valid_range,
                                      p99_removal, start, end);
            opt.expected_bands = arg_int(expected_bands, "expected_bands");
            return load(self, folder_path, opt);
          },
          py::arg("folder_path"), py::arg("expected_bands") = 1,
          py::arg("scale_factor") = py::none(), py::arg("valid_range") = py::none(),
          py::arg("p99_removal") = false, py::arg("global_start_date") = py::none(),
          py::arg("global_end_date") = py::none(),
          (std::string(R"doc(Every .tif/.tiff file at the folder's top level is one frame with
`expected_bands` bands, dated by its file name.

Parameters
----------
folder_path : str or os.PathLike
expected_bands : int, default 1
    Bands of every frame file, 1..256.)doc") +
           common + kReturns + R"doc(
Raises
------
FileNotFoundError
    No such folder, or no .tif/.tiff file in it.
ValueError
    A file whose size or band count differs, or whose sample type, CRS, geotransform or
    band names differ from the first file's; no frame in the date range; a bad range; a
    cube larger than the memory the process can get.
)doc")
              .c_str())
      .def(
          "load_folder_HiGLASS",
          [](const DatasetLoader& self, py::handle folder_path, py::handle scale_factor,
             py::handle valid_range, py::handle p99_removal, py::handle start, py::handle end) {
            // This layout has no settings beyond the shared ones, so the options go straight to
            // load().
            return load(self, folder_path,
                        common_options(FolderLayout::kHiGlass, scale_factor, valid_range,
                                       p99_removal, start, end));
          },
          py::arg("folder_path"), py::arg("scale_factor") = py::none(),
          py::arg("valid_range") = py::none(), py::arg("p99_removal") = false,
          py::arg("global_start_date") = py::none(), py::arg("global_end_date") = py::none(),
          (std::string(R"doc(One HiGLASS product: single-band files, one per date, dated by their
"A<year><day of year>" token.

Parameters
----------
folder_path : str or os.PathLike)doc") +
           common + kReturns + R"doc(
Raises
------
FileNotFoundError
    No such folder, or no .tif/.tiff file in it.
ValueError
    Two files of one date; a file that is not one band of the first file's size.
)doc")
              .c_str())
      .def(
          "load_folder_HiGLASS_LAI_FPAR",
          [](const DatasetLoader& self, py::handle folder_path, py::handle tile_name,
             py::handle scale_factor, py::handle valid_range, py::handle p99_removal,
             py::handle start, py::handle end, py::handle year_range) {
            // The two settings that only this layout takes, the tile and the years, are added
            // after the shared ones.
            auto opt = common_options(FolderLayout::kLaiFpar, scale_factor, valid_range,
                                      p99_removal, start, end);
            // Taken through str(), so an object that is not a string is matched by its text.
            opt.tile_name = utf8_of(py::str(tile_name));
            // Both ends are read as integers and both years are kept: (2001, 2003) covers three
            // years. None leaves the years open.
            opt.year_range = pair_arg<int64_t>(
                year_range, "year_range", [](py::handle v) { return arg_int(v, "year_range"); });
            return load(self, folder_path, opt);
          },
          py::arg("folder_path"), py::arg("tile_name"), py::arg("scale_factor") = py::none(),
          py::arg("valid_range") = py::none(), py::arg("p99_removal") = false,
          py::arg("global_start_date") = py::none(), py::arg("global_end_date") = py::none(),
          py::arg("year_range") = py::none(),
          (std::string(R"doc(The HiGLASS LAI and FPAR products of one tile, anywhere below the
folder: a file is LAI or FPAR by the product name in its path, of the tile when its name holds
`tile_name` (case ignored). Each date with both products is one frame of two bands (LAI, FPAR);
dates with one product only are skipped, with a line saying how many.

Parameters
----------
folder_path : str or os.PathLike
tile_name : str
    The tile, such as "h20v04".)doc") +
           common + R"doc(year_range : (int, int), optional
    First and last year to keep, both included.)doc" +
           kReturns + R"doc(
Raises
------
FileNotFoundError
    No LAI or FPAR file of the tile below the folder.
ValueError
    No date with both products; two files of one product, tile and date; an empty year_range.
)doc")
              .c_str());
}
