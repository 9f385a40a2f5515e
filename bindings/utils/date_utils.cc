// zemakit.utils.date_utils: normalised times and dates in file names. Date-times arrive as
// datetime.datetime (naive ones are UTC), pandas.Timestamp, numpy.datetime64 or ISO-8601 text.
#include <Python.h>  // before datetime.h, which needs it
#include <datetime.h>

#include <limits>

#include "bindings/common/py.h"
#include "zema/format/dates.h"

namespace zema::pyb {
namespace {

using format::TimePoint;
using namespace std::chrono;

[[noreturn]] void not_a_time(const char* name) {
  throw ValueError(std::string("Argument '") + name +
                   "' is NaT (not a time); pass a valid date-time.");
}

TimePoint time_arg(py::handle obj, const char* name) {
  PyObject* o = obj.ptr();
  if (PyUnicode_Check(o)) return format::parse_iso_datetime(arg_text(obj, name));
  const std::string kind = type_name(obj);
  if (kind == "NaTType") not_a_time(name);  // pandas' NaT poses as a datetime
  if (PyDateTime_Check(o)) {
    const year_month_day ymd{year{PyDateTime_GET_YEAR(o)},
                             month{static_cast<unsigned>(PyDateTime_GET_MONTH(o))},
                             day{static_cast<unsigned>(PyDateTime_GET_DAY(o))}};
    TimePoint tp = TimePoint{sys_days{ymd}} + hours{PyDateTime_DATE_GET_HOUR(o)} +
                   minutes{PyDateTime_DATE_GET_MINUTE(o)} + seconds{PyDateTime_DATE_GET_SECOND(o)} +
                   microseconds{PyDateTime_DATE_GET_MICROSECOND(o)};
    py::object offset = obj.attr("utcoffset")();
    if (!offset.is_none()) {
      PyObject* d = offset.ptr();
      tp -= days{PyDateTime_DELTA_GET_DAYS(d)} + seconds{PyDateTime_DELTA_GET_SECONDS(d)} +
            microseconds{PyDateTime_DELTA_GET_MICROSECONDS(d)};
    }
    return tp;
  }
  if (kind == "datetime64") {
    const int64_t us = obj.attr("astype")("datetime64[us]").attr("astype")("int64").cast<int64_t>();
    if (us == std::numeric_limits<int64_t>::min()) not_a_time(name);
    return TimePoint{microseconds{us}};
  }
  throw_arg_type(name, "datetime", obj);
}

py::object naive_datetime(TimePoint tp) {
  const sys_days day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> t{tp - day};
  PyObject* out = PyDateTime_FromDateAndTime(
      static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
      static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(t.hours().count()),
      static_cast<int>(t.minutes().count()), static_cast<int>(t.seconds().count()),
      static_cast<int>(t.subseconds().count()));
  if (out == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(date_utils, m) {
  namespace py = pybind11;
  using namespace zema::pyb;
  init_module(m);
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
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
      "extract_date_from_filename",
      [](py::handle filename) -> py::object {
        const auto found = zema::format::extract_date_from_filename(arg_text(filename, "filename"));
        return found ? naive_datetime(*found) : py::object(py::none());
      },
      py::arg("filename"));
}
