// zemakit.dataset.collection: ZEMACollection, many .zema containers on one grid queried as
// one cube, with its records and helpers. Membership, the open-dataset LRU, the collection
// file and the texts are core's (zema::dataset::Collection); this file converts arguments,
// makes member datasets ZEMADataset objects and shows core's state as Python values.
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bindings/common/py.h"
#include "bindings/dataset/collection_bbox.h"
#include "bindings/dataset/collection_object.h"
#include "bindings/dataset/collection_prefetch.h"
#include "bindings/dataset/collection_query.h"
#include "bindings/dataset/collection_records.h"

namespace py = pybind11;

namespace zema::pyb {
namespace {

using dataset::Collection;
using dataset::Member;

// Builds a collection in the order its parts depend on each other: settings, then the pool, the
// opener that uses the pool, and the core object that is given references to both. The collection
// file is read last, into a complete object; if that fails, `out` and all it owns are dropped and
// the caller sees only the error.
std::unique_ptr<PyCollection> make_collection(py::handle path, py::handle mode,
                                              py::handle memory_limit, py::handle cache_limit,
                                              py::handle max_open, py::handle workers) {
  if (!PyUnicode_Check(mode.ptr())) throw_arg_type("mode", "str", mode);
  dataset::CollectionArgs args;
  args.mode = utf8_of(mode);
  args.memory_limit = limit_arg(memory_limit);
  args.cache_limit = limit_arg(cache_limit);
  // max_open and workers are passed as functions, so they are converted only when resolve asks for
  // them, and a bad value is reported at that point. The lambdas refer to this function's
  // arguments and may be used only during the resolve call below.
  args.max_open = [&] { return arg_opt_int(max_open, "max_open"); };
  args.workers = [&] { return arg_opt_int(workers, "workers"); };
  const auto settings = dataset::CollectionSettings::resolve(args);
  auto out = std::make_unique<PyCollection>();
  // Made through the Python class, not directly in C++, so that the pool is a Python object which
  // can be handed out and core can still reach the ChunkReaderPool inside it. It gets the resolved
  // limit, not the caller's raw argument.
  out->pool = py::module_::import("zemakit.dataset.cache").attr("ChunkReaderPool")(settings.cache_limit);
  out->opener = std::make_unique<PyMemberOpener>(out->pool);
  out->core = std::make_unique<Collection>(settings, out->pool.cast<dataset::ChunkReaderPool&>(),
                                           *out->opener);
  // With no path the collection starts empty.
  if (!path.is_none()) {
    const std::string p = arg_path(path, "path");
    nogil([&] { out->core->load(p); });
  }
  return out;
}

py::object optional_tuple(const std::optional<std::array<double, 4>>& v) {
  return v ? float_tuple(v->data(), 4) : py::none();
}

py::object resolution_of(PyCollection& c) {
  const auto& r = c.c().resolution();
  if (!r) return py::none();
  // The pair is laid out as an array because float_tuple reads its values from consecutive memory.
  const double v[] = {r->first, r->second};
  return float_tuple(v, 2);
}

py::object member_dicts(PyCollection& c) {
  const auto& members = c.c().members();
  py::object out = new_ref(PyList_New(static_cast<Py_ssize_t>(members.size())));
  for (size_t i = 0; i < members.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence release(). Slots not yet filled are null,
    // which the list's own cleanup accepts, so an exception from member_dict midway leaks nothing.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), member_dict(members[i]).release().ptr());
  }
  return out;
}

// Copies core's boxes into a new (N, 4) array, so changing the array does not touch the index. Row
// 2 fills positions 8 to 11; with no rows the shape is (0, 4).
py::array_t<double> bbox_index(PyCollection& c) {
  const auto& rows = c.c().bbox_index();
  auto [arr, span] = new_array<double>({static_cast<py::ssize_t>(rows.size()), 4});
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t k = 0; k < 4; ++k) span[i * 4 + k] = rows[i][k];
  }
  return arr;
}

py::dict open_datasets(PyCollection& c) {
  py::dict out;
  for (const auto& [key, ds] : c.c().open_datasets()) {
    // The cast is unchecked. It holds because this collection's datasets come from the
    // PyMemberOpener set in make_collection; another opener would break it.
    out[py::str(key)] = static_cast<PyMemberDataset&>(*ds).object();
  }
  return out;
}

