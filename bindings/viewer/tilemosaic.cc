// zemakit.viewer.tilemosaic: MultiChunkReaderShim, one reader surface over a multi-chunk
// ZEMADataset, and its two markers. Flags, metadata, chunk times, mask and residual
// assembly, grid decoding and the mosaic render are core's (zema/dataset/mosaic*.h); this file
// converts, registers and releases the GIL around every core call that decodes.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/common/py.h"
#include "bindings/viewer/tilemosaic_chunks.h"
#include "bindings/viewer/tilemosaic_routes.h"
#include "zema/dataset/mosaic.h"
#include "zema/dataset/mosaic_masks.h"

namespace py = pybind11;
using namespace py::literals;

namespace zema::pyb {
namespace {

PyMosaic make_mosaic(py::object dataset) {
  // Imported for its effect only: the isinstance test below can succeed only once PyDataset is
  // registered with pybind11.
  py::module_::import("zemakit.dataset.dataset");
  if (!py::isinstance<PyDataset>(dataset)) {
    throw TypeError("MultiChunkReaderShim wraps a ZEMADataset, not " + type_name(dataset));
  }
  PyMosaic s;
  // ds is a raw pointer to the C++ object inside the Python dataset. Holding ds_obj keeps that
  // object alive, so the two must be set together and ds must not be used after ds_obj is dropped.
  s.ds_obj = dataset;
  s.ds = &dataset.cast<PyDataset&>();
  s.mode = dataset.attr("mode");
  // mode can be any Python object. Only a str is passed on as text; anything else reaches
  // mosaic_device as an empty optional, while s.mode keeps the original object.
  const std::optional<std::string> mode =
      PyUnicode_Check(s.mode.ptr()) ? std::optional(utf8_of(s.mode)) : std::nullopt;
  s.device = py::str(dataset::mosaic_device(mode));
  const format::Container& box = *s.ds->ds().container();
  const format::Manifest& manifest = s.ds->ds().manifest();
  // The chunk heads are read from the container without the GIL, so nothing in this lambda may
  // touch a Python object.
  const dataset::MosaicFlags flags = nogil([&] {
    std::vector<std::optional<format::ChunkFlags>> heads;
    for (const format::ChunkEntry& e : manifest.chunks) {
      // The try sits inside the loop so that one bad chunk does not prevent construction. heads
      // still gets one entry per chunk in manifest order: with the second of three unreadable it
      // holds flags, an empty entry, flags.
      try {
        heads.emplace_back(box.peek_chunk_flags(e.file));
      } catch (const std::exception&) {
        heads.emplace_back();  // an unreadable head counts as neither mask nor residuals
      }
    }
    return dataset::aggregate_flags(heads);
  });
  s.has_residuals = flags.has_residuals;
  // Callers test mask_vol to learn whether there is a mask, so the marker is set only when some
  // chunk has one. It holds no pixels; those come from the get_mask methods.
  if (flags.has_mask) s.mask_vol = py::cast(MaskMarker{});
  s.mask_is_static = flags.mask_is_static;
  s.model = py::cast(ModelMarker{});
  // Core builds the composite metadata as JSON, and from_json turns it into Python objects after
  // the GIL is back.
  s.dataset_meta = from_json(dataset::composite_meta(s.ds->ds().meta()));
  return s;
}

// Keeps a missing value apart from zero: None gives an empty optional, 0.0 gives an optional
// holding 0.0.
std::optional<double> opt_real(py::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  return arg_real(v, name);
}

// A sequence of indices as int64 values; ValueError for more than one dimension.
std::vector<int64_t> indices(py::handle v, const char* name) {
  auto a = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(v);
  if (!a) throw TypeError(std::string(name) + " must be a sequence of integers");
  // A single number is zero-dimensional and passes, so 5 gives the one index {5}. Higher shapes
  // are refused, not flattened.
  if (a.ndim() > 1) {
    throw ValueError(std::string(name) + " must be one-dimensional, got " +
                     std::to_string(a.ndim()) + " dimensions");
  }
  // Copied out of the array, so core can read the indices without the GIL.
  return {a.data(), a.data() + a.size()};
}

// Both pixel axes are 0 even if only one index list was empty, but the band count is kept, so the
// result still has three dimensions.
py::array_t<float> empty_frame(int64_t bands) {
  return py::array_t<float>(std::vector<py::ssize_t>{0, 0, static_cast<py::ssize_t>(bands)});
}

// The support span of a chunk's frames [tb0, tb1) under the manifest's temporal margin.
dataset::IndexRange time_support(PyMosaic& s, py::handle tb) {
  auto ends = unpack(tb, 2);
  dataset::IndexRange st{py_int(ends[0]), py_int(ends[1])};
  const int64_t margin = s.ds->ds().manifest().t_overlap;
  // The widened span is clamped to the dataset. With a margin of 3 and 21 frames, (10, 20) becomes
  // (7, 21), since 23 is cut to 21; a start of 2 becomes 0, not -1. Without a margin the given
  // ends are used unchanged.
  if (margin > 0) {
    st.lo = std::max<int64_t>(st.lo - margin, 0);
    st.hi = std::min(st.hi + margin, s.ds->ds().meta().n_frames());
  }
  return st;
}

// Decodes the pixels at the crossings of rows and columns for one moment into a new float array.
// Arguments, output and source are prepared under the GIL, and the decoding then runs without it.
py::array_t<float> render(PyMosaic& s, py::handle t_norm, py::handle t_idx, py::handle rows_obj,
                          py::handle cols_obj, bool apply_mask, bool add_residuals,
                          bool retain_readers) {
  const std::vector<int64_t> rows = indices(rows_obj, "row_idx_np");
  const std::vector<int64_t> cols = indices(cols_obj, "col_idx_np");
  const int64_t bands = s.ds->ds().meta().n_bands();
  // Ends here before a view is opened or the time arguments are converted, so a bad t_norm or
  // t_idx is not reported for an empty grid.
  if (rows.empty() || cols.empty()) return empty_frame(bands);
  dataset::RenderRequest r{opt_real(t_norm, "t_norm"), arg_opt_int(t_idx, "t_idx"), rows, cols,
                           apply_mask, add_residuals, retain_readers};
  // A new array_t holds uninitialised memory, so the core call has to write every value, including
  // those no chunk covers.
  py::array_t<float> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows.size()),
                                                  static_cast<py::ssize_t>(cols.size()),
                                                  static_cast<py::ssize_t>(bands)});
  std::span<float> dst(out.mutable_data(), static_cast<size_t>(out.size()));
  DatasetMosaicSource source(*s.ds);
  // open_view() is called inside the released section, so it must not touch Python objects.
  nogil([&] { dataset::render_decimated_into(s.open_view(), source, r, dst); });
  return out;
}

