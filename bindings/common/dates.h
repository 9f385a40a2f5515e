// Date-times between Python and core's format::TimePoint (UTC, microseconds). The datetime C
// API stays inside dates.cc, so including modules need no datetime.h of their own. Call these
// with the GIL held.
#pragma once

#include <optional>

#include "bindings/common/py.h"
#include "zema/format/dates.h"

namespace zema::pyb {

// Imports the C datetime API; a module calls it in its PYBIND11_MODULE body so that a failed
// import fails the module's import. Idempotent.
void datetime_api();

// True for a datetime.datetime (pandas' Timestamp and NaT included).
bool is_datetime(py::handle obj);

// A datetime.datetime's wall time (its offset ignored), to the microsecond.
// REQUIRES: is_datetime(obj).
format::TimePoint wall_time(py::handle obj);

// Any date-time: ISO-8601 text, datetime.datetime or pandas.Timestamp (aware ones moved to
// UTC, naive ones taken as UTC), numpy.datetime64 and, where `date_as_midnight`,
// datetime.date. NaT of pandas or numpy is std::nullopt, for the caller to word; anything
// else is the TypeError of throw_arg_type.
std::optional<format::TimePoint> time_or_nat_arg(py::handle obj, const char* name,
                                                 bool date_as_midnight);

// A naive datetime.datetime of `tp` (UTC wall time).
py::object to_datetime(format::TimePoint tp);

// An aware datetime.datetime of the instant `utc` written at UTC offset `offset`: tzinfo
// timezone.utc for a zero offset, else timezone(timedelta(offset)), as fromisoformat gives.
py::object to_aware_datetime(format::TimePoint utc, std::chrono::microseconds offset);

}  // namespace zema::pyb
