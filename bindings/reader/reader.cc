// zemakit.reader.reader: the reader class. For now it holds the class-level weight decoding
// that packed weights and chunk preparation rely on; loading and queries join it later.
#include "bindings/common/py.h"
#include "bindings/reader/quant_info.h"
#include "zema/codec/weights.h"

namespace py = pybind11;

namespace {

// The reader of one chunk; this class grows the loading and query methods.
class ZEMAReader {};

py::array_t<float> decode_weights_from_raw(py::handle raw, py::handle info) {
  if (!PyBytes_CheckExact(raw.ptr())) zema::pyb::throw_arg_type("raw", "bytes", raw);
  if (!PyDict_CheckExact(info.ptr())) zema::pyb::throw_arg_type("info", "dict", info);
  const zema::Json q = zema::pyb::quant_info_json(py::reinterpret_borrow<py::dict>(info));
  // bytes are immutable, so the view stays valid without the GIL.
  const std::string_view bytes(PyBytes_AS_STRING(raw.ptr()),
                               static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
  const zema::codec::WeightLayout layout = zema::codec::decode_layout(bytes, q);
  auto [out, span] = zema::pyb::new_array<float>({static_cast<py::ssize_t>(layout.count)});
  {
    py::gil_scoped_release nogil;
    zema::codec::decode_weights_into(bytes, layout, span);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(reader, m) {
  zema::pyb::init_module(m);
  m.doc() = "The chunk reader of .zema containers.";
  py::class_<ZEMAReader>(m, "ZEMAReader", "Reads and reconstructs one chunk of a container.")
      .def_static("_decode_weights_from_raw", &decode_weights_from_raw, py::arg("raw"),
                  py::arg("info"),
                  "The flat float32 weight vector of a decompressed weights payload.");
}
