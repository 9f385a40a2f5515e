// zemakit.reader.weightpack: packed weights for the native engine's dequantising upload.
// PackedWeights holds the caller's payload bytes object itself (shared, never copied).
#include "bindings/common/py.h"
#include "bindings/reader/quant_info.h"
#include "zema/codec/weights.h"

namespace py = pybind11;

namespace {

// A plain record: the four fields in order, compared and printed as a dataclass would be.
struct PackedWeights {
  // The fields carry no type of their own: packed_weights fills them with bytes, dict, list and
  // int, while the Python constructor stores whatever it is given.
  py::object raw;
  py::object info;
  py::object recipe;
  py::object count;

  // Builds a new tuple of references on each call, so comparing two records copies no payload.
  py::tuple fields() const { return py::make_tuple(raw, info, recipe, count); }
};

// The product is computed by Python, so it cannot overflow a C++ integer; a count of 1000 gives
// 4000.
py::object packed_nbytes(const PackedWeights& p) { return p.count * py::int_(4); }

// ZEMAReader._decode_weights_from_raw, loaded on first use so that importing this module
// does not load the reader.
py::object packed_decode(const PackedWeights& p) {
  py::object reader = py::module_::import("zemakit.reader.reader").attr("ZEMAReader");
  // Looked up on the class, so no reader is constructed here. Only raw and info are passed; the
  // recipe plays no part, and the result is not kept on the record.
  return reader.attr("_decode_weights_from_raw")(p.raw, p.info);
}

py::object packed_eq(const PackedWeights& self, py::handle other) {
  // NotImplemented lets Python try the other operand and then fall back to identity, so == with an
  // unrelated object gives False instead of raising.
  if (!py::isinstance<PackedWeights>(other))
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  // Tuple comparison takes identical objects as equal before comparing contents, so records
  // sharing one payload object skip its bytes. An exception from a field's own comparison
  // propagates.
  return py::bool_(self.fields().equal(other.cast<const PackedWeights&>().fields()));
}

std::string packed_repr(const PackedWeights& p) {
  return "PackedWeights(raw=" + py::repr(p.raw).cast<std::string>() +
         ", info=" + py::repr(p.info).cast<std::string>() +
         ", recipe=" + py::repr(p.recipe).cast<std::string>() +
         ", count=" + py::repr(p.count).cast<std::string>() + ")";
}

PackedWeights packed_weights(py::handle raw, py::handle info) {
  // Exact type checks refuse subclasses and None, and the unchecked bytes macros below rely on
  // this one.
  if (!PyBytes_CheckExact(raw.ptr())) zema::pyb::throw_arg_type("raw", "bytes", raw);
  if (!PyDict_CheckExact(info.ptr())) zema::pyb::throw_arg_type("info", "dict", info);
  const py::dict dict = py::reinterpret_borrow<py::dict>(info);
  // The length is explicit, so zero bytes inside the payload do not cut the view short. It borrows
  // the buffer, which the caller's reference keeps alive during the call.
  const std::string_view bytes(PyBytes_AS_STRING(raw.ptr()),
                               static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
  const zema::codec::WeightRecipe recipe =
      zema::codec::build_weight_recipe(bytes, zema::pyb::quant_info_json(dict));
  py::list words;
  // Words stay unsigned in Python: 0xFFFFFFFF becomes 4294967295, not -1.
  for (uint32_t w : recipe.words) words.append(py::int_(w));
  // A shallow copy: keys the caller later adds or removes do not reach the record, but nested
  // mutable values remain shared.
  py::object info_copy = py::reinterpret_steal<py::object>(PyDict_Copy(dict.ptr()));
  if (!info_copy) throw py::error_already_set();
  return PackedWeights{py::reinterpret_borrow<py::object>(raw), std::move(info_copy),
                       std::move(words), py::int_(recipe.count)};
}

}  // namespace

PYBIND11_MODULE(weightpack, m) {
  zema::pyb::init_module(m);
  m.doc() = "Chunk weights kept packed with their dequantisation recipe.";
  // Defining __eq__ without __hash__ makes pybind11 set __hash__ to None, so instances cannot be
  // dict keys or set members.
  py::class_<PackedWeights>(m, "PackedWeights",
                            "A decompressed weights payload with its dequantisation recipe.")
      .def(py::init([](py::object raw, py::object info, py::object recipe, py::object count) {
             return PackedWeights{std::move(raw), std::move(info), std::move(recipe),
                                  std::move(count)};
           }),
           py::arg("raw"), py::arg("info"), py::arg("recipe"), py::arg("count"))
      .def_property_readonly("raw", [](const PackedWeights& p) { return p.raw; })
      .def_property_readonly("info", [](const PackedWeights& p) { return p.info; })
      .def_property_readonly("recipe", [](const PackedWeights& p) { return p.recipe; })
      .def_property_readonly("count", [](const PackedWeights& p) { return p.count; })
      .def_property_readonly("nbytes", &packed_nbytes,
                             "count x 4: the float32 footprint of the weights on the device.")
      .def("decode", &packed_decode, "The flat float32 weight vector, decoded afresh.")
      .def("__eq__", &packed_eq, py::is_operator())
      .def("__repr__", &packed_repr);
  m.def("packed_weights", &packed_weights, py::arg("raw"), py::arg("info"),
        "Validates the quantisation info against the payload and packs it with its recipe.");
}
