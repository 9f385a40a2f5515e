// zemakit.dataset.dataset: ZEMADataset, one .zema container opened for reading, with its
// metadata, time rules, chunk readers and summary texts. Opening, the caches, prefetching,
// time rules and texts are core's (zema::dataset::Dataset); this file checks the argument
// kinds, shows core's values as Python objects and makes the readers ZEMAReaders.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bindings/common/py.h"
#include "bindings/dataset/dataset_object.h"
#include "bindings/dataset/dataset_properties.h"
#include "bindings/dataset/reader_views.h"
#include "bindings/dataset/products.h"
#include "bindings/dataset/queries.h"
#include "bindings/dataset/reads.h"
#include "bindings/dataset/time_args.h"
#include "bindings/format/py_container.h"

namespace py = pybind11;

namespace zema::pyb {
namespace {

using dataset::Dataset;
using dataset::DatasetOptions;

// Builds the object in a fixed order: argument checks, core options, reader factory, pools, then
// core and its container. A wrong argument therefore raises before the file is opened. PyDataset
// declares factory ahead of core, and C++ destroys members in reverse, so the factory outlives the
// core that was given a reference to it.
std::unique_ptr<PyDataset> make_dataset(py::handle path, py::handle mode, py::handle reader_pool,
                                        py::handle max_cached_readers, py::handle decoder_pool,
                                        py::handle prefetch_bytes, py::handle prefetch_depth,
                                        py::handle prepare_bytes, py::handle gpu_quantized_upload) {
  // Only str passes here; a pathlib path has to come through open(), which turns it into text
  // first. The path is checked before the mode, so when both are wrong the error names the path.
  if (!PyUnicode_Check(path.ptr())) throw_arg_type("path", "str", path);
  if (!PyUnicode_Check(mode.ptr())) throw_arg_type("mode", "str", mode);
  const std::string p = checked_path(utf8_of(path));
  DatasetOptions o;
  o.mode = utf8_of(mode);
  // This limit may be None, which is its Python default, so it is read with the optional form; the
  // integers below have numeric defaults and take no None.
  o.max_cached_readers = arg_opt_int(max_cached_readers, "max_cached_readers");
  o.prefetch_bytes = arg_int(prefetch_bytes, "prefetch_bytes");
  o.prefetch_depth = arg_int(prefetch_depth, "prefetch_depth");
  o.prepare_bytes = arg_int(prepare_bytes, "prepare_bytes");
  o.gpu_quantized_upload = py_truth(gpu_quantized_upload);
  // Core learns only whether a decoder pool exists. The pool itself stays a Python object, held by
  // the factory and by the dataset.
  o.has_decoder_pool = !decoder_pool.is_none();
  // Stays null when no reader pool was given. Otherwise it is a raw pointer into the caller's
  // Python object, so it owns nothing.
  dataset::ChunkReaderPool* pool = nullptr;
  if (!reader_pool.is_none()) {
    // Tested before the cast so that a wrong object is reported under the argument's own name and
    // not as a general pybind11 cast error.
    if (!py::isinstance<dataset::ChunkReaderPool>(reader_pool)) {
      throw_arg_type("reader_pool", "ChunkReaderPool or None", reader_pool);
    }
    pool = reader_pool.cast<dataset::ChunkReaderPool*>();
  }
  auto d = std::make_unique<PyDataset>();
  // Reads o.mode and o.prepare_quantized() now, because o is moved into the core dataset further
  // down and must not be read after that. The factory gives these same values to each ZEMAReader
  // it builds.
  d->factory = std::make_unique<PyReaderFactory>(o.mode, py::reinterpret_borrow<py::object>(decoder_pool),
                                                 o.prepare_quantized());
  // This reference keeps the Python pool alive for as long as the dataset, which is what keeps the
  // raw pool pointer passed to core valid.
  d->reader_pool = py::reinterpret_borrow<py::object>(reader_pool);
  d->decoder_pool = py::reinterpret_borrow<py::object>(decoder_pool);
  // Default counters put the keys into the dict at once, so prefetch_stats can be read by key
  // before the first prefetch.
  mirror_stats(d->prefetch_stats, dataset::PrefetchStats{});
  // Opens the container without the GIL, so other Python threads can run during the file work.
  // Everything captured is C++ data; if core calls the factory, build() takes the GIL back itself.
  d->core = nogil([&] { return std::make_unique<Dataset>(p, std::move(o), pool, *d->factory); });
  // Must follow the line above, since it wraps the container that core has just opened. The Python
  // properties for the manifest and metadata go through this object.
  d->container = py::cast(std::make_unique<PyContainer>(d->core->container()));
  return d;
}

// Returns (source, (version first, version second), mode, chunk key), with tuples in place of
// lists so that the nested parts can be hashed. A chunk key of 0 and 3 becomes (0, 3) in last
// place.
py::tuple shared_key(PyDataset& d, py::handle entry) {
  const auto k = d.ds().readers().shared_key(entry_arg(entry));
  return py::make_tuple(k.source, py::make_tuple(k.version.first, k.version.second), k.mode,
                        key_tuple(k.chunk));
}

py::dict cache_info(PyDataset& d) {
  const auto info = d.ds().readers().cache().info();
  py::dict out;
  out["entries"] = info.entries;
  // Tests whether a limit is set, not its value: a limit of 0 is shown as 0, and None means no
  // limit is set. The cast to py::object gives both branches of the conditional one type.
  out["max_entries"] = info.max_entries ? py::object(py::int_(*info.max_entries)) : py::none();
  out["estimated_resident_bytes"] = info.estimated_resident_bytes;
  // The key exists only when a decoder pool was given, so callers must not count on it. The value
  // is whatever the pool's own cache_info() returns, and an error raised there reaches the caller.
  if (!d.decoder_pool.is_none()) out["decoder_pool"] = d.decoder_pool.attr("cache_info")();
  return out;
}

// Takes the chunk's date range from the reader's dataset_meta and lets core's time rules convert
// t_norm with it. All Python lookups come first, so the dataset's gate is entered only for the
// final calculation.
double global_norm_to_chunk_norm(PyDataset& d, py::handle t_norm, py::handle chunk_reader) {
  const double t = arg_real(t_norm, "t_norm");
  py::object meta = chunk_reader.attr("dataset_meta");
  const auto start = segment_date(meta.attr("get")("global_start_date"));
  const auto end = segment_date(meta.attr("get")("global_end_date"));
  std::string label;
  // Readers built by PyReaderFactory carry a label made from their chunk id. Other objects with a
  // dataset_meta, and readers whose label is still empty, are named by their repr instead.
  if (py::isinstance<PyReader>(chunk_reader)) label = chunk_reader.cast<PyReader&>().chunk_label;
  if (label.empty()) label = py::repr(chunk_reader).cast<std::string>();
  return d.ds().time_rules().global_norm_to_chunk_norm(t, start, end, label);
}

// Needs no open dataset: core parses the text and zoned_datetime makes the Python value, as it
// does for timestamps. Anything but a str, None included, is a type error.
py::object parse_iso(py::handle s) {
  if (!PyUnicode_Check(s.ptr())) throw_arg_type("s", "str", s);
  return zoned_datetime(format::parse_iso_timestamp(utf8_of(s)));
}

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(dataset, m) {
  using namespace zema::pyb;
  using zema::dataset::ChunkPayload;
  zema::pyb::init_module(m);
  datetime_api();
  // The types the dataset takes and hands out.
  for (const char* mod : {"zemakit.format.meta", "zemakit.format.manifest",
                          "zemakit.format.container", "zemakit.format.chunk_io",
                          "zemakit.dataset.cache"}) {
    // pybind11 can convert a C++ type only after its module has registered it, so these imports
    // must run before a dataset is built or a reader handed out. If one fails, importing this
    // module fails too.
    py::module_::import(mod);
  }
  m.doc() = "High-level read API for v0.9 .zema containers: a container holds one or more "
            "chunks; ZEMADataset opens chunk readers lazily as queries touch them.";

  py::object bounding_box = py::module_::import("collections")
                                .attr("namedtuple")("BoundingBox", "left bottom right top");
  // namedtuple guesses the module from the calling Python frame, which is not this module when the
  // call comes from C++. With the right name, and the attribute set below, pickle can find the
  // class again.
  bounding_box.attr("__module__") = m.attr("__name__");
  bounding_box.attr("__doc__") = "A dataset's extent (left, bottom, right, top).";
  m.attr("BoundingBox") = bounding_box;
  m.def("_parse_iso", &parse_iso, py::arg("s"), "An ISO-8601 text as a zone-aware datetime.");
  register_reader_views(m);

  py::class_<PyDataset> cls(m, "ZEMADataset",
                            "High-level dataset interface for v0.9 .zema containers.");
  // Set on the class itself, so callers can test for a capability without opening a container.
  cls.attr("supports_payload_prefetch") = true;
  cls.attr("supports_prepared_prefetch") = true;
  cls.attr("supports_quantized_upload") = true;
  // Only path and mode may be positional; the rest must be named, so a new option cannot shift the
  // meaning of existing calls.
  cls.def(py::init(&make_dataset), py::arg("path"), py::arg("mode") = "native_wgpu",
          py::kw_only(), py::arg("reader_pool") = py::none(),
          py::arg("max_cached_readers") = py::none(), py::arg("decoder_pool") = py::none(),
          py::arg("prefetch_bytes") = 0, py::arg("prefetch_depth") = 2,
          py::arg("prepare_bytes") = 0, py::arg("gpu_quantized_upload") = true)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](PyDataset& d, py::args) {
             // The gate is entered inside nogil, so waiting for another thread's call does not
             // hold up the interpreter. Returning None lets an exception from the with block carry
             // on.
             nogil([&] { d.ds().close(); });
             return py::none();
           })
      .def("metrics",
           [](PyDataset& d) -> py::object {
             // Core gathers the values without the GIL; from_json makes Python objects, so it runs
             // only after nogil has returned.
             const auto out = nogil([&] { return d.ds().metrics(); });
             return out ? from_json(*out) : py::none();
           })
      .def("close", [](PyDataset& d) { nogil([&] { d.ds().close(); }); },
           "Release chunk-reader resources and the container.")
      .def("_check_open", [](PyDataset& d) { d.ds().check_open(); });
  register_properties(cls, bounding_box);
  register_reads(m, cls);
  register_products(cls);
  register_queries(cls);
  cls.def(
         "_chunk_reader",
         [](PyDataset& d, py::handle entry, py::handle blob) {
           // Both arguments are turned into core form before core is asked for the reader. The GIL
           // stays held here, which is fine for build(): taking it again on the same thread is
           // allowed.
           const auto& e = entry_arg(entry);
           const ChunkPayload payload = payload_arg(blob);
           return reader_object(d.ds().readers().chunk_reader(e, payload));
         },
         py::arg("entry"), py::arg("blob") = py::none())
      .def_property_readonly("max_cached_readers",
                             [](PyDataset& d) -> py::object {
                               const auto n = d.ds().readers().cache().max_entries();
                               return n ? py::object(py::int_(*n)) : py::none();
                             })
      .def(
          "set_max_cached_readers",
          [](PyDataset& d, py::handle value) {
            // The value is read while the GIL is still held, because it is a Python object; only
            // the plain integer goes into the nogil call.
            const int64_t n = arg_int(value, "value");
            return nogil([&] { return d.ds().readers().cache().set_max_entries(n); });
          },
          py::arg("value"))
      .def("chunk_reader_cache_info", &cache_info)
      .def(
          "_load_chunk_reader",
          [](PyDataset& d, py::handle entry, py::handle blob) {
            const auto& e = entry_arg(entry);
            const ChunkPayload payload = payload_arg(blob);
            // Only the load runs without the GIL. reader_object has to stay outside nogil because
            // it hands back a Python reference, and it raises if the core reader does not wrap a
            // Python object.
            return reader_object(nogil([&] { return d.ds().load_chunk_reader(e, payload); }));
          },
          py::arg("entry"), py::arg("blob") = py::none())
      .def("_shared_reader_key", &shared_key, py::arg("entry"))
      .def(
          "_acquire_chunk_reader",
          [](py::object self, py::object entry, py::handle blob) {
            // Called for its check alone: a wrong entry fails here, at the call, and not later
            // when the scope is used.
            entry_arg(entry);
            // No reader is taken yet, hence the nullopt. The scope holds self and the entry, so
            // both outlive the caller's own references.
            return AcquireScope{self, entry, payload_arg(blob), std::nullopt};
          },
          py::arg("entry"), py::arg("blob") = py::none())
      .def(
          "iter_chunk_readers",
          [](py::object self, py::object entries) {
            // The entries are stored without being read, so a bad one is not noticed at this call.
            // Holding self keeps the dataset alive while the scope exists.
            return IterationScope{self, std::move(entries), py::list(), nullptr, 0};
          },
          py::arg("entries"))
      .def_property_readonly("prefetch_stats", [](PyDataset& d) { return d.prefetch_stats; })
      .def(
          "_resolve_observed_time",
          [](PyDataset& d, py::handle time) {
            // Gives the index of an observed frame, the number sensor_at uses to find a sensor;
            // the method below gives a normalised time instead.
            return d.ds().time_rules().resolve_observed_time(time_spec(time));
          },
          py::arg("time"))
      .def(
          "_resolve_time_to_norm",
          [](PyDataset& d, py::handle time) {
            return d.ds().time_rules().resolve_time_to_norm(time_spec(time));
          },
          py::arg("time"))
      .def("_ensure_global_time_bounds",
           [](PyDataset& d) {
             const auto [start, end] = d.ds().time_rules().ensure_global_time_bounds();
             return py::make_tuple(zoned_datetime(start), zoned_datetime(end));
           })
      .def("_global_norm_to_chunk_norm", &global_norm_to_chunk_norm, py::arg("t_norm"),
           py::arg("chunk_reader"))
      .def("__repr__", [](PyDataset& d) { return d.ds().repr(); })
      .def("info", [](PyDataset& d) { return nogil([&] { return d.ds().info(); }); })
      // The members other parts of the package read.
      .def_property_readonly("_chunk_readers",
                             [](py::object self) { return ChunkReaderView{self}; })
      .def_property_readonly("_container", [](PyDataset& d) { return d.container; })
      .def_property_readonly("_meta", [](PyDataset& d) { return meta_object(d); })
      .def_property_readonly("_manifest", [](PyDataset& d) { return d.container.attr("manifest"); })
      .def_property_readonly("_path", [](PyDataset& d) { return d.ds().path(); })
      .def_property_readonly("_mode", [](PyDataset& d) { return d.ds().mode(); })
      .def_property_readonly("_closed", [](PyDataset& d) { return d.ds().closed(); })
      .def_property_readonly("_reader_pool", [](PyDataset& d) { return d.reader_pool; })
      .def_property_readonly("_decoder_pool", [](PyDataset& d) { return d.decoder_pool; })
      .def_property_readonly("_max_cached_readers",
                             [](PyDataset& d) -> py::object {
                               const auto n = d.ds().readers().cache().max_entries();
                               return n ? py::object(py::int_(*n)) : py::none();
                             })
      .def_property_readonly("_cache_source_key",
                             [](PyDataset& d) { return d.ds().shared_source().source_key; })
      .def_property_readonly("_cache_source_version",
                             [](PyDataset& d) {
                               // Has the same tuple form as the version inside _shared_reader_key,
                               // so Python code can compare the two directly.
                               const auto& v = d.ds().shared_source().version;
                               return py::make_tuple(v.first, v.second);
                             })
      .def_property_readonly("_prefetch_bytes",
                             [](PyDataset& d) { return d.ds().options().prefetch_bytes; })
      .def_property_readonly("_prefetch_depth",
                             [](PyDataset& d) { return d.ds().options().prefetch_depth; })
      .def_property_readonly("_prepare_bytes",
                             [](PyDataset& d) { return d.ds().options().prepare_bytes; })
      .def_property_readonly("_prepare_quantized",
                             [](PyDataset& d) { return d.ds().options().prepare_quantized(); });

  m.def(
      "open",
      [](py::object path, py::kwargs kwargs) {
        // The class is looked up at each call, and str() lets path objects in: Path("a.zema")
        // arrives as "a.zema". Options, mode included, must be given by name, and the constructor
        // checks them.
        return py::module_::import("zemakit.dataset.dataset")
            .attr("ZEMADataset")(py::str(path), **kwargs);
      },
      py::arg("path"), "Open a .zema container as a ZEMADataset.");
}
