// The Python-facing calls of zemakit._native: each converts and checks its arguments with the
// GIL held, allocates its numpy result, then releases the GIL around the engine call that
// fills it. Included by bindings/_native.cc only.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "bindings/common/bytes_arg.h"
#include "bindings/native/arrays.h"
#include "zema/field/batch_gather.h"
#include "zema/field/decoder.h"
#include "zema/field/gpu.h"
#include "zema/field/residual_filter.h"
#include "zema/field/trainer.h"

namespace zema::pyb::native {

using field::Decoder;
using field::Trainer;

// Device classes: one C++ type per Python class, so pybind11 can tell them apart.
struct WgpuDecoder : field::GpuDecoder {
  // The derived structs add no state and override nothing; each one only fixes the API its base is
  // built with.
  explicit WgpuDecoder(const std::string& c) : GpuDecoder(c, field::GpuApi::kWgpu) {}
};
struct CudaDecoder : field::GpuDecoder {
  explicit CudaDecoder(const std::string& c) : GpuDecoder(c, field::GpuApi::kCuda) {}
};
struct WgpuTrainer : field::GpuTrainer {
  explicit WgpuTrainer(const std::string& c) : GpuTrainer(c, field::GpuApi::kWgpu) {}
};
struct CudaTrainer : field::GpuTrainer {
  explicit CudaTrainer(const std::string& c) : GpuTrainer(c, field::GpuApi::kCuda) {}
};

// Builds an engine object from the configuration's JSON text; parsing and validation run
// without the GIL since a large configuration allocates nothing before it is checked.
template <class T>
std::unique_ptr<T> make_engine(py::handle config_json) {
  // The text is copied out of Python while the GIL is still held. If the constructor throws,
  // unwinding takes the GIL back before pybind11 turns the exception into a Python one.
  std::string text = arg_text(config_json, "config_json");
  py::gil_scoped_release nogil;
  return std::make_unique<T>(text);
}

// ---- shared by decoders and trainers ----

template <class E>
size_t load_weights(E& e, py::handle weights) {
  // The engine's own weight count is the required length, so a vector that is too short or too
  // long raises before load_weights sees it.
  auto w =
      vector_arg<float>(weights, "weights", "float32", static_cast<py::ssize_t>(e.weight_count()));
  // Declared after w on purpose: locals are destroyed in reverse order, so the GIL is held again
  // before w drops its reference. The other functions here depend on the same order, and moving
  // the release above an array argument would break it.
  py::gil_scoped_release nogil;
  return e.load_weights(span_of(w));
}

// Gives one output row per coordinate row; an empty (0, 3) input gives an empty (0, output_dim)
// result.
template <class E>
py::array_t<float> forward(const E& e, py::handle coords) {
  auto c = coords_arg(coords);
  auto [out, s] = new_array<float>({c.shape(0), e.output_dim()});
  {
    // The inner block ends the release before out is returned, since returning a Python object can
    // touch its reference count.
    py::gil_scoped_release nogil;
    e.forward(span_of(c), s);
  }
  return out;
}

// ---- decoders ----

// The recipe's words, range-checked: a cast to uint32 would wrap a bad word into a plausible one.
inline std::vector<uint32_t> recipe_arg(py::handle recipe) {
  // Read as int64 so that negative and oversized words arrive intact and the check below can see
  // them.
  auto a = vector_arg<int64_t>(recipe, "recipe", "int64");
  std::vector<uint32_t> words(static_cast<size_t>(a.size()));
  for (size_t i = 0; i < words.size(); ++i) {
    const int64_t w = a.data()[i];
    // Without this check 4294967296 would wrap to 0 and -1 to 4294967295.
    if (w < 0 || w > 0xFFFFFFFFLL) {
      throw ValueError(fmt::format("recipe word {} is {}, outside 0 .. 4294967295", i, w));
    }
    words[i] = static_cast<uint32_t>(w);
  }
  return words;
}

inline size_t load_weightpack(Decoder& d, py::handle raw, py::handle recipe) {
  // bytes is created before the GIL is released and destroyed after it is taken back, so its view
  // stays valid for the whole load.
  BytesArg bytes(raw, "raw");
  const std::vector<uint32_t> words = recipe_arg(recipe);
  py::gil_scoped_release nogil;
  return d.load_weightpack(bytes.view(), words);
}

// The scalars are converted one by one with the GIL held, and the result has n rows of output_dim
// values. Of these arguments only n is range-checked here, because it sizes the allocation.
inline py::array_t<float> forward_window(const Decoder& d, py::handle off_c, py::handle off_r,
                                         py::handle div_w, py::handle div_h, py::handle width,
                                         py::handle n, py::handle t_val) {
  const int64_t c0 = arg_int(off_c, "off_c"), r0 = arg_int(off_r, "off_r");
  const double dw = arg_real(div_w, "divW"), dh = arg_real(div_h, "divH");
  const int64_t w = arg_int(width, "width"), count = arg_int(n, "n");
  const double t = arg_real(t_val, "t_val");
  // Runs before the array is allocated. A count of 0 passes and gives an empty (0, output_dim)
  // array.
  if (count < 0) throw ValueError(fmt::format("n must be at least 0, got {}", count));
  auto [out, s] = new_array<float>({static_cast<py::ssize_t>(count), d.output_dim()});
  {
    py::gil_scoped_release nogil;
    d.forward_window(c0, r0, dw, dh, w, count, t, s);
  }
  return out;
}

// Benchmark only: the decode MLP alone over (n, decoder_in_dim) grid features.
inline py::array_t<float> forward_mlp(const Decoder& d, py::handle features) {
  // Any number of rows is accepted, but the column count must equal the decoder's own input width.
  auto x = float_matrix(features, "features", -1, d.decoder_in_dim());
  auto [out, s] = new_array<float>({x.shape(0), d.output_dim()});
  {
    py::gil_scoped_release nogil;
    d.forward_mlp(span_of(x), s);
  }
  return out;
}

// ---- trainers ----

inline py::array_t<float> weights(const Trainer& t) {
  // The caller receives a new array, so later training steps do not change weights fetched
  // earlier.
  auto [out, s] = new_array<float>({static_cast<py::ssize_t>(t.weight_count())});
  {
    py::gil_scoped_release nogil;
    t.copy_weights(s);
  }
  return out;
}

inline size_t initialize_weights(Trainer& t, py::handle seed) {
  // Negative seeds are accepted and wrap modulo 2^64, so -1 becomes 18446744073709551615.
  // Different int64 seeds stay different.
  const auto s = static_cast<uint64_t>(arg_int(seed, "seed"));
  py::gil_scoped_release nogil;
  return t.initialize_weights(s);
}

inline double mse_loss(const Trainer& t, py::handle coords, py::handle targets) {
  auto c = coords_arg(coords);
  // The coordinates are converted first because their row count fixes the target shape: 100
  // coordinate rows and an output_dim of 4 require (100, 4).
  auto y = targets_arg(targets, c, t.output_dim());
  // No inner block is needed where the result is a plain number, as it can be returned while the
  // GIL is still released.
  py::gil_scoped_release nogil;
  return t.mse_loss(span_of(c), span_of(y));
}

inline py::tuple loss_and_gradients(const Trainer& t, py::handle coords, py::handle targets) {
  auto c = coords_arg(coords);
  auto y = targets_arg(targets, c, t.output_dim());
  // One flat vector with a slot for each weight, allocated under the GIL and then filled by the
  // engine through the span.
  auto [grads, s] = new_array<float>({static_cast<py::ssize_t>(t.weight_count())});
  // Declared outside the block so that the tuple below is built once the GIL is back.
  double loss;
  {
    py::gil_scoped_release nogil;
    loss = t.loss_and_gradients(span_of(c), span_of(y), s);
  }
  return py::make_tuple(loss, grads);
}

inline double train_step(Trainer& t, py::handle coords, py::handle targets, py::handle lr) {
  // The rate is converted before the arrays, so a bad one fails before any large array is copied.
  const double rate = arg_real(lr, "learning_rate");
  auto c = coords_arg(coords);
  auto y = targets_arg(targets, c, t.output_dim());
  py::gil_scoped_release nogil;
  return t.train_step(span_of(c), span_of(y), rate);
}

inline py::object train_step_streaming(Trainer& t, py::handle coords, py::handle targets,
                                       py::handle lr, py::handle read_loss) {
  const double rate = arg_real(lr, "learning_rate");
  const bool read = py_truth(read_loss);
  auto c = coords_arg(coords);
  auto y = targets_arg(targets, c, t.output_dim());
  // The optional keeps "no loss reported" apart from a loss of 0.0: the first reaches Python as
  // None, the second as a float.
  std::optional<double> loss;
  {
    py::gil_scoped_release nogil;
    loss = t.train_step_streaming(span_of(c), span_of(y), rate, read);
  }
  return loss ? py::object(py::float_(*loss)) : py::object(py::none());
}

inline size_t set_loss_weights(Trainer& t, py::handle weights) {
  // Uses as_array and not vector_arg, so no shape is imposed: a (3,) and a (1, 3) array both hand
  // over the same three floats.
  auto w = as_array<float>(weights, "weights", "float32");
  py::gil_scoped_release nogil;
  return t.set_loss_weights(span_of(w));
}

// Creates Python floats, so it must be called with the GIL held; both profile functions leave
// their release block first. The engine's order of values is kept.
inline py::tuple profile_tuple(const std::array<double, 12>& p) {
  py::tuple out(p.size());
  for (size_t i = 0; i < p.size(); ++i) out[i] = py::float_(p[i]);
  return out;
}

inline py::tuple profile_train_step(Trainer& t, py::handle coords, py::handle targets,
                                    py::handle lr) {
  const double rate = arg_real(lr, "learning_rate");
  auto c = coords_arg(coords);
  auto y = targets_arg(targets, c, t.output_dim());
  std::array<double, 12> p;
  {
    py::gil_scoped_release nogil;
    p = t.profile_train_step(span_of(c), span_of(y), rate);
  }
  return profile_tuple(p);
}

// ---- resident pools ----

inline size_t upload_training_pool(Trainer& t, py::handle coords, py::handle targets) {
  // The arrays get the same checks as in train_step, but once for the whole pool; the pool steps
  // below then pass only scalars and convert no arrays.
  auto c = coords_arg(coords);
  auto y = targets_arg(targets, c, t.output_dim());
  py::gil_scoped_release nogil;
  return t.upload_training_pool(span_of(c), span_of(y));
}

inline size_t append_indexed_training_pool(Trainer& t, py::handle indices, py::handle words,
                                           py::handle float16, py::handle times,
                                           py::handle spatial_size, py::handle grid_width) {
  auto p = vector_arg<uint32_t>(indices, "global_indices", "uint32");
  // Conversion to uint32 goes by value, not by bits: a float32 1.0 would arrive as the word 1 and
  // not as 0x3F800000. Callers with packed data must already present it as uint32.
  auto w = vector_arg<uint32_t>(words, "targets", "uint32");
  const bool half = py_truth(float16);
  auto tv = vector_arg<float>(times, "time_values", "float32");
  const int64_t size = arg_int(spatial_size, "spatial_size");
  const int64_t width = arg_int(grid_width, "grid_width");
  py::gil_scoped_release nogil;
  return t.append_indexed_training_pool(span_of(p), span_of(w), half, span_of(tv), size, width);
}

inline size_t update_training_pool_cdf(Trainer& t, py::handle cdf) {
  auto c = vector_arg<float>(cdf, "cdf", "float32");
  py::gil_scoped_release nogil;
  return t.update_training_pool_cdf(span_of(c));
}

inline double train_step_from_pool(Trainer& t, py::handle batch, py::handle lr,
                                   py::handle importance) {
  const int64_t b = arg_int(batch, "batch_size");
  const double rate = arg_real(lr, "learning_rate");
  // Testing truth can run Python code such as __bool__, so it has to happen before the GIL is
  // released.
  const bool imp = py_truth(importance);
  py::gil_scoped_release nogil;
  return t.train_step_from_pool(b, rate, imp);
}

inline double train_step_from_pool_range(Trainer& t, py::handle start, py::handle stride,
                                         py::handle batch, py::handle lr) {
  const int64_t s0 = arg_int(start, "start"), st = arg_int(stride, "stride");
  const int64_t b = arg_int(batch, "batch_size");
  const double rate = arg_real(lr, "learning_rate");
  py::gil_scoped_release nogil;
  return t.train_step_from_pool_range(s0, st, b, rate);
}

inline py::tuple profile_train_step_from_pool(Trainer& t, py::handle batch, py::handle lr,
                                              py::handle importance) {
  const int64_t b = arg_int(batch, "batch_size");
  const double rate = arg_real(lr, "learning_rate");
  const bool imp = py_truth(importance);
  // Lives outside the block because profile_tuple reads it after the GIL is taken back.
  std::array<double, 12> p;
  {
    py::gil_scoped_release nogil;
    p = t.profile_train_step_from_pool(b, rate, imp);
  }
  return profile_tuple(p);
}

// ---- batch gather and residual filter ----

inline void gather_fill(const field::BatchGather& g, py::handle valid_positions,
                        py::handle stream_values, py::handle spatial_coords, py::handle time_values,
                        py::handle spatial_size, py::handle first, py::handle stride,
                        py::handle offset, py::handle coords, py::handle targets) {
  // Unlike the calls above, this one allocates no result: the engine writes straight into the
  // caller's coords and targets arrays.
  auto pos = vector_arg<uint32_t>(valid_positions, "valid_positions", "uint32");
  auto values = as_array<float>(stream_values, "stream_values", "float32");
  if (values.ndim() != 2) {
    throw ValueError(fmt::format(
        "stream_values must be a two-dimensional float32 array, got shape {}", shape_text(values)));
  }
  const int64_t size = arg_int(spatial_size, "spatial_size");
  // Must come before the spatial_coords check: float_matrix takes a negative row count to mean any
  // number of rows, so a size of -1 would switch that check off.
  if (size < 1) throw ValueError(fmt::format("spatial_size must be at least 1, got {}", size));
  auto xy = float_matrix(spatial_coords, "spatial_coords", size, 2);
  auto tv = vector_arg<float>(time_values, "time_values", "float32");
  const int64_t m0 = arg_int(first, "first"), st = arg_int(stride, "stride");
  const int64_t off = arg_int(offset, "offset");
  // Tested while still signed, since the casts to uint64 below would turn -1 into
  // 18446744073709551615. Zero is allowed for all three.
  if (m0 < 0 || st < 0 || off < 0) {
    throw ValueError(
        fmt::format("first, stride and offset must be at least 0, got {}, {}, {}", m0, st, off));
  }
  // out_matrix returns a bare span that owns nothing; the caller's arguments keep both buffers
  // alive until the call returns.
  auto out_c = out_matrix(coords, "coords", -1, 3);
  // The span has lost its shape, so the row count is recovered from its length: 300 floats are 100
  // rows. targets must then have 100 rows and as many columns as stream_values.
  const auto rows = static_cast<py::ssize_t>(out_c.size() / 3);
  auto out_t = out_matrix(targets, "targets", rows, values.shape(1));
  py::gil_scoped_release nogil;
  g.fill(span_of(pos), span_of(values), static_cast<size_t>(values.shape(1)), span_of(xy),
         span_of(tv), static_cast<uint64_t>(size), static_cast<uint64_t>(m0),
         static_cast<uint64_t>(st), static_cast<uint64_t>(off), out_c, out_t);
}

inline py::tuple residual_filter_1x1(py::handle positions, py::handle residuals,
                                     py::handle thresholds) {
  auto pos = vector_arg<int64_t>(positions, "positions", "int64");
  auto thr = vector_arg<float>(thresholds, "thresholds", "float32");
  // The two vectors are converted first because they fix this shape: 50 positions and 4 thresholds
  // require (50, 4) residuals.
  auto res = float_matrix(residuals, "residuals", pos.shape(0), thr.shape(0));
  // Holds C++ vectors, so the filter can fill it without the GIL; the copies into numpy arrays are
  // made afterwards.
  field::ResidualFilterResult r;
  {
    py::gil_scoped_release nogil;
    r = field::residual_filter_1x1(span_of(pos), span_of(res), span_of(thr));
  }
  // Python receives these by position, so the order is part of the interface: positions, values,
  // the three statistics before filtering, then the same three after.
  return py::make_tuple(to_numpy(r.positions), to_numpy(r.values), to_numpy(r.sq_before),
                        to_numpy(r.abs_before), to_numpy(r.max_before), to_numpy(r.sq_after),
                        to_numpy(r.abs_after), to_numpy(r.max_after));
}

}  // namespace zema::pyb::native
