// The mosaic's view of a ZEMADataset: its own reader cache as a core MosaicSource, each
// ZEMAReader it serves as a MosaicChunk that decodes through the core reader without the GIL
// (a torch network takes it back per batch), and a bare reader-shaped object with a
// `dataset_meta` dict as a chunk that only answers times.
// REQUIRES: the GIL is held to build these; their core calls may run without it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bindings/common/py.h"
#include "bindings/dataset/dataset_object.h"
#include "bindings/dataset/dataset_reader.h"
#include "bindings/reader/py_reader.h"
#include "zema/dataset/mosaic.h"

namespace zema::pyb {

// A loaded ZEMAReader of the dataset. `backend` overrides the reader's own for the grid
// decoders that are called by name.
class ReaderChunk final : public dataset::MosaicChunk {
 public:
  ReaderChunk(std::shared_ptr<dataset::CachedReader> held, PyReader& r,
              std::optional<std::string> backend = std::nullopt)
      : held_(std::move(held)), r_(r), backend_(std::move(backend)) {}

  std::string backend() const override {
    return backend_ ? *backend_ : reader::backend_name(r_.core.backend());
  }
  const reader::ChunkGeometry& geometry() const override { return r_.core.geometry(); }
  bool has_residuals() const override { return r_.core.has_residuals(); }
  reader::Corrections* corrections() override { return r_.core.corrections(); }

  void forward(std::span<const float> coords, int64_t columns, std::span<float> out) override {
    // The engine's kept weights are held across the call and dropped with the GIL, so a
    // switch to the CPU meanwhile never drops a Python buffer without it.
    std::optional<engine_binding::KeepKept> kept;
    if (r_.engine != nullptr) {
      py::gil_scoped_acquire gil;
      kept.emplace(*r_.engine);
    }
    struct Drop {
      std::optional<engine_binding::KeepKept>& k;
      ~Drop() {
        if (!k) return;
        py::gil_scoped_acquire gil;
        k.reset();
      }
    } drop{kept};
    r_.core.forward_rows(coords, columns, out);
  }

  std::pair<dataset::SegmentDate, dataset::SegmentDate> training_segment() const override {
    py::gil_scoped_acquire gil;
    return segment_of(r_.dataset_meta);
  }

  static std::pair<dataset::SegmentDate, dataset::SegmentDate> segment_of(py::handle meta) {
    if (!PyDict_Check(meta.ptr())) return {std::monostate{}, std::monostate{}};
    return {segment_date(meta.attr("get")("global_start_date")),
            segment_date(meta.attr("get")("global_end_date"))};
  }

 private:
  std::shared_ptr<dataset::CachedReader> held_;  // keeps the reader object alive
  PyReader& r_;
  std::optional<std::string> backend_;
};

// Any object with a `dataset_meta` dict, for the chunk time alone: its "t_norms" (empty
// when absent) and its segment ends.
class MetaChunk final : public dataset::MosaicChunk {
 public:
  explicit MetaChunk(py::handle reader) {
    meta_ = reader.attr("dataset_meta");
    std::vector<double> norms;
    if (PyDict_Check(meta_.ptr()) && meta_.contains("t_norms")) {
      for (py::handle v : meta_["t_norms"]) norms.push_back(py_float(v));
    }
    geo_.t_norms = std::move(norms);
    segment_ = ReaderChunk::segment_of(meta_);
  }
  std::string backend() const override { return "None"; }
  const reader::ChunkGeometry& geometry() const override { return geo_; }
  bool has_residuals() const override { return false; }
  reader::Corrections* corrections() override { return nullptr; }
  void forward(std::span<const float>, int64_t, std::span<float>) override {
    throw RuntimeError("a chunk time source decodes nothing");
  }
  std::pair<dataset::SegmentDate, dataset::SegmentDate> training_segment() const override {
    return segment_;
  }

 private:
  py::object meta_;
  reader::ChunkGeometry geo_;
  std::pair<dataset::SegmentDate, dataset::SegmentDate> segment_;
};

// The dataset's own reader cache, as the renderer and the mask assembly reach it.
class DatasetMosaicSource final : public dataset::MosaicSource {
 public:
  explicit DatasetMosaicSource(PyDataset& d) : d_(d) {}

  std::shared_ptr<dataset::MosaicChunk> chunk(const format::ChunkEntry& entry) override {
    std::shared_ptr<dataset::CachedReader> held = d_.ds().readers().chunk_reader(entry);
    py::gil_scoped_acquire gil;
    PyReader& r = reader_object(held).cast<PyReader&>();
    require_model(r);
    return std::make_shared<ReaderChunk>(std::move(held), r);
  }

  void release(const format::ChunkEntry& entry) override {
    if (std::shared_ptr<dataset::CachedReader> r = d_.ds().readers().cache().pop(entry.id)) {
      r->reset();
    }
  }

 private:
  PyDataset& d_;
};

}  // namespace zema::pyb
