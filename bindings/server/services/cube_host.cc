// zemakit.server.services.cube_host: CubeHost, the readers of loaded containers kept under
// generated identifiers for an API server, with their metadata records, and the shared
// instance cube_host made at import. The maps hold Python objects (ZEMAReader objects and the
// record dicts whose identity get_metadata hands out), so they live here; identifiers,
// records and band selection are core's (zema/service/cube_host.h), and decodes go straight
// to the reader's core with the GIL released.
//
// Threads: every call holds the host's one mutex, so loads, queries and unloads from several
// threads of a server run one at a time (a reader decodes with the GIL released, so two
// threads could otherwise drive one reader at once). A reader handed out by get_reader is
// the caller's to serialise.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bindings/common/py.h"
#include "bindings/reader/py_reader.h"
#include "zema/service/cube_host.h"

namespace zema::pyb {
namespace {

using namespace pybind11::literals;

struct PyCubeHost {
  py::dict readers;   // identifier -> ZEMAReader, in load order
  py::dict metadata;  // identifier -> metadata record, handed out as it is
  std::recursive_mutex mu;
};

// Holds the host's mutex for one call. A free mutex is taken at once; otherwise the GIL is
// released while waiting, since the holder may need it to finish. Recursive, so a call that
// re-enters the host on its own thread (a finaliser during a reset) cannot deadlock.
class HostLock {
 public:
  explicit HostLock(std::recursive_mutex& m) : m_(m) {
    if (!m_.try_lock()) {
      py::gil_scoped_release nogil;
      m_.lock();
    }
  }
  ~HostLock() { m_.unlock(); }
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;

