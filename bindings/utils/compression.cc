// zemakit.utils.compression: fast_decompress, the reading half of fast_compress.
#include "bindings/common/bytes_arg.h"
#include "bindings/common/py.h"
#include "zema/format/zstd.h"

// Exposes one function that turns a Zstandard frame into a bytes object in two passes. The first
// obtains the content size, under the caller's limit if there is one; the second fills a result
// allocated at that size. The GIL is released for both passes and held for argument parsing and
// allocation.
PYBIND11_MODULE(compression, m) {
  namespace py = pybind11;
  using namespace zema::pyb;
  init_module(m);
  m.doc() = "Decompression of one Zstandard frame that records its content size.";
  m.def(
      "fast_decompress",
      [](py::handle data, py::handle max_size) {
        BytesArg view(data, "data");
        const std::optional<int64_t> limit = arg_opt_int(max_size, "max_size");
        // Must precede the unsigned cast below, where -1 would become 18446744073709551615 and
        // bound nothing.
        if (limit && *limit < 0) throw zema::ValueError("max_size must be 0 or more");
        uint64_t size = 0;
        {
          py::gil_scoped_release nogil;
          size = limit ? zema::format::fast_decompressed_size(view.view(),
                                                              static_cast<uint64_t>(*limit))
                       : zema::format::fast_decompressed_size(view.view());
        }
        // Decompress straight into the result: payloads can be large.
        auto out = py::reinterpret_steal<py::bytes>(
            PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
        if (!out) {
          if (!PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
          // Drops the pending MemoryError before the size is reported through the library's own
          // path.
          PyErr_Clear();
          zema::format::refuse_unallocatable(size);
        }
        std::span<char> target(PyBytes_AS_STRING(out.ptr()), size);
        {
          // No other Python code has seen the new object yet, so its buffer can be written without
          // the GIL.
          py::gil_scoped_release nogil;
          zema::format::fast_decompress_into(view.view(), target);
        }
        return out;
      },
      py::arg("data"), py::kw_only(), py::arg("max_size") = py::none(),
      "Decompress one frame; `max_size` bounds the content size it may declare.");
}
