// The reader-facing helpers of a ZEMADataset: the live view of its own reader cache
// (`_chunk_readers`), the scope of one acquisition (`_acquire_chunk_reader`) and the scope of
// a prefetching walk (`iter_chunk_readers`). Each holds its dataset's Python object, so the
// dataset outlives them. Needs the GIL; waits and loads run without it.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bindings/dataset/dataset_object.h"
#include "bindings/format/chunk_records.h"

namespace zema::pyb {

// A zemakit.reader.preparation.PreparedChunk as core's record: its sections and weights
// copied, so the payload stays valid whatever the caller does with the Python one.
inline std::shared_ptr<const reader::PreparedChunk> prepared_arg(py::handle p) {
  auto out = std::make_shared<reader::PreparedChunk>();
  out->sections = chunk_sections_of(p.attr("sections"));
  // The raw bytes are copied once and then shared: the record and, for packed weights, the `owner`
  // field both point to this one string.
  auto raw = std::make_shared<const std::string>(arg_bytes(p.attr("weights_raw"), "weights_raw"));
  out->weights_raw = raw;
  py::object weights = p.attr("weights");
  // The two kinds of weights are told apart by the `recipe` attribute, not by class: with it they
  // stay packed, without it they must convert to a float32 array.
  if (py::hasattr(weights, "recipe")) {
    reader::PackedWeights packed;
    // A view into the shared string, not a copy; `owner` on the next line keeps those bytes alive
    // for as long as the packed weights exist.
    packed.raw = ByteView(*raw);
    packed.owner = raw;
    packed.info = to_json(weights.attr("info"));
    for (py::handle w : weights.attr("recipe")) packed.recipe.push_back(py_int(w));
    packed.count = py_int(weights.attr("count"));
    out->weights = std::move(packed);
  } else {
    // ensure() gives an empty array instead of raising when the conversion fails, so the check
    // below can name the argument in the error.
    auto values = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(weights);
    if (!values) throw_arg_type("weights", "a float32 array or PackedWeights", weights);
    const auto span = span_of(values);
    out->weights = std::vector<float>(span.begin(), span.end());
  }
  out->payload_bytes = py_int(p.attr("payload_bytes"));
  out->estimated_peak_bytes = py_int(p.attr("estimated_peak_bytes"));
  return out;
}

// The chunk payload a caller hands in: None, a PreparedChunk, or the chunk's stored bytes.
inline dataset::ChunkPayload payload_arg(py::handle blob) {
  // At most one of the two fields is set. None leaves both empty.
  dataset::ChunkPayload payload;
  if (blob.is_none()) return payload;
  py::object prepared_type =
      py::module_::import("zemakit.reader.preparation").attr("PreparedChunk");
  if (py::isinstance(blob, prepared_type)) {
    payload.prepared = prepared_arg(blob);
    return payload;
  }
  // Whatever is neither None nor a PreparedChunk has to pass as bytes; they are copied, so the
  // payload does not depend on the caller's object.
  payload.blob = std::make_shared<const std::string>(arg_bytes(blob, "blob"));
  return payload;
}

// The reference points into the Python object, so it is valid only while `entry` is alive.
inline const format::ChunkEntry& entry_arg(py::handle entry) {
  if (!py::isinstance<format::ChunkEntry>(entry)) throw_arg_type("entry", "ChunkEntry", entry);
  return entry.cast<const format::ChunkEntry&>();
}

// Live: every call reads the cache as it is now, least recent first; nothing here resets or
// reorders a reader (a caller that pops one resets it itself).
struct ChunkReaderView {
  py::object owner;
  // Looked up through the owner on each call, so the view never holds a cache reference of its
  // own.
  dataset::ReaderCache& cache() { return owner.cast<PyDataset&>().ds().readers().cache(); }

  // A key that is not a tuple of ints gives nullopt instead of a type error. The lookups treat
  // that as absent, as a dict would: `"a" in view` is False and view["a"] raises KeyError.
  static std::optional<dataset::ChunkKey> key_of(py::handle key) {
    if (!py::isinstance<py::tuple>(key)) return std::nullopt;
    dataset::ChunkKey out;
    for (py::handle v : key) {
      if (!PyLong_Check(v.ptr())) return std::nullopt;
      out.push_back(py_int(v));
    }
    return out;
  }
  [[noreturn]] static void missing(py::handle key) {
    throw py::key_error(py::repr(key).cast<std::string>());
  }
  py::object get(py::handle key, py::object fallback) {
    const auto k = key_of(key);
    auto r = k ? cache().peek(*k) : nullptr;
    return r ? reader_object(r) : fallback;
  }
  // Uses None from get() as the sign of a missing key.
  py::object getitem(py::handle key) {
    py::object r = get(key, py::none());
    if (r.is_none()) missing(key);
    return r;
  }
  bool contains(py::handle key) {
    const auto k = key_of(key);
    return k && cache().contains(*k);
  }
  // The fallback is taken as extra arguments so that "none given" differs from None: pop(key)
  // raises KeyError when the key is absent, while pop(key, None) returns None.
  py::object pop(py::handle key, py::args fallback) {
    const auto k = key_of(key);
    auto r = k ? cache().pop(*k) : nullptr;
    if (r) return reader_object(r);
    if (fallback.size() > 0) return fallback[0];
    missing(key);
  }
  void delitem(py::handle key) { pop(key, py::args()); }
  // A new list each time, as with values() and items(), so a caller can pop readers while looping
  // over it.
  py::list keys() {
    py::list out;
    for (const auto& k : cache().keys()) out.append(key_tuple(k));
    return out;
  }
  py::list values() {
    py::list out;
    for (const auto& [k, r] : cache().items()) out.append(reader_object(r));
    return out;
  }
  py::list items() {
    py::list out;
    for (const auto& [k, r] : cache().items()) out.append(py::make_tuple(key_tuple(k), reader_object(r)));
    return out;
  }
};

// Python `with` scope around one lease: enter() acquires the reader and exit() gives it back. The
// scope is good for one use, because `lease` stays set after the release.
struct AcquireScope {
  py::object owner, entry;
  dataset::ChunkPayload payload;
  std::optional<dataset::ReaderLease> lease;

