// EngineTrainer's resident training pools: conversions into the element types and layouts the
// engine expects, one engine call, the answer converted. The pools live in the engine trainer;
// only the plain upload checks the device, every other operation goes to whatever engine
// trainer is active. Pool steps have no CPU fallback. Same thread rule as engine_trainer.h.
#pragma once

#include "bindings/encoder/trainer/engine_trainer.h"

namespace zema::pyb::trainer {

// The device is checked before the arrays are converted, so a trainer on another device is refused
// without paying for the float32 conversion of a large pool.
inline int64_t EngineTrainer::upload_training_pool(py::handle coords, py::handle targets) {
  if (!is_gpu(device)) {
    throw RuntimeError("resident training pools require device='wgpu' or device='cuda'");
  }
  Float32Array c = float32(coords), t = float32(targets);
  return py_int(engine.attr("upload_training_pool")(c, t));
}

// An engine without this method is left alone and no error is raised, so callers may clear
// unconditionally.
inline void EngineTrainer::clear_training_pools() {
  py::object clear = optional_attr(engine, "clear_training_pools");
  if (!clear.is_none()) clear();
}

// The index is checked for type here and its range is left to the engine, whose integer answer is
// passed back.
inline int64_t EngineTrainer::select_training_pool(py::handle index) {
  const int64_t i = arg_int(index, "index");
  return py_int(engine.attr("select_training_pool")(i));
}

inline int64_t EngineTrainer::append_indexed_training_pool(
    py::handle global_indices, py::handle targets, py::handle time_values, py::handle spatial_size,
    py::handle grid_width, py::handle target_dtype) {
  // The scalars are converted before the arrays, so a wrong argument type fails before any large
  // conversion starts.
  const int64_t size = arg_int(spatial_size, "spatial_size");
  const int64_t width = arg_int(grid_width, "grid_width");
  const std::string dtype = arg_text(target_dtype, "target_dtype");
  py::array positions = positions_uint32(global_indices);
  Float32Array times = float32(time_values);
  // The parsed type picks the packing of the targets and is also sent to the engine as a flag.
  // Both encodings arrive as uint32 words, so the flag and the packing must agree or the words
  // would be read as the wrong kind of number.
  const bool half = encoder::parse_target_dtype(dtype) == encoder::TargetEncoding::kFloat16;
  py::array words = half ? half_target_words(targets) : float32_target_words(targets);
  // The words pass once more through the contiguous uint32 form (no copy: they have it).
  words = numpy().attr("ascontiguousarray")(words, numpy().attr("uint32"));
  return py_int(engine.attr("append_indexed_training_pool")(positions, words, py::bool_(half),
                                                            times, size, width));
}

// The values go to the engine as float32, so a float64 input loses precision here. Nothing in this
// wrapper checks that they rise or where they end.
inline int64_t EngineTrainer::update_training_pool_cdf(py::handle cdf) {
  Float32Array c = float32(cdf);
  return py_int(engine.attr("update_training_pool_cdf")(c));
}

// Forwards the number alone. No refresh of the distribution is requested here; that is the
// separate call refresh_training_pool_cdf.
inline void EngineTrainer::set_training_pool_importance_alpha(py::handle alpha) {
  const double a = arg_real(alpha, "alpha");
  engine.attr("set_training_pool_importance_alpha")(a);
}

inline int64_t EngineTrainer::refresh_training_pool_cdf() {
  return py_int(engine.attr("refresh_training_pool_cdf")());
}

// The arguments are converted before the engine is called, so a bad one leaves the trainer's state
// as it was. An engine error passes straight to the caller.
inline double EngineTrainer::train_step_from_pool(py::handle batch_size, py::handle learning_rate,
                                                  py::handle importance) {
  const int64_t b = arg_int(batch_size, "batch_size");
  const double lr = arg_real(learning_rate, "learning_rate");
  const bool imp = py_truth(importance);
  py::object loss = engine.attr("train_step_from_pool")(b, lr, imp);
  // Reset before the loss is converted, so the held decoder is dropped even if that conversion
  // throws; by then the step has already been handed over.
  inference_decoder = py::none();
  return py_float(loss);
}

// Same arguments as train_step_from_pool, but whatever the engine returns is discarded, so a
// caller gets no loss from this call.
inline void EngineTrainer::train_step_from_pool_async(py::handle batch_size,
                                                      py::handle learning_rate,
                                                      py::handle importance) {
  const int64_t b = arg_int(batch_size, "batch_size");
  const double lr = arg_real(learning_rate, "learning_rate");
  const bool imp = py_truth(importance);
  engine.attr("train_step_from_pool_async")(b, lr, imp);
  // Dropped as soon as the call returns, without waiting for the step to be reported finished.
  inference_decoder = py::none();
}

// The batch is described by start and stride in place of the importance flag. Both are passed on
// as given, with no check for zero or negative values here, and the loss is returned as a double.
inline double EngineTrainer::train_step_from_pool_range(py::handle start, py::handle stride,
                                                        py::handle batch_size,
                                                        py::handle learning_rate) {
  const int64_t s0 = arg_int(start, "start"), st = arg_int(stride, "stride");
  const int64_t b = arg_int(batch_size, "batch_size");
  const double lr = arg_real(learning_rate, "learning_rate");
  py::object loss = engine.attr("train_step_from_pool_range")(s0, st, b, lr);
  inference_decoder = py::none();
  return py_float(loss);
}

// Counterpart of train_step_from_pool_range that returns no loss. Keep the argument order start,
// stride, batch size, rate: they are passed to the engine by position, and three of them are
// integers that could be swapped unnoticed.
inline void EngineTrainer::train_step_from_pool_range_async(py::handle start, py::handle stride,
                                                            py::handle batch_size,
                                                            py::handle learning_rate) {
  const int64_t s0 = arg_int(start, "start"), st = arg_int(stride, "stride");
  const int64_t b = arg_int(batch_size, "batch_size");
  const double lr = arg_real(learning_rate, "learning_rate");
  engine.attr("train_step_from_pool_range_async")(s0, st, b, lr);
  inference_decoder = py::none();
}

}  // namespace zema::pyb::trainer
