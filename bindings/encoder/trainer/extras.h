// EngineTrainer's streaming step, per-output loss weights, profiled steps, the grid sizes of
// the flat weight layout and its export as named components. The decisions live in
// zema/encoder/engine_trainer_support.h; this file converts and calls. Same thread rule as
// engine_trainer.h.
#pragma once

#include "bindings/encoder/trainer/engine_trainer.h"

namespace zema::pyb::trainer {

namespace detail {

// None from the engine passes through as None, so a step whose loss was not read back stays
// distinguishable from a loss of 0.0. Anything else must convert to a number.
inline py::object loss_or_none(const py::object& result) {
  if (result.is_none()) return py::none();
  return py::float_(py_float(result));
}

// Conversion stops once at_most values are held and the rest are dropped silently: five values
// with at_most 3 give three. A shorter input gives a shorter vector, so the length is left for the
// caller to judge.
inline std::vector<double> numbers(py::handle values, size_t at_most) {
  std::vector<double> out;
  for (py::handle v : values) {
    if (out.size() == at_most) break;
    out.push_back(py_float(v));
  }
  return out;
}

inline py::dict record_dict(const encoder::ProfileRecord& record) {
  py::dict d;
  for (const auto& [key, value] : record) d[py::str(key)] = py::float_(value);
  return d;
}

// A configuration key of a grid; KeyError naming it when absent.
inline py::object grid_key(const py::dict& config, const std::string& key) {
  // The lookup returns a borrowed pointer, and null can mean either an absent key or an error
  // raised while hashing or comparing. PyErr_Occurred tells the two apart, so a real error is not
  // reported as a missing key.
  PyObject* v = PyDict_GetItemWithError(config.ptr(), py::str(key).ptr());
  if (v == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    throw KeyError(key);
  }
  return py::reinterpret_borrow<py::object>(v);
}

// The keys are built from the prefix, so "xy" reads xy_n_levels, xy_hash_size and so on, and the
// first absent one is named in the KeyError. The value under _hash_size is taken as the base-2
// logarithm of the table size, not the size itself. The scale is narrowed to float before the
// count is computed.
inline int64_t grid_count(const py::dict& config, const std::string& prefix, int64_t dims) {
  encoder::GridCountKeys k;
  k.n_levels = py_int(grid_key(config, prefix + "_n_levels"));
  k.features_per_level = py_int(grid_key(config, prefix + "_features_per_level"));
  k.log2_hash_size = py_int(grid_key(config, prefix + "_hash_size"));
  k.base_resolution = py_int(grid_key(config, prefix + "_base_resolution"));
  k.per_level_scale = static_cast<float>(py_float(grid_key(config, prefix + "_per_level_scale")));
  return encoder::grid_weight_count(k, dims);
}

}  // namespace detail

inline py::object EngineTrainer::train_step_streaming(py::handle coords, py::handle targets,
                                                      py::handle learning_rate,
                                                      py::handle read_loss) {
  const double lr = arg_real(learning_rate, "learning_rate");
  const bool read = py_truth(read_loss);
  Float32Array c = float32(coords);
  // The probes are passed as callables, so the engine is asked about a method when the chooser
  // calls them and not before.
  const encoder::StreamPath path = encoder::choose_stream_path(
      device, [&] { return offers(engine, "train_step_streaming"); },
      [&] { return offers(engine, "train_step_streaming_f16"); });
  py::object result;
  switch (path) {
    case encoder::StreamPath::kWgpuAsync: {
      // Converted outside the try, so bad targets raise directly and cannot set off the CPU
      // fallback. The retry reuses the same two arrays.
      Float32Array t = float32(targets);
      try {
        result = engine.attr("train_step_streaming")(c, t, lr, read);
      } catch (py::error_already_set& e) {
        // The short circuit matters: fallback_to_cpu is not attempted for an exception that
        // is_ordinary rejects. The retry reads the engine member again and does not pass the read
        // flag, so it can return a loss even when none was requested.
        if (!is_ordinary(e) || !fallback_to_cpu(e.value())) throw;
        result = engine.attr("train_step")(c, t, lr);
      }
      break;
    }
    case encoder::StreamPath::kCudaHalf:
      result = engine.attr("train_step_streaming_f16")(c, half_target_words(targets), lr, read);
      break;
    case encoder::StreamPath::kCudaFloat:
      result = engine.attr("train_step_streaming")(c, float32(targets), lr, read);
      break;
    case encoder::StreamPath::kSync:
      // This path returns at once and skips the decoder reset below. The rate is wrapped again
      // because train_step takes Python values.
      return py::float_(train_step(c, float32(targets), py::float_(lr)));
  }
  // Reached after the engine call has returned; a step that throws leaves the held decoder in
  // place.
  inference_decoder = py::none();
  return detail::loss_or_none(result);
}

// The input is flattened first, so shape (1, 3) counts as three weights, and the count is checked
// against output_dim before the engine is consulted. An engine without the method still accepts
// weights that change nothing: 1, 1, 1 returns 3, while 1, 2, 1 throws.
inline int64_t EngineTrainer::set_loss_weights(py::handle weights) {
  Float32Array w = float32(float32(weights).attr("reshape")(-1));
  encoder::check_loss_weight_count(static_cast<uint64_t>(w.size()), output_dim);
  py::object set = optional_attr(engine, "set_loss_weights");
  if (set.is_none()) {
    if (encoder::all_unit_weights(span_of(w))) return static_cast<int64_t>(w.size());
    throw RuntimeError("weighted Native loss requires a rebuilt zemakit._native extension");
  }
  return py_int(set(w));
}

inline py::dict EngineTrainer::profile_train_step(py::handle coords, py::handle targets,
                                                  py::handle learning_rate) {
  if (!is_gpu(device)) throw RuntimeError("GPU profiling requires device='wgpu' or device='cuda'");
  const double lr = arg_real(learning_rate, "learning_rate");
  Float32Array c = float32(coords), t = float32(targets);
  py::object answer = engine.attr("profile_train_step")(c, t, lr);
  // Unpacked before anything is converted; one more than expected tells "too many" apart.
  std::vector<py::object> items;
  for (py::handle v : answer) {
    items.push_back(py::reinterpret_borrow<py::object>(v));
    if (items.size() > encoder::kProfileValues) break;
  }
  // This check has to come before the fixed positions 1, 2, 9 and 10 are read from items below.
  encoder::check_profile_value_count(items.size());
  std::vector<double> values;
  for (const py::object& v : items) values.push_back(py_float(v));
  // The total is added on the engine's own values (float32 scalars add as float32).
  py::object total = items[1];
  for (size_t position : {2, 9, 10}) {
    // PyNumber_Add returns a new reference, hence the steal, and null when Python raised.
    total = py::reinterpret_steal<py::object>(PyNumber_Add(total.ptr(), items[position].ptr()));
    if (!total) throw py::error_already_set();
  }
  return detail::record_dict(encoder::profile_step_record(values, py_float(total)));
}

// Unlike profile_train_step, this neither checks the device nor the number of values here: extra
// ones are cut off at kProfileValues and the record builder receives what remains.
inline py::dict EngineTrainer::profile_train_step_from_pool(py::handle batch_size,
                                                            py::handle learning_rate,
                                                            py::handle importance) {
  const int64_t b = arg_int(batch_size, "batch_size");
  const double lr = arg_real(learning_rate, "learning_rate");
  const bool imp = py_truth(importance);
  py::object answer = engine.attr("profile_train_step_from_pool")(b, lr, imp);
  std::vector<double> values = detail::numbers(answer, encoder::kProfileValues);
  return detail::record_dict(encoder::profile_pool_record(values));
}

inline int64_t EngineTrainer::grid_weight_count(py::handle config, py::handle prefix,
                                                py::handle dimensions) {
  py::dict c = arg_dict(config, "config");
  const std::string p = arg_text(prefix, "prefix");
  const int64_t dims = arg_int(dimensions, "dimensions");
  return detail::grid_count(c, p, dims);
}

inline py::tuple EngineTrainer::export_weight_components() {
  py::object w = weights();
  const py::dict c = py::reinterpret_borrow<py::dict>(config);
  const int64_t spatial = detail::grid_count(c, "xy", 2);
  std::optional<uint64_t> temporal;
  PyObject* disable = PyDict_GetItemString(c.ptr(), "disable_temporal");
  // A missing disable_temporal key counts as false, so the temporal grid is expected unless the
  // configuration turns it off. When it is off, temporal stays empty, which differs from a grid of
  // size zero, and the "t" keys are not read.
  if (disable == nullptr || !py_truth(disable)) {
    const int64_t t = detail::grid_count(c, "t", 3);
    // Checked before the cast, since -1 would turn into the largest uint64 value.
    if (t < 0) throw ValueError("the configuration's temporal grid has a negative size");
    temporal = static_cast<uint64_t>(t);
  }
  if (spatial < 0) throw ValueError("the configuration's spatial grid has a negative size");
  const auto parts = encoder::split_weight_components(static_cast<uint64_t>(py::len(w)),
                                                      static_cast<uint64_t>(spatial), temporal);
  py::list arrays, names;
  for (const encoder::WeightComponent& part : parts) {
    // Slices take an end, not a length: offset 10 with length 5 selects 10 to 15, end excluded.
    // Arrays and names are appended together, so equal positions in the two lists belong together.
    arrays.append(w[py::slice(static_cast<py::ssize_t>(part.offset),
                              static_cast<py::ssize_t>(part.offset + part.length), 1)]);
    names.append(py::str(part.name));
  }
  return py::make_tuple(arrays, names);
}

}  // namespace zema::pyb::trainer
