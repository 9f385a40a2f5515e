// zemakit.encoder.sources: the data-source layer's base class.
#include "bindings/common/py.h"
#include "bindings/encoder/data_source.h"

PYBIND11_MODULE(sources, m) {
  namespace py = pybind11;
  using zema::pyb::DataSource;
  zema::pyb::init_module(m);
  m.doc() = "The data-source layer: DataSource, the base class of the training-data sources.";
  py::class_<DataSource>(m, "DataSource", py::dynamic_attr(), R"doc(
Base class of the training-data sources (HlsTileSource and the like).

It holds no state and defines no operation: a source sets its own attributes and answers
``read_window``.
)doc")
      .def(py::init<>());
}
