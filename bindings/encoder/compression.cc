// zemakit.encoder.compression: fast_compress, one Zstandard frame that records its size.
#include "bindings/common/bytes_arg.h"
#include "bindings/common/py.h"
#include "zema/format/zstd.h"

// Views the caller's bytes, compresses them with the GIL released and returns the frame as a new
// bytes object.
PYBIND11_MODULE(compression, m) {
  namespace py = pybind11;
  using namespace zema::pyb;
  init_module(m);
  m.doc() = "Compression of payloads into one Zstandard frame.";
  m.def(
      "fast_compress",
      [](py::handle data) {
        BytesArg view(data, "data");
        std::string frame;
        {
          // The inner block ends the release before to_bytes, which creates a Python object.
          py::gil_scoped_release nogil;
          frame = zema::format::fast_compress(view.view());
        }
        return to_bytes(frame);
      },
      py::arg("data"));
}
