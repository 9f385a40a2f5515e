// zemakit.encoder.engine_trainer: the training adapter (zema/engine/engine_trainer.h) with its
// Python surface. Arguments are converted here with the GIL held; every core call runs without
// it. The engine module is the decoding adapters' view of it, read at every build, so a test
// can put a stand-in in place of an engine class.
#include "zema/engine/engine_trainer.h"

#include <optional>
#include <string>

#include "bindings/common/call_arrays.h"
#include "bindings/common/py.h"
#include "bindings/common/python_devices.h"
#include "bindings/encoder/trainer/arrays.h"
#include "zema/engine/weight_layout.h"

namespace py = pybind11;
namespace engine = zema::engine;
namespace tr = zema::pyb::trainer;
using engine::EngineTrainer;
using tr::Float32Array;
using zema::pyb::arg_dict;
using zema::pyb::arg_int;
using zema::pyb::arg_real;
using zema::pyb::arg_text;
using zema::pyb::CallArrays;
using zema::pyb::nogil;
using zema::pyb::py_truth;
using zema::pyb::span_of;

namespace {

// Wraps the core trainer as a Python class whose methods follow one path. Plain arguments become
// C++ values, arrays become float32 or word arrays registered with a per-call CallArrays, and the
// core then gets spans over them. Results turn into Python objects once the GIL is held again.
// Direct steps bring coordinates and targets with each call, while pool steps send only plain
// values and draw on data added to the trainer earlier. Both the configuration check and the
// device provider are reached through this module's name, so it has to match the import path.
constexpr const char* kModuleName = "zemakit.encoder.engine_trainer";

// Looks the validator up as an attribute of this module on each call, so putting another function
// there changes what both the constructor and the static _validate_config run. Anything but a dict
// is turned away before the import.
void validate_config(py::handle model_config) {
  arg_dict(model_config, "model_config");
  py::module_::import(kModuleName).attr("validate_native_config")(model_config);
}

// Checks run in a fixed order: the types of both arguments, then the configuration, then the
// device name. With a bad configuration and an unknown device, the caller therefore hears about
// the configuration.
std::shared_ptr<EngineTrainer> make_trainer(py::handle model_config, py::handle device_arg) {
  arg_dict(model_config, "model_config");
  const std::string device = arg_text(device_arg, "device");
  validate_config(model_config);
  const std::optional<engine::Device> d = engine::parse_device(device);
  // An unknown name leaves the optional empty, and it must not be dereferenced below. The
  // constructor reports this as ValueError, while _set_trainer raises KeyError for the same case.
  if (!d) throw zema::ValueError("native training device must be 'cpu', 'wgpu', or 'cuda'");
  // Walks Python objects, so it has to happen before the GIL is released; from here on the trainer
  // works from the JSON form and not from the caller's dict.
  zema::Json config = zema::pyb::to_json(model_config);
  engine::ProviderPtr provider = zema::pyb::python_provider(kModuleName);
  // Declared after the JSON and the provider, so that on leaving, also by an exception, the GIL is
  // taken back before those two are destroyed. The variable hides the nogil helper within this
  // function.
  py::gil_scoped_release nogil;
  return std::make_shared<EngineTrainer>(std::move(config), *d, std::move(provider));
}

py::object loss_or_none(const std::optional<double>& loss) {
  return loss ? py::object(py::float_(*loss)) : py::object(py::none());
}

// Creates Python objects, so callers must hold the GIL; they wrap only the inner core call in
// nogil and pass its finished result here.
py::dict record_dict(const engine::ProfileRecord& record) {
  py::dict d;
  for (const auto& [key, value] : record) d[py::str(key)] = py::float_(value);
  return d;
}

// A key of one grid prefix; KeyError naming it when absent.
py::object grid_key(const py::dict& config, const std::string& key) {
  // Returns a borrowed reference, and null both for an absent key and for a failed lookup. The
  // pending Python error tells the two apart, so it has to be tested before KeyError is thrown.
  PyObject* v = PyDict_GetItemWithError(config.ptr(), py::str(key).ptr());
  if (v == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    throw zema::KeyError(key);
  }
  // Takes a reference of its own, as the dict still owns the one it lent. Stealing it instead
  // would drop the dict's count once too often.
  return py::reinterpret_borrow<py::object>(v);
}

// Builds each key from the prefix: "xy" reads xy_n_levels, xy_features_per_level, xy_hash_size,
// xy_base_resolution and xy_per_level_scale. All five must be present; the first one absent ends
// the call with its full name in the KeyError.
int64_t grid_weight_count(py::handle config, py::handle prefix, py::handle dimensions) {
  py::dict c = arg_dict(config, "config");
  const std::string p = arg_text(prefix, "prefix");
  const int64_t dims = arg_int(dimensions, "dimensions");
  engine::GridKeys k;
  k.n_levels = zema::pyb::py_int(grid_key(c, p + "_n_levels"));
  k.features_per_level = zema::pyb::py_int(grid_key(c, p + "_features_per_level"));
  // The value goes unchanged into a field that holds a base-2 logarithm, so 19 under this key
  // stands for 2^19 = 524288 and is not itself a count.
  k.log2_hash_size = zema::pyb::py_int(grid_key(c, p + "_hash_size"));
  k.base_resolution = zema::pyb::py_int(grid_key(c, p + "_base_resolution"));
  // The one setting of the five that is read as a real number, so a scale such as 1.5 keeps its
  // fraction.
  k.per_level_scale = zema::pyb::py_float(grid_key(c, p + "_per_level_scale"));
  // The keys are all read by now, so the lambda touches only C++ values and can run without the
  // GIL.
  return static_cast<int64_t>(nogil([&] { return engine::grid_weight_count(p, k, dims); }));
}

// Copies the extents out of the array, so a shape check can work on plain integers. An array of
// shape (1000, 3) gives {1000, 3}, and a zero-dimensional one gives an empty vector.
std::vector<int64_t> shape_of(const py::array& a) { return {a.shape(), a.shape() + a.ndim()}; }

// Coordinates as float32 rows of (x, y, t), registered for the call.
Float32Array coords_arg(CallArrays& keep, py::handle coords) {
  Float32Array c = keep.add(tr::float32(coords));
  // Has to pass before callers use shape(0) as the row count. The check is static, as the three
  // columns do not depend on the model.
  EngineTrainer::check_coords_shape(shape_of(c));
  return c;
}

// Targets as float32, one row of output_dim values per coordinate row.
Float32Array targets_arg(CallArrays& keep, const EngineTrainer& t, py::handle targets,
                         const Float32Array& coords) {
  Float32Array y = keep.add(tr::float32(targets));
  const std::vector<int64_t> shape = shape_of(y);
  // Needs the converted coordinates, whose row count the targets must match: 4096 coordinate rows
  // call for 4096 target rows. Unlike the coordinate check this one asks the trainer, since the
  // width depends on its model.
  nogil([&] { t.check_targets_shape(shape, coords.shape(0)); });
  return y;
}

// ---- weights, inference and steps ----

py::array_t<float> forward(EngineTrainer& t, py::handle coords) {
  CallArrays keep;
  Float32Array c = coords_arg(keep, coords);
  // Read before the allocation because it sets the width of the result: 1000 coordinate rows and
  // an output_dim of 4 give an array of shape (1000, 4).
  const int64_t outputs = nogil([&] { return t.output_dim(); });
  // The array is created while the GIL is held, and the core then writes into its memory through
  // the span s. The span is valid only as long as the array lives.
  auto [out, s] = zema::pyb::new_array<float>({c.shape(0), static_cast<py::ssize_t>(outputs)});
  nogil([&] { t.forward(span_of(c), s); });
  return out;
}

// The learning rate is converted first, so a wrong type there fails before any array work. The
// loss comes back as a plain float on every call, where the streaming form may give None.
double train_step(EngineTrainer& t, py::handle coords, py::handle targets, py::handle lr) {
  const double rate = arg_real(lr, "learning_rate");
  CallArrays keep;
  // Both variables sit in one declaration, which is initialised from left to right, so c is
  // already converted and checked when the targets are matched against it. Swapping them would
  // read c too early.
  Float32Array c = coords_arg(keep, coords), y = targets_arg(keep, t, targets, c);
  return nogil([&] { return t.train_step(span_of(c), span_of(y), rate); });
}

// The result is optional: the read flag goes to the core with the step, and whatever it leaves
// empty reaches Python as None.
py::object train_step_streaming(EngineTrainer& t, py::handle coords, py::handle targets,
                                py::handle lr, py::handle read_loss) {
  const double rate = arg_real(lr, "learning_rate");
  const bool read = py_truth(read_loss);
  CallArrays keep;
  Float32Array c = coords_arg(keep, coords);
  // Targets are converted into the form the chosen path sends, and only into that.
  if (nogil([&] { return t.stream_target_form(); }) == engine::TargetForm::kHalfWords) {
    // In this form the targets go to the core as words, not floats, and the span's element type
    // picks the matching overload of train_step_streaming.
    tr::WordArray w = keep.add(tr::half_target_words(targets));
    return loss_or_none(
        nogil([&] { return t.train_step_streaming(span_of(c), tr::words_of(w), rate, read); }));
  }
  Float32Array y = targets_arg(keep, t, targets, c);
  return loss_or_none(nogil([&] {
    // The span type is spelled out to select the overload for float targets next to the one that
    // takes words.
    return t.train_step_streaming(span_of(c), std::span<const float>(span_of(y)), rate, read);
  }));
}

py::tuple loss_and_gradients(const EngineTrainer& t, py::handle coords, py::handle targets) {
  CallArrays keep;
  Float32Array c = coords_arg(keep, coords), y = targets_arg(keep, t, targets, c);
  // The core fills this vector and sets its size, so nothing is allocated for it here. It is
  // turned into a NumPy array only after the GIL is back.
  std::vector<float> grads;
  const double loss = nogil([&] { return t.loss_and_gradients(span_of(c), span_of(y), grads); });
  return py::make_tuple(loss, zema::pyb::owning_array(std::move(grads)));
}

bool fallback_to_cpu(EngineTrainer& t, py::handle error) {
  // Wants an exception instance, not a class: ValueError("lost") passes, while ValueError itself
  // is refused as an argument of the wrong type.
  if (!PyExceptionInstance_Check(error.ptr())) {
    zema::pyb::throw_arg_type("error", "BaseException", error);
  }
  // str() can run Python code, so it comes before the GIL is released. Only the message goes to
  // the core; the exception's type and traceback do not.
  const std::string text = py::str(error).cast<std::string>();
  return nogil([&] { return t.fallback_to_cpu(text); });
}

// ---- resident pools ----

int64_t append_indexed_training_pool(EngineTrainer& t, py::handle global_indices,
                                     py::handle targets, py::handle time_values,
                                     py::handle spatial_size, py::handle grid_width,
                                     py::handle target_dtype) {
  // Plain arguments come first, so a wrong type among them ends the call before the arrays, which
  // may be large, are converted.
  const int64_t size = arg_int(spatial_size, "spatial_size");
  const int64_t width = arg_int(grid_width, "grid_width");
  const std::string dtype = arg_text(target_dtype, "target_dtype");
  CallArrays keep;
  tr::WordArray positions = keep.add(tr::positions_uint32(global_indices));
  Float32Array times = keep.add(tr::float32(time_values));
  // Decides how the targets are converted and is also passed to the core. Both encodings arrive
  // there as the same word type, so without the flag the words could not be told apart.
  const bool half = engine::parse_target_dtype(dtype) == engine::TargetEncoding::kFloat16;
  tr::WordArray words =
      keep.add(half ? tr::half_target_words(targets) : tr::float32_target_words(targets));
  return nogil([&] {
    return t.append_indexed_training_pool(tr::words_of(positions), tr::words_of(words), half,
                                          span_of(times), size, width);
  });
}

// ---- loss weights, profiling and the weight layout ----

int64_t set_loss_weights(EngineTrainer& t, py::handle weights) {
  CallArrays keep;
  // Weights of any shape are flattened in row order: shape (2, 3) becomes six values. The reshape
  // is called through Python and returns an untyped object, so the outer conversion makes it a
  // float32 array again before it is registered.
  Float32Array w = keep.add(tr::float32(tr::float32(weights).attr("reshape")(-1)));
  return nogil([&] { return t.set_loss_weights(span_of(w)); });
}

py::dict profile_train_step(EngineTrainer& t, py::handle coords, py::handle targets,
                            py::handle lr) {
  // Asked before anything is converted, so a trainer that cannot profile refuses without the cost
  // of preparing the arrays.
  nogil([&] { t.require_gpu_profiling(); });
  const double rate = arg_real(lr, "learning_rate");
  CallArrays keep;
  Float32Array c = coords_arg(keep, coords), y = targets_arg(keep, t, targets, c);
  return record_dict(nogil([&] { return t.profile_train_step(span_of(c), span_of(y), rate); }));
}

py::tuple export_weight_components(const EngineTrainer& t) {
  engine::WeightExport e = nogil([&] { return t.export_weight_components(); });
  // Takes over only the weights; e.parts stays intact and is still read by the loop below.
  py::array_t<float> whole = zema::pyb::owning_array(std::move(e.weights));
  py::list arrays, names;
  for (const engine::WeightComponent& part : e.parts) {
    // Offsets and lengths count elements: offset 100 and length 50 give whole[100:150]. Basic
    // slicing makes a view, so the parts share one buffer, each keeps it alive after this function
    // returns, and a write through a part changes that buffer.
    arrays.append(whole[py::slice(static_cast<py::ssize_t>(part.offset),
                                  static_cast<py::ssize_t>(part.offset + part.length), 1)]);
    names.append(py::str(part.name));
  }
  // The two lists run in parallel: arrays[i] belongs to names[i], so both must be appended to in
  // the same pass.
  return py::make_tuple(arrays, names);
}

}  // namespace

