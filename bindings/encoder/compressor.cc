// zemakit.encoder.compressor: ZEMACompressor, which encodes one chunk of a data cube on the
// native engine: load, prepare, build the model, train, measure, package. Each group of
// methods is added from its own header; the work itself is core's (zema/encoder).
#include "bindings/encoder/compressor/compressor.h"

#include "bindings/encoder/compressor/fit.h"
#include "bindings/encoder/compressor/fit_pools.h"
#include "bindings/encoder/compressor/loading.h"
#include "bindings/encoder/compressor/model.h"
#include "bindings/encoder/compressor/packaging.h"
#include "bindings/encoder/compressor/prepare.h"
#include "bindings/encoder/compressor/residuals.h"
#include "bindings/encoder/compressor/setup.h"
#include "bindings/encoder/compressor/state.h"

PYBIND11_MODULE(compressor, m) {
  namespace py = pybind11;
  using namespace zema::pyb;
  using namespace zema::pyb::compressor;
  // Before numpy is imported by anything below: torch and numpy may each bring an OpenMP
  // runtime, and the process must not abort on the second one. A user's own choice stands.
  py::module_::import("os").attr("environ").attr("setdefault")("KMP_DUPLICATE_LIB_OK", "TRUE");
  init_module(m);
  m.doc() = "ZEMACompressor: encodes one chunk of a geospatial data cube on the native engine.";
  // What the methods look up by name on the module, imported at module import so that a
  // missing dependency fails the import rather than a later step.
  m.attr("np") = numpy();
  m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
  m.attr("json") = py::module_::import("json");
  m.attr("struct") = py::module_::import("struct");
  m.attr("gc") = py::module_::import("gc");
  m.attr("ThreadPoolExecutor") =
      py::module_::import("concurrent.futures").attr("ThreadPoolExecutor");
  m.attr("contextmanager") = py::module_::import("contextlib").attr("contextmanager");
  m.attr("ZEMADatasetLoader") =
      py::module_::import("zemakit.encoder.loaders").attr("ZEMADatasetLoader");
  m.attr("fast_compress") =
      py::module_::import("zemakit.encoder.compression").attr("fast_compress");
  m.attr("fast_decompress") =
      py::module_::import("zemakit.utils.compression").attr("fast_decompress");
  m.attr("normalize_time") = py::module_::import("zemakit.utils.date_utils").attr("normalize_time");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");

  Class cls(m, "ZEMACompressor", py::metaclass(compressor_metaclass(m)), py::dynamic_attr(),
            "Main compressor for geospatial time-series data.\n\n"
            "Handles data loading, model training, and model saving.\n"
            "Supports multiple data modes: standard, HiGLASS, HiGLASS LAI/FPAR.");
  add_setup(m, cls);
  add_state_fields(cls);
  add_loading(m, cls);
  add_prepare(m, cls);
  add_model(m, cls);
  add_fit(m, cls);
  add_fit_pools(m, cls);
  add_residuals(m, cls);
  add_packaging(m, cls);
}
