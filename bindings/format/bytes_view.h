// BytesView: a bytes-like argument read in place, for binding files that hand large
// payloads to core without copying them first. Needs the GIL to construct and destroy.
#pragma once

#include <string>
#include <string_view>

#include "bindings/common/py.h"

namespace zema::pyb {

// A read-only view of a bytes-like argument (bytes, bytearray, memoryview, any contiguous
// buffer) without copying. Keeps the buffer exported, so a bytearray cannot be resized
// while the view lives; destroy it with the GIL held.
class BytesView {
 public:
  BytesView(py::handle obj, const char* name) {
    PyObject* o = obj.ptr();
    if (PyBytes_Check(o)) {
      view_ = {PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o))};
      return;
    }
    if (!PyUnicode_Check(o) && PyObject_CheckBuffer(o) &&
        PyObject_GetBuffer(o, &buffer_, PyBUF_SIMPLE) == 0) {
      exported_ = true;
      view_ = {static_cast<const char*>(buffer_.buf), static_cast<size_t>(buffer_.len)};
      return;
    }
    PyErr_Clear();
    copy_ = arg_bytes(obj, name);  // a non-contiguous memoryview, or the type error
    view_ = copy_;
  }
  ~BytesView() {
    if (exported_) PyBuffer_Release(&buffer_);
  }
  BytesView(const BytesView&) = delete;
  BytesView& operator=(const BytesView&) = delete;

  std::string_view view() const { return view_; }

 private:
  Py_buffer buffer_{};
  bool exported_ = false;
  std::string copy_;
  std::string_view view_;
};

}  // namespace zema::pyb
