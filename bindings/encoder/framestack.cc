// zemakit.encoder.framestack: a dated GeoTIFF series converted into an NPY frame series.
#include <cmath>

#include "bindings/common/py.h"
#include "zema/io/framestack.h"

// Offers the core's GeoTIFF conversion to Python, with two helpers for no-data values. The
// conversion turns its arguments into C++ values, runs the whole job without the GIL and returns
// the path of the metadata file. The helpers work on single values and treat None as a value of
// its own.
PYBIND11_MODULE(framestack, m) {
  namespace py = pybind11;
  using namespace zema::pyb;
  init_module(m);
  m.doc() = "A dated GeoTIFF series converted into NPY frames (HWC) with metadata.json.";
  m.attr("METADATA_FILENAME") = zema::io::kMetadataFilename;
  m.attr("FORMAT_VERSION") = zema::io::kFormatVersion;

  m.def(
      "convert_tif_folder_to_npy",
      [](py::handle input_folder, py::handle output_folder, py::handle overwrite) {
        const std::string in = arg_path(input_folder, "input_folder");
        const std::string out = arg_path(output_folder, "output_folder");
        const bool again = py_truth(overwrite);
        // Declared outside the block so that it outlives the released section; the Path below
        // needs the GIL, which is back once the block closes.
        std::string meta;
        {
          py::gil_scoped_release release;
          meta = zema::io::convert_tif_folder_to_npy(in, out, again);
        }
        return py::module_::import("pathlib").attr("Path")(meta);
      },
      py::arg("input_folder"), py::arg("output_folder"), py::kw_only(),
      py::arg("overwrite") = false,
      R"doc(Converts a folder of dated GeoTIFF frames (or one .tif) into NPY frames.

Each frame becomes <name>.npy (rows x columns x bands, the source's data type) and
metadata.json lists the common metadata and the frames in date order. A second run keeps
frames whose NPY file fits and whose source is unchanged since it was converted.

Parameters
----------
input_folder, output_folder : str or os.PathLike
overwrite : bool, default False
    Rewrite every frame.

Returns
-------
pathlib.Path
    The written metadata.json.

Raises
------
ValueError
    Same input and output folder; two frames with one NPY name; bands of different types;
    a frame whose metadata differs from the first; an infinite no-data value.
FileExistsError
    An existing NPY file does not fit its source and `overwrite` is off.
OSError
    The output's file system has less free space than the frames still to be written,
    checked before the first one.
)doc");

  m.def(
      "_json_nodata",
      [](py::handle value) -> py::object {
        if (value.is_none()) return py::none();
        // NaN needs a form of its own because JSON has no literal for it.
        return from_json(zema::io::json_nodata(py_float(value)));
      },
      py::arg("value"), "metadata.json's form of a no-data value: None, 'NaN' or a float.");
  m.def(
      "_same_nodata",
      [](py::handle left, py::handle right) -> bool {
        // With just one side None the answer is false: None against 0.0 does not match.
        if (left.is_none() || right.is_none()) return left.is_none() && right.is_none();
        auto is_nan = [](py::handle v) {
          try {
            return std::isnan(py_float(v));
          } catch (const py::error_already_set&) {
            // A value that cannot be read as a float counts as not NaN, and the plain comparison
            // below decides.
            return false;
          }
        };
        // Tested apart because NaN does not equal itself.
        if (is_nan(left) && is_nan(right)) return true;
        // Python equality, so -9999 and -9999.0 are the same.
        return left.equal(right);
      },
      py::arg("left"), py::arg("right"), "Both None, both NaN, or equal.");
}
