// What the residual and metrics methods of ZEMACompressor convert for core: the layout
// figures of meta_info and config, the thresholds, and the records core returns as dicts;
// and what a built-in model needs while core calls it without the GIL.
// REQUIRES: the GIL is held.
#pragma once

#include <optional>
#include <vector>

#include "bindings/common/python_devices.h"
#include "bindings/encoder/compressor/compressor.h"
#include "bindings/reader/engine/decoder_object.h"
#include "zema/encoder/measure/measure_step.h"
#include "zema/engine/engine_trainer.h"

namespace zema::pyb::compressor::measure {

// Held around a core call that runs `model`: the engine classes of a built-in model's module,
// and the weights a decoder keeps.
class ModelInUse {
 public:
  explicit ModelInUse(py::handle model) {
    if (auto* d = engine_binding::decoder_of(model)) {
      kept_.emplace(*d);
      scope_.emplace("zemakit.reader.engine_decoder");
    } else if (py::isinstance<engine::EngineTrainer>(model)) {
      scope_.emplace("zemakit.encoder.engine_trainer");
    }
  }

 private:
  std::optional<engine_binding::KeepKept> kept_;
  std::optional<EngineClassScope> scope_;
};

// The numbers of `v` flattened, as T.
template <class T>
std::vector<T> flat_values(py::handle v) {
  auto a = as_c_array<T>(v);
  return {a.data(), a.data() + a.size()};
}

inline int64_t meta_int(py::handle meta, const char* key) { return py_int(meta[py::str(key)]); }

// The figures the block-slot mapping reads: meta_info "original_shape" and "width", config
// "block_size".
inline encoder::MeasureLayout slot_layout(py::handle self) {
  py::object meta = field(self, "meta_info");
  py::object shape = meta[py::str("original_shape")];
  encoder::MeasureLayout l;
  l.cube_frames = py_int(shape[py::int_(0)]);
  l.cube_height = py_int(shape[py::int_(1)]);
  l.cube_width = py_int(shape[py::int_(2)]);
  std::tie(l.block_rows, l.block_cols) = block_size(self);
  l.grid_width = meta_int(meta, "width");
  return l;
}

// Every figure a pass reads. In memory the bands and frames are meta_info's, and "data_range"
// is one [min, max] pair per band (lists or tuples) or one pair for all; streaming they are
// the source's, and "data_range" is one pair per band.
inline encoder::MeasureLayout pass_layout(py::handle self, bool streaming) {
  py::object meta = field(self, "meta_info");
  encoder::MeasureLayout l = slot_layout(self);
  l.grid_height = meta_int(meta, "height");
  l.use_log = uses_log(self);
  py::object range = meta[py::str("data_range")];
  std::vector<float> pairs;
  if (streaming) {
    py::object source = field(self, "streaming_source");
    l.bands = py_int(source.attr("n_bands"));
    l.frames = py_int(source.attr("n_timesteps"));
    py::array a = numpy().attr("asarray")(range, "float32");
    if (a.ndim() != 2 || a.shape(1) != 2) {
      throw ValueError("data_range must hold one [min, max] pair per band");
    }
    pairs = flat_values<float>(a);
  } else {
    l.bands = meta_int(meta, "n_bands");
    l.frames = static_cast<int64_t>(py::len(meta[py::str("timestamps")]));
    l.shared_range = py::len(range) == 0 || (!py::isinstance<py::list>(range[py::int_(0)]) &&
                                             !py::isinstance<py::tuple>(range[py::int_(0)]));
    for (py::handle pair : l.shared_range ? py::iter(py::make_tuple(range)) : py::iter(range)) {
      pairs.push_back(static_cast<float>(py_float(pair[py::int_(0)])));
      pairs.push_back(static_cast<float>(py_float(pair[py::int_(1)])));
    }
  }
  for (size_t c = 0; c + 1 < pairs.size(); c += 2) {
    l.lower.push_back(pairs[c]);
    l.upper.push_back(pairs[c + 1]);
  }
  return l;
}

// The thresholds as given: a list, tuple or array flattened, anything else one number.
inline std::vector<float> threshold_values(py::handle threshold) {
  if (py::isinstance<py::list>(threshold) || py::isinstance<py::tuple>(threshold) ||
      py::isinstance<py::array>(threshold)) {
    return flat_values<float>(threshold);
  }
  return {static_cast<float>(py_float(threshold))};
}

// A record as its dict, None for none.
inline py::object metrics_dict(const std::optional<encoder::MetricsRecord>& r) {
  return r ? from_json(r->to_json()) : py::none();
}

}  // namespace zema::pyb::compressor::measure
