// A Python reader object (a ZEMAReader, or whatever a pool's loader returns) as a core
// CachedReader. Core calls it without the GIL, so each call takes it. An ordinary Python
// error (an Exception) becomes a zema::RuntimeError, which the caches swallow where they
// release readers; KeyboardInterrupt and SystemExit pass on as they are. A reader without
// `estimated_resident_bytes` counts 0 bytes.
// REQUIRES: the GIL is held to build one; any thread may destroy one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "bindings/common/py.h"
#include "zema/dataset/reader_cache.h"

namespace zema::pyb {

template <class F>
decltype(auto) ordinary_errors(F&& f) {
  try {
    return f();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    throw RuntimeError(py::str(e.value()).cast<std::string>());
  }
}

class PyPooledReader : public dataset::CachedReader {
 public:
  explicit PyPooledReader(py::object obj) : obj_(std::move(obj)) {}

  void reset() override {
    py::gil_scoped_acquire gil;
    ordinary_errors([&] { obj_->attr("reset")(); });
  }

  int64_t estimated_resident_bytes() const override {
    py::gil_scoped_acquire gil;
    return ordinary_errors([&]() -> int64_t {
      py::object n = py::getattr(*obj_, "estimated_resident_bytes", py::none());
      return n.is_none() ? 0 : py_int(n);
    });
  }

  // REQUIRES: the GIL is held.
  const py::object& object() const { return *obj_; }

 private:
  GilHeld<> obj_;
};

}  // namespace zema::pyb
