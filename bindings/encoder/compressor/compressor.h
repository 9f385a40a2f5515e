// The compressor's class object and the hooks through which each group of its methods is
// added. Every field lives in the instance dictionary: the steps talk to each other, and
// callers and subclasses read or replace them, only by name.
#pragma once

#include "bindings/common/py.h"

namespace zema::pyb::compressor {

struct Compressor {};
using Class = py::class_<Compressor>;

// self.<name>, and self.<name> or `fallback` when the field is absent.
inline py::object field(py::handle self, const char* name) { return self.attr(name); }
inline py::object field_or(py::handle self, const char* name, py::object fallback) {
  return py::getattr(self, name, std::move(fallback));
}

}  // namespace zema::pyb::compressor
