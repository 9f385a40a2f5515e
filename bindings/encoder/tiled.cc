// zemakit.encoder.tiled: the data side of the tiled encoder (zema/encoder/tiled.h) for the
// driver zemakit.tiled: the input's tiles and checks, one tile's window as a compressor's
// loaded fields, and the container assembled from the tiles' chunk binaries. A tile travels
// between processes as a plain dict {"id", "core", "stored"}.
#include "bindings/common/py.h"
#include "zema/encoder/tiled.h"
#include "zema/format/container_writer.h"
#include "zema/io/inputscan.h"
#include "zema/plan/front_end.h"

namespace zema::pyb {
namespace {

using encoder::Span;
using encoder::TileSpec;

// The inverse of spans_arg: each axis becomes a (first, end) pair, in the order time, rows,
// columns.
py::tuple spans_of(const std::array<Span, 3>& s) {
  return py::make_tuple(py::make_tuple(s[0].first, s[0].end), py::make_tuple(s[1].first, s[1].end),
                        py::make_tuple(s[2].first, s[2].end));
}

// Reads what spans_of wrote. Both the number of axes and the length of each pair are checked,
// since the fixed array and p[0], p[1] rely on them; `name` says in the error which field was
// wrong.
std::array<Span, 3> spans_arg(py::handle v, const char* name) {
  const std::vector<py::object> axes = arg_items(v, name);
  if (axes.size() != 3) throw ValueError(std::string(name) + " must hold three (first, end) pairs");
  std::array<Span, 3> out;
  for (size_t a = 0; a < 3; ++a) {
    const std::vector<int64_t> p = arg_int_list(axes[a], name);
    if (p.size() != 2) throw ValueError(std::string(name) + " must hold three (first, end) pairs");
    out[a] = {p[0], p[1]};
  }
  return out;
}

// The plain form of a tile that can be passed between processes. spec_arg reads it back, so a key
// added here needs its counterpart there.
py::dict spec_dict(const TileSpec& s) {
  py::dict d;
  d["id"] = py::make_tuple(s.id[0], s.id[1], s.id[2]);
  d["core"] = spans_of(s.core);
  d["stored"] = spans_of(s.stored);
  return d;
}

// Rebuilds a tile from the dict made by spec_dict. It checks the shape of the entries, not whether
// the tile belongs to the grid.
TileSpec spec_arg(py::handle v) {
  py::dict d = arg_dict(v, "tile");
  TileSpec s;
  const std::vector<int64_t> id = arg_int_list(d["id"], "tile id");
  // Must come before the copy: s.id holds three places, and a longer list would be written past
  // its end.
  if (id.size() != 3) throw ValueError("a tile id holds three indices (time, y, x)");
  std::copy(id.begin(), id.end(), s.id.begin());
  s.core = spans_arg(d["core"], "tile core");
  s.stored = spans_arg(d["stored"], "tile stored");
  return s;
}

// None means that no range was given, which differs from any pair of numbers. The order of low and
// high is not checked here.
std::optional<std::pair<double, double>> range_arg(py::handle v) {
  if (v.is_none()) return std::nullopt;
  const std::vector<py::object> items = arg_items(v, "valid_range");
  if (items.size() != 2) {
    throw ValueError("valid_range must hold two values (low, high), got " +
                     std::to_string(items.size()));
  }
  return std::make_pair(py_float(items[0]), py_float(items[1]));
}

// Converts the arguments that say how the input is read. plan_input, read_tile and
// check_empty_tile share it, so the same arguments give each of them the same view of the input.
encoder::TiledRequest request_of(py::handle input_path, py::handle mode, py::handle tile_name,
                                 py::handle scale_factor, py::handle valid_range) {
  encoder::TiledRequest r;
  r.input_path = arg_path(input_path, "input_path");
  // No mode means "standard"; a given mode is lower-cased so that its spelling does not matter.
  r.mode = mode.is_none() ? "standard" : io::lower_name(arg_text(mode, "dataset_mode"));
  if (!tile_name.is_none()) r.tile_name = arg_text(tile_name, "tile_name");
  if (!scale_factor.is_none()) r.scale_factor = arg_real(scale_factor, "data_scale");
  r.valid_range = range_arg(valid_range);
  return r;
}

py::list spec_list(const std::vector<TileSpec>& specs) {
  py::list out;
  for (const TileSpec& s : specs) out.append(spec_dict(s));
  return out;
}

// Fills the request with the tile sizes and overlaps, has the core prepare the whole input, and
// returns the grid and its tiles as plain Python values that the driver can hand to other
// processes.
py::dict plan_input(py::handle input_path, py::handle mode, py::handle tile_name,
                    py::handle scale_factor, py::handle valid_range, py::handle xy_tile_size,
                    py::handle t_tile_size, py::handle overlap, py::handle t_overlap,
                    py::handle only_tiles) {
  encoder::TiledRequest r = request_of(input_path, mode, tile_name, scale_factor, valid_range);
  r.xy_tile_size = arg_int(xy_tile_size, "xy_tile_size");
  r.t_tile_size = arg_int(t_tile_size, "t_tile_size");
  r.overlap = arg_int(overlap, "overlap");
  r.t_overlap = arg_int(t_overlap, "t_overlap");
  // None leaves the selection unset, while a list sets it even when it is empty, so the two reach
  // the core as different requests.
  if (!only_tiles.is_none()) {
    std::vector<std::vector<int64_t>> ids;
    for (const py::object& id : arg_items(only_tiles, "only_tiles")) {
      ids.push_back(arg_int_list(id, "only_tiles"));
    }
    r.only_tiles = std::move(ids);
  }
  // All arguments are C++ values by now, so planning and checking the input can run without the
  // interpreter lock.
  const encoder::TiledInput in = nogil([&] { return encoder::prepare_tiled_input(r); });
  py::dict d;
  const auto& g = in.grid;
  d["extent"] = py::make_tuple(g.extent[0], g.extent[1], g.extent[2]);
  d["count"] = py::make_tuple(g.count[0], g.count[1], g.count[2]);
  d["size"] = py::make_tuple(g.size[0], g.size[1], g.size[2]);
  d["n_bands"] = in.input.plan.bands;
  // Both lists hold dicts in the form spec_arg reads, so an entry can be given back unchanged to
  // read_tile, check_empty_tile or write_container.
  d["tiles"] = spec_list(in.tiles);
  d["not_trained"] = spec_list(in.not_trained);
  d["timestamps"] = from_json(in.input.plan.meta.at("timestamps"));
  d["transform"] = from_json(in.input.plan.meta.at("transform"));
  return d;
}

// Plans the input again from the same arguments instead of receiving a plan, so a worker process
// needs only these arguments and the tile's dict to read its window.
py::tuple read_tile(py::handle input_path, py::handle mode, py::handle tile_name,
                    py::handle scale_factor, py::handle valid_range, py::handle tile,
                    py::handle dtype) {
  const encoder::TiledRequest r = request_of(input_path, mode, tile_name, scale_factor, valid_range);
  const TileSpec spec = spec_arg(tile);
  py::dtype type = py::dtype::from_args(py::reinterpret_borrow<py::object>(dtype));
  io::FrameType frame = io::FrameType::kFloat32;
  // The reader writes through an untyped pointer, so `frame` has to match the array's element type
  // exactly. Types other than these two are refused rather than converted.
  if (type.kind() == 'f' && type.itemsize() == 2) {
    frame = io::FrameType::kFloat16;
  } else if (!(type.kind() == 'f' && type.itemsize() == 4)) {
    throw ValueError("a tile is read as float16 or float32, got " + utf8_of(py::str(type)));
  }
  const encoder::InputPlan in = nogil(
      [&] { return encoder::plan_input(r.input_path, r.mode, r.tile_name, r.scale_factor, r.valid_range); });
  // The window comes from the tile's spec. A stored window of frames 0 to 8, rows 0 to 64 and
  // columns 32 to 96 gives values of shape (8, 64, 64, bands) and a mask of (8, 64, 64).
  const io::FolderWindow w = spec.window();
  py::array values(type, std::vector<py::ssize_t>{w.frames(), w.height(), w.width(), in.plan.bands});
  // One flag per pixel and not per band, so the mask has no band axis.
  py::array_t<bool> mask(std::vector<py::ssize_t>{w.frames(), w.height(), w.width()});
  // numpy's bool takes one byte, which lets the reader fill the mask as bytes. This pointer and
  // `out` are fetched while the lock is still held.
  auto* flags = reinterpret_cast<uint8_t*>(mask.mutable_data());
  void* out = values.mutable_data();
  // Reading and metadata share one unlocked step. The result stays JSON until from_json builds the
  // Python objects under the lock.
  Json meta = nogil([&] {
    io::read_folder_window_into(in.plan, in.options, frame, w, out,
                                std::span<uint8_t>(flags, static_cast<size_t>(mask.size())));
    return encoder::tile_meta(in.plan, spec);
  });
  return py::make_tuple(values, mask, from_json(meta));
}

// Returns nothing: a tile that passes simply comes back, and a refusal arrives as the exception
// thrown inside the unlocked step.
void check_empty_tile(py::handle input_path, py::handle mode, py::handle tile_name,
                      py::handle scale_factor, py::handle valid_range, py::handle tile) {
  const encoder::TiledRequest r =
      request_of(input_path, mode, tile_name, scale_factor, valid_range);
  const TileSpec spec = spec_arg(tile);
  nogil([&] {
    // The plan is needed only for this check, so it is made inside the unlocked step and dropped
    // with it.
    const encoder::InputPlan in =
        encoder::plan_input(r.input_path, r.mode, r.tile_name, r.scale_factor, r.valid_range);
    encoder::check_empty_tile(in, spec);
  });
}

// Collects everything into a TiledContainer first and calls the writer last, so an argument that
// cannot be converted is reported before the writer has started.
py::str write_container(py::handle path, py::handle meta_json, py::handle extent,
                        py::handle xy_tile_size, py::handle t_tile_size, py::handle overlap,
                        py::handle t_overlap, py::handle trained, py::handle not_trained,
                        py::handle timestamps, py::handle transform, py::handle global_start,
                        py::handle global_end) {
  encoder::TiledContainer c;
  c.path = arg_path(path, "output_path");
  c.meta = format::Meta::from_json(arg_text(meta_json, "meta_json"));
  const std::vector<int64_t> e = arg_int_list(extent, "extent");
  // The three sizes are indexed just below, so the length is checked first.
  if (e.size() != 3) throw ValueError("extent holds (frames, rows, columns)");
  // The grid is worked out again from the extent and tile settings. They have to be the ones given
  // to plan_input, or the tile ids would refer to a different grid.
  c.grid = encoder::plan_tiles(e[0], e[1], e[2], arg_int(xy_tile_size, "xy_tile_size"),
                               arg_int(t_tile_size, "t_tile_size"), arg_int(overlap, "overlap"),
                               arg_int(t_overlap, "t_overlap"));
  // Adds one blob and one metadata record per tile, so the two lists stay in step: entry i of both
  // belongs to the same tile.
  for (const py::object& item : arg_items(trained, "trained")) {
    const std::vector<py::object> entry = unpack(item, 3);
    c.blobs.push_back({spec_arg(entry[0]), arg_bytes(entry[1], "blob")});
    c.tile_metas.push_back(format::Meta::from_json(arg_text(entry[2], "meta_json")));
  }
  for (const py::object& s : arg_items(not_trained, "not_trained")) c.not_trained.push_back(spec_arg(s));
  c.timestamps = to_json(timestamps);
  // None leaves the transform unset. Otherwise exactly six numbers are needed, as they fill a
  // fixed array.
  if (!transform.is_none()) {
    const std::vector<py::object> v = arg_items(transform, "transform");
    if (v.size() != 6) throw ValueError("transform holds six coefficients (a .. f)");
    std::array<double, 6> t{};
    for (size_t i = 0; i < 6; ++i) t[i] = py_float(v[i]);
    c.transform = t;
  }
  c.global_start = arg_opt_text(global_start, "global_start_date");
  c.global_end = arg_opt_text(global_end, "global_end_date");
  // Writing can take long and uses only what `c` holds, so it runs without the lock.
  const std::filesystem::path written = nogil([&] { return encoder::write_tiled_container(c); });
  return py::str(written.string());
}

// (tile name, scale factor) the folder is read with. Only a dict is a layout, and only its
// variables are converted: the rest may hold anything.
py::tuple layout_settings(py::handle mode, py::handle layout, py::handle data_scale) {
  // Stays a null value when the layout is not a dict, and becomes an object, possibly an empty
  // one, when it is. The plan functions below are given that difference.
  Json of_layout;
  if (PyDict_Check(layout.ptr())) {
    of_layout = Json::object();
    // Gives a borrowed reference, so nothing is released here, and a null pointer instead of a
    // KeyError when the layout has no variables.
    PyObject* vars = PyDict_GetItemString(layout.ptr(), "variables");
    if (vars != nullptr) of_layout["variables"] = to_json(vars);
  }
  const std::string m = arg_text(mode, "dataset_mode");
  const std::optional<std::string> tile = plan::layout_tile(m, of_layout);
  // The starting point is the caller's own object, so a single number or None is returned
  // untouched when neither branch below applies.
  py::object scale = py::reinterpret_borrow<py::object>(data_scale);
  // The layout's scale comes first; data_scale is looked at only when the layout gives none.
  if (const std::optional<double> s = plan::layout_scale(of_layout)) {
    scale = py::float_(*s);
  } else if (PyList_Check(data_scale.ptr()) || PyTuple_Check(data_scale.ptr())) {
    // A list or tuple is reduced to one number, [0.5, 0.5] to 0.5. When one_scale finds no value,
    // None is returned in place of the list.
    std::vector<Json> items;
    for (py::handle item : data_scale) items.push_back(to_json(item));
    const std::optional<double> one = plan::one_scale(items);
    scale = one ? py::object(py::float_(*one)) : py::object(py::none());
  }
  return py::make_tuple(tile ? py::object(py::str(*tile)) : py::object(py::none()), scale);
}

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(tiled, m) {
  namespace py = pybind11;
  using namespace zema::pyb;
  init_module(m);
  m.doc() = "The data side of the tiled encoder: tiles, windowed reads, the container.";

  m.def("plan_input", &plan_input, py::arg("input_path"), py::arg("dataset_mode"),
        py::arg("tile_name"), py::arg("data_scale"), py::arg("valid_range"),
        py::arg("xy_tile_size"), py::arg("t_tile_size"), py::arg("overlap"), py::arg("t_overlap"),
        py::arg("only_tiles"),
        R"doc(Plans the input's frames and tiles and checks the whole input.

Prints a warning when valid_range turns valid pixels into no data (a pixel goes when any of
its bands lies outside).

Returns
-------
dict
    "extent" (T, H, W), "count" and "size" per axis, "n_bands", "tiles" (to train),
    "not_trained", "timestamps" and "transform" of the whole cube.

Raises
------
ValueError
    Two frames at one timestamp; a valid_range that excludes every valid pixel; an
    only_tiles id outside the grid; a negative overlap.
)doc");
  m.def("layout_settings", &layout_settings, py::arg("dataset_mode"), py::arg("layout"),
        py::arg("data_scale"),
        R"doc(The (tile_name, data_scale) a tiled encode reads the folder with.

The tile is the one a HiGLASS mode's layout names in its variables' subdirs (None for other
modes and without a layout); the scale is the layout's one scale, else data_scale, a list of
them reduced to its one value.

Raises
------
ValueError
    Variables naming different tiles; scales that differ.
)doc");
  m.def("read_tile", &read_tile, py::arg("input_path"), py::arg("dataset_mode"),
        py::arg("tile_name"), py::arg("data_scale"), py::arg("valid_range"), py::arg("tile"),
        py::arg("dtype"),
        "The tile's stored window as (volume (T, H, W, C) in physical values (stored x "
        "scale + offset), no-data mask (T, H, W), meta_info).");
  m.def(
      "tile_batch_size",
      [](py::handle batch_size, py::handle valid_samples, py::handle epochs) {
        const int64_t valid = arg_int(valid_samples, "valid_samples");
        // Refuses a tile without valid samples before the batch is worked out; such a tile is a
        // matter for check_empty_tile.
        if (valid < 1) throw zema::ValueError("valid_samples must be 1 or more");
        // arg_opt_int lets None through for the batch and the epochs, so the defaults are chosen
        // in the core and not in this binding.
        return zema::encoder::tile_batch_size(arg_opt_int(batch_size, "batch_size"), valid,
                                              arg_opt_int(epochs, "epochs"));
      },
      py::arg("batch_size"), py::arg("valid_samples"), py::arg("epochs") = py::none(),
      "The batch a tile's fit takes: batch_size (None: the fit's default), at most one pass over "
      "the tile's valid samples, and no more than lets the fit's minimum steps take about "
      "`epochs` passes (None: the fit's default), never below the engine's batch multiple.");
  m.def("check_empty_tile", &check_empty_tile, py::arg("input_path"), py::arg("dataset_mode"),
        py::arg("tile_name"), py::arg("data_scale"), py::arg("valid_range"), py::arg("tile"),
        R"doc(Checks a tile left with no valid sample.

Raises
------
ValueError
    valid_range made the tile's valid pixels no data; names the tile and the range. A tile
    whose every pixel is no data in its files passes.
)doc");
  m.def("write_container", &write_container, py::arg("output_path"), py::arg("meta_json"),
        py::arg("extent"), py::arg("xy_tile_size"), py::arg("t_tile_size"), py::arg("overlap"),
        py::arg("t_overlap"), py::arg("trained"), py::arg("not_trained"), py::arg("timestamps"),
        py::arg("transform"), py::arg("global_start_date"), py::arg("global_end_date"),
        R"doc(Writes one container of the trained tiles' chunk binaries; returns its path.

`trained` holds (tile, chunk binary, the tile's meta.json text) per trained tile; the cube's
band value ranges span the tiles'.

Raises
------
FileExistsError
    The target exists.
)doc");
  m.def(
      "tiled_workers",
      [](py::handle workers) {
        // None is passed on as "not given", which leaves the choice between the environment
        // variable and the CPU count to the core.
        return zema::encoder::tiled_workers(arg_opt_int(workers, "workers"));
      },
      py::arg("workers") = py::none(),
      "Worker processes: workers, else ZEMAKIT_TILED_WORKERS, else CPUs // 4 (at least 1).");
  m.def("threads_per_worker", &zema::encoder::threads_per_worker, py::arg("workers"),
        "Engine threads of one of `workers` processes: its share of the CPUs, at least 1.");
  m.def(
      "limit_process_threads",
      [](int64_t threads) {
        // Zero and negative counts are turned away here, so the core receives at least 1.
        if (threads < 1) throw zema::ValueError("threads must be 1 or more");
        zema::encoder::limit_process_threads(threads);
      },
      py::arg("threads"), "Caps the engine's threads in this process.");
  m.def("end_with_parent", &zema::encoder::end_with_parent, py::arg("parent_pid"),
        "Ends this worker process when its parent dies (now, when it is already gone).");
  m.def(
      "target_exists",
      [](py::handle path) {
        // Resolves the path before looking, so the question is asked about the resolved target and
        // not the text as it was typed.
        const auto p = zema::format::resolve_path(arg_path(path, "output_path"));
        // Tells only how things stand at this moment, which lets a driver stop before any
        // training. write_container still raises FileExistsError for a target that exists by then.
        return std::filesystem::exists(p);
      },
      py::arg("output_path"), "Whether the container target exists already.");
}
