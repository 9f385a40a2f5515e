// The shim's state, and the reader queries it routes through the wrapped dataset's own
// reads (window, frame and pixel series) or answers from its metadata alone.
// REQUIRES: the GIL is held.
#pragma once

#include <cmath>
#include <string>

#include "bindings/common/py.h"
#include "bindings/dataset/dataset_object.h"
#include "zema/dataset/mosaic.h"

namespace zema::pyb {

// The values of `mask_vol` and `model`.
struct MaskMarker {};
// Carries no data, so the type itself is all that tells this marker apart from the mask's.
struct ModelMarker {};

// One wrapped dataset held in two forms: the routes call Python methods through ds_obj and read
// metadata through ds. ds starts null and the routes dereference it without a test, so it must be
// set before any of them runs.
struct PyMosaic {
  py::object ds_obj;
  PyDataset* ds = nullptr;
  py::object mode, device;
  bool has_residuals = false;
  py::object mask_vol = py::none();
  bool mask_is_static = false;
  py::object model;
  py::dict dataset_meta;

  // Makes no open check, which leaves it to callers that need only metadata; reads go through
  // open_view.
  dataset::MosaicView view() { return {ds->ds().meta(), ds->ds().manifest()}; }
  // The reads need an open dataset: ZEMAError "Dataset is closed." after reset.
  dataset::MosaicView open_view() {
    // Checked before the view is built, so a closed dataset raises here and no view is handed out.
    ds->ds().check_open();
    return view();
  }
};

template <class Class>
void register_routes(Class& cls) {
  using namespace py::literals;
  using py::arg;
  cls.def(
         "reconstruct_window",
         [](PyMosaic& s, py::handle t_idx, py::handle t_norm, int64_t row_off, int64_t col_off,
            int64_t height, int64_t width, py::handle band_idx) -> py::object {
           // An empty window is answered without a read, and the default height and width of 0
           // land here. Both spatial axes collapse together: height 0 with width 256 gives shape
           // (0, 0, bands), not (0, 256, bands).
           if (height <= 0 || width <= 0) {
             return numpy().attr("zeros")(py::make_tuple(0, 0, s.ds->ds().meta().n_bands()),
                                          "dtype"_a = "float32");
           }
           // The window tuple puts x before y, the reverse of this method's own argument order:
           // row_off 10, col_off 20, height 30, width 40 is passed as (20, 10, 40, 30).
           py::object res = s.ds_obj.attr("_extract")(
               py::make_tuple(col_off, row_off, width, height), py::none(), py::none(), py::none(),
               py::none(), "t_idx"_a = t_idx, "t_norm"_a = t_norm);
           // None or a negative index keeps every band. A result with one band is returned whole,
           // so band_idx is not checked against it.
           if (band_idx.is_none() || py_int(band_idx) < 0 ||
               py_int(res.attr("shape")[py::int_(2)]) <= 1) {
             return res;
           }
           // A one-wide slice keeps the band axis: band 2 of an (h, w, 4) result gives (h, w, 1).
           const int64_t b = py_int(band_idx);
           py::object all = py::slice(py::none(), py::none(), py::none());
           return res[py::make_tuple(all, all, py::slice(b, b + 1, 1))];
         },
         arg("t_idx") = py::none(), arg("t_norm") = py::none(), arg("row_off") = 0,
         arg("col_off") = 0, arg("height") = 0, arg("width") = 0, arg("band_idx") = -1)
      .def(
          "reconstruct_single_frame",
          [](PyMosaic& s, py::handle t_idx, py::handle band_idx, py::handle, py::handle,
             py::handle) -> py::object {
            // The read gets only the time; the band is picked afterwards from the whole frame.
            py::object frame = s.ds_obj.attr("read")("time"_a = py_int(t_idx));
            const int64_t n = py_int(frame.attr("shape")[py::int_(2)]);
            py::object all = py::slice(py::none(), py::none(), py::none());
            // An integer index drops the band axis, unlike the slice in reconstruct_window: (h, w,
            // 4) becomes (h, w).
            if (!band_idx.is_none() && py_int(band_idx) >= 0 && n > 1) {
              return frame[py::make_tuple(all, all, py::int_(py_int(band_idx)))];
            }
            // A single band is squeezed to (h, w) whatever band_idx says, so the result stays 3-D
            // only for several bands with none chosen.
            if (n == 1) return frame[py::make_tuple(all, all, py::int_(0))];
            return frame;
          },
          arg("t_idx"), arg("band_idx") = -1, arg("chunk_size") = 262144, arg("apply_mask") = true,
          arg("add_residuals") = true)
      .def(
          "reconstruct_pixel_series",
          [](PyMosaic& s, py::handle row, py::handle col) {
            return s.ds_obj.attr("series")("rowcol"_a = py::make_tuple(py_int(row), py_int(col)));
          },
          arg("row"), arg("col"))
      .def(
          "_lonlat_to_rowcol",
          [](PyMosaic& s, double lon, double lat) {
            const auto& tf = s.ds->ds().meta().transform;
            if (!tf) throw ValueError("dataset has no transform; lonlat unavailable");
            // Pixel (row, col) holds the map position, as the dataset's latlng finds it.
            const auto [col, row] = tf->world_to_pixel(lon, lat, zema::format::PixelRule::kFloor);
            // Must come before the casts below, since converting a NaN or an infinity to int64_t
            // is undefined in C++.
            if (!std::isfinite(col) || !std::isfinite(row)) {
              throw ValueError("lonlat (" + std::to_string(lon) + ", " + std::to_string(lat) +
                               ") has no pixel under the dataset's transform");
            }
            // Swaps the transform's (col, row) into (row, col). Nothing is clipped to the image,
            // so a point outside it can give a negative or too large index.
            return py::make_tuple(static_cast<int64_t>(row), static_cast<int64_t>(col));
          },
          arg("lon"), arg("lat"))
      .def("_coords_from_rowcol", [](PyMosaic&, py::args, const py::kwargs&) {
        throw NotImplementedError(
            "MultiChunkReaderShim._coords_from_rowcol: composite chunks have per-chunk coord "
            "spaces. Use reconstruct_window() instead.");
      });
}

}  // namespace zema::pyb
