// zemakit.format.spec: the constants of the .zema container format.
#include "zema/format/constants.h"

#include "bindings/common/py.h"

// Runs once, on import, and copies the C++ constants into plain module attributes, so Python and
// core share one definition.
PYBIND11_MODULE(spec, m) {
  namespace py = pybind11;
  namespace f = zema::format;
  zema::pyb::init_module(m);
  m.doc() = "Constants of the .zema container format.";
  // Pointer and length are passed together, so the text need not end in a null byte; the same
  // holds for the names below.
  m.attr("META_FILENAME") = py::str(f::kMetaFilename.data(), f::kMetaFilename.size());
  m.attr("MANIFEST_FILENAME") = py::str(f::kManifestFilename.data(), f::kManifestFilename.size());
  m.attr("CHUNK_DIR") = py::str(f::kChunkDir.data(), f::kChunkDir.size());
  m.attr("CHUNK_SUFFIX") = py::str(f::kChunkSuffix.data(), f::kChunkSuffix.size());
  // Bytes rather than str, because callers compare it with raw file content.
  m.attr("ZIP_MAGIC") =
      py::bytes(reinterpret_cast<const char*>(f::kZipMagic.data()), f::kZipMagic.size());
  py::list sidecars;
  for (std::string_view name : f::kReservedSidecars)
    sidecars.append(py::str(name.data(), name.size()));
  m.attr("RESERVED_SIDECARS") = sidecars;
  m.attr("FORMAT_NAME") = py::str(f::kFormatName.data(), f::kFormatName.size());
  m.attr("FORMAT_VERSION") = py::str(f::kFormatVersion.data(), f::kFormatVersion.size());
}
