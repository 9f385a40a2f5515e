// zemakit.encoder.autopilot: the one-call front end. estimate_config probes and plans an input
// and returns an editable ZEMAConfig, compress hands a configuration to the tiled encoder
// (with the keywords tiled_arguments gives), autopilot chains them. The rules (compound
// modes, block sizes, the HiGLASS layout, the hash learning rate, the default output) are
// core's (zema/plan/front_end.h); this module binds the planner, the data-source layer and
// the tiled encoder and converts.
#include "bindings/common/py.h"
#include "zema/base/output.h"
#include "zema/format/container_writer.h"
#include "zema/io/inputscan.h"
#include "zema/plan/front_end.h"

namespace zema::pyb {
namespace {

// A name bound once when the module loads; a failed import is raised by the call needing it.
struct Bound {
  // After bind() exactly one of the two is set. A default-constructed Bound holds neither, so
  // get() may be called only once the module initialisation has filled it.
  py::object value;
  py::object error;  // the ImportError, when the import failed
  py::object get() const {
    if (!value) {
      // Raises the stored exception under its own type. The error indicator takes its own
      // references, so `error` survives and every later call raises it again.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
      throw py::error_already_set();
    }
    return value;
  }
};

// Defers a missing module or a missing attribute by storing the exception, which keeps this module
// importable. Any other exception raised during the import passes through and fails the load.
Bound bind(const char* module, const char* name) {
  try {
    return {py::module_::import(module).attr(name), py::object()};
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    return {py::object(), e.value()};
  }
}

// Never destroyed: Python objects must not be released after the interpreter has ended.
Bound& probe_fn() { static Bound* b = new Bound; return *b; }
// A reference is returned so that the module initialisation can assign the binding through the
// call.
Bound& estimate_fn() { static Bound* b = new Bound; return *b; }
Bound& config_class() { static Bound* b = new Bound; return *b; }

// A spawned worker importing an unguarded main script leaves here, before it plans or prints;
// the tiled encoder's parent then names the remedy.
void leave_if_rerunning_main() {
  // Must stay the first step of estimate_config and of compress, ahead of any import, probe or
  // print they do themselves.
  py::module_::import("zemakit.tiled").attr("_leave_if_rerunning_main")();
}

// Collects the caller's value into a list of integers and lets core form the pair: 16 gives the
// elements [16], and (16, 32) gives [16, 32]. None passes through and reaches the planner as no
// override.
py::object normalize_block_size(py::handle block_size) {
  if (block_size.is_none()) return py::none();
  // Python's own int(): a value it cannot convert fails with int()'s error.
  py::object to_int = py::module_::import("builtins").attr("int");
  std::vector<int64_t> elements;
  if (PyLong_Check(block_size.ptr())) {  // booleans count as integers
    elements.push_back(to_int(block_size).cast<int64_t>());
  } else {
    for (py::handle item : block_size) elements.push_back(to_int(item).cast<int64_t>());
  }
  // The loop above accepts any number of elements; judging the count is left to block_size_pair.
  const auto [h, w] = plan::block_size_pair(elements);
  return py::make_tuple(h, w);
}

// An explicit cfg.layout wins whatever the mode. Otherwise a layout is built only for the two
// HiGLASS modes, and every other mode yields None.
py::object resolve_compound_layout(py::handle cfg) {
  py::object layout = cfg.attr("layout");
  if (!layout.is_none()) return layout;
  // str() lets a mode of None through as the text "None", which matches neither HiGLASS name and
  // so ends in None.
  const std::string mode = utf8_of(py::str(cfg.attr("dataset_mode")));
  py::object tile = cfg.attr("tile_name");
  std::optional<std::string> tile_text;
  if (!tile.is_none()) tile_text = utf8_of(py::str(tile));
  py::object scale = cfg.attr("data_scale");
  std::optional<std::vector<double>> scales;
  double one = 1.0;
  const std::string lower = io::lower_name(mode);
  // The lower-cased name serves only this test; core gets the mode as written. tile_name and
  // data_scale have been read by now, so cfg must have both attributes even for other modes.
  if (lower != "higlass" && lower != "higlass_lai_fpar") return py::none();
  if (py::isinstance<py::list>(scale) || py::isinstance<py::tuple>(scale)) {
    std::vector<double> v;
    size_t i = 0;
    for (py::handle s : scale) {
      // Only the first two scales are converted: [0.1, 0.01, "x"] gives {0.1, 0.01} and the third
      // item is never looked at. A shorter list stays short and is left for core to refuse.
      if (i++ < 2) v.push_back(py_float(s));
    }
    scales = std::move(v);
  } else if (!scale.is_none()) {
    // A single number replaces the default factor; None leaves it at 1.0, with `scales` unset.
    one = py_float(scale);
  }
  return from_json(*plan::higlass_layout(mode, tile_text, scales, one));
}

// The path is resolved, described, planned and turned into a configuration. The description comes
// from one of two routes, but both feed the same planner, and the caller's mode and layout are
// added to the resulting dict at the end.
py::object estimate_config(py::handle input_path, py::handle output_path, py::handle gpu_mem_gb,
                           py::handle dataset_mode, py::handle layout, py::handle xy_tile_size,
                           py::handle t_tile_size, py::handle block_size) {
  leave_if_rerunning_main();
  // These imports come before the input is touched, so a missing module fails at once. The sources
  // module is needed even when the plain probe will be used.
  py::object to_config = py::module_::import("zemakit.encoder.paramplan").attr("plan_to_config_dict");
  py::module_ sources = py::module_::import("zemakit.encoder.sources");
  py::object open_source = sources.attr("open_source");
  py::object source_to_probe = sources.attr("source_to_probe");

  py::object Path = py::module_::import("pathlib").attr("Path");
  const std::filesystem::path resolved = format::resolve_path(arg_path(input_path, "input_path"));
  py::object path = Path(resolved.string());
  // An empty string counts as no mode: it selects the plain probe and is not written to the
  // configuration.
  const bool given_mode = !dataset_mode.is_none() && py_truth(dataset_mode);
  const bool compound = given_mode && plan::is_compound_mode(utf8_of(py::str(dataset_mode)));
  // A compound mode is opened through the data-source layer, which needs the mode and layout to
  // read the input. All other inputs go to the probe, and only then can the probe's stored import
  // error surface.
  py::object description =
      compound ? source_to_probe(open_source(path, py::arg("dataset_mode") = dataset_mode,
                                             py::arg("layout") = layout),
                                 path)
               : probe_fn().get()(path);
  // Runs after the probe, so an unreadable input is reported before a bad block size.
  py::object block = normalize_block_size(block_size);
  py::object plan = estimate_fn().get()(
      description, py::arg("gpu_mem_gb") = gpu_mem_gb, py::arg("block_size_override") = block,
      py::arg("xy_tile_size_override") = xy_tile_size,
      py::arg("t_tile_size_override") = t_tile_size);
  // The report is printed before the configuration is built, so it is visible even if a later step
  // fails.
  print_line(utf8_of(py::str(plan.attr("report"))));
  const std::filesystem::path output =
      output_path.is_none() ? plan::default_output_path(resolved)
                            : std::filesystem::path(arg_path(output_path, "output_path"));
  // A given output path enters the configuration as the caller spelled it, whereas the input is
  // recorded in resolved form. The default output is derived from the resolved input.
  py::object out_text = output_path.is_none() ? py::str(output.string()) : py::str(output_path);
  py::dict d = to_config(plan, py::str(resolved.string()), out_text);
  // The planner's dict knows nothing of the caller's choices made here, so they are written over
  // its "data" section. Other keys in that section are kept, and the section is created if absent.
  if (given_mode || !layout.is_none()) {
    if (!d.contains("data")) d["data"] = py::dict();
    if (given_mode) d["data"]["dataset_mode"] = dataset_mode;
    if (!layout.is_none()) d["data"]["layout"] = layout;
  }
  return config_class().get().attr("from_dict")(d);
}

// A ZEMAConfig is returned as the same object, not a copy. Anything else is turned into text and
// read as a YAML path, so a pathlib.Path works as well as a string.
py::object config_of(py::handle config) {
  py::object cls = config_class().get();
  return py::isinstance(config, cls) ? py::reinterpret_borrow<py::object>(config)
                                     : cls.attr("from_yaml")(py::str(config));
}

// The 22 keywords encode_tiled takes for a configuration, in its order; a new dict per call.
py::dict tiled_arguments_of(py::handle cfg) {
  py::dict overrides;
  for (std::string_view key : plan::kTiledParamKeys) {
    py::str name(key.data(), key.size());
    // A missing attribute and one set to None are treated alike: the key is left out of
    // params_override.
    py::object v = py::getattr(cfg, name, py::none());
    if (!v.is_none()) overrides[name] = v;
  }
  py::object lr_hash = cfg.attr("lr_hash");
  const std::string mode = utf8_of(py::str(cfg.attr("train_mode")));
  // Runs after the loop so that it decides the final lr_hash. Core's rule, given the training mode
  // and whether lr_hash is None, says if it follows lr; otherwise the configured value stands, or
  // the default when it is None.
  if (plan::lr_hash_follows_lr(mode, lr_hash.is_none())) {
    overrides["lr_hash"] = cfg.attr("lr");
  } else {
    // The test is for None, not for truth, so a learning rate of 0 is kept.
    overrides["lr_hash"] = lr_hash.is_none() ? py::object(py::float_(plan::kDefaultLrHash)) : lr_hash;
  }
  py::object batch = cfg.attr("batch_size");
  overrides["batch_size"] = batch.is_none() ? py::object(py::int_(plan::kDefaultBatchSize)) : batch;
  const bool tiled = py_truth(cfg.attr("tiled_enabled"));
  py::dict kw;
  // Several keywords differ from the attribute they are read from: input_folder becomes
  // input_path, output_model becomes output_path, and input_valid_range becomes valid_range
  // further down.
  kw["input_path"] = cfg.attr("input_folder");
  kw["output_path"] = cfg.attr("output_model");
  kw["xy_tile_size"] = tiled ? cfg.attr("xy_tile_size") : py::int_(-1);
  kw["t_tile_size"] = tiled ? cfg.attr("t_tile_size") : py::int_(-1);
  // The spatial overlap is passed on even when tiling is off; only the temporal one drops to 0.
  kw["overlap"] = cfg.attr("tile_overlap");
  kw["t_overlap"] = tiled ? cfg.attr("t_tile_overlap") : py::int_(0);
  // A list, as YAML yields, becomes a tuple here. The value must be iterable, so None would raise.
  kw["block_size"] = py::tuple(cfg.attr("block_size"));
  kw["params_override"] = overrides;
  kw["only_tiles"] = cfg.attr("only_tiles");
  kw["quantization_bit"] = cfg.attr("quantization_bit");
  kw["mask_mode"] = cfg.attr("mask_mode");
  kw["save_residuals"] = cfg.attr("save_residuals");
  kw["residual_threshold"] = cfg.attr("residual_threshold");
  kw["cords_norm_mode"] = cfg.attr("cords_norm_mode");
  kw["data_scale"] = cfg.attr("data_scale");
  kw["valid_range"] = cfg.attr("input_valid_range");
  kw["global_start_date"] = cfg.attr("global_start_date");
  kw["global_end_date"] = cfg.attr("global_end_date");
  kw["dataset_mode"] = cfg.attr("dataset_mode");
  // Can raise for a HiGLASS mode, in which case no keywords are returned at all.
  kw["layout"] = resolve_compound_layout(cfg);
  kw["bake_preview"] = cfg.attr("bake_preview");
  kw["prefetch_chunks"] = cfg.attr("prefetch_chunks");
  return kw;
}

// Accepts what config_of accepts and blocks until the encoder returns; its result is passed back
// as text.
py::object compress(py::handle config) {
  leave_if_rerunning_main();
  py::object cfg = config_of(config);
  py::object encode_tiled = py::module_::import("zemakit.tiled").attr("encode_tiled");
  return py::str(encode_tiled(**tiled_arguments_of(cfg)));
}

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(autopilot, m) {
  namespace py = pybind11;
  using namespace zema::pyb;
  init_module(m);
  m.doc() = "The one-call front end: estimate_config, compress and autopilot.";
  // Filled before any function can be called. A failure here does not stop the import: it surfaces
  // in the first call that needs the name.
  probe_fn() = bind("zemakit.encoder.inputscan", "probe");
  estimate_fn() = bind("zemakit.encoder.paramplan", "estimate_params");
  config_class() = bind("zemakit.encoder.config", "ZEMAConfig");

  py::list keys;
  for (std::string_view k : zema::plan::kTiledParamKeys) keys.append(py::str(k.data(), k.size()));
  // A tuple, so Python code can read core's key list but not alter it.
  m.attr("_TILED_PARAM_KEYS") = py::tuple(keys);

  m.def("_normalize_block_size", &normalize_block_size, py::arg("block_size"),
        "None, or the (h, w) pair of an integer edge or a 1-2 element sequence.");
  m.def("_resolve_compound_layout", &resolve_compound_layout, py::arg("cfg"),
        "The layout for the tiled encoder: cfg.layout, the HiGLASS layout, or None.");
  m.def("estimate_config", &estimate_config, py::arg("input_path"),
        py::arg("output_path") = py::none(), py::kw_only(), py::arg("gpu_mem_gb") = py::none(),
        py::arg("dataset_mode") = py::none(), py::arg("layout") = py::none(),
        py::arg("xy_tile_size") = py::none(), py::arg("t_tile_size") = py::none(),
        py::arg("block_size") = py::none(),
        R"doc(Probes and plans an input, prints the plan report and returns its ZEMAConfig.

Nothing is trained. The default output is <input>.zema beside a file, or <folder>/<folder
name>.zema inside a folder.

Raises
------
ValueError
    "block_size must be an int or a 1-2 element sequence"; the probe's errors.
ImportError
    The planner or the data-source layer cannot be loaded.
)doc");
  m.def(
      "tiled_arguments", [](py::handle config) { return tiled_arguments_of(config_of(config)); },
      py::arg("config"),
      R"doc(The keywords compress hands the tiled encoder for a ZEMAConfig (or its YAML file).

A new dict of 22 entries, in encode_tiled's order: the paths, the tile sizes and overlaps
(-1, -1 and no temporal overlap when tiling is off), the block size, the per-tile model and
training settings (params_override, with lr_hash and batch_size filled in), the output and
data settings and the resolved layout. Add what compress leaves to encode_tiled's defaults,
such as an executor: ``encode_tiled(**tiled_arguments(cfg), executor=client.get_executor())``.

Raises
------
ValueError
    A HiGLASS mode without tile name or layout; a HiGLASS data_scale list of fewer than two
    values.
)doc");
  m.def("compress", &compress, py::arg("config"),
        R"doc(Encodes by a ZEMAConfig (or the path of its YAML file) through the tiled encoder.

Returns
-------
str
    The written container's path.

Raises
------
ValueError
    A HiGLASS mode without tile name or layout; a HiGLASS data_scale list of fewer than two
    values; every error of the tiled encoder.
)doc");
  m.def(
      "autopilot",
      [](py::handle input_path, py::handle output_path, py::handle gpu_mem_gb, bool dry_run,
         py::handle xy_tile_size, py::handle t_tile_size, py::handle block_size) -> py::object {
        // Mode and layout are fixed to None, so this route always uses the plain probe. A compound
        // input has to go through estimate_config and compress instead.
        py::object cfg = estimate_config(input_path, output_path, gpu_mem_gb, py::none(),
                                         py::none(), xy_tile_size, t_tile_size, block_size);
        // The plan report has already been printed by estimate_config, so a dry run only adds its
        // closing line and returns None.
        if (dry_run) {
          zema::print_line("");
          zema::print_line(zema::plan::kDryRunLine);
          return py::none();
        }
        // The configuration is passed as an object, without a detour through YAML.
        return compress(cfg);
      },
      py::arg("input_path"), py::arg("output_path") = py::none(), py::kw_only(),
      py::arg("gpu_mem_gb") = py::none(), py::arg("dry_run") = false,
      py::arg("xy_tile_size") = py::none(), py::arg("t_tile_size") = py::none(),
      py::arg("block_size") = py::none(),
      "Probe, plan, then train and write the container; a dry run stops after the plan.");
}
