// The conversions between a Python value and an array field held in core (HostArray), and the
// Origin that keeps what a caller set: the field gives that very object back, and core reads
// and changes its memory in place, as it would a plain attribute holding the array.
// REQUIRES: the GIL is held for every call here, except dropping a PyOrigin (GilHeld).
#pragma once

#include "bindings/common/py.h"
#include "zema/base/host_array.h"

namespace zema::pyb {

// What a caller set a field to (`object`), and the array core reads of it (`array`: the same
// object, or a copy in C order and native byte order when it was not).
class PyOrigin final : public Origin {
 public:
  explicit PyOrigin(py::object object, py::object array = py::object());
  const py::object& object() const { return *object_; }
  const py::object& array() const { return *array_; }

 private:
  GilHeld<> object_, array_;
};

// The Python object an origin keeps, or null for an origin of core's own.
const py::object* python_object(const std::shared_ptr<Origin>& origin);

Element element_of(const py::dtype& dtype);  // TypeError for a dtype that holds no numbers
py::dtype dtype_of(Element type);

// `value` as an array field named `name`: None unsets it (the field then reads None); a numpy array is taken as it is (a
// tensor is first detached and moved to the host, anything else goes through numpy.asarray).
// TypeError "<name> must be an array of numbers, got dtype <dtype>" otherwise.
HostArray host_array_of(py::handle value, const char* name);

// The field as Python sees it: the object it was set from (None included), else a numpy array
// over core's storage, which is kept as the field's origin so that the same array comes back
// each time; None for a field core cleared; null for a field never set (or deleted), which
// Python reports as a missing attribute.
py::object python_of(HostArray& a);

// A numpy array over `a`'s memory that keeps `a`'s storage alive. REQUIRES: a.is_set().
py::array numpy_view(const HostArray& a);

}  // namespace zema::pyb
