// Date-time conversions shared by the input-source modules (hls, streamsrc, framestack,
// inputscan). Header-only: each module is its own extension and calls datetime_api() in its
// PYBIND11_MODULE body before using these.
#pragma once

#include <Python.h>  // before datetime.h, which needs it
#include <datetime.h>

#include <chrono>
#include <limits>
#include <string>

#include "bindings/common/py.h"
#include "zema/format/dates.h"

namespace zema::pyb {

// Imports the C datetime API into this module's translation unit.
inline void datetime_api() {
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
}

// A datetime.datetime's wall time (its offset ignored), to the microsecond.
inline format::TimePoint wall_time(PyObject* o) {
  using namespace std::chrono;
  const year_month_day ymd{year{PyDateTime_GET_YEAR(o)},
                           month{static_cast<unsigned>(PyDateTime_GET_MONTH(o))},
                           day{static_cast<unsigned>(PyDateTime_GET_DAY(o))}};
  return format::TimePoint{sys_days{ymd}} + hours{PyDateTime_DATE_GET_HOUR(o)} +
         minutes{PyDateTime_DATE_GET_MINUTE(o)} + seconds{PyDateTime_DATE_GET_SECOND(o)} +
         microseconds{PyDateTime_DATE_GET_MICROSECOND(o)};
}

// A bound compared with naive acquisition times: a naive datetime.datetime (pandas'
// Timestamp included). Anything else is the TypeError such a comparison raises.
inline format::TimePoint naive_datetime_arg(py::handle obj, const char* name) {
  PyObject* o = obj.ptr();
  if (!PyDateTime_Check(o) || type_name(obj) == "NaTType") {
    throw_arg_type(name, "datetime", obj);
  }
  if (!obj.attr("utcoffset")().is_none()) {
    throw TypeError(std::string("Argument '") + name +
                    "' must be a naive datetime (acquisition times carry no time zone)");
  }
  return wall_time(o);
}

// Any date-time a timestamp accepts: datetime.datetime or pandas.Timestamp (aware ones moved
// to UTC), datetime.date (midnight), numpy.datetime64, ISO-8601 text.
inline format::TimePoint timestamp_arg(py::handle obj, const char* name) {
  using namespace std::chrono;
  PyObject* o = obj.ptr();
  if (PyUnicode_Check(o)) return format::parse_iso_datetime(arg_text(obj, name));
  const std::string kind = type_name(obj);
  if (kind == "NaTType") throw ValueError(std::string("Argument '") + name + "' is NaT");
  if (PyDateTime_Check(o)) {
    format::TimePoint tp = wall_time(o);
    py::object offset = obj.attr("utcoffset")();
    if (!offset.is_none()) {
      PyObject* d = offset.ptr();
      tp -= days{PyDateTime_DELTA_GET_DAYS(d)} + seconds{PyDateTime_DELTA_GET_SECONDS(d)} +
            microseconds{PyDateTime_DELTA_GET_MICROSECONDS(d)};
    }
    return tp;
  }
  if (PyDate_Check(o)) {
    const year_month_day ymd{year{PyDateTime_GET_YEAR(o)},
                             month{static_cast<unsigned>(PyDateTime_GET_MONTH(o))},
                             day{static_cast<unsigned>(PyDateTime_GET_DAY(o))}};
    return format::TimePoint{sys_days{ymd}};
  }
  if (kind == "datetime64") {
    const int64_t us =
        obj.attr("astype")("datetime64[us]").attr("astype")("int64").cast<int64_t>();
    if (us == std::numeric_limits<int64_t>::min()) {
      throw ValueError(std::string("Argument '") + name + "' is NaT");
    }
    return format::TimePoint{microseconds{us}};
  }
  throw_arg_type(name, "datetime", obj);
}

// A naive datetime.datetime of `tp` (UTC wall time).
inline py::object to_datetime(format::TimePoint tp) {
  using namespace std::chrono;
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

}  // namespace zema::pyb
