// The collection module's records: QueryBlock, one frozen piece of a streamed query, and
// _Member, the record of one member container (core's Member). Needs the GIL.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/py.h"
#include "zema/dataset/collection_members.h"

namespace zema::pyb {

// Fields fixed at construction: the class has read-only properties and no instance dict, so
// an assignment to a field (or to a new name) is refused.
struct QueryBlock {
  py::object data, times, point_indices, window, bbox;
};

// A new reference, or the Python error (a MemoryError) that left it null. pybind11's own
// constructors of lists, dicts and numbers turn that error into a RuntimeError.
inline py::object new_ref(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// The member's record as a new dict, in Member::to_dict's order, built of Python objects
// alone: a MemoryError part way unwinds by reference counts, where a JSON value that failed
// to allocate would have to allocate again to be destroyed (and end the process).
inline py::object member_dict(const dataset::Member& m) {
  py::object bbox = new_ref(PyList_New(4));
  for (Py_ssize_t k = 0; k < 4; ++k) {
    PyList_SET_ITEM(bbox.ptr(), k, new_ref(PyFloat_FromDouble(m.bbox[k])).release().ptr());
  }
  py::object shape = new_ref(PyList_New(static_cast<Py_ssize_t>(m.shape.size())));
  for (size_t k = 0; k < m.shape.size(); ++k) {
    PyList_SET_ITEM(shape.ptr(), static_cast<Py_ssize_t>(k),
                    new_ref(PyLong_FromLongLong(m.shape[k])).release().ptr());
  }
  py::object d = new_ref(PyDict_New());
  auto put = [&](const char* key, const py::object& value) {
    if (PyDict_SetItemString(d.ptr(), key, value.ptr()) != 0) throw py::error_already_set();
  };
  put("id", new_ref(PyUnicode_FromStringAndSize(m.id.data(), static_cast<Py_ssize_t>(m.id.size()))));
  put("href",
      new_ref(PyUnicode_FromStringAndSize(m.href.data(), static_cast<Py_ssize_t>(m.href.size()))));
  put("bbox", bbox);
  put("shape", shape);
  put("size_bytes", new_ref(PyLong_FromLongLong(m.size_bytes)));
  put("modified_ns", new_ref(PyLong_FromLongLong(m.modified_ns)));
  return d;
}

inline void register_records(py::module_& m) {
  py::class_<QueryBlock>(m, "QueryBlock",
                         "One block of a streamed collection query (immutable).")
      .def(py::init([](py::object data, py::object times, py::object point_indices,
                       py::object window, py::object bbox) {
             return QueryBlock{std::move(data), std::move(times), std::move(point_indices),
                               std::move(window), std::move(bbox)};
           }),
           py::arg("data"), py::arg("times"), py::arg("point_indices") = py::none(),
           py::arg("window") = py::none(), py::arg("bbox") = py::none())
      .def_property_readonly("data", [](const QueryBlock& b) { return b.data; })
      .def_property_readonly("times", [](const QueryBlock& b) { return b.times; })
      .def_property_readonly("point_indices", [](const QueryBlock& b) { return b.point_indices; })
      .def_property_readonly("window", [](const QueryBlock& b) { return b.window; })
      .def_property_readonly("bbox", [](const QueryBlock& b) { return b.bbox; })
      .def("__repr__", [](const QueryBlock& b) {
        const std::string shape = py::repr(py::getattr(b.data, "shape", py::none()));
        return "QueryBlock(shape=" + shape + ", times=" + std::string(py::repr(b.times)) +
               ", point_indices=" + (b.point_indices.is_none() ? "None" : "[...]") +
               ", window=" + std::string(py::repr(b.window)) +
               ", bbox=" + std::string(py::repr(b.bbox)) + ")";
      });

  using dataset::Member;
  py::class_<Member>(m, "_Member", "The collection's record of one member container.")
      .def(py::init([](py::handle id, py::handle href, std::array<double, 4> bbox,
                       std::vector<int64_t> shape, py::handle size_bytes, py::handle modified_ns) {
             return Member{arg_text(id, "id"), arg_text(href, "href"), bbox, std::move(shape),
                           arg_int(size_bytes, "size_bytes"), arg_int(modified_ns, "modified_ns")};
           }),
           py::arg("id"), py::arg("href"), py::arg("bbox"), py::arg("shape"),
           py::arg("size_bytes"), py::arg("modified_ns"))
      .def_readwrite("id", &Member::id)
      .def_readwrite("href", &Member::href)
      .def_readwrite("bbox", &Member::bbox)
      .def_readwrite("shape", &Member::shape)
      .def_readwrite("size_bytes", &Member::size_bytes)
      .def_readwrite("modified_ns", &Member::modified_ns)
      .def("to_dict", &member_dict,
           "The record as a new mapping; its lists are copies.")
      .def("__eq__", [](const Member& a, py::object b) -> py::object {
        if (!py::isinstance<Member>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(a == b.cast<const Member&>());
      })
      .def("__repr__", [](const Member& mb) {
        return "_Member(id=" + py_quote(mb.id) + ", href=" + py_quote(mb.href) +
               ", bbox=" + std::string(py::repr(py::cast(mb.bbox))) +
               ", shape=" + std::string(py::repr(py::cast(mb.shape))) +
               ", size_bytes=" + std::to_string(mb.size_bytes) +
               ", modified_ns=" + std::to_string(mb.modified_ns) + ")";
      });
}

}  // namespace zema::pyb
