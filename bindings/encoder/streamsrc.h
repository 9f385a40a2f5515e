// The C++ side of zemakit.encoder.streamsrc.ZarrStreamingSource, shared with the modules that
// read its frames in core (out-of-core training and the streaming passes): the core source,
// held shared so a training thread may keep reading it, and the element type of its frames.
// A module that takes one imports zemakit.encoder.streamsrc first.
#pragma once

#include <memory>

#include "bindings/common/py.h"
#include "zema/io/zarr_source.h"

namespace zema::pyb {

struct StreamSource {
  std::shared_ptr<io::ZarrStreamingSource> src;
  py::dtype dtype;
};

}  // namespace zema::pyb
