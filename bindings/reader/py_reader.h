// ZEMAReader's object: the core ChunkReader and the Python values the class shows. Shared
// with the modules that decode through a reader without calling its Python methods (a
// dataset stitching chunks). Members need the GIL unless a comment says otherwise.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "bindings/common/py.h"
#include "bindings/reader/engine/decoder_object.h"
#include "zema/reader/chunk_reader.h"

namespace zema::pyb {

struct PyReader {
  reader::ChunkReader core;
  std::string mode;
  bool gpu_quantized_upload = false;
  py::object decoder_pool = py::none();
  py::object model = py::none();
  // model's core decoder, when model is an EngineDecoder
  const engine_binding::Decoder* engine = nullptr;
  py::object model_config = py::none();
  py::object dataset_meta = py::none();
  bool has_residuals = false;
  py::object quant_mode = py::none();
  int64_t estimated_bytes = 0;
  std::string mask_version = "0.4";
  // The chunk key a dataset loaded it for, as its messages name the chunk; empty otherwise.
  std::string chunk_label;

  PyReader(reader::Backend b, std::string dev) : core(b, std::move(dev)) {}
};

inline void require_model(const PyReader& r) {
  if (r.model.is_none() || !r.core.loaded()) throw RuntimeError("Model not loaded.");
}

// Runs a query of the core reader with the GIL released throughout (a torch source takes it
// back for each batch). The engine decoder's kept weights are held meanwhile, so a switch to
// the CPU during the query never lets a Python buffer go without the GIL.
template <class F>
void run_query(const PyReader& r, F&& f) {
  std::optional<engine_binding::KeepKept> kept;
  if (r.engine != nullptr) kept.emplace(*r.engine);
  py::gil_scoped_release nogil;
  f();
}

}  // namespace zema::pyb