// Takes the points as C-ordered float64, converting if needed, so that x and y of each point lie
// side by side in the flat span given to core.
py::array_t<int64_t> member_indices(PyCollection& c,
                                    py::array_t<double, py::array::c_style | py::array::forcecast> xy) {
  const std::span<const double> v(xy.data(), static_cast<size_t>(xy.size()));
  // `xy` holds the array for the whole call, so the span stays valid while the GIL is released.
  // The number of members is known only afterwards, which is why the result array is made after
  // the search.
  auto found = nogil([&] { return dataset::member_indices(c.c(), v); });
  auto [out, span] = new_array<int64_t>({static_cast<py::ssize_t>(found.size())});
  std::copy(found.begin(), found.end(), span.begin());
  return out;
}

py::dict cache_info(PyCollection& c) {
  // The counters are fetched without the GIL, and the dict is built only after it has been taken
  // back.
  const auto info = nogil([&] { return c.c().pool().info(); });
  py::dict out;
  for (const auto& [name, value] : info.items()) out[name] = value;
  return out;
}

// The entry point of query(). It converts the plain arguments, lets core check their combination,
// resolves times and bands, and then goes to query_points or query_bbox. That order also decides
// which error a call with several bad arguments reports.
py::object collection_query(py::object self, py::handle points, py::handle bbox, py::handle time,
                 py::handle bands, py::handle interpolate, py::handle resolution,
                 py::handle out_shape, py::handle batch_size, py::handle workers,
                 py::handle stream, py::handle out, py::handle chunk_shape) {
  PyCollection& c = self.cast<PyCollection&>();
  dataset::QueryEntry e;
  const bool interp = py_truth(interpolate);
  e.stream = py_truth(stream);
  e.batch_size = arg_int(batch_size, "batch_size");
  e.workers = arg_opt_int(workers, "workers");
  // A list is refused, not converted, and the check applies to point queries too, although only
  // the bbox path uses the value.
  if (!PyTuple_Check(chunk_shape.ptr())) throw_arg_type("chunk_shape", "tuple", chunk_shape);
  // Core learns only which arguments were given, not their values; the points and the box
  // themselves are converted later, by the function that runs the query.
  e.points = !points.is_none();
  e.bbox = !bbox.is_none();
  e.out = !out.is_none();
  e.resolution_or_out_shape = !resolution.is_none() || !out_shape.is_none();
  // The worker count used from here on is the one core returns, not e.workers, which may be empty.
  const int64_t n_workers = dataset::check_query_entry(c.c(), e);
  // Times are resolved before bands, so when both are wrong the error is about the time.
  auto times = dataset::resolve_collection_times(c.c(), time_query(time), interp);
  auto band_list = dataset::resolve_collection_bands(c.c(), collection_bands(bands));
  if (e.points) {
    dataset::check_point_entry(e);
    return query_points(self, c, points, std::move(times), std::move(band_list), interp,
                        e.batch_size, n_workers, e.stream, out);
  }
  return query_bbox(self, c, bbox, std::move(times), std::move(band_list), interp, resolution,
                    out_shape, e.stream, out, chunk_shape, n_workers);
}

// ---- the steps of a query, by name ----

py::list resolve_times(PyCollection& c, py::handle time, py::handle interpolate) {
  // time_query fills `items` as it reads the argument, so it has to run before selection_object is
  // given them along with the resolved selection.
  std::vector<py::object> items;
  const auto q = time_query(time, &items);
  return selection_object(dataset::resolve_collection_times(c.c(), q, py_truth(interpolate)),
                          items);
}

