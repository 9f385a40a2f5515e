// zemakit.utils.date_utils: normalised times and dates in file names. Date-times arrive as
// datetime.datetime (naive ones are UTC), pandas.Timestamp, numpy.datetime64 or ISO-8601 text.
#include "bindings/common/dates.h"
#include "bindings/common/py.h"
#include "zema/format/dates.h"

namespace zema::pyb {
namespace {

using format::TimePoint;

TimePoint time_arg(py::handle obj, const char* name) {
  const auto tp = time_or_nat_arg(obj, name, /*date_as_midnight=*/false);
  if (!tp) {
    throw ValueError(std::string("Argument '") + name +
                     "' is NaT (not a time); pass a valid date-time.");
  }
  return *tp;
}

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(date_utils, m) {
  namespace py = pybind11;
  using namespace zema::pyb;
  init_module(m);
  datetime_api();
  m.doc() = "Normalised times and the dates that file names hold.";
  m.def(
      "normalize_time",
      [](py::handle dt, py::handle start, py::handle end) {
        // One statement each: a refused argument is reported in argument order.
        const auto t = time_arg(dt, "dt");
        const auto t0 = time_arg(start, "start");
        const auto t1 = time_arg(end, "end");
        return zema::format::normalize_time(t, t0, t1);
      },
      py::arg("dt"), py::arg("start"), py::arg("end"));
  m.def(
      "parse_naive_iso",
      [](py::handle text) {
        return to_datetime(zema::format::parse_naive_iso(arg_text(text, "s")));
      },
      py::arg("s"));
  m.def(
      "extract_date_from_filename",
      [](py::handle filename) -> py::object {
        const auto found = zema::format::extract_date_from_filename(arg_text(filename, "filename"));
        return found ? to_datetime(*found) : py::object(py::none());
      },
      py::arg("filename"));
}
