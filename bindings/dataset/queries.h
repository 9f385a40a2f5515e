// The queries of ZEMADataset: query, prefetch and the band and time resolutions they share.
// The caller's points become one float64 array (not copied when they already are one), its
// times and bands core's selections; core plans and answers the query without the GIL.
#pragma once

#include <string>
#include <vector>

#include "bindings/dataset/reads.h"
#include "zema/dataset/query.h"

namespace zema::pyb {

// One element of a numpy time array as the Python value it stands for: datetime64 as a UTC
// instant, integers as frame indices, floats as normalised times.
inline dataset::TimeSpec array_time(py::handle item) {
  // Plain Python values have no dtype, so that is tested first; kind "M" is numpy's code for
  // datetime64.
  const bool datetime64 = py::hasattr(item, "dtype") &&
                          py::str(item.attr("dtype").attr("kind")).cast<std::string>() == "M";
  if (datetime64) {
    const auto tp = time_or_nat_arg(item, "time", false);
    // NaT becomes a value of an unsupported type instead of an error here, so core decides how to
    // report it.
    if (!tp) return dataset::OtherType{"NaTType"};
    return dataset::Instant{*tp, py::repr(item).cast<std::string>()};
  }
  // item() unwraps a numpy scalar to the Python number, so np.int64(3) is treated as the int 3 and
  // np.float32(0.5) as the float 0.5.
  return time_spec(py::hasattr(item, "item") ? item.attr("item")()
                                             : py::reinterpret_borrow<py::object>(item));
}

// Sorts the argument by its form: None is all times, a slice keeps its bounds, an array, list or
// tuple becomes a TimeList, and anything else is one single time. A list with one item is still a
// TimeList, which point_path relies on.
inline dataset::TimeSelection time_selection(py::handle time) {
  if (time.is_none()) return dataset::AllTimes{};
  if (PySlice_Check(time.ptr())) {
    // Each bound is converted on its own and stays unset when None, so slice(2, None) has a start
    // and no stop. The step is a count, not a time, and must be an integer.
    dataset::TimeSlice s;
    py::object start = time.attr("start"), stop = time.attr("stop"), step = time.attr("step");
    if (!start.is_none()) s.start = time_spec(start);
    if (!stop.is_none()) s.stop = time_spec(stop);
    s.step = arg_opt_int(step, "step");
    return s;
  }
  const bool is_array = py::isinstance(time, numpy().attr("ndarray"));
  if (is_array || PyList_Check(time.ptr()) || PyTuple_Check(time.ptr())) {
    dataset::TimeList list;
    if (is_array) {
      py::array a = py::reinterpret_borrow<py::array>(time);
      // A zero-dimensional array cannot be indexed by position, so the loop is skipped for it and
      // the array itself is added below as the only time.
      for (py::ssize_t i = 0; i < (a.ndim() == 0 ? 0 : a.shape(0)); ++i) {
        list.values.push_back(array_time(a[py::int_(i)]));
      }
      if (a.ndim() == 0) list.values.push_back(array_time(a));
    } else {
      for (py::handle item : time) list.values.push_back(time_spec(item));
    }
    return list;
  }
  return time_spec(time);
}

// None means no selection (nullopt), which differs from an empty iterable: that gives an empty
// list. Order and repeats are kept, so [2, 0, 2] yields three entries.
inline dataset::BandSelection band_selection(py::handle bands) {
  if (bands.is_none()) return std::nullopt;
  auto one = [](py::handle b) -> dataset::BandSpec {
    if (PyUnicode_Check(b.ptr())) return utf8_of(b);
    return arg_int(b, "bands");
  };
  // numpy integers are not Python ints, so PyLong_Check misses np.int64(2); without this test it
  // would reach py::iter and fail as not iterable.
  py::object np_integer = numpy().attr("integer");
  // A string must be caught before the iteration below, or "red" would be read as the bands "r",
  // "e" and "d".
  if (PyUnicode_Check(bands.ptr()) || PyLong_Check(bands.ptr()) ||
      py::isinstance(bands, np_integer)) {
    return std::vector<dataset::BandSpec>{one(bands)};
  }
  std::vector<dataset::BandSpec> out;
  for (py::handle b : py::iter(bands)) out.push_back(one(b));
  return out;
}

// The points as a C-order float64 array of their own shape (a scalar stays zero-dimensional),
// not copied when they already are one; kept alive by the caller for the call.
inline py::array_t<double> point_array(py::handle points) { return as_c_array<double>(points); }

// Borrows the values and copies only the shape, so the array must outlive the view. Two points in
// a (2, 2) array give that shape and a span of 4 values; a scalar gives an empty shape and 1
// value.
inline dataset::PointArray point_view(const py::array_t<double>& a) {
  dataset::PointArray p;
  p.shape.assign(a.shape(), a.shape() + a.ndim());
  p.values = std::span<const double>(a.data(), static_cast<size_t>(a.size()));
  return p;
}

// Turns a resolved time back into a Python value: frame index to int, instant to a datetime with a
// zero UTC offset, normalised time to float. Alternatives not listed come out as None.
inline py::object time_object(const dataset::TimeSpec& t) {
  if (const auto* f = std::get_if<dataset::FrameIndex>(&t)) return py::int_(f->value);
  if (const auto* s = std::get_if<std::string>(&t)) return py::str(*s);
  if (const auto* i = std::get_if<dataset::Instant>(&t)) {
    return to_aware_datetime(i->utc, std::chrono::microseconds(0));
  }
  if (const auto* n = std::get_if<dataset::NormTime>(&t)) return py::float_(n->value);
  return py::none();
}

// The places of a query or a prefetch; `held` keeps the points' array for the call.
template <class Request>
void query_places(Request& r, py::handle points, py::handle bbox, py::array_t<double>& held) {
  // `held` belongs to the caller because the request only borrows the buffer: a local array would
  // die on return and leave r.points dangling.
  if (!points.is_none()) {
    held = point_array(points);
    r.points = point_view(held);
  }
  r.bbox = selector_items(bbox, "bbox");
  // The text is taken now, while the GIL is held; core works on the request without it and could
  // not call repr itself.
  if (r.bbox) r.bbox_text = py::repr(bbox).cast<std::string>();
}

// Runs in three stages: Python arguments become a request with the GIL, core plans without it, and
// the output is allocated in the planned shape and filled. Bad arguments and planning errors
// therefore surface before the result array exists.
inline py::array_t<float> query(PyDataset& d, py::handle points, py::handle bbox, py::handle time,
                                py::handle bands, py::handle interpolate, py::handle resolution,
                                py::handle out_shape) {
  d.ds().check_open();
  dataset::QueryRequest r;
  py::array_t<double> held;
  query_places(r, points, bbox, held);
  r.time = time_selection(time);
  r.bands = band_selection(bands);
  r.interpolate = py_truth(interpolate);
  // Only the fact that either was given reaches core; their values are not looked at here.
  r.resolution_or_out_shape = !resolution.is_none() || !out_shape.is_none();
  const dataset::StitchSource src = d.ds().stitch_source();
  // `r` still points into `held`, so both stay in scope while the GIL is released.
  const auto plan = nogil([&] { return dataset::plan_query(src, r); });
  std::vector<py::ssize_t> shape(plan.shape.begin(), plan.shape.end());
  // Allocating a numpy array needs the GIL, which is why planning and filling are two separate
  // released sections.
  auto [out, span] = new_array<float>(shape);
  nogil([&] { dataset::query_into(src, plan, span); });
  return out;
}

// Builds its request as query() does, but has no bands and no output array.
inline int64_t prefetch(PyDataset& d, py::handle points, py::handle bbox, py::handle time,
                        py::handle interpolate) {
  d.ds().check_open();
  dataset::PrefetchRequest r;
  py::array_t<double> held;
  query_places(r, points, bbox, held);
  r.time = time_selection(time);
  r.interpolate = py_truth(interpolate);
  const dataset::StitchSource src = d.ds().stitch_source();
  return nogil([&] { return dataset::prefetch(src, r); });
}

// One of the point paths a query chooses between, called by name: `times` a list of times
// (ignored by the full-series path), the result (N, T, C) float32.
inline py::array_t<float> point_path(PyDataset& d, dataset::QueryPath path,
                                     py::handle coordinates, py::handle times, py::handle bands,
                                     bool interpolate) {
  // Skips the choice of path that query() leaves to core and forces the given one; the planning
  // and filling steps are otherwise the same.
  d.ds().check_open();
  std::vector<dataset::TimeSpec> list;
  if (path != dataset::QueryPath::kFullSeries) {
    auto sel = time_selection(times);
    auto* values = std::get_if<dataset::TimeList>(&sel);
    // Only a list, tuple or array ends up as a TimeList. None, a slice or a single time is refused
    // here, so one time must be passed as [t].
    if (values == nullptr) throw_arg_type("times", "list", times);
    list = std::move(values->values);
  }
  // Named instead of passed inline because the view given to the plan borrows its buffer.
  const py::array_t<double> held = point_array(coordinates);
  const dataset::StitchSource src = d.ds().stitch_source();
  // This plan is made with the GIL held: band_selection runs among its arguments and touches
  // Python objects.
  const auto plan = dataset::plan_point_path(src, path, point_view(held), std::move(list),
                                             band_selection(bands), interpolate);
  std::vector<py::ssize_t> shape(plan.shape.begin(), plan.shape.end());
  auto [out, span] = new_array<float>(shape);
  nogil([&] { dataset::query_into(src, plan, span); });
  return out;
}

template <class Class>
void register_queries(Class& cls) {
  using py::arg;
  // The default times differ: query() without `time` covers all of them, while prefetch() takes
  // frame 0. Everything is keyword-only, so points and bbox cannot be mixed up by position.
  cls.def("query", &query, py::kw_only(), arg("points") = py::none(), arg("bbox") = py::none(),
          arg("time") = py::none(), arg("bands") = py::none(), arg("interpolate") = false,
          arg("resolution") = py::none(), arg("out_shape") = py::none(),
          "Point values, point series or bbox windows at the chosen times and bands, float32.")
      .def("prefetch", &prefetch, py::kw_only(), arg("points") = py::none(),
           arg("bbox") = py::none(), arg("time") = 0, arg("interpolate") = false,
           "Loads the chunk readers such a query needs; returns how many chunks it touched.")
      .def(
          "_resolve_query_bands",
          [](PyDataset& d, py::handle bands) {
            return dataset::resolve_query_bands(d.ds().meta(), band_selection(bands));
          },
          arg("bands"))
      .def(
          "_resolve_query_times",
          [](PyDataset& d, py::handle time, py::handle interpolate) {
            // The resolved times go back through time_object, so the caller sees ints, floats,
            // strings and datetimes instead of core types.
            py::list out;
            for (const auto& t : dataset::resolve_query_times(
                     d.ds().time_rules(), time_selection(time), py_truth(interpolate))) {
              out.append(time_object(t));
            }
            return out;
          },
          arg("time"), py::kw_only(), arg("interpolate"))
      .def("_has_single_temporal_chunk",
           [](PyDataset& d) { return dataset::has_single_temporal_chunk(d.ds().manifest()); })
      .def(
          "_query_full_series_points",
          [](PyDataset& d, py::handle coordinates, py::handle bands) {
            // This path does not look at `times`, so None is passed where the other two must give
            // a list.
            return point_path(d, dataset::QueryPath::kFullSeries, coordinates, py::none(), bands,
                              false);
          },
          arg("coordinates"), arg("bands"),
          "Every stored frame at the points, (N, T, C), one series call per chunk.")
      .def(
          "_query_selected_point_times",
          [](PyDataset& d, py::handle coordinates, py::handle times, py::handle bands,
             py::handle interpolate) {
            return point_path(d, dataset::QueryPath::kSelectedTimes, coordinates, times, bands,
                              py_truth(interpolate));
          },
          arg("coordinates"), arg("times"), arg("bands"), py::kw_only(), arg("interpolate"),
          "The points at the chosen times, (N, T, C): fused or one call per time and chunk.")
      .def(
          "_query_selected_observed_points_times",
          [](PyDataset& d, py::handle coordinates, py::handle times, py::handle bands) {
            return point_path(d, dataset::QueryPath::kObservedFused, coordinates, times, bands,
                              false);
          },
          arg("coordinates"), arg("times"), arg("bands"),
          "The points at observed frames, (N, T, C), one fused call per spatial chunk.");
}

}  // namespace zema::pyb
