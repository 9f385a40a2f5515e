// The C++ object behind zemakit.reader.engine_decoder.EngineDecoder, for the modules that
// call its core decoder directly (the reader decodes through it with no Python in the path).
// pybind11 shares the registered type between the modules of one build, so a module that
// imports zemakit.reader.engine_decoder can cast the Python object to it. The Python object
// owns the Decoder; hold a reference to it for as long as the Decoder is used.
#pragma once

#include <memory>

#include "bindings/common/py.h"
#include "zema/engine/engine_decoder.h"

namespace zema::pyb::engine_binding {

struct ReloadCallback;  // python_pool.h; only engine_decoder.cc makes and reads one
using ReloadPtr = std::shared_ptr<ReloadCallback>;

// The core decoder, and the reload callback it was last given (kept here too, so the garbage
// collector sees a cycle through the reader).
struct Decoder {
  std::shared_ptr<engine::EngineDecoder> core;  // shared with a reader that built it
  ReloadPtr reload;
};

// The weights a decoder keeps, held across a core call that may let them go (a new load, the
// switch to the CPU), so that core never drops the last reference to a Python buffer, which
// would take the GIL. Made and dropped with the GIL held.
struct KeepKept {
  explicit KeepKept(const Decoder& d) : weights(d.core->kept_weights()) {}
  engine::WeightsPtr weights;
};

// The Decoder of a Python EngineDecoder; nullptr for any other object.
// REQUIRES: the GIL is held.
inline Decoder* decoder_of(py::handle obj) {
  if (!py::isinstance<Decoder>(obj)) return nullptr;
  Decoder& d = obj.cast<Decoder&>();
  return d.core ? &d : nullptr;
}

}  // namespace zema::pyb::engine_binding
