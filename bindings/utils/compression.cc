// zemakit.utils.compression: fast_decompress, the reading half of fast_compress.
#include "bindings/common/py.h"
#include "bindings/format/bytes_view.h"
#include "zema/format/zstd.h"

PYBIND11_MODULE(compression, m) {
  namespace py = pybind11;
  using namespace zema::pyb;
  init_module(m);
  m.doc() = "Decompression of one Zstandard frame that records its content size.";
  m.def(
      "fast_decompress",
      [](py::handle data) {
        BytesView view(data, "data");
        uint64_t size = 0;
        {
          py::gil_scoped_release nogil;
          size = zema::format::fast_decompressed_size(view.view());
        }
        // Decompress straight into the result: payloads can be large.
        auto out = py::reinterpret_steal<py::bytes>(
            PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
        if (!out) throw py::error_already_set();
        std::span<char> target(PyBytes_AS_STRING(out.ptr()), size);
        {
          py::gil_scoped_release nogil;
          zema::format::fast_decompress_into(view.view(), target);
        }
        return out;
      },
      py::arg("data"));
}