// Decodes a grid from a single chunk reader, with rows and columns counted inside that chunk. The
// two _decode_grid methods differ only in the backend name they pass and in the import of torch.
py::array_t<float> decode_as(py::handle cr, py::handle rows_obj, py::handle cols_obj,
                             py::handle t_val, py::handle bh, py::handle bw, const char* backend) {
  // As in make_mosaic, the import has to come first: the cast below works only once PyReader is
  // registered with pybind11.
  py::module_::import("zemakit.reader.reader");
  PyReader& r = cr.cast<PyReader&>();
  // Comes before the argument conversions, so a reader that is refused here is reported ahead of a
  // bad index list.
  require_model(r);
  const std::vector<int64_t> rows = indices(rows_obj, "local_rows");
  const std::vector<int64_t> cols = indices(cols_obj, "local_cols");
  const dataset::GridRequest g{rows, cols, arg_real(t_val, "t_val_f"), arg_int(bh, "bh"),
                               arg_int(bw, "bw")};
  // Zero and negative sizes stop here, before the output is allocated or core is called.
  if (g.bh < 1 || g.bw < 1) {
    throw ValueError("bh and bw must be at least 1, got " + std::to_string(g.bh) + " and " +
                     std::to_string(g.bw));
  }
  // The band count comes from the chunk's own reader, not from the dataset, because the shim takes
  // no part in this decode.
  const int64_t bands = r.core.geometry().bands;
  py::array_t<float> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows.size()),
                                                  static_cast<py::ssize_t>(cols.size()),
                                                  static_cast<py::ssize_t>(bands)});
  ReaderChunk chunk(nullptr, r, std::string(backend));
  std::span<float> dst(out.mutable_data(), static_cast<size_t>(out.size()));
  nogil([&] { dataset::decode_grid(chunk, g, dst); });
  return out;
}

