// zemakit.encoder.inputscan: the input scan of a GeoTIFF series (the files and their dates).
#include "bindings/common/py.h"
#include "bindings/encoder/time_args.h"
#include "zema/io/inputscan.h"

namespace zema::pyb {
namespace {

struct ProbeRecord {
  py::object input_folder, input_files, dates;
};

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(inputscan, m) {
  namespace py = pybind11;
  using namespace zema::pyb;
  init_module(m);
  datetime_api();
  m.doc() = "The input scan of a GeoTIFF series: its frame files and a date for each.";

  py::class_<ProbeRecord>(m, "ProbeResult", "Metadata of an input dataset (single TIF or folder of TIFs).")
      .def(py::init([](py::object input_folder, py::object input_files, py::object dates) {
             return ProbeRecord{std::move(input_folder), std::move(input_files), std::move(dates)};
           }),
           py::arg("input_folder"), py::arg("input_files"), py::arg("dates"))
      .def_readwrite("input_folder", &ProbeRecord::input_folder, "The folder that holds the inputs.")
      .def_readwrite("input_files", &ProbeRecord::input_files,
                     "Absolute paths of the GeoTIFF frames, in series order.")
      .def_readwrite("dates", &ProbeRecord::dates, "One date-time per file, parallel to input_files.")
      .def_property_readonly("T", [](const ProbeRecord& r) { return py::len(r.input_files); },
                             "Number of frames.")
      .def("__eq__", [](const ProbeRecord& a, const ProbeRecord& b) {
        return a.input_folder.equal(b.input_folder) && a.input_files.equal(b.input_files) &&
               a.dates.equal(b.dates);
      })
      .def("__repr__", [](const ProbeRecord& r) {
        return "ProbeResult(input_folder=" + py::repr(r.input_folder).cast<std::string>() +
               ", input_files=" + py::repr(r.input_files).cast<std::string>() +
               ", dates=" + py::repr(r.dates).cast<std::string>() + ")";
      });

  m.def(
      "probe",
      [](py::handle input_path) {
        const std::string path = arg_path(input_path, "input_path");
        zema::io::ProbeResult found;
        {
          py::gil_scoped_release release;
          found = zema::io::probe(path);
        }
        py::object Path = py::module_::import("pathlib").attr("Path");
        py::list files, dates;
        for (const auto& f : found.input_files) files.append(Path(f));
        for (const auto& d : found.dates) dates.append(to_datetime(d));
        return ProbeRecord{Path(found.input_folder), files, dates};
      },
      py::arg("input_path"),
      R"doc(The frames of a .tif/.tiff file or of a folder's top-level GeoTIFFs, with dates.

Raises
------
ValueError
    A file that is not .tif/.tiff.
FileNotFoundError
    A folder without GeoTIFFs, or a path that is neither a file nor a folder.
)doc");
}