PYBIND11_MODULE(engine_trainer, m) {
  zema::pyb::init_module(m);
  m.doc() = "EngineTrainer: the trainable network of the native back end, on CPU, WGPU or CUDA.";

  // The decoding adapters import the engine once; the trainer takes the same view of it.
  py::module_ decoding = py::module_::import("zemakit.reader.engine_decoder");
  // This has to be set before a trainer is built, because the constructor looks it up here.
  // Rebinding it later affects this module alone, not the decoder module it was taken from.
  m.attr("validate_native_config") = decoding.attr("validate_native_config");
  m.attr("_native") = decoding.attr("_native");
  m.attr("HAS_NATIVE") = decoding.attr("HAS_NATIVE");

  // For a compressor that builds its trainer in core: the devices its provider makes are this
  // module's own, which the properties below can see into.
  m.def("_trainer_provider", [] {
    // The capsule owns a heap-allocated ProviderPtr and deletes it when it is collected, so a
    // receiver must take the provider out while the capsule is alive. The capsule carries no name,
    // so the receiver has to know the pointer's type.
    return py::capsule(new engine::ProviderPtr(zema::pyb::python_provider(kModuleName)),
                       [](void* p) { delete static_cast<engine::ProviderPtr*>(p); });
  });

  using T = EngineTrainer;
  // A read of the trainer's state or of a capability, without the GIL.
  auto read = [](auto get) { return [get](const T& t) { return nogil([&] { return get(t); }); }; };
  // The properties capture this lambda by value. They run long after this init function has
  // returned, so a capture by reference would point at a dead local.
  auto text = [](engine::Device d) { return std::string(engine::device_name(d)); };
  // Shared: a compressor's model slot holds the trainer it built as this object does.
  py::class_<T, std::shared_ptr<T>>(
      m, "EngineTrainer", py::dynamic_attr(),
      "The trainable network of one model configuration on the native engine.")
      .def(py::init(&make_trainer), py::arg("model_config"), py::arg("device") = "cpu")
      .def_property_readonly("_config", [](const T& t) { return zema::pyb::from_json(t.config()); })
      .def_property_readonly("fallback_reason",
                             [](const T& t) -> py::object {
                               // Held in a local so that only the fetch runs without the GIL; None
                               // or the string is made after it is back.
                               auto reason = nogil([&] { return t.fallback_reason(); });
                               if (!reason) return py::none();
                               return py::str(*reason);
                             })
      .def_property_readonly("device",
                             [text](const T& t) { return text(nogil([&] { return t.device(); })); })
      .def_property_readonly("requested_device",
                             [text](const T& t) { return text(t.requested_device()); })
      .def_property_readonly(
          "_trainer", [](const T& t) { return zema::pyb::python_object_of(t.device_trainer()); })
      .def_property_readonly("output_dim", read([](const T& t) { return t.output_dim(); }))
      .def_property_readonly("weight_count", read([](const T& t) { return t.weight_count(); }))
      .def_static("_validate_config", &validate_config, py::arg("model_config"))
      .def(
          "_set_trainer",
          [](T& t, py::handle device) {
            const std::string name = arg_text(device, "device");
            const std::optional<engine::Device> d = engine::parse_device(name);
            // Thrown before set_trainer is called, so an unknown name leaves the trainer as it
            // was.
            if (!d) throw zema::KeyError(name);
            nogil([&] { t.set_trainer(*d); });
          },
          py::arg("device"))
      .def("_fallback_to_cpu", &fallback_to_cpu, py::arg("error"))
      .def_property_readonly("adapter_name", read([](const T& t) { return t.adapter_name(); }))
      .def_property_readonly("step", read([](const T& t) { return t.step(); }))
      .def_property_readonly("weight_buffer_count",
                             read([](const T& t) { return t.weight_buffer_count(); }))
      .def_property_readonly("storage_limit_bytes",
                             read([](const T& t) { return t.storage_limit_bytes(); }))
      .def_property_readonly("training_scratch_bytes_per_query",
                             read([](const T& t) { return t.training_scratch_bytes_per_query(); }))
      .def_property_readonly("cooperative_matrix_enabled",
                             read([](const T& t) { return t.cooperative_matrix_enabled(); }))
      .def_property_readonly("fused_mlp_enabled",
                             read([](const T& t) { return t.fused_mlp_enabled(); }))
      .def_property_readonly("fused_mlp_min_batch",
                             read([](const T& t) { return t.fused_mlp_min_batch(); }))
      .def_property_readonly("resident_training_pool_count",
                             read([](const T& t) { return t.resident_training_pool_count(); }))
      .def_property_readonly("resident_training_pool_total",
                             read([](const T& t) { return t.resident_training_pool_total(); }))
      // Resident pools.
      .def(
          "upload_training_pool",
          [](T& t, py::handle coords, py::handle targets) {
            nogil([&] { t.require_resident_pools(); });  // before anything is converted
            CallArrays keep;
            Float32Array c = keep.add(tr::float32(coords)), y = keep.add(tr::float32(targets));
            return nogil([&] { return t.upload_training_pool(span_of(c), span_of(y)); });
          },
          py::arg("coords"), py::arg("targets"))
      .def("clear_training_pools", [](T& t) { nogil([&] { t.clear_training_pools(); }); })
      .def(
          "select_training_pool",
          [](T& t, py::handle index) {
            const int64_t i = arg_int(index, "index");
            return nogil([&] { return t.select_training_pool(i); });
          },
          py::arg("index"))
      .def("append_indexed_training_pool", &append_indexed_training_pool, py::arg("global_indices"),
           py::arg("targets"), py::arg("time_values"), py::arg("spatial_size"),
           py::arg("grid_width"), py::arg("target_dtype"))
      .def(
          "update_training_pool_cdf",
          [](T& t, py::handle cdf) {
            CallArrays keep;
            // The values reach the core as one flat span with their count; the array's own shape
            // is not passed on.
            Float32Array c = keep.add(tr::float32(cdf));
            return nogil([&] { return t.update_training_pool_cdf(span_of(c)); });
          },
          py::arg("cdf"))
      .def(
          "set_training_pool_importance_alpha",
          [](T& t, py::handle alpha) {
            const double a = arg_real(alpha, "alpha");
            nogil([&] { t.set_training_pool_importance_alpha(a); });
          },
          py::arg("alpha"))
      .def("refresh_training_pool_cdf",
           [](T& t) { return nogil([&] { return t.refresh_training_pool_cdf(); }); })
      .def(
          "train_step_from_pool",
          [](T& t, py::handle batch_size, py::handle lr, py::handle importance) {
            // Only plain values cross here, so no CallArrays is needed. Importance defaults to off
            // and is read by Python truth, so 1 works as well as True.
            const int64_t b = arg_int(batch_size, "batch_size");
            const double rate = arg_real(lr, "learning_rate");
            const bool imp = py_truth(importance);
            return nogil([&] { return t.train_step_from_pool(b, rate, imp); });
          },
          py::arg("batch_size"), py::arg("learning_rate"), py::arg("importance") = false)
      .def(
          "train_step_from_pool_async",
          [](T& t, py::handle batch_size, py::handle lr, py::handle importance) {
            const int64_t b = arg_int(batch_size, "batch_size");
            const double rate = arg_real(lr, "learning_rate");
            const bool imp = py_truth(importance);
            // Gives None: nothing from the step is handed back, so a caller that wants the step's
            // result uses the form without async.
            nogil([&] { t.train_step_from_pool_async(b, rate, imp); });
          },
          py::arg("batch_size"), py::arg("learning_rate"), py::arg("importance") = false)
      .def(
          "train_step_from_pool_range",
          [](T& t, py::handle start, py::handle stride, py::handle batch_size, py::handle lr) {
            // Start and stride take the place of the importance flag. The core takes start, stride
            // and batch size in that order and all three are int64_t, so the compiler would not
            // notice a swap.
            const int64_t s0 = arg_int(start, "start"), st = arg_int(stride, "stride");
            const int64_t b = arg_int(batch_size, "batch_size");
            const double rate = arg_real(lr, "learning_rate");
            return nogil([&] { return t.train_step_from_pool_range(s0, st, b, rate); });
          },
          py::arg("start"), py::arg("stride"), py::arg("batch_size"), py::arg("learning_rate"))
      .def(
          "train_step_from_pool_range_async",
          [](T& t, py::handle start, py::handle stride, py::handle batch_size, py::handle lr) {
            const int64_t s0 = arg_int(start, "start"), st = arg_int(stride, "stride");
            const int64_t b = arg_int(batch_size, "batch_size");
            const double rate = arg_real(lr, "learning_rate");
            nogil([&] { t.train_step_from_pool_range_async(s0, st, b, rate); });
          },
          py::arg("start"), py::arg("stride"), py::arg("batch_size"), py::arg("learning_rate"))
      // Weights, inference and steps.
      .def(
          "load_weights",
          [](T& t, py::handle weights) {
            CallArrays keep;
            // As with the other arrays, the core sees a flat run of float32 values and their
            // count, whatever the shape was in Python.
            Float32Array w = keep.add(tr::float32(weights));
            return nogil([&] { return t.load_weights(span_of(w)); });
          },
          py::arg("weights"))
      .def(
          "initialize_weights",
          [](T& t, py::handle seed) {
            // The default seed is a fixed 42, so two calls that leave the argument out pass the
            // same seed.
            const int64_t s = arg_int(seed, "seed");
            return nogil([&] { return t.initialize_weights(s); });
          },
          py::arg("seed") = 42)
      .def("weights",
           [](const T& t) { return zema::pyb::owning_array(nogil([&] { return t.weights(); })); })
      .def("forward", &forward, py::arg("coords"))
      .def(
          "mse_loss",
          [](const T& t, py::handle coords, py::handle targets) {
            CallArrays keep;
            // The same conversion and shape checks as in train_step, but the trainer is const here
            // and no learning rate is involved.
            Float32Array c = coords_arg(keep, coords), y = targets_arg(keep, t, targets, c);
            return nogil([&] { return t.mse_loss(span_of(c), span_of(y)); });
          },
          py::arg("coords"), py::arg("targets"))
      .def("loss_and_gradients", &loss_and_gradients, py::arg("coords"), py::arg("targets"))
      .def("train_step", &train_step, py::arg("coords"), py::arg("targets"),
           py::arg("learning_rate"))
      .def("train_step_streaming", &train_step_streaming, py::arg("coords"), py::arg("targets"),
           py::arg("learning_rate"), py::kw_only(), py::arg("read_loss") = false)
      // Loss weights, profiling and the weight layout.
      .def("set_loss_weights", &set_loss_weights, py::arg("weights"))
      .def("profile_train_step", &profile_train_step, py::arg("coords"), py::arg("targets"),
           py::arg("learning_rate"))
      .def(
          "profile_train_step_from_pool",
          [](T& t, py::handle batch_size, py::handle lr, py::handle importance) {
            const int64_t b = arg_int(batch_size, "batch_size");
            const double rate = arg_real(lr, "learning_rate");
            const bool imp = py_truth(importance);
            // The record is complete before record_dict runs, so the dict is built with the GIL
            // held.
            return record_dict(nogil([&] { return t.profile_train_step_from_pool(b, rate, imp); }));
          },
          py::arg("batch_size"), py::arg("learning_rate"), py::arg("importance") = false)
      .def_static("_grid_weight_count", &grid_weight_count, py::arg("config"), py::arg("prefix"),
                  py::arg("dimensions"))
      .def("export_weight_components", &export_weight_components);
}
