// The Python side of a ZEMADataset: the core Dataset, the Python objects the class shows
// (its Container, the pools it was given, the live prefetch_stats dict, the cached
// timestamps list) and the factory that makes its chunk readers as ZEMAReader objects.
// Needs the GIL, except where core calls the factory (it takes the GIL itself).
// Threads: every bound call that reaches the core dataset goes through ds(), whose gate holds
// the dataset for the rest of that call; so threads that share one dataset take turns, call
// by call, instead of driving its caches at once.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "bindings/common/call_gate.h"
#include "bindings/common/py.h"
#include "bindings/dataset/dataset_reader.h"
#include "bindings/dataset/pooled_reader.h"
#include "zema/dataset/dataset.h"

namespace zema::pyb {

class PyReaderFactory final : public dataset::ReaderFactory {
 public:
  PyReaderFactory(std::string mode, py::object decoder_pool, bool quantized)
      : mode_(std::move(mode)), decoder_pool_(std::move(decoder_pool)), quantized_(quantized) {}

  std::shared_ptr<dataset::CachedReader> build(const dataset::ReaderSource& s) override {
    using namespace py::literals;
    py::gil_scoped_acquire gil;
    py::object reader = py::module_::import("zemakit.reader.reader")
                            .attr("ZEMAReader")("mode"_a = mode_, "decoder_pool"_a = *decoder_pool_,
                                                "gpu_quantized_upload"_a = quantized_);
    py::module_::import("zemakit.format.chunk_io");  // registers ChunkSections
    // The reader only reads the sections, which nobody else holds once the payload is taken.
    py::object sections =
        py::cast(std::const_pointer_cast<format::ChunkSections>(s.sections));
    py::object meta = from_json(s.reader_meta);
    if (s.prepared) {
      // Handed over in core form, so the weights are never copied into Python values.
      py::object prepared = py::cast(std::const_pointer_cast<reader::PreparedChunk>(s.prepared));
      reader.attr("load_chunk_bytes")(py::none(), meta, "_prefetched_sections"_a = sections,
                                      "_prepared_weights"_a = prepared);
    } else {
      reader.attr("load_chunk_bytes")(py::none(), meta, "_prefetched_sections"_a = sections);
    }
    reader.cast<PyReader&>().chunk_label = dataset::chunk_key_repr(s.entry->id);
    return std::make_shared<DatasetReader>(std::move(reader));
  }

 private:
  std::string mode_;
  GilHeld<> decoder_pool_;
  bool quantized_;
};

struct PyDataset {
  std::unique_ptr<PyReaderFactory> factory;
  py::object reader_pool = py::none();
  py::object decoder_pool = py::none();
  py::dict prefetch_stats;
  std::unique_ptr<dataset::Dataset> core;
  py::object container;            // the zemakit.format.Container over core's
  py::object timestamps = py::none();  // the cached list, once parsed
  CallGate gate;

  // The core dataset, held by this thread until the running bound call returns.
  dataset::Dataset& ds() {
    gate.enter();
    return *core;
  }
};

// The Python object a core reader stands for.
inline py::object reader_object(const std::shared_ptr<dataset::CachedReader>& r) {
  auto* py_reader = dynamic_cast<PyPooledReader*>(r.get());
  if (py_reader == nullptr) throw RuntimeError("a chunk reader that is no Python object");
  return py_reader->object();
}

// Copies the core counters into the live dict, keeping its identity.
inline void mirror_stats(py::dict& out, const dataset::PrefetchStats& stats) {
  for (const auto& [key, value] : stats.items()) {
    if (const auto* i = std::get_if<int64_t>(&value)) {
      out[key] = py::int_(*i);
    } else {
      out[key] = py::float_(std::get<double>(value));
    }
  }
}

inline dataset::ChunkKey chunk_key_of(py::handle entry_id) {
  dataset::ChunkKey key;
  for (py::handle v : entry_id) key.push_back(py_int(v));
  return key;
}

inline py::tuple key_tuple(const dataset::ChunkKey& key) {
  py::tuple t(key.size());
  for (size_t i = 0; i < key.size(); ++i) t[i] = py::int_(key[i]);
  return t;
}

}  // namespace zema::pyb