// Accepts a Python or numpy integer of any size and asks core whether that many bytes fit. A bool
// passes as well, being a subclass of int, while a float is refused even when it is whole.
void ensure_memory(PyCollection& c, py::handle output_bytes) {
  const bool integer =
      PyLong_Check(output_bytes.ptr()) || py::isinstance(output_bytes, numpy().attr("integer"));
  if (!integer) throw_arg_type("output_bytes", "int", output_bytes);
  // PyNumber_Index turns a numpy integer into a Python int, which the conversion below requires.
  py::int_ value = py::reinterpret_steal<py::int_>(PyNumber_Index(output_bytes.ptr()));
  if (!value) throw py::error_already_set();
  int overflow = 0;
  // A value outside 64 bits raises nothing here: `overflow` gets its sign and the returned number
  // is then meaningless, so the sign must be looked at first.
  const long long bytes = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow < 0) return;  // below every limit
  // A value too large for 64 bits is checked as the largest one: 2**70 bytes becomes 2**63 - 1.
  dataset::ensure_memory(c.c(), overflow > 0 ? std::numeric_limits<int64_t>::max() : bytes);
}

// Queries one member and returns an array of shape (points, times, bands). Times and bands must
// already be chosen as positions; no label or name is resolved here.
py::object member_points(PyCollection& c, const Member& member, py::handle points,
                         py::handle times, py::handle bands, py::handle interpolate,
                         py::handle shared_handle) {
  const auto xy = as_c_array<double>(points);
  // The number of dimensions is tested first, because asking a one-dimensional array for shape(1)
  // would raise an index error in place of this message.
  if (xy.ndim() != 2 || xy.shape(1) != 2) throw ValueError("points must have shape (N, 2)");
  const auto t = selected_times(times, "times", false);
  std::vector<int64_t> b;
  for (py::handle v : py::iter(bands)) b.push_back(arg_int(v, "bands"));
  const auto k = static_cast<py::ssize_t>(xy.shape(0));
  // The result is allocated up front under the GIL, and core writes straight into its memory. 10
  // points, 3 times and 2 bands make 60 floats.
  auto [out, span] = new_array<float>(
      {k, static_cast<py::ssize_t>(t.size()), static_cast<py::ssize_t>(b.size())});
  // Truth tests can run Python code, so both are done before the GIL is released below.
  const bool interp = py_truth(interpolate), shared = py_truth(shared_handle);
  nogil([&] {
    dataset::query_member_points(c.c(), member, span_of(xy), t, b, interp, shared, span);
  });
  return out;
}

