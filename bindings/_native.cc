// zemakit._native: the neural field engine (decoders, trainers, batch gather, residual filter).
// Registration only; argument handling lives in bindings/native/api.h, the engine in core/field.
#include <algorithm>

#include "bindings/common/py.h"
#include "bindings/native/api.h"

namespace py = pybind11;
namespace nb = zema::pyb::native;
using zema::field::BatchGather;
using zema::field::Decoder;
using zema::field::Trainer;

namespace {

// Both getters take the instance as a plain handle, so pybind11 hands over the object without
// loading the engine from it, and the answer is a constant whatever state the engine is in. One
// lambda serves several properties of the decoder and the trainer, each property keeping its own
// copy.
constexpr auto kFalse = [](py::handle) { return false; };
constexpr auto kZero = [](py::handle) { return 0; };

// A device class: the CPU interface under another name, whose constructor reports the device.
template <class D, class Base>
void def_device_class(py::module_& m, const char* name, const char* doc) {
  // Base must be registered before this runs: pybind11 looks up the base type while it creates the
  // class and raises an import error when it is unknown. Only the constructor is bound here; every
  // other method and property reaches Python by inheritance from the class bound for Base, so a
  // method added there appears on the device classes too.
  py::class_<D, Base>(m, name, doc)
      .def(py::init([](py::handle config_json) { return nb::make_engine<D>(config_json); }),
           py::arg("config_json"));
}

}  // namespace