 private:
  std::recursive_mutex& m_;
};

// A text argument (str or a subclass); anything else, None included, is the type error.
py::str text_arg(py::handle v, const char* name) {
  if (!PyUnicode_Check(v.ptr())) throw_arg_type(name, "str", v);
  return py::reinterpret_borrow<py::str>(v);
}

// d[key], or the KeyError that carries the identifier.
py::object entry(const py::dict& d, const py::str& key) {
  PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (v == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    throw KeyError(utf8_of(key));
  }
  return py::reinterpret_borrow<py::object>(v);
}

// The core of a ZEMAReader object; TypeError for anything else.
PyReader& reader_arg(py::handle reader, const char* name) {
  if (!py::isinstance<PyReader>(reader)) {
    throw TypeError(std::string(name) + " must be a ZEMAReader, not " + type_name(reader));
  }
  return reader.cast<PyReader&>();
}

// ---- the metadata record ----

// The reader dataset metadata's entries the record reads, as plain values: numbers of the
// array library through float() and int(), timestamps in their text form.
Json record_facts(const py::dict& d) {
  Json meta = Json::object();
  for (const char* key : {"source_path", "crs", "band_names", "band_wavelengths",
                          "global_start_date", "global_end_date"}) {
    if (d.contains(key)) meta[key] = to_json(d[key]);
  }
  auto items = [&](const char* key, auto convert) {
    if (!d.contains(key)) return;
    py::object v = d[key];
    if (v.is_none()) {
      meta[key] = nullptr;
      return;
    }
    Json list = Json::array();
    for (py::handle x : v) list.push_back(convert(x));
    meta[key] = std::move(list);
  };
  items("shape", [](py::handle x) { return Json(py_int(x)); });
  items("transform", [](py::handle x) {
    return PyLong_Check(x.ptr()) ? Json(py_int(x)) : Json(py_float(x));
  });
  items("timestamps", [](py::handle x) {
    return Json(PyUnicode_Check(x.ptr()) ? utf8_of(x) : std::string(py::str(x)));
  });
  items("t_norms", [](py::handle x) { return Json(py_float(x)); });
  return meta;
}

py::dict extract_metadata(py::handle reader) {
  const PyReader& r = reader_arg(reader, "reader");
  if (!PyDict_Check(r.dataset_meta.ptr())) {
    throw ValueError("the reader holds no loaded chunk; call its load() with a container first");
  }
  Json config = Json::object();
  if (PyDict_Check(r.model_config.ptr())) {
    py::dict c = py::reinterpret_borrow<py::dict>(r.model_config);
    if (c.contains("n_bands")) config["n_bands"] = py_int(c["n_bands"]);
  }
  const bool has_mask = !reader.attr("mask_vol").is_none();
  py::dict record = from_json(service::metadata_record(
      record_facts(py::reinterpret_borrow<py::dict>(r.dataset_meta)), config, r.has_residuals,
      has_mask));
  py::object res = record["resolution"];
  if (!res.is_none()) record["resolution"] = py::tuple(res);
  return record;
}

// ---- pixel series ----

// The keys of the records a series is built from and of its entries, made once.
struct Keys {
  py::str t = "t", t_index = "t_index", values = "values", datetime = "datetime",
          index = "index";
};
const Keys& keys() {
  static const Keys* k = new Keys();  // never destroyed: the interpreter owns the texts
  return *k;
}

py::object field(py::handle rec, const py::str& key) {
  if (!PyDict_Check(rec.ptr())) {
    throw TypeError("a time record must be a dict, not " + type_name(rec));
  }
  return entry(py::reinterpret_borrow<py::dict>(rec), key);
}

std::optional<std::vector<int64_t>> band_indices_arg(py::handle v) {
  if (v.is_none()) return std::nullopt;
  if (!PyList_Check(v.ptr())) {
    throw TypeError("band_indices must be None or a list of integers, not " + type_name(v));
  }
  std::vector<int64_t> out;
  py::list items = py::reinterpret_borrow<py::list>(v);
  for (size_t i = 0; i < items.size(); ++i) {
    py::handle x = items[i];
    if (PyBool_Check(x.ptr()) || !PyIndex_Check(x.ptr())) {
      throw TypeError("band_indices must hold integers; item " + std::to_string(i) + " is " +
                      type_name(x));
    }
    out.push_back(py_int(x));
  }
  return out;
}

py::dict pixel_series(PyCubeHost& h, py::handle file_id, py::handle row, py::handle col,
                      py::handle band_indices, py::handle apply_mask) {
  const py::str id = text_arg(file_id, "file_id");
  const int64_t rr = arg_int(row, "row"), cc = arg_int(col, "col");
  const std::optional<std::vector<int64_t>> wanted = band_indices_arg(band_indices);
  const bool masked = py_truth(apply_mask);

  HostLock lock(h.mu);
  py::object reader = entry(h.readers, id);
  py::object record_obj = entry(h.metadata, id);
  if (!PyDict_Check(record_obj.ptr())) {
    throw TypeError("the metadata record must be a dict, not " + type_name(record_obj));
  }
  py::dict record = py::reinterpret_borrow<py::dict>(record_obj);
  PyReader& r = reader_arg(reader, "the reader filed under this identifier");
  require_model(r);
  const reader::ChunkGeometry& g = r.core.geometry();
  const py::list times = record["timestamps"];
  const py::list all_bands = record["bands"];

  std::vector<int64_t> columns;
  py::list bands = all_bands;
  if (wanted) {
    columns = service::band_columns(*wanted, g.bands);
    bands = py::list();
    for (int64_t k : service::band_columns(*wanted, static_cast<int64_t>(all_bands.size()))) {
      bands.append(all_bands[static_cast<size_t>(k)]);
    }
  } else {
    for (int64_t k = 0; k < g.bands; ++k) columns.push_back(k);
  }

  const auto rows = static_cast<int64_t>(times.size());
  const auto width = static_cast<int64_t>(columns.size());
  std::vector<float> series;
  // A record without time records needs no values, and the reader could not place them in
  // time (it lacks "t_norms" then), so the series is not decoded.
  if (rows > 0) {
    reader::QueryOptions o;
    o.chunk_size = 65536;
    o.apply_mask = masked;
    o.add_residuals = true;
    r.core.check_pixel_series(r.mode, rr, cc, o);
    service::check_series_rows(rows, g.frames);
    series.resize(static_cast<size_t>(g.frames * g.bands));
    run_query(r, [&] { r.core.run_pixel_series(rr, cc, o, series); });
  }

  // The entries straight through the C API, values read from the decoded frames in place:
  // this loop is most of a query's own cost.
  const Keys& k = keys();
  py::list entries(rows);
  for (int64_t t = 0; t < rows; ++t) {
    PyObject* rec = PyList_GET_ITEM(times.ptr(), t);
    py::object stamp = field(rec, k.datetime), index = field(rec, k.index);
    const float* frame = series.data() + t * g.bands;
    auto vals = py::reinterpret_steal<py::object>(PyList_New(width));
    if (!vals) throw py::error_already_set();
    for (int64_t j = 0; j < width; ++j) {
      PyObject* x = PyFloat_FromDouble(static_cast<double>(frame[columns[j]]));
      if (x == nullptr) throw py::error_already_set();
      PyList_SET_ITEM(vals.ptr(), j, x);
    }
    auto e = py::reinterpret_steal<py::object>(_PyDict_NewPresized(3));
    if (!e || PyDict_SetItem(e.ptr(), k.t.ptr(), stamp.ptr()) != 0 ||
        PyDict_SetItem(e.ptr(), k.t_index.ptr(), index.ptr()) != 0 ||
        PyDict_SetItem(e.ptr(), k.values.ptr(), vals.ptr()) != 0) {
      throw py::error_already_set();
    }
    PyList_SET_ITEM(entries.ptr(), t, e.release().ptr());
  }
  py::dict result;
  result["series"] = std::move(entries);
  result["bands"] = bands;
  if (masked && !reader.attr("mask_vol").is_none()) {
    result["nan_mask"] = reader.attr("get_pixel_mask_series")(rr, cc).attr("tolist")();
  }
  return result;
}

// ---- loading and releasing ----

py::str load(PyCubeHost& h, py::handle file_path, py::handle mode) {
  const py::str path = text_arg(file_path, "file_path");
  const py::str m = text_arg(mode, "mode");
  checked_path(utf8_of(path));  // refused before a reader is made
  HostLock lock(h.mu);
  const py::str id(service::new_file_id());
  py::object reader =
      py::module_::import("zemakit.reader.reader").attr("ZEMAReader")("mode"_a = m);
  reader.attr("load")(path);
  py::dict record;
  try {
    record = extract_metadata(reader);
  } catch (...) {
    // Nothing is filed under an identifier the caller never saw; the reader lets go of its
    // chunk now rather than whenever it is collected.
    try {
      reader.attr("reset")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
  h.readers[id] = reader;
  h.metadata[id] = record;
  return id;
}

// REQUIRES: the host's lock is held.
bool unload_locked(PyCubeHost& h, const py::str& id) {
  PyObject* found = PyDict_GetItemWithError(h.readers.ptr(), id.ptr());
  if (found == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  py::object reader = py::reinterpret_borrow<py::object>(found);
  // Both entries go before the reset, so a reset that fails leaves the maps in step.
  if (PyDict_DelItem(h.readers.ptr(), id.ptr()) != 0) throw py::error_already_set();
  if (PyDict_Contains(h.metadata.ptr(), id.ptr()) == 1 &&
      PyDict_DelItem(h.metadata.ptr(), id.ptr()) != 0) {
    throw py::error_already_set();
  }
  reader.attr("reset")();
  return true;
}

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(cube_host, m) {
  using namespace zema::pyb;
  init_module(m);
  py::module_::import("zemakit.reader.reader");  // registers ZEMAReader
  m.doc() = "Readers of loaded containers kept under generated identifiers for an API server.";

  py::class_<PyCubeHost> cls(m, "CubeHost",
                             "Loaded containers under generated identifiers, each with its "
                             "ZEMAReader (first chunk) and a metadata record built at load.");
  cls.def(py::init<>())
      .def_property_readonly("_readers", [](const PyCubeHost& h) { return h.readers; },
                             "identifier -> ZEMAReader, in load order")
      .def_property_readonly("_metadata", [](const PyCubeHost& h) { return h.metadata; },
                             "identifier -> metadata record")
      .def("load", &load, py::arg("file_path"), py::arg("mode") = "native_wgpu",
           "Open a container in a new reader; returns its new identifier.")
      .def(
          "is_loaded",
          [](PyCubeHost& h, py::handle file_id) {
            const py::str id = text_arg(file_id, "file_id");
            HostLock lock(h.mu);
            return h.readers.contains(id);
          },
          py::arg("file_id"))
      .def(
          "get_metadata",
          [](PyCubeHost& h, py::handle file_id) {
            const py::str id = text_arg(file_id, "file_id");
            HostLock lock(h.mu);
            return entry(h.metadata, id);
          },
          py::arg("file_id"), "The stored metadata record itself.")
      .def(
          "get_reader",
          [](PyCubeHost& h, py::handle file_id) {
            const py::str id = text_arg(file_id, "file_id");
            HostLock lock(h.mu);
            return entry(h.readers, id);
          },
          py::arg("file_id"), "The stored ZEMAReader itself.")
      .def("pixel_series", &pixel_series, py::arg("file_id"), py::arg("row"), py::arg("col"),
           py::arg("band_indices") = py::none(), py::arg("apply_mask") = true,
           "One pixel's decoded series as plain records.")
      .def(
          "unload",
          [](PyCubeHost& h, py::handle file_id) {
            const py::str id = text_arg(file_id, "file_id");
            HostLock lock(h.mu);
            return unload_locked(h, id);
          },
          py::arg("file_id"), "Release a file; false when it is not loaded.")
      .def(
          "unload_all",
          [](PyCubeHost& h) {
            HostLock lock(h.mu);
            const auto count = static_cast<int64_t>(h.readers.size());
            const py::list ids(h.readers.attr("keys")());
            for (py::handle id : ids) unload_locked(h, py::reinterpret_borrow<py::str>(id));
            return count;
          },
          "Release every file; returns how many were loaded.")
      .def_property_readonly("loaded_count",
                             [](PyCubeHost& h) {
                               HostLock lock(h.mu);
                               return static_cast<int64_t>(h.readers.size());
                             })
      .def("_extract_metadata", [](PyCubeHost&, py::handle reader) {
        return extract_metadata(reader);
      }, py::arg("reader"));

  m.attr("cube_host") = cls();
}
