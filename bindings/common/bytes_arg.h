// BytesArg: a bytes-like argument (bytes, bytearray, memoryview, any object that exports a
// buffer) seen as the ByteView a core call takes. The one way a binding takes bytes, so every
// module accepts the same kinds and words the type error the same way.
// Construct and destroy it with the GIL held; view() may be read with the GIL released for
// as long as the BytesArg lives.
#pragma once

#include "bindings/common/py.h"
#include "zema/base/bytes.h"

namespace zema::pyb {

class BytesArg {
 public:
  // How the bytes are held while the view lives.
  enum Hold {
    // In place, copied only when the buffer is not contiguous. A mutable buffer stays
    // exported, so it cannot be resized or freed meanwhile, but another thread may write to
    // it while the GIL is released.
    kBorrow,
    // Unchanged: bytes in place, every other buffer copied. For a core call that reads the
    // bytes more than once and must see the same bytes each time (a checksum, then a write).
    kStable,
  };

  // TypeError "Argument 'name' has incorrect type (expected bytes-like object, got str)" for
  // a str and for any object without a buffer.
  BytesArg(py::handle obj, const char* name, Hold hold = kBorrow);
  ~BytesArg();
  BytesArg(const BytesArg&) = delete;
  BytesArg& operator=(const BytesArg&) = delete;

  ByteView view() const { return view_; }

 private:
  Py_buffer buffer_{};
  bool exported_ = false;
  py::object copy_;  // the bytes(obj) copy, when one was made
  ByteView view_;
};

}  // namespace zema::pyb
