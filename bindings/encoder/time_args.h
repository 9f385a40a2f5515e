// Date-time arguments of the input-source modules (hls, streamsrc, framestack, inputscan).
// Each module calls datetime_api() in its PYBIND11_MODULE body before using these.
#pragma once

#include <string>

#include "bindings/common/dates.h"
#include "bindings/common/py.h"
#include "zema/format/dates.h"

namespace zema::pyb {

// A bound compared with naive acquisition times: a naive datetime.datetime (pandas'
// Timestamp included). Anything else is the TypeError such a comparison raises.
inline format::TimePoint naive_datetime_arg(py::handle obj, const char* name) {
  if (!is_datetime(obj) || type_name(obj) == "NaTType") {
    throw_arg_type(name, "datetime", obj);
  }
  if (!obj.attr("utcoffset")().is_none()) {
    throw TypeError(std::string("Argument '") + name +
                    "' must be a naive datetime (acquisition times carry no time zone)");
  }
  return wall_time(obj);
}

// Any date-time a timestamp accepts: datetime.datetime or pandas.Timestamp (aware ones moved
// to UTC), datetime.date (midnight), numpy.datetime64, ISO-8601 text.
inline format::TimePoint timestamp_arg(py::handle obj, const char* name) {
  const auto tp = time_or_nat_arg(obj, name, /*date_as_midnight=*/true);
  if (!tp) throw ValueError(std::string("Argument '") + name + "' is NaT");
  return *tp;
}

}  // namespace zema::pyb