// The name given here must match the extension module's file name, since Python looks up the init
// function by it. The order of registration below matters for the classes that name a base.
PYBIND11_MODULE(_native, m) {
  zema::pyb::init_module(m);
  m.doc() = "The neural field engine on the CPU (the GPU classes report that no device exists).";

  // The constructor takes config_json as a raw handle, so pybind11 converts nothing and
  // make_engine sees the object exactly as the caller passed it. The properties bound to kZero,
  // kFalse and the "CPU" lambda are fixed answers, which the device classes inherit. load_weights
  // and forward are templates instantiated here and again for Trainer, so a change to either
  // affects both classes.
  py::class_<Decoder>(m, "EngineDecoder",
                      "Decodes one chunk's field from its weights; built from the model "
                      "configuration's JSON text.")
      .def(py::init([](py::handle config_json) { return nb::make_engine<Decoder>(config_json); }),
           py::arg("config_json"))
      .def_property_readonly("output_dim", &Decoder::output_dim)
      .def_property_readonly("decoder_in_dim", &Decoder::decoder_in_dim)
      .def_property_readonly("weight_count", &Decoder::weight_count)
      .def_property_readonly("adapter_name", [](py::handle) { return "CPU"; })
      .def_property_readonly("area_query_limit", kZero)
      .def_property_readonly("fused_decode_min_batch", kZero)
      .def_property_readonly("cooperative_decode_enabled", kFalse)
      .def_property_readonly("fused_decode_enabled", kFalse)
      .def("load_weights", &nb::load_weights<Decoder>, py::arg("weights"))
      .def("load_weightpack", &nb::load_weightpack, py::arg("raw"), py::arg("recipe"))
      .def("forward", &nb::forward<Decoder>, py::arg("coords"))
      .def("forward_window", &nb::forward_window, py::arg("off_c"), py::arg("off_r"),
           py::arg("divW"), py::arg("divH"), py::arg("width"), py::arg("n"), py::arg("t_val"))
      .def("_forward_mlp", &nb::forward_mlp, py::arg("features"),
           "Benchmark only: the decode MLP alone over (n, decoder_in_dim) grid features.");

  // Has to follow the EngineDecoder registration, which supplies its base. In Python the result is
  // a subclass of EngineDecoder, so isinstance checks against that class accept it.
  def_device_class<nb::WgpuDecoder, Decoder>(
      m, "NativeWgpuDecoder", "WGPU decoder; this machine has no usable WGPU device.");
  def_device_class<nb::CudaDecoder, Decoder>(
      m, "NativeCudaDecoder", "CUDA decoder; this machine has no usable CUDA device.");

  // The training calls come in two forms: those that receive coords and targets each time, and the
  // pool calls, which receive a batch size, with a start and stride for the range form, instead of
  // arrays. Lambdas appear where a core method needs its argument parsed or the GIL released
  // around it, and for the constant and async entries; the other methods go straight to a wrapper
  // in nb or to a plain getter.
  py::class_<Trainer>(m, "EngineTrainer",
                      "Trains one chunk's field with Adam on the CPU; built from the model "
                      "configuration's JSON text.")
      .def(py::init([](py::handle config_json) { return nb::make_engine<Trainer>(config_json); }),
           py::arg("config_json"))
      .def_property_readonly("output_dim", &Trainer::output_dim)
      .def_property_readonly("weight_count", &Trainer::weight_count)
      .def_property_readonly("step", &Trainer::step)
      .def_property_readonly("adapter_name", [](py::handle) { return "CPU"; })
      .def_property_readonly("weight_buffer_count", [](py::handle) { return 1; })
      .def_property_readonly("storage_limit_bytes", kZero)
      .def_property_readonly("fused_mlp_min_batch", kZero)
      .def_property_readonly("cooperative_matrix_enabled", kFalse)
      .def_property_readonly("fused_mlp_enabled", kFalse)
      .def_property_readonly("resident_training_pool_count",
                             [](const Trainer& t) {
                               // Waiting with the GIL held would stall every other Python thread
                               // for the length of that step. The count is a plain C++ value: it
                               // is computed first, then leaving the lambda destroys nogil and
                               // takes the GIL back, and only after that does pybind11 build the
                               // Python result.
                               py::gil_scoped_release nogil;  // waits for a running step
                               return t.resident_training_pool_count();
                             })
      .def_property_readonly("resident_training_pool_total",
                             [](const Trainer& t) {
                               // Released for the same reason as in the count above, so keep the
                               // two getters alike.
                               py::gil_scoped_release nogil;
                               return t.resident_training_pool_total();
                             })
      .def("load_weights", &nb::load_weights<Trainer>, py::arg("weights"))
      .def("initialize_weights", &nb::initialize_weights, py::arg("seed"))
      .def("weights", &nb::weights)
      .def("forward", &nb::forward<Trainer>, py::arg("coords"))
      .def("mse_loss", &nb::mse_loss, py::arg("coords"), py::arg("targets"))
      .def("loss_and_gradients", &nb::loss_and_gradients, py::arg("coords"), py::arg("targets"))
      .def("train_step", &nb::train_step, py::arg("coords"), py::arg("targets"),
           py::arg("learning_rate"))
      .def("train_step_streaming", &nb::train_step_streaming, py::arg("coords"), py::arg("targets"),
           py::arg("learning_rate"), py::arg("read_loss"))
      .def("set_loss_weights", &nb::set_loss_weights, py::arg("weights"))
      .def("profile_train_step", &nb::profile_train_step, py::arg("coords"), py::arg("targets"),
           py::arg("learning_rate"))
      .def("upload_training_pool", &nb::upload_training_pool, py::arg("coords"), py::arg("targets"))
      .def("append_indexed_training_pool", &nb::append_indexed_training_pool,
           py::arg("global_indices"), py::arg("targets"), py::arg("float16"),
           py::arg("time_values"), py::arg("spatial_size"), py::arg("grid_width"))
      .def(
          "select_training_pool",
          [](Trainer& t, py::handle index) {
            // Parsing comes before the release because it reads a Python object, which needs the
            // GIL. From here on only the C++ integer is used. No range check is made at this
            // level; the value goes to the trainer as parsed.
            const int64_t i = zema::pyb::arg_int(index, "index");
            py::gil_scoped_release nogil;
            return t.select_training_pool(i);
          },
          py::arg("index"))
      .def("update_training_pool_cdf", &nb::update_training_pool_cdf, py::arg("cdf"))
      .def("refresh_training_pool_cdf",
           [](Trainer& t) {
             // There is no Python argument to read, so the GIL can go at once. Code added to this
             // lambda must not touch Python objects below this point.
             py::gil_scoped_release nogil;
             return t.refresh_training_pool_cdf();
           })
      .def(
          "set_training_pool_importance_alpha",
          [](Trainer& t, py::handle alpha) {
            // Same order as select_training_pool: the handle becomes a plain double while the GIL
            // is held, and the handle is not used again after the release.
            const double a = zema::pyb::arg_real(alpha, "alpha");
            py::gil_scoped_release nogil;
            t.set_training_pool_importance_alpha(a);
          },
          py::arg("alpha"))
      .def("clear_training_pools",
           [](Trainer& t) {
             // The lambda returns nothing, so Python gets None once the trainer's call has
             // finished and the GIL is held again.
             py::gil_scoped_release nogil;
             t.clear_training_pools();
           })
      .def("train_step_from_pool", &nb::train_step_from_pool, py::arg("batch_size"),
           py::arg("learning_rate"), py::arg("importance"))
      .def(
          "train_step_from_pool_async",
          [](Trainer& t, py::handle b, py::handle lr, py::handle imp) {
            // The step has finished by the time this returns, so a failure is raised from this
            // very call. The result of the synchronous wrapper is dropped and Python gets None.
            // The handles are passed on unparsed, which leaves argument checks to the same wrapper
            // that serves the synchronous method.
            nb::train_step_from_pool(t, b, lr, imp);  // the CPU has nothing to queue
          },
          py::arg("batch_size"), py::arg("learning_rate"), py::arg("importance"))
      .def("train_step_from_pool_range", &nb::train_step_from_pool_range, py::arg("start"),
           py::arg("stride"), py::arg("batch_size"), py::arg("learning_rate"))
      .def(
          "train_step_from_pool_range_async",
          [](Trainer& t, py::handle s, py::handle st, py::handle b, py::handle lr) {
            // Runs synchronously and drops the result, like the async method above. All four
            // parameters are untyped handles, so the compiler would not notice two of them
            // swapped; keep the order start, stride, batch size, learning rate.
            nb::train_step_from_pool_range(t, s, st, b, lr);
          },
          py::arg("start"), py::arg("stride"), py::arg("batch_size"), py::arg("learning_rate"))
      .def("profile_train_step_from_pool", &nb::profile_train_step_from_pool, py::arg("batch_size"),
           py::arg("learning_rate"), py::arg("importance"));

  // Has to follow the EngineTrainer registration for the same reason as the decoder classes, and
  // inherits all the training methods bound there.
  def_device_class<nb::WgpuTrainer, Trainer>(
      m, "NativeWgpuTrainer", "WGPU trainer; this machine has no usable WGPU device.");
  def_device_class<nb::CudaTrainer, Trainer>(
      m, "NativeCudaTrainer", "CUDA trainer; this machine has no usable CUDA device.");

  // Bound without a call guard, so the GIL stays held while the adapters are listed.
  m.def("wgpu_adapters_json", &zema::field::wgpu_adapters_json,
        "JSON text of the WGPU adapters this build sees.");

  // The class uses pybind11's default unique_ptr holder, which the make_unique in the factory
  // fills directly: the Python object owns the gatherer and destroys it when it is collected.
  py::class_<BatchGather>(m, "NativeBatchGather",
                          "Fills training batches from value, coordinate and time tables.")
      .def(
          py::init([](py::handle workers) {
            const int64_t n = zema::pyb::arg_int(workers, "workers");
            // Out-of-range counts are clamped, not refused: 0 and -3 give 1, 8 stays 8, 5000 gives
            // 1024. The clamp must come before the narrowing to int, because a value such as
            // 4294967296 would otherwise typically become 0 first. The explicit int64_t is needed
            // since the bounds are int literals and deduction would conflict.
            return std::make_unique<BatchGather>(static_cast<int>(std::clamp<int64_t>(n, 1, 1024)));
          }),
          py::arg("workers"))
      .def_property_readonly("workers", &BatchGather::workers)
      .def("fill", &nb::gather_fill, py::arg("valid_positions"), py::arg("stream_values"),
           py::arg("spatial_coords"), py::arg("time_values"), py::arg("spatial_size"),
           py::arg("first"), py::arg("stride"), py::arg("offset"), py::arg("coords"),
           py::arg("targets"));

  // A module function rather than a method, since it works from its three arguments and takes no
  // engine object.
  m.def("native_residual_filter_1x1", &nb::residual_filter_1x1, py::arg("positions"),
        py::arg("residuals"), py::arg("thresholds"),
        "Splits residual rows into corrections (|r| >= threshold) and per-band error sums "
        "before and after correction.");
}
