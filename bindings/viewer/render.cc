// zemakit.viewer._render: the viewer's pixel and geometry work, registered by topic.
#include "bindings/common/py.h"
#include "bindings/viewer/render_kernels.h"

PYBIND11_MODULE(_render, m) {
  zema::pyb::init_module(m);
  zema::pyb::viewer::register_render_kernels(m);
}
