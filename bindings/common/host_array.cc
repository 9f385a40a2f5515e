/*
 * Carries arrays between Python and core without losing the caller's object. Going in,
 * host_array_of settles on an array core can read and stores it in a PyOrigin beside the value the
 * caller gave. Coming back, python_of returns that value, or wraps core's own storage with
 * numpy_view and stores the wrapper as the new origin.
 */
#include "bindings/common/host_array.h"

#include <string>
#include <utility>

namespace zema::pyb {
PyOrigin::PyOrigin(py::object object, py::object array)
    : object_(std::move(object)), array_(std::move(array)) {}

// A null origin also yields null, since dynamic_cast passes null through. The pointer is borrowed
// from the origin, so it must not outlive it.
const py::object* python_object(const std::shared_ptr<Origin>& origin) {
  const auto* py_origin = dynamic_cast<const PyOrigin*>(origin.get());
  return py_origin == nullptr ? nullptr : &py_origin->object();
}

// Kind and item size decide, not byte order: big-endian '>i4' is kind 'i', size 4, hence kInt32. A
// 16-byte float matches no size and reaches the throw.
Element element_of(const py::dtype& dtype) {
  const char kind = dtype.kind();
  const auto size = dtype.itemsize();
  if (kind == 'b') return Element::kBool;
  if (kind == 'f') {
    if (size == 2) return Element::kFloat16;
    if (size == 4) return Element::kFloat32;
    if (size == 8) return Element::kFloat64;
  }
  if (kind == 'i' || kind == 'u') {
    const bool u = kind == 'u';
    switch (size) {
      case 1: return u ? Element::kUint8 : Element::kInt8;
      case 2: return u ? Element::kUint16 : Element::kInt16;
      case 4: return u ? Element::kUint32 : Element::kInt32;
      case 8: return u ? Element::kUint64 : Element::kInt64;
      default: break;
    }
  }
  throw TypeError("array of numbers expected, got dtype " + utf8_of(py::str(py::handle(dtype))));
}

py::dtype dtype_of(Element type) { return py::dtype(std::string(element_name(type))); }

HostArray host_array_of(py::handle value, const char* name) {
  if (value.is_none()) {
    HostArray none;
    none.origin = std::make_shared<PyOrigin>(py::none());
    return none;
  }
  py::module_ np = numpy();
  py::object object = py::reinterpret_borrow<py::object>(value);
  py::object array = object;
  if (!py::isinstance(array, np.attr("ndarray"))) {
    array = py::hasattr(array, "detach") ? array.attr("detach")().attr("cpu")().attr("numpy")()
                                         : np.attr("asarray")(array);
  }
  py::array a = py::reinterpret_borrow<py::array>(array);
  Element type;
  try {
    type = element_of(a.dtype());
  } catch (const TypeError&) {
    throw TypeError(std::string(name) + " must be an array of numbers, got dtype " +
                    utf8_of(py::str(py::handle(a.dtype()))));
  }
  // Core reads C order in native byte order; anything else is read from a copy.
  const bool native = py::cast<bool>(a.dtype().attr("isnative"));
  // Swapping keeps kind and size, so `type` found above still holds.
  if (!native) a = np.attr("ascontiguousarray")(a, a.dtype().attr("newbyteorder")("="));
  if (!(a.flags() & py::array::c_style)) a = np.attr("ascontiguousarray")(a);
  HostArray h;
  h.type = type;
  h.data = const_cast<void*>(a.data());
  h.shape.assign(a.shape(), a.shape() + a.ndim());
  h.writable = a.writeable();
  // `a` may be a fresh copy that nothing else references; the origin keeps h.data valid after
  // return.
  h.origin = std::make_shared<PyOrigin>(std::move(object), a);
  return h;
}

py::array numpy_view(const HostArray& a) {
  // The capsule owns this extra reference, so the storage outlives a reassigned field for as long
  // as the view exists.
  auto* keep = new std::shared_ptr<Origin>(a.origin);
  py::capsule owner(keep, [](void* p) { delete static_cast<std::shared_ptr<Origin>*>(p); });
  std::vector<py::ssize_t> shape(a.shape.begin(), a.shape.end());
  py::array view(dtype_of(a.type), shape, a.data, owner);
  if (!a.writable) {
    py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  }
  return view;
}

py::object python_of(HostArray& a) {
  if (const py::object* object = python_object(a.origin)) return *object;
  if (!a.is_set()) return a.origin ? py::object(py::none()) : py::object();  // cleared: None
  py::array view = numpy_view(a);
  // The view's capsule still holds the former origin, so replacing it here does not free the
  // memory.
  a.origin = std::make_shared<PyOrigin>(view, view);
  return view;
}

}  // namespace zema::pyb
