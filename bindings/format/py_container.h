// The Python face of a Container: the core object plus the Python records it hands out, so
// that `meta` and `manifest` are the same objects on every access. Shared with the modules
// that open a container themselves (a dataset) and show it as zemakit.format.Container.
// All members need the GIL.
#pragma once

#include <memory>
#include <utility>

#include "bindings/common/py.h"
#include "zema/format/container.h"

namespace zema::pyb {

class PyContainer {
 public:
  // Opens a path or a caller's binary stream (defined by zemakit.format.container).
  PyContainer(py::object src, py::object label);
  // Shows a container opened elsewhere.
  explicit PyContainer(std::shared_ptr<format::Container> core) : core_(std::move(core)) {}

  const format::Container& core() const { return *core_; }
  const std::shared_ptr<format::Container>& shared() const { return core_; }

  py::object meta() {
    if (!meta_) meta_ = py::cast(core_->meta());
    return meta_;
  }
  py::object manifest() {
    if (!manifest_) manifest_ = py::cast(core_->manifest());
    return manifest_;
  }

  void close() {
    py::gil_scoped_release nogil;
    core_->close();
  }

 private:
  std::shared_ptr<format::Container> core_;
  py::object meta_;
  py::object manifest_;
};

}  // namespace zema::pyb
