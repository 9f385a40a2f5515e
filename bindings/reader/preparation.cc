// zemakit.reader.preparation: chunk payloads prepared ahead of decoding within a budget.
// A PreparedChunk holds host buffers only; decoders are made later by whoever consumes it.
#include "zema/reader/preparation.h"

#include <cmath>
#include <limits>

#include "bindings/common/py.h"
#include "bindings/reader/prepared_weights.h"

namespace py = pybind11;

namespace {

// A plain record: the five fields in order, compared and printed as a dataclass would be.
struct PreparedChunk {
  py::object sections;
  py::object weights_raw;
  py::object weights;
  py::object payload_bytes;
  py::object estimated_peak_bytes;

  // Equality goes through this tuple, so a field added to the struct takes part in == once it is
  // listed here; the repr names its fields separately.
  py::tuple fields() const {
    return py::make_tuple(sections, weights_raw, weights, payload_bytes, estimated_peak_bytes);
  }
};

py::object prepared_eq(const PreparedChunk& self, py::handle other) {
  // NotImplemented, unlike False, lets Python try the other operand's own comparison before it
  // falls back to identity, so `chunk == 3` ends as False without an error.
  if (!py::isinstance<PreparedChunk>(other))
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  return py::bool_(self.fields().equal(other.cast<const PreparedChunk&>().fields()));
}

std::string prepared_repr(const PreparedChunk& p) {
  auto r = [](const py::object& o) { return py::repr(o).cast<std::string>(); };
  return "PreparedChunk(sections=" + r(p.sections) + ", weights_raw=" + r(p.weights_raw) +
         ", weights=" + r(p.weights) + ", payload_bytes=" + r(p.payload_bytes) +
         ", estimated_peak_bytes=" + r(p.estimated_peak_bytes) + ")";
}

// int(budget), saturated: a budget past 64 bits allows every chunk, a negative one none.
int64_t budget_arg(py::handle budget) {
  PyObject* o = budget.ptr();
  double past = 0.0;
  if (PyLong_Check(o)) {
    int overflow = 0;
    // On overflow the call raises nothing and sets `overflow` to 1 or -1, so the sign alone picks
    // the limit: 2**70 gives 1 and then the int64 maximum, -2**70 gives -1 and then the minimum.
    PyLong_AsLongLongAndOverflow(o, &overflow);
    past = overflow;
  } else if (PyFloat_Check(o)) {
    const double d = PyFloat_AsDouble(o);
    // The constant is 2^63 as a double, the first magnitude that int64 cannot hold on the positive
    // side. NaN and the infinities leave `past` at 0 and go on to arg_int like any ordinary
    // number.
    if (std::isfinite(d) && std::fabs(d) >= 9.2233720368547758e18) past = d;
  }
  if (past > 0) return std::numeric_limits<int64_t>::max();
  if (past < 0) return std::numeric_limits<int64_t>::min();
  return zema::pyb::arg_int(budget, "budget");
}

py::object prepare_chunk(py::handle blob, py::handle budget, py::handle quantized) {
  if (!PyBytes_CheckExact(blob.ptr())) zema::pyb::throw_arg_type("blob", "bytes", blob);
  const int64_t limit = budget_arg(budget);
  // Truth testing may run a Python __bool__, so it happens before the GIL is released.
  const bool truth = zema::pyb::py_truth(quantized);
  // A view, not a copy: bytes are immutable and the caller's reference holds the object for the
  // whole call, which covers the stretch without the GIL.
  const std::string_view bytes(PyBytes_AS_STRING(blob.ptr()),
                               static_cast<size_t>(PyBytes_GET_SIZE(blob.ptr())));
  std::optional<zema::reader::PreparedChunk> prepared;
  {
    py::gil_scoped_release nogil;
    prepared = zema::reader::prepare_chunk(bytes, limit, truth);
  }
  // A chunk that was not prepared comes back as the very object passed in, so a caller tells the
  // two outcomes apart by type.
  if (!prepared) return py::reinterpret_borrow<py::object>(blob);

  py::module_::import("zemakit.format.chunk_io");  // registers ChunkSections
  // The sections are moved into their own shared object first; the rest of the chunk moves into
  // `shared` below, whose sections member is moved-from and must not be read.
  py::object sections =
      py::cast(std::make_shared<zema::format::ChunkSections>(std::move(prepared->sections)));
  const auto shared = std::make_shared<zema::reader::PreparedChunk>(std::move(*prepared));
  auto [raw, weights] = zema::pyb::prepared_weights(shared, /*writable=*/true);
  return py::cast(PreparedChunk{std::move(sections), std::move(raw), std::move(weights),
                                py::int_(shared->payload_bytes),
                                py::int_(shared->estimated_peak_bytes)});
}

}  // namespace

PYBIND11_MODULE(preparation, m) {
  zema::pyb::init_module(m);
  m.doc() = "Budgeted preparation of chunk payloads ahead of decoding.";
  // Python sees this module's record, not the core zema::reader::PreparedChunk of the same name.
  // Its constructor stores whatever objects it is given, unchecked. Defining __eq__ without
  // __hash__ makes instances unhashable.
  py::class_<PreparedChunk>(m, "PreparedChunk",
                            "A chunk binary parsed, with its weights decompressed and decoded.")
      .def(py::init([](py::object sections, py::object weights_raw, py::object weights,
                       py::object payload_bytes, py::object estimated_peak_bytes) {
             return PreparedChunk{std::move(sections), std::move(weights_raw), std::move(weights),
                                  std::move(payload_bytes), std::move(estimated_peak_bytes)};
           }),
           py::arg("sections"), py::arg("weights_raw"), py::arg("weights"),
           py::arg("payload_bytes"), py::arg("estimated_peak_bytes"))
      .def_property_readonly("sections", [](const PreparedChunk& p) { return p.sections; })
      .def_property_readonly("weights_raw", [](const PreparedChunk& p) { return p.weights_raw; })
      .def_property_readonly("weights", [](const PreparedChunk& p) { return p.weights; })
      .def_property_readonly("payload_bytes",
                             [](const PreparedChunk& p) { return p.payload_bytes; })
      .def_property_readonly("estimated_peak_bytes",
                             [](const PreparedChunk& p) { return p.estimated_peak_bytes; })
      .def("__eq__", &prepared_eq, py::is_operator())
      .def("__repr__", &prepared_repr);
  m.def("prepare_chunk", &prepare_chunk, py::arg("blob"), py::arg("budget"), py::kw_only(),
        py::arg("quantized") = false,
        "The chunk prepared when its memory estimate fits the budget, else the blob itself.");
}
