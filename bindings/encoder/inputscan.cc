// zemakit.encoder.inputscan: the input probe of a GeoTIFF file or folder of frames.
#include <array>

#include "bindings/common/py.h"
#include "bindings/encoder/probe_record.h"
#include "bindings/encoder/time_args.h"
#include "zema/plan/probe.h"

namespace zema::pyb {
namespace {

using Fields = std::array<py::object ProbeRecord::*, 13>;
// The fields as pointers to members, so that comparison, repr and the property definitions can
// loop over them. kNames, the docs table in the module and the braces that build a ProbeRecord
// follow the same order; a new field needs an entry in each, and the 13 above raised.
constexpr Fields kFields = {
    &ProbeRecord::input_folder, &ProbeRecord::input_files, &ProbeRecord::H,
    &ProbeRecord::W,            &ProbeRecord::T,           &ProbeRecord::n_bands,
    &ProbeRecord::dtype,        &ProbeRecord::dates,       &ProbeRecord::has_nodata,
    &ProbeRecord::crs,          &ProbeRecord::bounds,      &ProbeRecord::file_size_total,
    &ProbeRecord::notes};
// Entry i is the Python name of the member kFields[i]. The array's length is its own, so the
// compiler does not compare it with kFields.
constexpr const char* kNames[] = {"input_folder", "input_files", "H",      "W",
                                  "T",            "n_bands",     "dtype",  "dates",
                                  "has_nodata",   "crs",         "bounds", "file_size_total",
                                  "notes"};

// The tuple shares the field objects and copies none of them, so comparing two such tuples uses
// Python's == on the fields themselves.
py::tuple fields_of(const ProbeRecord& r) {
  py::tuple t(kFields.size());
  for (size_t i = 0; i < kFields.size(); ++i) t[i] = r.*kFields[i];
  return t;
}

// Turns core's result into Python objects, so the GIL must be held. The order of files and dates
// is taken over as found, which keeps them parallel.
ProbeRecord record_of(const plan::ProbeResult& found) {
  py::object Path = py::module_::import("pathlib").attr("Path");
  py::object folder = Path(found.input_folder);
  // A child of the folder is made without parsing its path again, as Path.iterdir makes
  // them: parsing dominates a probe of many small files.
  py::object child = py::getattr(folder, "_make_child_relpath", py::none());
  // The trailing slash keeps a sibling from matching. With folder "/data/in", "/data/in/a.tif" is
  // a direct child named "a.tif"; "/data/in2/a.tif" fails the prefix comparison, and
  // "/data/in/sub/a.tif" has a further slash after the prefix. The last two go through Path.
  const std::string prefix = found.input_folder + "/";
  const size_t n = found.input_files.size();
  // `files` and `dates` start with n empty slots, which the loops below must fill completely
  // before Python code sees the lists; `notes` starts empty and grows by append.
  py::list files(n), dates(n), notes;
  for (size_t i = 0; i < n; ++i) {
    const std::string& f = found.input_files[i];
    // The method looked up above is a private one of pathlib and may be absent; `child` is then
    // None and each file takes the Path branch, with the same paths as the result.
    const bool direct = !child.is_none() && f.size() > prefix.size() &&
                        f.compare(0, prefix.size(), prefix) == 0 &&
                        f.find('/', prefix.size()) == std::string::npos;
    py::object item;
    if (direct) {
      const py::str name(f.data() + prefix.size(), f.size() - prefix.size());
      // The call returns a new reference, or null with a Python error set. The reference is taken
      // over first and the error is then raised as a C++ exception.
      item = py::reinterpret_steal<py::object>(PyObject_CallOneArg(child.ptr(), name.ptr()));
      if (!item) throw py::error_already_set();
    } else {
      item = Path(f);
    }
    // PyList_SET_ITEM takes over the reference, hence release(). It does not drop an old entry, so
    // it suits slots that were never filled.
    PyList_SET_ITEM(files.ptr(), i, item.release().ptr());
  }
  // datetimes are immutable, so neighbours on one date share one.
  py::object last;
  for (size_t i = 0; i < n; ++i) {
    // Testing i == 0 first keeps the lookup of i - 1 in range. Dates A, A, B make two datetime
    // objects for three slots.
    if (i == 0 || found.dates[i] != found.dates[i - 1]) last = to_datetime(found.dates[i]);
    // The list takes over one reference per slot while `last` keeps its own for the next round, so
    // the count is raised first.
    PyList_SET_ITEM(dates.ptr(), i, last.inc_ref().ptr());
  }
  // Inside this loop n is a note and hides the file count above.
  for (const auto& n : found.notes) notes.append(py::str(n));
  py::object bounds = py::none();
  if (found.bounds) {
    const auto& b = *found.bounds;
    bounds = py::make_tuple(b[0], b[1], b[2], b[3]);
  }
  // Filled by position, so the values have to stay in the order in which ProbeRecord declares its
  // members.
  return ProbeRecord{folder,
                     files,
                     py::int_(found.H),
                     py::int_(found.W),
                     py::int_(found.T),
                     py::int_(found.n_bands),
                     py::str(found.dtype),
                     dates,
                     py::bool_(found.has_nodata),
                     found.crs ? py::object(py::str(*found.crs)) : py::object(py::none()),
                     bounds,
                     py::int_(found.file_size_total),
                     notes};
}

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(inputscan, m) {
  namespace py = pybind11;
  using namespace zema::pyb;
  init_module(m);
  datetime_api();
  m.doc() = "The input probe: a GeoTIFF file or folder of frames described from its headers.";

  // Stands for an omitted `notes`, so that each record gets a list of its own.
  static py::handle fresh_list = py::module_::import("builtins").attr("object")().release();

  auto cls = py::class_<ProbeRecord>(m, "ProbeResult",
                                     "Metadata of an input dataset (single TIF or folder of TIFs).");
  cls.def(py::init([](py::object input_folder, py::object input_files, py::object H, py::object W,
                      py::object T, py::object n_bands, py::object dtype, py::object dates,
                      py::object has_nodata, py::object crs, py::object bounds,
                      py::object file_size_total, py::object notes) {
            // Tested by identity, so an omitted argument is what matches; an explicit None, or a
            // list the caller passes, is stored as given.
            if (notes.is(fresh_list)) notes = py::list();
            return ProbeRecord{input_folder, input_files, H,   W,      T,
                               n_bands,      dtype,       dates, has_nodata, crs,
                               bounds,       file_size_total, notes};
          }),
          py::arg("input_folder"), py::arg("input_files"), py::arg("H"), py::arg("W"),
          py::arg("T"), py::arg("n_bands"), py::arg("dtype"), py::arg("dates"),
          py::arg("has_nodata"), py::arg("crs") = py::none(), py::arg("bounds") = py::none(),
          py::arg("file_size_total") = 0, py::arg_v("notes", fresh_list, "[]"));
  // Entry i documents kFields[i]; the loop below pairs the two by index.
  const char* docs[] = {
      "The folder given, or the single file's parent.",
      "Absolute paths of the GeoTIFF frames, in frame order.",
      "Rows of the metadata file (the first file in name order).",
      "Columns of the metadata file.",
      "Number of frames: the number of input files.",
      "Band count of the metadata file.",
      "numpy's name of the metadata file's first band type.",
      "One date-time per file, parallel to input_files.",
      "Whether the metadata file declares a no-data value.",
      "The metadata file's CRS (authority code, else WKT), or None.",
      "(left, bottom, right, top) of the metadata file, or None.",
      "Sum of the input files' sizes in bytes.",
      "Remarks on how the dates were obtained."};
  // The attributes can be reassigned from Python, so a record is mutable.
  for (size_t i = 0; i < kFields.size(); ++i) cls.def_readwrite(kNames[i], kFields[i], docs[i]);
  cls.def("__eq__", [](const ProbeRecord& a, py::handle b) -> py::object {
    // A foreign type gets NotImplemented, so Python tries the other side and ends with False. As
    // the class defines __eq__ and no __hash__, pybind11 makes its records unhashable.
    if (!py::isinstance<ProbeRecord>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(fields_of(a).equal(fields_of(b.cast<const ProbeRecord&>())));
  });
  cls.def("__repr__", [](const ProbeRecord& r) {
    std::string out = "ProbeResult(";
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (i) out += ", ";
      // Each value is shown by its own Python repr under its constructor keyword, in field order.
      out += std::string(kNames[i]) + "=" + py::repr(r.*kFields[i]).cast<std::string>();
    }
    return out + ")";
  });

  m.def(
      "probe",
      [](py::handle input_path) {
        const std::string path = arg_path(input_path, "input_path");
        // The path is plain text by now, so the probe can run without the GIL; record_of comes
        // afterwards because it creates Python objects.
        const zema::plan::ProbeResult found = nogil([&] { return zema::plan::probe(path); });
        return record_of(found);
      },
      py::arg("input_path"),
      R"doc(Describes a .tif/.tiff file, or a folder's top-level GeoTIFFs, without reading pixels.

Frames are dated from their file names and ordered by date; size, bands, sample type, CRS,
bounds and the no-data flag come from the header of the first file in name order.

Raises
------
ValueError
    A file that is not .tif/.tiff.
FileNotFoundError
    A folder without GeoTIFFs, or a path that is neither a file nor a folder.
)doc");
}