// Sets up a lazy walk over a bbox grid and returns it as a Python object. All arguments are
// converted here, so a bad one is reported at this call and not at the first block.
py::object iter_window_blocks(py::object self, py::handle bbox, py::handle times,
                              py::handle bands, py::handle interpolate, py::handle grid,
                              py::handle chunk_shape, py::handle workers) {
  PyCollection& c = self.cast<PyCollection&>();
  const auto rect = bbox_values(bbox);
  // `grid` is the four values that _output_grid returns, in the same order: two whole numbers for
  // the size, then two reals for the resolution.
  const auto g = unpack(grid, 4);
  const dataset::OutputGrid out{arg_int(g[0], "grid"), arg_int(g[1], "grid"),
                                arg_real(g[2], "grid"), arg_real(g[3], "grid")};
  auto t = selected_times(times, "times", false);
  std::vector<int64_t> b;
  for (py::handle v : py::iter(bands)) b.push_back(arg_int(v, "bands"));
  std::vector<int64_t> chunk;
  for (py::handle v : py::iter(chunk_shape)) chunk.push_back(arg_int(v, "chunk_shape"));
  const bool interp = py_truth(interpolate);
  auto s = std::make_unique<WindowStream>();
  // The stream keeps a reference to the collection, since the blocks work on its core object and
  // may be read after the caller has dropped the collection.
  s->collection = self;
  // The labels and the band count have to be taken before `t` and `b` are moved into the blocks
  // below, which leaves both without their contents.
  s->labels = dataset::time_labels(c.c(), t, interp);
  s->c = static_cast<int64_t>(b.size());
  s->blocks = std::make_unique<dataset::WindowBlocks>(c.c(), rect, out, std::move(t),
                                                      std::move(b), interp, std::move(chunk),
                                                      arg_int(workers, "workers"));
  // Ownership passes to the Python object. The cast needs WindowStream to be registered, which
  // register_window_stream does when the module loads.
  return py::cast(std::move(s));
}

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(collection, m) {
  using namespace zema::pyb;
  using zema::dataset::Member;
  zema::pyb::init_module(m);
  // Importing these modules registers their C++ types with pybind11. The casts here to Meta and
  // ChunkReaderPool would fail if the module that binds the type had not been loaded first.
  for (const char* mod : {"zemakit.format.meta", "zemakit.dataset.cache", "zemakit.dataset.dataset"}) {
    py::module_::import(mod);
  }
  m.doc() = "Many .zema containers on one grid, queried as one cube.";
  m.attr("COLLECTION_FORMAT") = zema::dataset::kCollectionFormat;
  m.attr("COLLECTION_VERSION") = zema::dataset::kCollectionVersion;
  m.attr("_GIB") = zema::dataset::kGiB;
  m.attr("QueryMemoryError") = package_exception("QueryMemoryError");
  // The record and stream types are registered before the class below, so they are known by the
  // time a method returns one.
  register_records(m);
  register_point_stream(m);
  register_window_stream(m);

  m.def("_available_memory_bytes", [] { return zema::dataset::available_memory_bytes(); });
  m.def("_parse_memory_limit",
        [](py::handle value) { return zema::dataset::parse_memory_limit(limit_arg(value)); },
        py::arg("value"));
  m.def("_format_bytes",
        [](py::handle value) { return zema::dataset::format_bytes(arg_int(value, "value")); },
        py::arg("value"));
  m.def("_as_paths",
        [](py::handle paths) {
          // The argument is turned into C++ values under the GIL, expanded without it, and turned
          // back into Python paths once it is held again.
          const auto items = path_items(paths);
          const auto found = nogil([&] { return zema::dataset::as_paths(items); });
          py::list out;
          for (const auto& p : found) out.append(path_object(p));
          return out;
        },
        py::arg("paths"));
  m.def("_meta_bbox",
        [](py::handle meta) {
          // Checked by hand so that the error names the argument, in the same wording as the other
          // type errors of this module.
          if (!py::isinstance<zema::format::Meta>(meta)) throw_arg_type("meta", "Meta", meta);
          const auto box = zema::dataset::meta_bbox(meta.cast<const zema::format::Meta&>());
          return float_tuple(box.data(), 4);
        },
        py::arg("meta"));
  m.def("_time_key", [](py::handle value) { return time_key(value); }, py::arg("value"));

  py::class_<PyCollection> cls(m, "ZEMACollection",
                               "A set of .zema containers on one grid, queried as one cube.");
  cls.def(py::init(&make_collection), py::arg("path") = py::none(), py::kw_only(),
          py::arg("mode") = "native_wgpu", py::arg("memory_limit") = py::none(),
          py::arg("cache_limit") = py::none(), py::arg("max_open") = py::none(),
          py::arg("workers") = py::none())
      .def_static(
          "load",
          [](py::object path, py::object mode, py::object memory_limit, py::object cache_limit,
             py::object max_open, py::object workers) {
            // Does the same as the constructor with the same defaults, except that `path` has to
            // be given.
            return make_collection(path, mode, memory_limit, cache_limit, max_open, workers);
          },
          py::arg("path"), py::kw_only(), py::arg("mode") = "native_wgpu",
          py::arg("memory_limit") = py::none(), py::arg("cache_limit") = py::none(),
          py::arg("max_open") = py::none(), py::arg("workers") = py::none(),
          "Load a collection file.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyCollection& c, py::args) { nogil([&] { c.c().close(); }); })
      .def("close", [](PyCollection& c) { nogil([&] { c.c().close(); }); },
           "Close the open member datasets, then release the pooled chunk readers.")
      .def_property_readonly("mode", [](PyCollection& c) { return c.c().settings().mode; })
      .def_property_readonly("memory_limit",
                             [](PyCollection& c) { return c.c().settings().memory_limit; })
      .def_property_readonly("cache_limit",
                             [](PyCollection& c) { return c.c().settings().cache_limit; })
      .def_property_readonly("max_open", [](PyCollection& c) { return c.c().settings().max_open; })
      .def_property_readonly("workers", [](PyCollection& c) { return c.c().settings().workers; })
      .def_property_readonly("members", &member_dicts)
      .def_property_readonly("crs", [](PyCollection& c) { return from_json(c.c().crs()); })
      .def_property_readonly("resolution", &resolution_of)
      .def_property_readonly("band_names", [](PyCollection& c) { return c.c().band_names(); })
      .def_property_readonly("timestamps", [](PyCollection& c) { return c.c().timestamps(); })
      .def_property_readonly("bounds", [](PyCollection& c) { return optional_tuple(c.c().bounds()); })
      .def(
          "add",
          [](PyCollection& c, py::handle paths) {
            // The text is taken before path_items walks the argument, so it shows what the caller
            // passed. Core gets both as plain C++ values, as it runs without the GIL.
            const std::string shown = py::repr(paths);
            const auto items = path_items(paths);
            return nogil([&] { return c.c().add(zema::dataset::as_paths(items), shown); });
          },
          py::arg("paths"), "Add or refresh container files, folders or patterns.")
      .def(
          "remove",
          [](PyCollection& c, py::handle member) {
            // str() lets an id and a path object go through the same argument: a pathlib.Path
            // arrives as its plain text.
            const std::string text = py::str(member);
            return nogil([&] { return c.c().remove(text); });
          },
          py::arg("member"), "Remove a member by id or by path.")
      .def(
          "save",
          [](PyCollection& c, py::handle path) {
            // Without an argument `p` stays empty and core settles the target. The path returned
            // to the caller is the one core reports, not the argument.
            std::optional<std::string> p;
            if (!path.is_none()) p = arg_path(path, "path");
            return path_object(nogil([&] { return c.c().save(p); }));
          },
          py::arg("path") = py::none(), "Write the collection file atomically.")
      .def("query", &collection_query, py::kw_only(), py::arg("points") = py::none(),
           py::arg("bbox") = py::none(), py::arg("time") = py::none(),
           py::arg("bands") = py::none(), py::arg("interpolate") = false,
           py::arg("resolution") = py::none(), py::arg("out_shape") = py::none(),
           py::arg("batch_size") = 4096, py::arg("workers") = py::none(),
           py::arg("stream") = false, py::arg("out") = py::none(),
           py::arg("chunk_shape") = py::make_tuple(8, 512, 512),
           "Values of the collection's cube at points or over a bbox grid, float32.")
      .def("prefetch", &collection_prefetch, py::kw_only(), py::arg("points") = py::none(),
           py::arg("bbox") = py::none(), py::arg("time") = 0, py::arg("interpolate") = false,
           py::arg("workers") = py::none(),
           "Load the chunk readers a query of these points or this bbox needs; returns how "
           "many member chunks were acquired.")
      .def("info", [](PyCollection& c) { return c.c().info(); })
      .def("cache_info", &cache_info)
      // The members other parts of the package and the tests read.
      .def_property_readonly("_path",
                             [](PyCollection& c) -> py::object {
                               const auto& p = c.c().path();
                               // None until the collection has a path of its own.
                               return p ? path_object(*p) : py::none();
                             })
      .def_property_readonly("_members", [](PyCollection& c) { return c.c().members(); })
      .def_property_readonly("_member_lookup",
                             [](PyCollection& c) {
                               // Core's lookup holds positions in members(), not members, so each
                               // one is turned into its record here. The dict is built anew at
                               // each access, and changing it does not change the lookup.
                               py::dict out;
                               for (const auto& [key, i] : c.c().lookup_items()) {
                                 out[py::str(key)] = py::cast(c.c().members()[i]);
                               }
                               return out;
                             })
      .def_property_readonly("_datasets", &open_datasets)
      .def_property_readonly("_reader_pool", [](PyCollection& c) { return c.pool; })
      .def_property_readonly("_crs", [](PyCollection& c) { return from_json(c.c().crs()); })
      .def_property_readonly("_resolution", &resolution_of)
      .def_property_readonly("_bands",
                             [](PyCollection& c) {
                               // Core keeps each band as JSON, so a new list is parsed at each
                               // access; changes to it do not reach the collection.
                               py::list out;
                               for (const auto& b : c.c().bands()) out.append(from_json(b));
                               return out;
                             })
      .def_property_readonly("_timestamps", [](PyCollection& c) { return c.c().timestamps(); })
      .def_property_readonly("_bbox_index", &bbox_index)
      .def(
          "_open_dataset",
          [](PyCollection& c, const Member& member) {
            // Opening runs without the GIL. `ds` keeps the dataset alive until its Python object
            // has been taken, and the cast rests on the same opener as in open_datasets.
            auto ds = nogil([&] { return c.c().open_dataset(member); });
            return static_cast<PyMemberDataset&>(*ds).object();
          },
          py::arg("member"))
      .def(
          "_accept_metadata",
          [](PyCollection& c, const zema::format::Meta& meta, py::handle path) {
            // The path is turned to text with str(), so any object is accepted here, not only a
            // str or a path.
            c.c().accept_metadata(meta, py::str(path));
          },
          py::arg("meta"), py::arg("path"))
      .def("_rebuild_index", [](PyCollection& c) { c.c().rebuild_index(); })
      .def("_member_indices_for_points", &member_indices, py::arg("points"))
      .def(
          "_load_into",
          [](PyCollection& c, py::handle path) {
            // The path becomes a C++ string first, as core reads the file with the GIL released.
            const std::string p = arg_path(path, "path");
            nogil([&] { c.c().load(p); });
          },
          py::arg("path"), "Fill the collection from a collection file; opens no member.")
      .def_static(
          "_normalize_points",
          [](py::handle points) {
            // The flag tells a single (x, y) pair from an array holding one row, a difference that
            // is lost once both have the shape (1, 2).
            auto [a, single] = normalized_points(points);
            return py::make_tuple(a, single);
          },
          py::arg("points"), "The points as (N, 2) float64 and whether they were one pair.")
      .def(
          "_resolve_bands",
          [](PyCollection& c, py::handle bands) {
            // Resolves bands as query() does, with the same two calls, and returns the result as a
            // list.
            return zema::dataset::resolve_collection_bands(c.c(), collection_bands(bands));
          },
          py::arg("bands"))
      .def("_resolve_times", &resolve_times, py::arg("time"), py::kw_only(),
           py::arg("interpolate"))
      .def(
          "_timestamp_index",
          [](PyCollection& c, py::handle value) {
            return zema::dataset::timestamp_index(c.c(), time_arg(value));
          },
          py::arg("value"))
      .def(
          "_time_labels",
          [](PyCollection& c, py::handle values, py::handle interpolate) {
            // The values must already be selected times, in the form the query steps pass on;
            // time_labels does not resolve a caller's time argument.
            const auto labels = zema::dataset::time_labels(
                c.c(), selected_times(values, "values", false), py_truth(interpolate));
            // The tuple is made at its full size and then filled, one string for each label, in
            // the order of the values.
            py::tuple out(labels.size());
            for (size_t i = 0; i < labels.size(); ++i) out[i] = py::str(labels[i]);
            return out;
          },
          py::arg("values"), py::arg("interpolate"))
      .def("_ensure_memory", &ensure_memory, py::arg("output_bytes"))
      .def(
          "_query_points",
          [](py::object self, py::handle points, py::handle times, py::handle bands,
             py::handle interpolate, py::handle batch_size, py::handle workers,
             py::handle stream, py::handle out) {
            PyCollection& c = self.cast<PyCollection&>();
            // Enters the point query after the resolving steps: times and bands are taken as
            // already chosen, and the checks that collection_query makes on the combination of
            // arguments are not run.
            return query_points(self, c, points, selected_times(times, "times", true),
                                band_positions(bands), py_truth(interpolate),
                                arg_int(batch_size, "batch_size"), arg_int(workers, "workers"),
                                py_truth(stream), out);
          },
          py::arg("points"), py::arg("times"), py::arg("bands"), py::kw_only(),
          py::arg("interpolate"), py::arg("batch_size"), py::arg("workers"), py::arg("stream"),
          py::arg("out"))
      .def(
          "_iter_point_blocks",
          [](py::object self, py::handle points, py::handle times, py::handle bands,
             py::handle interpolate, py::handle batch_size, py::handle workers) {
            PyCollection& c = self.cast<PyCollection&>();
            // The same query with streaming fixed on and no output array, so the caller gets the
            // blocks and not one filled array.
            return query_points(self, c, points, selected_times(times, "times", false),
                                band_positions(bands), py_truth(interpolate),
                                arg_int(batch_size, "batch_size"), arg_int(workers, "workers"),
                                true, py::none());
          },
          py::arg("points"), py::arg("times"), py::arg("bands"), py::kw_only(),
          py::arg("interpolate"), py::arg("batch_size"), py::arg("workers"))
      .def("_query_member_points", &member_points, py::arg("member"), py::arg("points"),
           py::arg("times"), py::arg("bands"), py::arg("interpolate"),
           py::arg("shared_handle") = false)
      .def(
          "_query_bbox",
          [](py::object self, py::handle bbox, py::handle times, py::handle bands,
             py::handle interpolate, py::handle resolution, py::handle out_shape,
             py::handle stream, py::handle out, py::handle chunk_shape, py::handle workers) {
            PyCollection& c = self.cast<PyCollection&>();
            // Repeated from collection_query because this entry does not pass through it.
            if (!PyTuple_Check(chunk_shape.ptr())) {
              throw_arg_type("chunk_shape", "tuple", chunk_shape);
            }
            return query_bbox(self, c, bbox, selected_times(times, "times", true),
                              band_positions(bands), py_truth(interpolate), resolution,
                              out_shape, py_truth(stream), out, chunk_shape,
                              arg_int(workers, "workers"));
          },
          py::arg("bbox"), py::arg("times"), py::arg("bands"), py::kw_only(),
          py::arg("interpolate"), py::arg("resolution"), py::arg("out_shape"), py::arg("stream"),
          py::arg("out"), py::arg("chunk_shape"), py::arg("workers"))
      .def(
          "_output_grid",
          [](PyCollection& c, py::handle bbox, py::handle resolution, py::handle out_shape) {
            // Works out the grid without reading any values. The tuple it returns is what
            // _iter_window_blocks takes as `grid`.
            const auto g = zema::dataset::output_grid(c.c(), bbox_values(bbox),
                                                grid_args(resolution, out_shape));
            return py::make_tuple(g.height, g.width, g.xres, g.yres);
          },
          py::arg("bbox"), py::arg("resolution"), py::arg("out_shape"))
      .def("_iter_window_blocks", &iter_window_blocks, py::arg("bbox"), py::arg("times"),
           py::arg("bands"), py::kw_only(), py::arg("interpolate"), py::arg("grid"),
           py::arg("chunk_shape"), py::arg("workers"))
      .def_static(
          "_create_output",
          [](py::handle path, py::handle shape) {
            // Only a tuple is taken, so a bare integer such as 5 is refused; a one-dimensional
            // shape is written (5,).
            if (!PyTuple_Check(shape.ptr())) throw_arg_type("shape", "tuple", shape);
            std::vector<int64_t> dims;
            for (py::handle v : shape) dims.push_back(arg_int(v, "shape"));
            return create_output(path, dims, "path");
          },
          py::arg("path"), py::arg("shape"), "A new float32 .npy file of `shape`, mapped.")
      .def_static(
          "_path_key",
          [](py::handle path) { return zema::dataset::path_key(arg_path(path, "path")); },
          py::arg("path"))
      .def_static(
          "_same_crs",
          [](py::handle left, py::handle right) {
            // Either side may be None, for a CRS that is not known; how that compares is left to
            // core.
            return zema::dataset::same_crs(arg_opt_text(left, "left"), arg_opt_text(right, "right"));
          },
          py::arg("left"), py::arg("right"))
      .def_static(
          "_serialize_href",
          [](py::handle path, py::handle base) {
            // Both arguments are converted as paths, each under its own name, so an error tells
            // which of the two was wrong.
            return zema::dataset::serialize_href(arg_path(path, "path"), arg_path(base, "base"));
          },
          py::arg("path"), py::arg("base"));

  // Limits what `import *` brings in to the three public names. The constants and the underscore
  // helpers stay reachable as attributes of the module.
  m.attr("__all__") = py::make_tuple("ZEMACollection", "QueryBlock", "QueryMemoryError");
}
