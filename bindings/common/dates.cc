/*
 * Converts between Python date and time objects and TimePoint, a zoneless count of microseconds.
 * Incoming values pass through time_or_nat_arg, which shifts aware datetimes to UTC and returns
 * nullopt for not-a-time; outgoing ones are split into calendar and clock fields. The C API macros
 * go through a pointer that need_api fills, so each public function calls it first. The GIL must
 * be held throughout.
 */
#include "bindings/common/dates.h"

#include <Python.h>  // before datetime.h, which needs it
#include <datetime.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace zema::pyb {
namespace {

using format::TimePoint;
using namespace std::chrono;

// PyDateTimeAPI is this file's own static, so it is imported here whoever calls first.
void need_api() {
  if (PyDateTimeAPI != nullptr) return;
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
}

// REQUIRES a date or datetime and a loaded API: the macros read the fields unchecked.
TimePoint midnight(PyObject* o) {
  const year_month_day ymd{year{PyDateTime_GET_YEAR(o)},
                           month{static_cast<unsigned>(PyDateTime_GET_MONTH(o))},
                           day{static_cast<unsigned>(PyDateTime_GET_DAY(o))}};
  return TimePoint{sys_days{ymd}};
}

}  // namespace

void datetime_api() { need_api(); }

bool is_datetime(py::handle obj) {
  need_api();
  return PyDateTime_Check(obj.ptr());
}

// Ignores tzinfo: 12:00+02:00 gives 12:00. The caller must have checked the type.
TimePoint wall_time(py::handle obj) {
  need_api();
  PyObject* o = obj.ptr();
  return midnight(o) + hours{PyDateTime_DATE_GET_HOUR(o)} +
         minutes{PyDateTime_DATE_GET_MINUTE(o)} + seconds{PyDateTime_DATE_GET_SECOND(o)} +
         microseconds{PyDateTime_DATE_GET_MICROSECOND(o)};
}

std::optional<TimePoint> time_or_nat_arg(py::handle obj, const char* name,
                                         bool date_as_midnight) {
  need_api();
  PyObject* o = obj.ptr();
  if (PyUnicode_Check(o)) return format::parse_iso_datetime(arg_text(obj, name));
  const std::string kind = type_name(obj);
  if (kind == "NaTType") return std::nullopt;  // pandas' NaT poses as a datetime
  if (PyDateTime_Check(o)) {
    TimePoint tp = wall_time(obj);
    py::object offset = obj.attr("utcoffset")();
    if (!offset.is_none()) {
      PyObject* d = offset.ptr();
      // All three fields count, since Python normalises negative deltas: -05:00 is stored as -1
      // day plus 68400 s, which is -18000 s. A naive datetime skips this and is kept as it stands.
      tp -= days{PyDateTime_DELTA_GET_DAYS(d)} + seconds{PyDateTime_DELTA_GET_SECONDS(d)} +
            microseconds{PyDateTime_DELTA_GET_MICROSECONDS(d)};
    }
    return tp;
  }
  // Tested after datetime, which is a subclass of date and would lose its clock time here.
  if (date_as_midnight && PyDate_Check(o)) return midnight(o);
  if (kind == "datetime64") {
    const int64_t us =
        obj.attr("astype")("datetime64[us]").attr("astype")("int64").cast<int64_t>();
    // numpy stores NaT as the smallest int64.
    if (us == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return TimePoint{microseconds{us}};
  }
  throw_arg_type(name, "datetime", obj);
}

py::object to_datetime(TimePoint tp) {
  need_api();
  // Floor, not truncation, keeps times before 1970 on their own day: -1 us becomes 1969-12-31
  // 23:59:59.999999.
  const sys_days day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> t{tp - day};
  PyObject* out = PyDateTime_FromDateAndTime(
      static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
      static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(t.hours().count()),
      static_cast<int>(t.minutes().count()), static_cast<int>(t.seconds().count()),
      static_cast<int>(t.subseconds().count()));
  // Python refuses years outside 1 to 9999, and its exception is passed on.
  if (out == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

py::object to_aware_datetime(TimePoint utc, microseconds offset) {
  need_api();
  const TimePoint local = utc + offset;
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> t{local - day};
  PyObject* zone = nullptr;
  py::object held;
  if (offset.count() == 0) {
    zone = PyDateTime_TimeZone_UTC;
  } else {
    // Floor leaves a non-negative remainder: -1.5 s splits into -2 s and 500000 us.
    const auto secs = floor<seconds>(offset);
    PyObject* delta = PyDelta_FromDSU(0, static_cast<int>(secs.count()),
                                      static_cast<int>((offset - secs).count()));
    if (delta == nullptr) throw py::error_already_set();
    py::object d = py::reinterpret_steal<py::object>(delta);
    PyObject* tz = PyTimeZone_FromOffset(d.ptr());
    if (tz == nullptr) throw py::error_already_set();
    // Keeps the new zone alive until the datetime holds its own reference; the UTC singleton is
    // borrowed and needs no holder.
    held = py::reinterpret_steal<py::object>(tz);
    zone = held.ptr();
  }
  PyObject* out = PyDateTimeAPI->DateTime_FromDateAndTime(
      static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
      static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(t.hours().count()),
      static_cast<int>(t.minutes().count()), static_cast<int>(t.seconds().count()),
      static_cast<int>(t.subseconds().count()), zone, PyDateTimeAPI->DateTimeType);
  if (out == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

}  // namespace zema::pyb