// Core writes masks as bytes, while Python callers expect a boolean array. astype makes a new
// array in which any non-zero byte becomes True.
py::object mask_bool(py::array_t<uint8_t>& a) { return a.attr("astype")("bool"); }

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(tilemosaic, m) {
  using namespace zema;
  using namespace zema::pyb;
  using py::arg;
  init_module(m);
  m.doc() = "The tiled mosaic reader: one reader surface over a multi-chunk ZEMADataset.";

  // Always true, so code that tests mask_vol for truth works as it would with a real volume.
  py::class_<MaskMarker>(m, "_CompositeMaskSentinel",
                         "Stands for a mask volume: some chunk has a no-data mask.")
      .def("__bool__", [](const MaskMarker&) { return true; })
      .def("__repr__", [](const MaskMarker&) { return "<composite-mask>"; });
  // eval() returns the object itself so that calls can be chained, and parameters() is an empty
  // iterator. __call__ accepts any arguments, so a call always ends in the explanatory error and
  // not in a signature mismatch.
  py::class_<ModelMarker>(m, "_CompositeModelSentinel",
                          "Stands for a model: accepts eval() and parameters(), refuses calls.")
      .def("eval", [](py::object self) { return self; })
      .def("parameters", [](const ModelMarker&) { return py::iter(py::tuple()); })
      .def("__bool__", [](const ModelMarker&) { return true; })
      .def("__call__", [](const ModelMarker&, py::args, const py::kwargs&) {
        throw NotImplementedError(
            "MultiChunkReaderShim.model is not directly callable. Use "
            "shim.reconstruct_window(...) for batched inference.");
      });

  py::class_<PyMosaic> cls(m, "MultiChunkReaderShim",
                           "A multi-chunk ZEMADataset with the surface of a loaded ZEMAReader.");
  // Set on the class, so it can be read without an instance.
  cls.attr("is_composite") = true;
  cls.def(py::init(&make_mosaic), arg("dataset"))
      .def_property_readonly("_ds", [](PyMosaic& s) { return s.ds_obj; })
      .def_property_readonly("mode", [](PyMosaic& s) { return s.mode; })
      .def_property_readonly("device", [](PyMosaic& s) { return s.device; })
      .def_property_readonly("has_residuals", [](PyMosaic& s) { return s.has_residuals; })
      .def_property_readonly("mask_vol", [](PyMosaic& s) { return s.mask_vol; })
      .def_property_readonly("mask_is_static", [](PyMosaic& s) { return s.mask_is_static; })
      .def_property_readonly("quant_mode", [](PyMosaic&) { return py::none(); })
      .def_property_readonly("model", [](PyMosaic& s) { return s.model; })
      .def_property_readonly("dataset_meta", [](PyMosaic& s) { return s.dataset_meta; })
      .def("reset", [](PyMosaic& s) {
        // This closes the wrapped dataset itself, not a private copy, so other holders of the same
        // dataset object see it closed too.
        try {
          nogil([&] { s.ds->ds().close(); });
        } catch (const std::exception&) {
          // a failing close leaves the shim spent all the same
        }
      });

  cls.def(
         "render_decimated_window",
         [](PyMosaic& s, py::handle t_norm, py::handle t_idx, py::handle rows, py::handle cols,
            bool apply_mask, bool add_residuals, bool retain_readers) {
           // The three switches are keyword-only in Python, which keeps them from being mixed up
           // by position; all are on by default.
           return render(s, t_norm, t_idx, rows, cols, apply_mask, add_residuals,
                         retain_readers);
         },
         arg("t_norm"), arg("t_idx"), arg("row_idx_np"), arg("col_idx_np"), py::kw_only(),
         arg("apply_mask") = true, arg("add_residuals") = true, arg("retain_readers") = true)
      .def(
          "_decode_grid_native",
          [](PyMosaic&, py::handle cr, py::handle rows, py::handle cols, py::handle t,
             py::handle bh, py::handle bw) { return decode_as(cr, rows, cols, t, bh, bw, "native"); },
          arg("cr"), arg("local_rows"), arg("local_cols"), arg("t_val_f"), arg("bh"), arg("bw"))
      .def(
          "_decode_grid_tcnn",
          [](PyMosaic&, py::handle cr, py::handle rows, py::handle cols, py::handle t,
             py::handle bh, py::handle bw) {
            py::module_::import("torch");  // its absence is the caller's import error
            return decode_as(cr, rows, cols, t, bh, bw, "tcnn");
          },
          arg("cr"), arg("local_rows"), arg("local_cols"), arg("t_val_f"), arg("bh"), arg("bw"))
      .def(
          "_chunk_t_val",
          [](PyMosaic& s, py::handle chunk_reader, py::handle t_idx, py::handle t_norm,
             py::handle tb) {
            // Stays under the GIL throughout: the chunk wraps a Python reader, and the time
            // arguments are converted within the call itself.
            MetaChunk chunk(chunk_reader);
            const dataset::IndexRange st = time_support(s, tb);
            // Borrowed from the metadata, and null when the dataset has no time information.
            const format::TimeInfo* time = s.ds->ds().meta().time.get();
            return dataset::chunk_t_val(chunk, arg_opt_int(t_idx, "t_idx"),
                                        opt_real(t_norm, "t_norm"), st, time);
          },
          arg("chunk_reader"), arg("t_idx"), arg("t_norm"), arg("tb"));

  cls.def(
         "get_mask",
         [](PyMosaic& s, py::handle t_idx) {
           const int64_t t = arg_int(t_idx, "t_idx");
           const format::Meta& meta = s.ds->ds().meta();
           // One byte per pixel of the full dataset grid, rows first. For a view at reduced size
           // get_mask_decimated avoids this full allocation.
           py::array_t<uint8_t> out(std::vector<py::ssize_t>{meta.height(), meta.width()});
           std::span<uint8_t> dst(out.mutable_data(), static_cast<size_t>(out.size()));
           DatasetMosaicSource source(*s.ds);
           nogil([&] { dataset::composite_mask_into(s.open_view(), source, t, dst); });
           return mask_bool(out);
         },
         arg("t_idx"))
      .def(
          "get_mask_decimated",
          [](PyMosaic& s, py::handle t_idx, py::handle rows_obj, py::handle cols_obj) {
            // Unlike render, there is no early return for empty lists: no rows and 5 columns give
            // a 0 x 5 array, and core is still called.
            const std::vector<int64_t> rows = indices(rows_obj, "row_idx_np");
            const std::vector<int64_t> cols = indices(cols_obj, "col_idx_np");
            const std::optional<int64_t> t = arg_opt_int(t_idx, "t_idx");
            py::array_t<uint8_t> out(std::vector<py::ssize_t>{
                static_cast<py::ssize_t>(rows.size()), static_cast<py::ssize_t>(cols.size())});
            std::span<uint8_t> dst(out.mutable_data(), static_cast<size_t>(out.size()));
            DatasetMosaicSource source(*s.ds);
            nogil([&] {
              // Without a frame index the call goes through view() and not open_view(), the one
              // place here that does so. Both branches fill the same dst.
              if (!t) return dataset::composite_mask_decimated_into(s.view(), source, t, rows,
                                                                    cols, dst);
              dataset::composite_mask_decimated_into(s.open_view(), source, t, rows, cols, dst);
            });
            return mask_bool(out);
          },
          arg("t_idx"), arg("row_idx_np"), arg("col_idx_np"))
      .def(
          "get_pixel_mask_series",
          [](PyMosaic& s, py::handle row, py::handle col) {
            const int64_t r = arg_int(row, "row"), c = arg_int(col, "col");
            // One entry per frame of the whole dataset, so position i in the result is frame i,
            // whichever chunk holds it.
            py::array_t<uint8_t> out(std::vector<py::ssize_t>{s.ds->ds().meta().n_frames()});
            std::span<uint8_t> dst(out.mutable_data(), static_cast<size_t>(out.size()));
            DatasetMosaicSource source(*s.ds);
            nogil([&] {
              dataset::composite_pixel_mask_series_into(s.open_view(), source, r, c, dst);
            });
            return mask_bool(out);
          },
          arg("row"), arg("col"))
      .def(
          "get_residual",
          [](PyMosaic& s, py::handle t_idx) -> py::object {
            // Checked before t_idx is converted, so a dataset without residuals gives None
            // whatever index is passed, and no full frame is allocated.
            if (!s.has_residuals) return py::none();
            const int64_t t = arg_int(t_idx, "t_idx");
            const format::Meta& meta = s.ds->ds().meta();
            py::array_t<float> out(
                std::vector<py::ssize_t>{meta.height(), meta.width(), meta.n_bands()});
            std::span<float> dst(out.mutable_data(), static_cast<size_t>(out.size()));
            DatasetMosaicSource source(*s.ds);
            // Core reports whether it had any residual for this frame. If not, the array is
            // dropped and the caller gets None, the same answer as for a dataset without
            // residuals.
            const bool any = nogil(
                [&] { return dataset::composite_residual_into(s.open_view(), source, t, dst); });
            return any ? py::object(out) : py::none();
          },
          arg("t_idx"));

  register_routes(cls);
}
