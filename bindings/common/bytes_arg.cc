#include "bindings/common/bytes_arg.h"

namespace zema::pyb {
namespace {

ByteView view_of_bytes(PyObject* b) {
  return {PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))};
}

}  // namespace

BytesArg::BytesArg(py::handle obj, const char* name, Hold hold) {
  PyObject* o = obj.ptr();
  if (PyBytes_Check(o)) {  // immutable: in place whatever the hold
    view_ = view_of_bytes(o);
    return;
  }
  // A str exports no buffer, so it is refused here with everything else that has none.
  if (!PyObject_CheckBuffer(o)) throw_arg_type(name, "bytes-like object", obj);
  if (hold == kBorrow) {
    if (PyObject_GetBuffer(o, &buffer_, PyBUF_SIMPLE) == 0) {
      exported_ = true;
      view_ = {static_cast<const char*>(buffer_.buf), static_cast<size_t>(buffer_.len)};
      return;
    }
    PyErr_Clear();  // not contiguous (a strided memoryview): copied below
  }
  copy_ = py::reinterpret_steal<py::object>(PyBytes_FromObject(o));
  if (!copy_) throw py::error_already_set();
  view_ = view_of_bytes(copy_.ptr());
}

BytesArg::~BytesArg() {
  if (exported_) PyBuffer_Release(&buffer_);
}

}  // namespace zema::pyb