  py::object enter() {
    if (lease) throw RuntimeError("this scope was already entered; acquire the reader again");
    auto& ds = owner.cast<PyDataset&>().ds();
    const format::ChunkEntry& e = entry_arg(entry);
    // The payload is moved into the call, so it can serve one acquisition only. The GIL is
    // released because the load may wait on other threads, and a reader's own methods take the GIL
    // themselves.
    lease = nogil([&] { return ds.readers().acquire(e, std::move(payload)); });
    return reader_object(lease->reader());
  }
  // Leaving a scope that was never entered does nothing. False tells Python not to swallow an
  // exception raised in the `with` body.
  bool exit(py::args) {
    if (!lease) return false;
    owner.cast<PyDataset&>().ds();  // the release changes the dataset's cache
    nogil([&] { lease->release(); });
    return false;
  }
};

// Both the context manager and the iterator of one walk: enter() starts it, next() hands out pairs
// and exit() closes it. `it` stays set after closing, so the scope cannot be entered twice.
struct IterationScope {
  py::object owner;
  py::object entries_arg;
  py::list entries;  // the caller's entries, in order
  std::shared_ptr<dataset::ChunkReaderIterator> it;
  // Index of the entry that goes with the next item; it relies on the core iterator yielding
  // readers in the order of the entries.
  size_t position = 0;

  PyDataset& self() { return owner.cast<PyDataset&>(); }

  py::object enter(py::object scope) {
    if (it) throw RuntimeError("iter_chunk_readers() scopes are entered once");
    PyDataset& d = self();
    d.ds().check_open();
    // The entries are needed twice, for the core list and again in next(), so a generator is
    // drained into a list here.
    entries = py::list(entries_arg);
    std::vector<format::ChunkEntry> list;
    for (py::handle e : entries) list.push_back(entry_arg(e));
    it = d.ds().iter_chunk_readers(std::move(list));
    return scope;
  }
  py::object next() {
    if (!it) throw RuntimeError("enter the iter_chunk_readers() scope before iterating");
    PyDataset& d = self();
    d.ds();  // the next item may load a reader into the dataset's cache
    std::optional<dataset::ChunkReaderIterator::Item> item;
    // The statistics are copied to the Python side on failure as well as on success, so they also
    // reflect the step that raised.
    try {
      item = nogil([&] { return it->next(); });
    } catch (...) {
      mirror_stats(d.prefetch_stats, d.ds().prefetch_stats());
      throw;
    }
    mirror_stats(d.prefetch_stats, d.ds().prefetch_stats());
    if (!item) throw py::stop_iteration();
    // Pairs the reader with the caller's own entry object, not a copy. The position moves on only
    // when an item was delivered.
    return py::make_tuple(entries[position++], reader_object(item->reader));
  }
  bool exit(py::args) {
    if (it) {
      self().ds();
      // Closed without the GIL, since work still running may need it to finish; waiting with it
      // held could deadlock.
      nogil([&] { it->close(); });
      mirror_stats(self().prefetch_stats, self().ds().prefetch_stats());
    }
    return false;
  }
};

// None of the three classes gets a constructor, so Python code cannot create them and receives
// them only from C++. The two scopes return False from `__exit__`, and the iteration passes itself
// as `self` so that `with ... as it` yields the same object.
inline void register_reader_views(py::module_& m) {
  py::class_<ChunkReaderView>(m, "_ChunkReaderView",
                              "The dataset's own chunk readers by chunk key, least recent first.")
      .def("__len__", [](ChunkReaderView& v) { return v.cache().size(); })
      .def("__contains__", &ChunkReaderView::contains)
      .def("__getitem__", &ChunkReaderView::getitem)
      .def("__delitem__", &ChunkReaderView::delitem)
      .def("__iter__", [](ChunkReaderView& v) { return v.keys().attr("__iter__")(); })
      .def("get", &ChunkReaderView::get, py::arg("key"), py::arg("default") = py::none())
      .def("pop", &ChunkReaderView::pop, py::arg("key"))
      .def("keys", &ChunkReaderView::keys)
      .def("values", &ChunkReaderView::values)
      .def("items", &ChunkReaderView::items)
      .def("__repr__", [](ChunkReaderView& v) {
        return "_ChunkReaderView(" + py::repr(v.keys()).cast<std::string>() + ")";
      });
  py::class_<AcquireScope>(m, "_ReaderAcquisition")
      .def("__enter__", &AcquireScope::enter)
      .def("__exit__", &AcquireScope::exit);
  py::class_<IterationScope>(m, "_ChunkReaderIteration")
      .def("__enter__", [](py::object self) { return self.cast<IterationScope&>().enter(self); })
      .def("__exit__", &IterationScope::exit)
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &IterationScope::next);
}

}  // namespace zema::pyb
