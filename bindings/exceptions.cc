// zemakit.exceptions: the package's error classes. Every other module imports it first
// (init_module), so its import is where the process is set up once: the one translator
// that raises core errors as Python classes, these among them, and the output sinks.
#include "bindings/common/py.h"

namespace py = pybind11;

namespace {

py::object make_class(py::module_& m, const char* name, py::handle base, const char* doc) {
  py::object cls = py::reinterpret_steal<py::object>(
      PyErr_NewExceptionWithDoc((std::string("zemakit.exceptions.") + name).c_str(), doc,
                                base.ptr(), nullptr));
  if (!cls) throw py::error_already_set();
  m.attr(name) = cls;
  return cls;
}

}  // namespace

PYBIND11_MODULE(exceptions, m) {
  m.doc() = "Error classes of zemakit.";
  py::object base = make_class(m, "ZEMAError", PyExc_Exception, "Base error of zemakit.");
  make_class(m, "CoordinateError", base, "Missing or unusable georeferencing.");
  make_class(m, "DecompressionError", base, "A stored payload could not be decompressed.");
  make_class(m, "QueryMemoryError", base, "A query would exceed the memory limit.");
  make_class(m, "NativeCapabilityError", PyExc_ValueError,
             "Raised when a model layout is outside the Native V1 profile.");
  zema::pyb::init_package();
}
