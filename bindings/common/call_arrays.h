// The arrays a binding hands to core for the length of one call. Core passes spans on; when
// one of them reaches a Python stand-in device on the same thread, the stand-in receives the
// very array the binding converted (its shape, its identity, its lifetime) rather than a copy
// of the span, just as if the binding had called the stand-in itself.
// A CallArrays lives on one thread's stack, around the core call it serves.
// REQUIRES: the GIL is held by every member.
#pragma once

#include <cstddef>
#include <vector>

#include "bindings/common/py.h"

namespace zema::pyb {

class CallArrays {
 public:
  CallArrays();
  ~CallArrays();
  CallArrays(const CallArrays&) = delete;
  CallArrays& operator=(const CallArrays&) = delete;

  // Registers `array` (whose buffer core will see) and returns it.
  template <class A>
  A add(A array) {
    arrays_.push_back(array);
    return array;
  }

  // The array registered on this thread whose buffer is exactly `nbytes` at `data` in items of
  // `itemsize` bytes; a null object when there is none.
  static py::object find(const void* data, size_t nbytes, size_t itemsize);

 private:
  std::vector<py::array> arrays_;
  CallArrays* outer_;
};

}  // namespace zema::pyb
