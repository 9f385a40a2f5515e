// ZEMACollection.query: the caller's arguments as core's entry, selections and point job; the
// result assembled into a NaN-filled array (in memory or a memory-mapped .npy file) or handed
// out as a stream of QueryBlock records. Member calls run in core without the GIL.
#pragma once

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/dataset/collection_object.h"
#include "bindings/dataset/collection_records.h"
#include "bindings/dataset/time_args.h"
#include "zema/dataset/collection_query.h"

namespace zema::pyb {

inline dataset::TimeArg time_arg(py::handle v) {
  dataset::TimeArg a;
  py::object np_integer = numpy().attr("integer");
  a.integer = PyLong_Check(v.ptr()) || py::isinstance(v, np_integer);
  if (a.integer) a.index = py_int(v);
  a.key = time_key(v);
  a.text = py::str(v).cast<std::string>();
  a.repr = py::repr(v).cast<std::string>();
  if (a.integer) {
    a.spec = dataset::FrameIndex{a.index};
  } else if (py::hasattr(v, "dtype") && py::hasattr(v, "item")) {
    a.spec = time_spec(v.attr("item")());  // a numpy scalar as the Python value it holds
  } else {
    a.spec = time_spec(v);
  }
  return a;
}

// The time argument as core's query. `items`, when given, receives the caller's values in the
// order of the query's `values`, so that a selection can hand them back as they were given.
inline dataset::TimeQuery time_query(py::handle time, std::vector<py::object>* items = nullptr) {
  using Kind = dataset::TimeQuery::Kind;
  dataset::TimeQuery q;
  if (time.is_none()) return q;
  if (PySlice_Check(time.ptr())) {
    q.kind = Kind::kSlice;
    py::object start = time.attr("start"), stop = time.attr("stop"), step = time.attr("step");
    if (!start.is_none()) q.start = time_arg(start);
    if (!stop.is_none()) q.stop = time_arg(stop);
    if (!step.is_none()) q.step = py_int(step);
    return q;
  }
  const bool array = py::isinstance(time, numpy().attr("ndarray"));
  if (array || PyList_Check(time.ptr()) || PyTuple_Check(time.ptr())) {
    q.kind = Kind::kList;
    for (py::handle item : time) {
      q.values.push_back(time_arg(item));
      if (items) items->push_back(py::reinterpret_borrow<py::object>(item));
    }
    return q;
  }
  q.kind = Kind::kOne;
  q.values.push_back(time_arg(time));
  if (items) items->push_back(py::reinterpret_borrow<py::object>(time));
  return q;
}

// A selection as a list: positions as ints, other times as the values `items` holds for them
// (core keeps the caller's values in their order).
inline py::list selection_object(const std::vector<dataset::SelectedTime>& times,
                                 const std::vector<py::object>& items) {
  py::list out;
  size_t k = 0;
  for (const auto& t : times) {
    if (t.position) {
      out.append(py::int_(t.index));
    } else {
      out.append(k < items.size() ? items[k] : py::object(py::str(t.value.text)));
      ++k;
    }
  }
  return out;
}

// A time list as a selection handed back (an int is a position, any other value a time as
// given); with `need_list` anything but a list is refused with a TypeError naming `name`.
inline std::vector<dataset::SelectedTime> selected_times(py::handle times, const char* name,
                                                         bool need_list) {
  if (need_list && !PyList_Check(times.ptr())) throw_arg_type(name, "list", times);
  py::object np_integer = numpy().attr("integer");
  std::vector<dataset::SelectedTime> out;
  for (py::handle v : py::iter(times)) {
    dataset::SelectedTime t;
    if (PyLong_Check(v.ptr()) || py::isinstance(v, np_integer)) {
      t.position = true;
      t.index = py_int(v);
    } else {
      t.value = time_arg(v);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// A band list as positions; anything but a list is refused with a TypeError naming `bands`.
inline std::vector<int64_t> band_positions(py::handle bands) {
  if (!PyList_Check(bands.ptr())) throw_arg_type("bands", "list", bands);
  std::vector<int64_t> out;
  for (py::handle b : bands) out.push_back(arg_int(b, "bands"));
  return out;
}

// The points as an (N, 2) float64 array and whether they came as one flat pair, which becomes
// (1, 2); the pair and shape errors of point_pairs(), numpy's for values that are no numbers.
inline std::pair<py::array_t<double>, bool> normalized_points(py::handle points) {
  auto a = as_c_array<double>(points);
  dataset::PointArray view;
  view.shape.assign(a.shape(), a.shape() + a.ndim());
  view.values = span_of(a);
  const bool single = dataset::point_pairs(view).second;
  if (single) return {py::array_t<double>(a.attr("reshape")(1, 2)), true};
  return {a, false};
}

inline dataset::BandSelection collection_bands(py::handle bands) {
  if (bands.is_none()) return std::nullopt;
  auto one = [](py::handle b) -> dataset::BandSpec {
    if (PyUnicode_Check(b.ptr())) return utf8_of(b);
    return arg_int(b, "bands");
  };
  if (PyUnicode_Check(bands.ptr()) || PyLong_Check(bands.ptr())) {
    return std::vector<dataset::BandSpec>{one(bands)};
  }
  std::vector<dataset::BandSpec> out;
  for (py::handle b : py::iter(bands)) out.push_back(one(b));
  return out;
}

// The mapped array of a new .npy file (version 1.0, '<f4', C order) of `shape`; `name` is the
// path's argument, for its type error.
inline py::object create_output(py::handle path, const std::vector<int64_t>& shape,
                                const char* name = "out") {
  const std::string p = arg_path(path, name);
  py::object pathlib_path = py::module_::import("pathlib").attr("Path")(p);
  std::string suffix = py::str(pathlib_path.attr("suffix")).cast<std::string>();
  for (char& ch : suffix) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (suffix != ".npy") {
    throw ValueError("the first collection release supports out= only for .npy files");
  }
  pathlib_path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  py::tuple t(shape.size());
  for (size_t i = 0; i < shape.size(); ++i) t[i] = py::int_(shape[i]);
  return py::module_::import("numpy.lib.format")
      .attr("open_memmap")(p, py::arg("mode") = "w+", py::arg("dtype") = "<f4",
                           py::arg("shape") = t, py::arg("fortran_order") = false,
                           py::arg("version") = py::make_tuple(1, 0));
}

// A stream of point blocks; its iterator is itself.
struct PointStream {
  py::object collection;  // keeps the collection alive while blocks are made
  std::unique_ptr<dataset::PointBlocks> blocks;
  py::tuple labels;
  int64_t t = 0, c = 0;

  ~PointStream() {
    // Worker threads may need the GIL to finish; wait for them without it.
    py::gil_scoped_release release;
    blocks.reset();
  }

  py::object next() {
    if (!blocks) throw py::stop_iteration();
    auto block = nogil([&] { return blocks->next(); });
    if (!block) {
      nogil([&] { blocks.reset(); });
      throw py::stop_iteration();
    }
    const auto k = static_cast<py::ssize_t>(block->indices.size());
    auto [data, span] = new_array<float>({k, static_cast<py::ssize_t>(t), static_cast<py::ssize_t>(c)});
    std::copy(block->data.begin(), block->data.end(), span.begin());
    auto [idx, ispan] = new_array<int64_t>({k});
    std::copy(block->indices.begin(), block->indices.end(), ispan.begin());
    return py::cast(QueryBlock{data, labels, idx, py::none(), py::none()});
  }
};

inline void register_point_stream(py::module_& m) {
  py::class_<PointStream>(m, "_PointBlocks")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &PointStream::next);
}

inline py::object query_points(py::object self, PyCollection& pc, py::handle points,
                               std::vector<dataset::SelectedTime> times,
                               std::vector<int64_t> bands, bool interpolate, int64_t batch_size,
                               int64_t workers, bool stream, py::handle out) {
  const auto [a, single] = normalized_points(points);
  dataset::PointJob job;
  job.points = std::span<const double>(a.data(), static_cast<size_t>(a.size()));
  if (stream) {
    // A stream reads its points later: a copy, so that changes to the caller's array meanwhile
    // do not reach it.
    auto copy = std::make_shared<std::vector<double>>(job.points.begin(), job.points.end());
    job.points = *copy;
    job.keep = std::move(copy);
  }
  job.times = std::move(times);
  job.bands = std::move(bands);
  job.interpolate = interpolate;
  job.batch_size = batch_size;
  job.workers = workers;
  const int64_t n = static_cast<int64_t>(job.points.size() / 2);
  const int64_t t = static_cast<int64_t>(job.times.size());
  const int64_t c = static_cast<int64_t>(job.bands.size());
  const auto labels = dataset::time_labels(pc.c(), job.times, interpolate);
  auto s = std::make_unique<PointStream>();
  s->collection = self;
  s->labels = py::cast(labels);
  s->t = t;
  s->c = c;
  s->blocks = std::make_unique<dataset::PointBlocks>(pc.c(), std::move(job));
  if (stream) return py::cast(std::move(s));

  py::object holder;  // the result as handed out: a new array or the file's memory map
  if (out.is_none()) {
    const auto bytes = dataset::float32_bytes(n, t, c);
    if (!bytes) {
      throw QueryMemoryError("query output of " + std::to_string(n) + " x " + std::to_string(t) +
                             " x " + std::to_string(c) + " values cannot be addressed; use "
                             "stream=True or query fewer points, times or bands");
    }
    dataset::ensure_memory(pc.c(), *bytes);
    holder = py::array_t<float>({n, t, c});
  } else {
    if (!dataset::float32_bytes(n, t, c)) {
      throw ValueError("query output of " + std::to_string(n) + " x " + std::to_string(t) +
                       " x " + std::to_string(c) + " values is too large for one file");
    }
    holder = create_output(out, {n, t, c});
  }
  py::buffer_info view = py::buffer(holder).request(true);
  const std::span<float> data(static_cast<float*>(view.ptr), static_cast<size_t>(view.size));
  nogil([&] { s->blocks->fill(data); });
  py::object r = holder;
  if (single) r = r[py::int_(0)];
  if (t == 1) {
    r = single ? r[py::int_(0)]
               : r[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
  }
  return r;
}

}  // namespace zema::pyb
