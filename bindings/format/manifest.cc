// zemakit.format.manifest: the chunk index records and their lookups.
//
// `chunk_grid`, `chunks` and `missing` are read-only views into the manifest: the records
// they return live inside it (and keep it alive), so they cost no copy and edits to an
// entry's fields stay in the manifest; the lists themselves change only by construction.
// Missing cells the manifest does not list are a MissingCells sequence, derived on access:
// each item is a fresh record, so a grid of millions of cells costs nothing until read.
#include "zema/format/manifest.h"

#include "bindings/common/py.h"
#include "bindings/common/bytes_arg.h"

namespace zema::pyb {
namespace {

using format::AxisChunking;
using format::AxisIndex;
using format::AxisRange;
using format::ChunkEntry;
using format::Manifest;
using format::MissingCells;

using ManifestPtr = std::shared_ptr<Manifest>;

// Record equality for __eq__: by value, NotImplemented for other types.
template <class T>
py::object same_record(const T& a, py::handle b) {
  // Returning NotImplemented lets Python try the other operand and then fall back to identity, so
  // `entry == 3` is False and not an error. The singleton is borrowed, so a reference is added for
  // the caller.
  if (!py::isinstance<T>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  return py::bool_(a == b.cast<const T&>());
}

// None and 0 mean the same thing for a size, both in the constructor and in the setter.
int64_t axis_size(py::handle v) { return v.is_none() ? 0 : arg_int(v, "size"); }

// A (first, end) pair given for `axis` of argument `name`.
std::pair<int64_t, int64_t> pair_of(py::handle v, const std::string& axis, const char* name) {
  // Shared by both failures below, so a value that is not iterable and one of the wrong length
  // give the same message, naming the axis. It always throws.
  auto refuse = [&] {
    throw ValueError(std::string(name) + ": the range for " + py_quote(axis) +
                     " must be a pair (first, end), got " + quoted_value(v) + ".");
  };
  std::vector<py::object> items;
  try {
    // Only the TypeError for a value that is no list of items is reworded; other exceptions pass
    // through unchanged.
    items = arg_items(v, name);
  } catch (const TypeError&) {
    refuse();
  }
  // For example, (0, 10, 20) is refused here, which also makes the two index accesses below valid.
  if (items.size() != 2) refuse();
  // Outside the try, so an item that is not an integer keeps arg_int's own error. The order of
  // first and end is not checked here.
  return {arg_int(items[0], name), arg_int(items[1], name)};
}

std::vector<AxisRange> bounds_of(py::handle obj) {
  std::vector<AxisRange> out;
  // None gives no bounds at all, the same result as an empty dict.
  if (obj.is_none()) return out;
  for (auto item : arg_dict(obj, "bounds")) {
    const std::string axis = arg_text(item.first, "bounds");
    const auto [first, end] = pair_of(item.second, axis, "bounds");
    // Ranges are stored in the dict's iteration order, which is insertion order.
    out.push_back({axis, first, end});
  }
  return out;
}

// Builds a new dict on each call, for example {"x": [0, 10]} for the range x, 0, 10. Editing the
// result does not reach the entry; a caller has to assign the dict back, which goes through
// bounds_of.
py::dict bounds_dict(const ChunkEntry& e) {
  py::dict out;
  for (const AxisRange& r : e.bounds) {
    py::list pair;
    pair.append(r.first);
    pair.append(r.end);
    out[py::str(r.axis)] = pair;
  }
  return out;
}

std::vector<ChunkEntry> entry_list(py::handle obj, const char* name) {
  std::vector<ChunkEntry> out;
  if (obj.is_none()) return out;
  for (const py::object& item : arg_items(obj, name)) {
    if (!py::isinstance<ChunkEntry>(item)) throw_arg_type(name, "list of ChunkEntry", item);
    // Copies the record, so a manifest built from these entries does not follow later edits to the
    // caller's own objects. Edits have to go through the views that `chunks` returns.
    out.push_back(item.cast<const ChunkEntry&>());
  }
  return out;
}

std::string entry_repr(const ChunkEntry& e) {
  // id and bounds are turned into Python objects first and printed by Python's own repr, so they
  // read as Python literals.
  return "ChunkEntry(id=" + py::repr(py::cast(e.id)).cast<std::string>() +
         ", bounds=" + py::repr(bounds_dict(e)).cast<std::string>() + ", file=" + py_quote(e.file) +
         ", size_bytes=" + std::to_string(e.size_bytes) + ")";
}

std::string axis_repr(const AxisChunking& c) {
  // Spells the flag True or False as Python does. Manifest's repr uses this function too, so both
  // print an axis alike.
  return "AxisChunking(n=" + std::to_string(c.n) + ", regular=" + (c.regular ? "True" : "False") +
         ", size=" + std::to_string(c.size) + ")";
}

// Wraps entries without copying them. `entries` must be stored inside `*m`, and that storage must
// not be reallocated while views exist, since each view is a plain address into it.
py::list entry_views(const ManifestPtr& m, const std::vector<ChunkEntry>& entries) {
  py::list out;
  for (const ChunkEntry& e : entries) {
    // The aliasing constructor makes a pointer to the entry that shares ownership of the manifest,
    // so one surviving entry keeps the whole manifest alive. The const_cast is needed because the
    // bound type is non-const and its setters edit in place.
    out.append(py::cast(std::shared_ptr<ChunkEntry>(m, const_cast<ChunkEntry*>(&e))));
  }
  return out;
}

// The variant for lookup results, which arrive as pointers. These must point into `*m` as well;
// the caller then gets the manifest's own records, and an edit to a found entry shows up in
// `chunks`.
py::list entry_views(const ManifestPtr& m, const std::vector<const ChunkEntry*>& entries) {
  py::list out;
  for (const ChunkEntry* e : entries) {
    out.append(py::cast(std::shared_ptr<ChunkEntry>(m, const_cast<ChunkEntry*>(e))));
  }
  return out;
}

// Walks a MissingCells by index; keeps its own copy of the sequence.
struct MissingCellsIter {
  MissingCells cells;
  // Index of the cell to return next; it stops at cells.size().
  int64_t next = 0;
};

int64_t cell_index(const MissingCells& cells, py::handle index) {
  int64_t i = arg_int(index, "index");
  // Negative indexes count from the end, as in Python. With 5 cells, -1 becomes 4, while -6
  // becomes -1 and is refused by the next check.
  if (i < 0) i += cells.size();
  if (i < 0 || i >= cells.size()) throw IndexError("missing cell index out of range");
  return i;
}

// Equal to any sequence holding equal entries in the same order; NotImplemented otherwise.
py::object same_cells(const MissingCells& a, py::handle b) {
  if (py::isinstance<MissingCells>(b)) {
    const MissingCells& o = b.cast<const MissingCells&>();
    // Comparing sizes first avoids computing cells when the answer is already known.
    if (o.size() != a.size()) return py::bool_(false);
    for (int64_t i = 0; i < a.size(); ++i) {
      // Both sides compute their cells on access, so nothing is stored, but equal sequences cost a
      // full walk.
      if (!(a[i] == o[i])) return py::bool_(false);
    }
    return py::bool_(true);
  }
  // Only lists, tuples and their subclasses are compared item by item. Everything else, such as a
  // str or a generator, gets NotImplemented and is not consumed.
  if (!PyList_Check(b.ptr()) && !PyTuple_Check(b.ptr())) {
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  }
  const py::sequence items = py::reinterpret_borrow<py::sequence>(b);
  // Also guarantees that the indexes used in the loop exist in the list or tuple.
  if (static_cast<int64_t>(py::len(items)) != a.size()) return py::bool_(false);
  for (int64_t i = 0; i < a.size(); ++i) {
    py::object item = items[static_cast<size_t>(i)];
    // The type test has to come first: casting an object of another type would throw, whereas a
    // foreign item should just make the sequences unequal.
    if (!py::isinstance<ChunkEntry>(item) || !(item.cast<const ChunkEntry&>() == a[i])) {
      return py::bool_(false);
    }
  }
  return py::bool_(true);
}

void bind_missing_cells(py::module_& m) {
  // Registered ahead of MissingCells, whose `__iter__` returns this type.
  py::class_<MissingCellsIter>(m, "_MissingCellsIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](MissingCellsIter& it) {
        // `next` is not advanced here, so an exhausted iterator keeps raising StopIteration on
        // later calls.
        if (it.next >= it.cells.size()) throw py::stop_iteration();
        // Yields a new record owned by Python alone; changing it affects neither the sequence nor
        // the manifest.
        return std::make_shared<ChunkEntry>(it.cells[it.next++]);
      });
  // Kept in a variable because the class object is needed again below for the registration.
  py::class_<MissingCells> cls(
      m, "MissingCells",
      "The grid cells a manifest lacks, derived from its grid and chunks: a read-only "
      "sequence of ChunkEntry (id only) computed on access, however large the grid.");
  cls.def("__len__", &MissingCells::size)
      .def("__bool__", [](const MissingCells& c) { return !c.empty(); })
      .def("__getitem__",
           [](const MissingCells& c, py::slice slice) {
             // This overload must be defined before the one taking a handle. pybind11 tries
             // overloads in order and a handle accepts any object, so the other way round a slice
             // would end up in arg_int.
             size_t start = 0, stop = 0, step = 0, n = 0;
             // compute() clamps the slice to the size and returns false with a Python error set,
             // for instance for a step of 0.
             if (!slice.compute(static_cast<size_t>(c.size()), &start, &stop, &step, &n)) {
               throw py::error_already_set();
             }
             py::list out;
             // The loop is counted by n, not by comparing `start`, because a negative step is held
             // as a wrapped unsigned number. For 5 cells and [::-1], start is 4 and adding the
             // step wraps to 3, 2, 1 and 0; the wrap past 0 comes after the last use.
             for (size_t k = 0; k < n; ++k, start += step) {
               out.append(std::make_shared<ChunkEntry>(c[static_cast<int64_t>(start)]));
             }
             return out;
           })
      .def("__getitem__",
           [](const MissingCells& c, py::handle index) {
             // cell_index does the range check and the negative case, so the sequence is only
             // asked for an index from 0 to size - 1.
             return std::make_shared<ChunkEntry>(c[cell_index(c, index)]);
           })
      .def("__iter__", [](const MissingCells& c) { return MissingCellsIter{c, 0}; })
      .def("__eq__", &same_cells)
      .def("__repr__", [](const MissingCells& c) {
        return "MissingCells(<" + std::to_string(c.size()) + " entries>)";
      });
  // Makes isinstance(x, collections.abc.Sequence) true. Registering adds no methods, so the class
  // offers only what is bound above.
  py::module_::import("collections.abc").attr("Sequence").attr("register")(cls);
}

void bind_records(py::module_& m) {
  // The shared_ptr holder is required: `chunk_grid` returns pointers that share ownership with the
  // manifest. As `__eq__` is defined without `__hash__`, pybind11 makes these mutable records
  // unhashable.
  py::class_<AxisChunking, std::shared_ptr<AxisChunking>>(m, "AxisChunking",
                                                          "How one axis is divided into chunks.")
      .def(py::init([](py::handle n, py::handle regular, py::handle size) {
             // Values are placed by position, so their order must match the struct's fields.
             // Braces evaluate from left to right, so a bad n is reported before a bad size.
             return AxisChunking{arg_int(n, "n"), py_truth(regular), axis_size(size)};
           }),
           py::kw_only(), py::arg("n"), py::arg("regular") = true, py::arg("size") = 0)
      .def_property(
          "n", [](const AxisChunking& c) { return c.n; },
          [](AxisChunking& c, py::handle v) { c.n = arg_int(v, "n"); })
      .def_property(
          "regular", [](const AxisChunking& c) { return c.regular; },
          [](AxisChunking& c, py::handle v) { c.regular = py_truth(v); })
      .def_property(
          "size", [](const AxisChunking& c) { return c.size; },
          [](AxisChunking& c, py::handle v) { c.size = axis_size(v); })
      .def("__eq__", &same_record<AxisChunking>)
      .def("__repr__", &axis_repr);

  // Needs the shared_ptr holder for the same reason as AxisChunking, here for entry_views.
  py::class_<ChunkEntry, std::shared_ptr<ChunkEntry>>(m, "ChunkEntry",
                                                      "One chunk of a container's manifest.")
      .def(py::init([](py::handle id, py::handle bounds, py::handle file, py::handle size_bytes) {
             // The constructor and the property setters use the same converters, so a value is
             // accepted or refused alike in both places.
             return ChunkEntry{arg_int_list(id, "id"), bounds_of(bounds), arg_text(file, "file"),
                               arg_int(size_bytes, "size_bytes")};
           }),
           py::kw_only(), py::arg("id"), py::arg("bounds") = py::none(), py::arg("file") = "",
           py::arg("size_bytes") = 0)
      .def_property(
          "id", [](const ChunkEntry& e) { return py::cast(e.id); },
          [](ChunkEntry& e, py::handle v) { e.id = arg_int_list(v, "id"); })
      .def_property("bounds", &bounds_dict,
                    [](ChunkEntry& e, py::handle v) { e.bounds = bounds_of(v); })
      .def_property(
          "file", [](const ChunkEntry& e) { return e.file; },
          [](ChunkEntry& e, py::handle v) { e.file = arg_text(v, "file"); })
      .def_property(
          "size_bytes", [](const ChunkEntry& e) { return e.size_bytes; },
          [](ChunkEntry& e, py::handle v) { e.size_bytes = arg_int(v, "size_bytes"); })
      .def("__eq__", &same_record<ChunkEntry>)
      .def("__repr__", &entry_repr);
}

ManifestPtr make_manifest(py::handle chunk_grid, py::handle chunks, py::handle overlap,
                          py::handle t_overlap, py::handle total_size_bytes, py::handle missing) {
  // A vector of pairs keeps the axes in the order of the caller's dict.
  std::vector<std::pair<std::string, AxisChunking>> grid;
  if (!chunk_grid.is_none()) {
    for (auto item : arg_dict(chunk_grid, "chunk_grid")) {
      if (!py::isinstance<AxisChunking>(item.second)) {
        throw_arg_type("chunk_grid", "AxisChunking", item.second);
      }
      // Copies the axis record, so the caller's AxisChunking and the manifest's stay independent.
      grid.emplace_back(arg_text(item.first, "chunk_grid"),
                        item.second.cast<const AxisChunking&>());
    }
  }
  // build() comes first, and the remaining arguments are then laid over its result; the order
  // matters because the assignments below replace what it set.
  auto out =
      std::make_shared<Manifest>(Manifest::build(std::move(grid), entry_list(chunks, "chunks")));
  out->overlap = overlap.is_none() ? 0 : arg_int(overlap, "overlap");
  out->t_overlap = t_overlap.is_none() ? 0 : arg_int(t_overlap, "t_overlap");
  // When None is given, the total that build() left in the record stands; an explicit 0 replaces
  // it.
  if (!total_size_bytes.is_none())
    out->total_size_bytes = arg_int(total_size_bytes, "total_size_bytes");
  // None and an empty list differ: an empty list still sets `listed_missing`, so `missing` returns
  // an empty list instead of the cells derived from the grid.
  if (!missing.is_none()) out->listed_missing = entry_list(missing, "missing");
  return out;
}

void bind_manifest(py::module_& m) {
  // The ManifestPtr holder lets the getters below receive the owning pointer itself, which they
  // need to build views that keep the manifest alive.
  py::class_<Manifest, ManifestPtr>(m, "Manifest", "The chunk index of a container.")
      .def(py::init(&make_manifest), py::kw_only(), py::arg("chunk_grid") = py::none(),
           py::arg("chunks") = py::none(), py::arg("overlap") = 0, py::arg("t_overlap") = 0,
           py::arg("total_size_bytes") = py::none(), py::arg("missing") = py::none())
      .def_static(
          "from_json",
          [](py::handle data) {
            // A str has no buffer to view, so it is converted to text first; other input must go
            // through BytesArg.
            if (PyUnicode_Check(data.ptr())) {
              return std::make_shared<Manifest>(Manifest::from_json(arg_text(data, "data")));
            }
            // A named local, because the view points into it and must stay valid until parsing has
            // finished.
            BytesArg view(data, "data");
            return std::make_shared<Manifest>(Manifest::from_json(view.view()));
          },
          py::arg("data"))
      .def(
          "to_json",
          [](const Manifest& self, py::handle indent) {
            // An indent of None is passed on as an unset value, which is not the same as leaving
            // the argument out, where 2 applies.
            return to_bytes(self.to_json(arg_opt_int(indent, "indent")));
          },
          py::arg("indent") = 2)
      .def_property_readonly("chunk_grid",
                             [](const ManifestPtr& self) {
                               py::dict out;
                               for (auto& [axis, c] : self->chunk_grid) {
                                 // The dict is new on each access, but its values alias the
                                 // manifest's own records: `m.chunk_grid["x"].n = 4` changes the
                                 // manifest, while adding a key to the dict does not.
                                 out[py::str(axis)] = std::shared_ptr<AxisChunking>(self, &c);
                               }
                               return out;
                             })
      .def_property_readonly(
          "chunks", [](const ManifestPtr& self) { return entry_views(self, self->chunks); })
      .def_property_readonly("missing",
                             [](const ManifestPtr& self) -> py::object {
                               // An explicit list takes precedence, even when empty, and its
                               // entries are live views. Callers may therefore get either a list
                               // or a MissingCells.
                               if (self->listed_missing) {
                                 return entry_views(self, *self->listed_missing);
                               }
                               return py::cast(self->derived_missing());
                             })
      .def_property(
          "overlap", [](const Manifest& s) { return s.overlap; },
          [](Manifest& s, py::handle v) { s.overlap = arg_int(v, "overlap"); })
      .def_property(
          "t_overlap", [](const Manifest& s) { return s.t_overlap; },
          [](Manifest& s, py::handle v) { s.t_overlap = arg_int(v, "t_overlap"); })
      .def_property(
          "total_size_bytes", [](const Manifest& s) { return s.total_size_bytes; },
          [](Manifest& s, py::handle v) { s.total_size_bytes = arg_int(v, "total_size_bytes"); })
      .def(
          "chunks_intersecting",
          [](const ManifestPtr& self, py::handle ranges) {
            std::vector<AxisRange> query;
            for (auto item : arg_dict(ranges, "ranges")) {
              const std::string axis = arg_text(item.first, "ranges");
              // An axis with a malformed pair is reported under the method's name, while a wrong
              // argument or key is reported as `ranges`.
              const auto [first, end] = pair_of(item.second, axis, "chunks_intersecting");
              query.push_back({axis, first, end});
            }
            // The query only lives for this call; the returned views depend on the manifest alone.
            return entry_views(self, self->chunks_intersecting(query));
          },
          py::arg("ranges"))
      .def(
          "chunks_for_point",
          [](const ManifestPtr& self, py::handle position) {
            std::vector<AxisIndex> query;
            for (auto item : arg_dict(position, "position")) {
              const std::string axis = arg_text(item.first, "position");
              // One index per axis instead of a pair, so {"x": 7} becomes a single entry of axis x
              // and index 7.
              query.push_back({axis, arg_int(item.second, "position")});
            }
            return entry_views(self, self->chunks_for_point(query));
          },
          py::arg("position"))
      .def("__eq__", &same_record<Manifest>)
      .def("__repr__", [](const Manifest& s) {
        std::string grid;
        for (const auto& [axis, c] : s.chunk_grid) {
          // The separator is added only once `grid` has content, so the first axis gets none and
          // an empty grid prints as {}.
          grid += (grid.empty() ? "" : ", ") + py_quote(axis) + ": " + axis_repr(c);
        }
        // Chunks and missing cells appear as counts only, which keeps the text short for large
        // manifests.
        return "Manifest(chunk_grid={" + grid + "}, chunks=<" + std::to_string(s.chunks.size()) +
               " entries>, overlap=" + std::to_string(s.overlap) +
               ", t_overlap=" + std::to_string(s.t_overlap) +
               ", total_size_bytes=" + std::to_string(s.total_size_bytes) + ", missing=<" +
               std::to_string(s.missing_count()) + " entries>)";
      });
}

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(manifest, m) {
  zema::pyb::init_module(m);
  m.doc() = "The chunk index of a container: Manifest, ChunkEntry, AxisChunking.";
  // Records come first so that pybind11 already knows ChunkEntry when it writes the signatures of
  // MissingCells' methods, which return it.
  zema::pyb::bind_records(m);
  zema::pyb::bind_missing_cells(m);
  zema::pyb::bind_manifest(m);
}
