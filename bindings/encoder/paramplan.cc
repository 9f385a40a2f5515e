// zemakit.encoder.paramplan: the planner. Plans a compression from a probe record, explains
// it in a report and turns it into the nested encoder configuration.
#include <string>

#include "bindings/common/py.h"
#include "bindings/encoder/time_args.h"
#include "zema/plan/config.h"
#include "zema/plan/cost_model.h"
#include "zema/plan/estimate.h"
#include "zema/plan/report.h"

namespace zema::pyb {
namespace {

// The plan record: its mappings and list are the caller's objects, held by reference.
struct PlanRecord {
  // No field is type-checked on construction or assignment, so a caller may store anything here.
  // Code that reads a record converts each field when it uses it, as build_report does.
  py::object params, estimated, downgrades, report, feasible;
};

// Packing both sides into tuples hands equality to Python's own tuple comparison, field by field
// in this order. A field added to the record must be added here too, or two plans differing only
// in it would compare equal.
py::tuple fields_of(const PlanRecord& p) {
  return py::make_tuple(p.params, p.estimated, p.downgrades, p.report, p.feasible);
}

// An integer argument: int (bool included) or anything with __index__, never a float or text.
int64_t strict_int(py::handle obj, const char* name) {
  PyObject* o = obj.ptr();
  // The float test is needed beside the index test: a float subclass that defines __index__ would
  // pass the second one alone. True and False go through as 1 and 0.
  if (PyFloat_Check(o) || !PyIndex_Check(o)) throw_arg_type(name, "int", obj);
  return py_int(obj);
}

std::optional<int64_t> strict_opt_int(py::handle obj, const char* name) {
  // None becomes nullopt rather than a number, so an omitted argument stays distinct from an
  // explicit 0.
  if (obj.is_none()) return std::nullopt;
  return strict_int(obj, name);
}

double real_arg(py::handle obj, const char* name) {
  // Text and None are refused here under the argument's own name; any other object is left to
  // arg_real to convert or reject.
  if (PyUnicode_Check(obj.ptr()) || obj.is_none()) throw_arg_type(name, "float", obj);
  return arg_real(obj, name);
}

format::TimePoint date_of(py::handle d) {
  if (is_datetime(d)) return wall_time(d);
  return timestamp_arg(d, "dates");
}

// The class is looked up on each call instead of being kept in a static, so no Python reference
// outlives the interpreter. The module init has already imported inputscan, which makes this
// import a cheap lookup.
py::object probe_class() {
  return py::module_::import("zemakit.encoder.inputscan").attr("ProbeResult");
}

// What the estimation and the report read of a probe record.
plan::PlanInput plan_input_of(py::handle probe) {
  // The type is checked before any attribute is read, so a wrong object gives one clear error
  // about the probe. Subclasses of ProbeResult pass.
  if (!py::isinstance(probe, probe_class())) throw_arg_type("probe", "ProbeResult", probe);
  plan::PlanInput in;
  in.input_folder = py::str(probe.attr("input_folder")).cast<std::string>();
  in.n_files = static_cast<int64_t>(py::len(probe.attr("input_files")));
  in.H = arg_int(probe.attr("H"), "H");
  in.W = arg_int(probe.attr("W"), "W");
  in.T = arg_int(probe.attr("T"), "T");
  in.n_bands = arg_int(probe.attr("n_bands"), "n_bands");
  in.dtype = py::str(probe.attr("dtype")).cast<std::string>();
  py::object dates = probe.attr("dates");
  py::object builtins = py::module_::import("builtins");
  // Python's min and max compare the original objects, so the dates need not be sorted and only
  // the two extremes are converted. An empty collection raises ValueError from min. The dates are
  // walked twice, so they must be a container: a one-shot iterator would be used up before max
  // ran.
  in.earliest = date_of(builtins.attr("min")(dates));
  in.latest = date_of(builtins.attr("max")(dates));
  py::object crs = probe.attr("crs");
  // With a crs of None the field keeps the default it has in PlanInput.
  if (!crs.is_none()) in.crs = arg_text(crs, "crs");
  in.file_size_total = arg_int(probe.attr("file_size_total"), "file_size_total");
  // Each note is copied into a C++ string, like the other text fields, so the finished input can
  // be read after the GIL is released.
  for (py::handle note : probe.attr("notes")) in.notes.push_back(py::str(note).cast<std::string>());
  return in;
}

// The reference points into the Python object itself, so it is valid only while the caller keeps
// that plan alive.
const PlanRecord& plan_arg(py::handle plan) {
  if (!py::isinstance<PlanRecord>(plan)) throw_arg_type("plan", "Plan", plan);
  return plan.cast<const PlanRecord&>();
}

// pick: the keys of `keys` that `params` holds, with its very values.
template <size_t N>
py::dict pick(py::handle params, const std::array<std::string_view, N>& keys) {
  // The result follows the order of `keys`, not that of params, and absent keys are left out
  // instead of being set to None. With keys a, b, c and params {c: 1, a: 2} the result is {a: 2,
  // c: 1}.
  py::dict out;
  for (std::string_view k : keys) {
    // The length is passed explicitly because a string_view need not end in a null character.
    py::str key(k.data(), k.size());
    if (params.contains(key)) out[key] = params[key];
  }
  return out;
}

py::object text_of(py::handle path) {
  // A str is returned as the same object; anything else, such as a pathlib.Path, goes through
  // str().
  if (PyUnicode_Check(path.ptr())) return py::reinterpret_borrow<py::object>(path);
  return py::str(path);
}

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(paramplan, m) {
  namespace py = pybind11;
  using namespace zema::pyb;
  namespace plan = zema::plan;
  init_module(m);
  datetime_api();
  // Importing the probe module here makes a missing inputscan fail when paramplan loads, not at
  // the first planning call.
  py::module_::import("zemakit.encoder.inputscan");
  m.doc() = "The planner: compression parameters from the input's size, with a report.";

  // A unique object whose identity means that no downgrades were passed. It is static so that the
  // captureless constructor lambda can read it, and release() gives up ownership so that no
  // destructor touches Python at process exit.
  static py::handle fresh_list = py::module_::import("builtins").attr("object")().release();

  py::class_<PlanRecord>(m, "Plan", "Output of estimate_params: the final params + the explanation + the budget.")
      .def(py::init([](py::object params, py::object estimated, py::object downgrades,
                       py::object report, py::object feasible) {
             // Each plan built without downgrades gets its own list, so appending to one plan's
             // list does not show up in another's. The test is by identity, so an explicit None or
             // an empty list from the caller is kept as given.
             if (downgrades.is(fresh_list)) downgrades = py::list();
             return PlanRecord{params, estimated, downgrades, report, feasible};
           }),
           py::arg("params"), py::arg("estimated"), py::arg_v("downgrades", fresh_list, "[]"),
           py::arg("report") = "", py::arg("feasible") = true)
      .def_readwrite("params", &PlanRecord::params, "The chosen parameters, one key each.")
      .def_readwrite("estimated", &PlanRecord::estimated,
                     "Size, memory, file and time estimates.")
      .def_readwrite("downgrades", &PlanRecord::downgrades,
                     "Advisory entries ({'rule', 'msg'}) in the order they arose.")
      .def_readwrite("report", &PlanRecord::report, "The plan explained; the plan's text form.")
      .def_readwrite("feasible", &PlanRecord::feasible, "False for a plan that does not fit the GPU.")
      .def("__eq__",
           [](const PlanRecord& a, py::handle b) -> py::object {
             if (!py::isinstance<PlanRecord>(b)) {
               // NotImplemented lets Python try the other operand's comparison and then fall back
               // to identity, so comparing a plan with 3 gives False, not an exception.
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             }
             // The fields are compared by value with Python's ==, so two plans with separate but
             // equal dicts are equal, whatever the key order.
             return py::bool_(fields_of(a).equal(fields_of(b.cast<const PlanRecord&>())));
           })
      .def("__repr__",
           [](const PlanRecord& p) {
             return "Plan(params=" + py::repr(p.params).cast<std::string>() +
                    ", estimated=" + py::repr(p.estimated).cast<std::string>() +
                    ", downgrades=" + py::repr(p.downgrades).cast<std::string>() +
                    ", report=" + py::repr(p.report).cast<std::string>() +
                    ", feasible=" + py::repr(p.feasible).cast<std::string>() + ")";
           })
      .def("__str__", [](const PlanRecord& p) { return p.report; });

  // These attributes are copies made at load time. Rebinding one from Python does not change the
  // constant that the C++ planner uses.
  m.attr("CLIFF_LOG2") = plan::kCliffLog2;
  m.attr("L_MAX_XY") = plan::kLMaxXy;
  m.attr("L_MAX_T") = plan::kLMaxT;
  m.attr("HASH_MIN") = plan::kHashMin;
  m.attr("HASH_MAX_XY") = plan::kHashMaxXy;
  m.attr("HASH_MAX_T") = plan::kHashMaxT;
  m.attr("ACTIVATION_BUFFER_GB") = plan::kActivationBufferGb;
  py::dict scales;
  for (const auto& e : plan::kDtypeScale) scales[py::str(e.dtype)] = e.scale;
  m.attr("DTYPE_SCALE") = scales;

  m.def(
      "_count_hash_params",
      [](py::handle base_res, py::handle scale, py::handle n_levels, py::handle hash_size,
         py::handle features, py::handle dims) {
        // By the formula in the docstring, a hash_size of 19 caps a level at 524288 entries: with
        // 2 features, a level of 32768 cells counts 65536 parameters and one of 2097152 cells
        // counts 1048576.
        return plan::count_hash_params(strict_int(base_res, "base_res"), real_arg(scale, "scale"),
                                       strict_int(n_levels, "n_levels"),
                                       strict_int(hash_size, "hash_size"),
                                       strict_int(features, "features"), strict_int(dims, "dims"));
      },
      py::arg("base_res"), py::arg("scale"), py::arg("n_levels"), py::arg("hash_size"),
      py::arg("features"), py::arg("dims"),
      "Parameters of a hash grid: per level min(cells, 2**hash_size) entries of `features`.");
  m.def(
      "solve_hash_size_for_collision_ratio",
      [](py::handle base_res, py::handle scale, py::handle n_levels, py::handle dims,
         py::handle max_collision_ratio, py::handle hard_cap) {
        // Here base_res may be fractional, while _count_hash_params insists on an integer.
        // hard_cap defaults to the value of HASH_MAX_XY, so a caller wanting the HASH_MAX_T limit
        // has to pass it.
        return plan::solve_hash_size_for_collision_ratio(
            real_arg(base_res, "base_res"), real_arg(scale, "scale"),
            strict_int(n_levels, "n_levels"), strict_int(dims, "dims"),
            real_arg(max_collision_ratio, "max_collision_ratio"), strict_int(hard_cap, "hard_cap"));
      },
      py::arg("base_res"), py::arg("scale"), py::arg("n_levels"), py::arg("dims"),
      py::arg("max_collision_ratio") = 1.0, py::arg("hard_cap") = plan::kHashMaxXy,
      R"doc(The smallest hash size with at most `max_collision_ratio` finest cells per slot.

Raises
------
ValueError
    max_collision_ratio below 1.0.
)doc");
  m.def(
      "_decoder_params",
      [](py::handle hidden, py::handle n_hidden_layers, py::handle input_dim, py::handle output_dim) {
        return plan::decoder_params(strict_int(hidden, "hidden"),
                                    strict_int(n_hidden_layers, "n_hidden_layers"),
                                    strict_int(input_dim, "input_dim"),
                                    strict_int(output_dim, "output_dim"));
      },
      py::arg("hidden"), py::arg("n_hidden_layers"), py::arg("input_dim"), py::arg("output_dim"),
      "Weights and biases of the decoder.");
  m.def(
      "_residual_threshold_for",
      [](py::handle total_values, py::handle base) {
        // total_values must be a true integer: 10**9 is accepted, the float 1e9 is refused.
        return plan::residual_threshold_for(strict_int(total_values, "total_values"),
                                            real_arg(base, "base"));
      },
      py::arg("total_values"), py::arg("base") = 0.005,
      "The residual threshold for a cube of `total_values` values.");
  m.def(
      "_estimate_gpu_mem_gb",
      [](py::handle total_params, py::handle block_pixels, py::handle n_bands) {
        return plan::estimate_gpu_mem_gb(strict_int(total_params, "total_params"),
                                         strict_int(block_pixels, "block_pixels"),
                                         strict_int(n_bands, "n_bands"));
      },
      py::arg("total_params"), py::arg("block_pixels") = 1, py::arg("n_bands") = 3,
      "GPU memory, in GB of 2**30 bytes, that training is expected to need.");
  m.def("_gpu_free_gb", [] { return plan::gpu_free_gb(); },
        "Free GPU memory: the planner queries no device, so always None.");

  m.def(
      "estimate_params",
      [](py::handle probe, py::handle gpu_mem_gb, py::handle safety_factor,
         py::handle block_size_override, py::handle xy_tile_size_override,
         py::handle t_tile_size_override) {
        // The probe is converted first, so a bad probe is reported before a bad option.
        const plan::PlanInput in = plan_input_of(probe);
        plan::EstimateOptions options;
        if (!gpu_mem_gb.is_none()) options.gpu_mem_gb = real_arg(gpu_mem_gb, "gpu_mem_gb");
        options.safety_factor = real_arg(safety_factor, "safety_factor");
        if (!block_size_override.is_none()) {
          // Only a tuple or a subclass of it is accepted; a list such as [256, 128] raises the
          // type error.
          if (!PyTuple_Check(block_size_override.ptr())) {
            throw_arg_type("block_size_override", "tuple", block_size_override);
          }
          const auto block = py::reinterpret_borrow<py::tuple>(block_size_override);
          if (block.size() < 2) throw zema::IndexError("tuple index out of range");
          // Just the first two elements are read, so (256, 128, 3) gives the block 256 by 128.
          options.block_size = {py_int(block[0]), py_int(block[1])};
        }
        options.xy_tile_size = strict_opt_int(xy_tile_size_override, "xy_tile_size_override");
        options.t_tile_size = strict_opt_int(t_tile_size_override, "t_tile_size_override");
        // The GIL is released during the estimate, so the lambda must touch no Python object. That
        // is why every argument has been turned into a plain C++ value above.
        plan::PlanData out = nogil([&] { return plan::estimate_params(in, options); });
        // With the GIL held again, the JSON results become new Python objects, so editing one
        // plan's dicts leaves later plans unaffected.
        return PlanRecord{from_json(out.params), from_json(out.estimated),
                          from_json(out.downgrades), py::str(out.report), py::bool_(out.feasible)};
      },
      py::arg("probe"), py::arg("gpu_mem_gb") = py::none(), py::arg("safety_factor") = 0.85,
      py::arg("block_size_override") = py::none(), py::arg("xy_tile_size_override") = py::none(),
      py::arg("t_tile_size_override") = py::none(),
      R"doc(Plans the compression of a probed input from its size alone.

Returns a Plan with the 49 parameters, 7 estimates, the advisory downgrades (a "WARN" entry
when the estimated GPU need exceeds gpu_mem_gb x safety_factor) and the report.

Raises
------
TypeError
    An argument of the wrong kind.
IndexError
    A block_size_override of fewer than two elements.
ValueError
    A block side below 1.
)doc");

  m.def(
      "build_report",
      [](py::handle probe, py::handle plan) {
        const plan::PlanInput in = plan_input_of(probe);
        const PlanRecord& p = plan_arg(plan);
        // The fields are converted while the GIL is still held, as the report is built without it.
        // They are read as they stand now, so edits made to the plan after estimation show up in
        // the text, and the plan's stored report is neither used nor updated.
        const zema::Json params = to_json(p.params);
        const zema::Json estimated = to_json(p.estimated);
        const zema::Json downgrades = to_json(p.downgrades);
        // feasible may hold any object, so its Python truth value counts: 0 or an empty string is
        // taken as not feasible.
        const bool feasible = py_truth(p.feasible);
        return nogil([&] { return plan::build_report(in, params, estimated, downgrades, feasible); });
      },
      py::arg("probe"), py::arg("plan"), "The report text of `plan` for the input `probe`.");

  m.def(
      "plan_to_config_dict",
      [](py::handle plan, py::handle input_path, py::handle output_model) {
        // This takes a reference of its own to params, so the mapping stays alive even if Python
        // code run below, such as a path's __str__, reassigns the plan's field.
        py::object p = plan_arg(plan).params;
        py::dict project;
        // "auto" is used only when the key is absent; a project_name that is present is passed on
        // unchanged, even None.
        project["name"] = p.contains("project_name") ? p["project_name"] : py::str("auto");
        project["description"] =
            py::str(plan::kConfigDescription.data(), plan::kConfigDescription.size());
        py::dict paths;
        paths["input_path"] = text_of(input_path);
        paths["output_model"] = text_of(output_model);
        // A present value goes through Python's int(), so 128.0 gives 128 and 2.9 gives 2. When
        // that conversion fails, as for None, the result is a null object with a Python error
        // pending, which the caller must check before use.
        const auto int_or = [&](const char* key, int64_t fallback) -> py::object {
          if (!p.contains(key)) return py::int_(fallback);
          return py::reinterpret_steal<py::object>(PyNumber_Long(py::object(p[key]).ptr()));
        };
        py::dict tiled;
        // A missing key means False, and a present value is reduced to a plain bool, so 1 becomes
        // True.
        tiled["enabled"] = py::bool_(p.contains("tiled_enabled") && py_truth(p["tiled_enabled"]));
        const char* keys[] = {"xy_tile_size", "t_tile_size", "overlap", "t_overlap"};
        // Paired with keys by index, so both arrays must change together. If params holds only
        // xy_tile_size, as 512.0, the section gets 512, -1, 0 and 0.
        const int64_t fallbacks[] = {-1, -1, 0, 0};
        for (int i = 0; i < 4; ++i) {
          py::object v = int_or(keys[i], fallbacks[i]);
          // The null result must be caught before it is stored; the throw passes the pending int()
          // error on to the Python caller.
          if (!v) throw py::error_already_set();
          tiled[keys[i]] = v;
        }
        py::dict out;
        out["project"] = project;
        out["paths"] = paths;
        // Params in none of the three key lists and not read by name above are dropped silently.
        // With empty params the data, train and output sections are still present, as empty dicts.
        out["data"] = pick(p, plan::kDataKeys);
        out["train"] = pick(p, plan::kTrainKeys);
        out["output"] = pick(p, plan::kOutputKeys);
        out["tiled"] = tiled;
        return out;
      },
      py::arg("plan"), py::arg("input_path"), py::arg("output_model"),
      "The planner configuration: sections project, paths, data, train, output and tiled.");
}
