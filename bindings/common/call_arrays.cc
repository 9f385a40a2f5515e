/*
 * Links each thread's live CallArrays into a stack and searches it from the innermost outwards, so
 * a nested call still finds arrays an outer one registered.
 */
#include "bindings/common/call_arrays.h"

namespace zema::pyb {
namespace {

thread_local CallArrays* innermost = nullptr;

}  // namespace

CallArrays::CallArrays() : outer_(innermost) { innermost = this; }

// Frames must end in reverse order of construction, or innermost would point at a dead one.
CallArrays::~CallArrays() { innermost = outer_; }

py::object CallArrays::find(const void* data, size_t nbytes, size_t itemsize) {
  for (const CallArrays* frame = innermost; frame != nullptr; frame = frame->outer_) {
    for (const py::array& a : frame->arrays_) {
      if (a.data() == data && static_cast<size_t>(a.nbytes()) == nbytes &&
          static_cast<size_t>(a.itemsize()) == itemsize) {
        return a;
      }
    }
  }
  return py::object();
}

}  // namespace zema::pyb
