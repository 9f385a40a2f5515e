// zemakit.encoder.streamsrc: ZarrStreamingSource, training frames read out of core from a
// consolidated Zarr store.
#include <memory>

#include "bindings/common/py.h"
#include "bindings/encoder/streamsrc.h"
#include "bindings/encoder/time_args.h"
#include "zema/io/zarr_source.h"

namespace zema::pyb {
namespace {

using io::FrameType;
using io::ZarrStreamingSource;

// Keeps the bound in two forms, the parsed timestamp and the caller's own text for it. None gives
// no bound, which leaves that end of the range open.
std::optional<io::TimeBound> bound_arg(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return io::TimeBound{timestamp_arg(obj, name), py::str(obj).cast<std::string>()};
}

}  // namespace
}  // namespace zema::pyb

// Registers the one class of this module. Its constructor turns the Python arguments into C++
// options, and the methods then work on the shared core source, releasing the interpreter lock
// around the long calls.
PYBIND11_MODULE(streamsrc, m) {
  namespace py = pybind11;
  using namespace zema::pyb;
  init_module(m);
  datetime_api();
  m.doc() = "Training frames read out of core from a consolidated Zarr store.";

  // Python sees the binding's StreamSource under the name ZarrStreamingSource; the core class of
  // that name sits behind its `src` pointer.
  py::class_<StreamSource>(m, "ZarrStreamingSource", R"doc(
Frames of one variable of a consolidated Zarr store (time, rows, columns), read on demand.

Parameters
----------
zarr_path : str
    Path or URI of the store.
variable : str or None
    Data variable; None takes the store's only data variable.
global_start_date, global_end_date : datetime-like or None
    The time range [start, end): frames at or after the start and before the end.
scale_factor : float, optional
    Storage-to-physical factor for a store without CF scaling of its own (a store's own
    scale_factor and add_offset are always applied, once).
valid_range : (float, float), optional
    (vmin, vmax) in physical units: the normalisation end points of read_timesteps.
dtype_np : numpy dtype, default float16
    Element type of the frames returned.

Raises
------
KeyError
    `variable` names no data variable of the store.
ValueError
    No variable given and not exactly one data variable; a variable whose metadata GDAL
    refuses (with GDAL's reason); an extent that is negative or beyond 2**20; an empty time
    range; a time axis whose units or calendar cannot be decoded.
OSError
    The store cannot be opened; an entry of a local store is not a regular file or folder
    (a FIFO would block every read).
)doc")
      .def(py::init([](py::handle zarr_path, py::handle variable, py::handle start,
                       py::handle end, py::handle scale_factor, py::handle valid_range,
                       py::handle dtype_np) {
             const std::string path = checked_path(arg_text(zarr_path, "zarr_path"));
             // The options start out unset, and an argument given as None leaves its option that
             // way, so the core source can tell "not given" from a value.
             zema::io::ZarrSourceOptions opt;
             opt.variable = arg_opt_text(variable, "variable");
             opt.start = bound_arg(start, "global_start_date");
             opt.end = bound_arg(end, "global_end_date");
             if (!scale_factor.is_none()) opt.scale_factor = arg_real(scale_factor, "scale_factor");
             auto obj = std::make_unique<StreamSource>();
             // Resolved before the store is opened, so something that is no dtype fails early.
             // from_args accepts what numpy accepts: a name, a scalar type or a dtype.
             obj->dtype = py::dtype::from_args(py::reinterpret_borrow<py::object>(dtype_np));
             if (!valid_range.is_none()) {
               // Read by subscript, so a tuple, a list or an array will do. Items after the second
               // are not looked at.
               const double lo = py_float(valid_range[py::int_(0)]);
               const double hi = py_float(valid_range[py::int_(1)]);
               opt.valid_range = std::make_pair(lo, hi);
             }
             {
               // Opening the store can be slow, so other Python threads may run meanwhile.
               // Everything used inside has already been converted to C++ values.
               py::gil_scoped_release release;
               obj->src = std::make_shared<ZarrStreamingSource>(path, opt);
             }
             return obj;
           }),
           py::arg("zarr_path"), py::arg("variable"), py::arg("global_start_date"),
           py::arg("global_end_date"), py::arg("scale_factor") = py::none(),
           py::arg("valid_range") = py::none(), py::arg("dtype_np") = numpy().attr("float16"))
      .def_property_readonly("n_timesteps", [](const StreamSource& s) { return s.src->n_timesteps(); })
      .def_property_readonly("height", [](const StreamSource& s) { return s.src->height(); })
      .def_property_readonly("width", [](const StreamSource& s) { return s.src->width(); })
      .def_property_readonly("n_bands", [](const StreamSource& s) { return s.src->n_bands(); })
      .def_property_readonly("valid_range", [](const StreamSource& s) -> py::object {
        // A source made without a range answers None here; such a source still has its sizes and
        // metadata, but read_timesteps needs the range.
        const auto& r = s.src->valid_range();
        if (!r) return py::none();
        return py::make_tuple(r->first, r->second);
      })
      .def_property_readonly("scale_factor", [](const StreamSource& s) { return s.src->scale_factor(); })
      .def(
          "build_meta_info",
          [](const StreamSource& s) {
            zema::Json info;
            {
              // The entries are collected as JSON without the lock. They become Python objects
              // only after this scope, since creating those requires it.
              py::gil_scoped_release release;
              info = s.src->build_meta_info();
            }
            py::dict out = from_json(info);
            out["trans_matrix"] = out["transform"];  // one shared list, as documented
            return out;
          },
          "The fourteen dataset metadata entries the compressor merges into its own.")
      .def(
          "read_timesteps",
          [](const StreamSource& s, py::handle time_indices) {
            py::module_ np = numpy();
            // The positions are converted to int64 first and then held as a contiguous array,
            // because `positions` below is a view into it. `idx` must therefore stay alive through
            // the read.
            auto idx = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(
                np.attr("asarray")(time_indices, np.attr("int64")));
            // ensure gives a null object when the conversion fails, so that is tested before ndim
            // is asked. A single number is refused as well, having no dimension; pass [5] rather
            // than 5.
            if (!idx || idx.ndim() != 1) throw zema::ValueError("time_indices must be 1-D");
            const auto positions = span_of(idx);
            const char kind = s.dtype.kind();
            const auto size = s.dtype.itemsize();
            FrameType type = FrameType::kFloat32;
            // For 2, 4 and 8 byte floats the reader writes straight into the returned array. Other
            // types, integers among them, take the detour through float32.
            bool direct = kind == 'f' && (size == 2 || size == 4 || size == 8);
            if (direct) type = size == 2 ? FrameType::kFloat16 : size == 4 ? FrameType::kFloat32 : FrameType::kFloat64;
            // Frames of another type are read as float32, then converted.
            s.src->require_memory_for_read(positions.size(), direct ? size : sizeof(float) + size);
            const std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(positions.size()),
                                                    s.src->height(), s.src->width(), 1};
            // The element type has to agree with `type`, because the reader is handed a bare
            // pointer and is told the layout only through that value.
            py::array out(direct ? s.dtype : py::dtype::of<float>(), shape);
            {
              py::gil_scoped_release release;
              s.src->read_timesteps_into(positions, type, out.mutable_data());
            }
            // astype makes the converted copy, and the float32 array is let go on return. An
            // integer dtype cuts fractions off, so values normalised to [0, 1] become mostly 0.
            if (!direct) return py::array(out.attr("astype")(s.dtype));
            return out;
          },
          py::arg("time_indices"),
          R"doc(Frames at the given positions of the range, normalised to [0, 1] over
valid_range, as a new (K, height, width, 1) array of the source's dtype.

Raises
------
ValueError
    `time_indices` is not one-dimensional; the source has no valid_range; the frames
    asked for need more memory than the process can get.
IndexError
    A position below 0 or not below n_timesteps.
)doc");
}
