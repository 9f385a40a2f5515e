// A caller's time as the dataset's time rules take it, and their instants as datetimes.
// Needs the GIL.
#pragma once

#include <string>

#include "bindings/common/dates.h"
#include "bindings/common/py.h"
#include "zema/dataset/time_rules.h"

namespace zema::pyb {

// int and bool are frame indices; numpy's integer scalars are not (they are refused by
// name). float and numpy's float64, a float subclass, are normalised times. A datetime
// without a zone is taken as UTC, like a text without one.
inline dataset::TimeSpec time_spec(py::handle time) {
  PyObject* o = time.ptr();
  if (PyLong_Check(o)) return dataset::FrameIndex{py_int(time)};
  if (PyUnicode_Check(o)) return utf8_of(time);
  if (is_datetime(time)) {
    const auto tp = time_or_nat_arg(time, "time", false);
    if (!tp) return dataset::OtherType{type_name(time)};  // NaT
    return dataset::Instant{*tp, py::repr(time).cast<std::string>()};
  }
  if (PyFloat_Check(o)) return dataset::NormTime{PyFloat_AS_DOUBLE(o), type_name(time)};
  return dataset::OtherType{type_name(time)};
}

inline py::object zoned_datetime(const dataset::ZonedTime& t) {
  return to_aware_datetime(t.utc, t.offset);
}

}  // namespace zema::pyb
