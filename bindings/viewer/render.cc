// zemakit.viewer._render: the viewer's pixel and geometry work, registered by topic.
#include "bindings/common/py.h"
#include "bindings/viewer/render_kernels.h"
#include "bindings/viewer/view_geometry.h"

PYBIND11_MODULE(_render, m) {
  zema::pyb::init_module(m);
  m.doc() = "Pixels and geometry of the desktop viewer, computed by core.";
  zema::pyb::viewer::register_view_geometry(m);
  zema::pyb::viewer::register_render_kernels(m);
}
