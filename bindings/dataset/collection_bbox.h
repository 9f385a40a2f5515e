// The bbox branch of ZEMACollection.query: the rectangle and grid arguments converted for
// core, and the window blocks handed out as a stream or placed into one NaN-filled array (in
// memory or a memory-mapped .npy file), each block's times placed by their position in its
// time run.
#pragma once

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bindings/dataset/collection_query.h"

namespace zema::pyb {

// Turns a bbox query into float32 blocks of shape (times, height, width, bands). query_bbox checks
// the rectangle, derives the output grid and builds one WindowStream for both outcomes: a
// streaming call returns it to Python, otherwise its blocks fill a single array in one call. When
// streamed, each step pulls one block from core without the GIL, then copies it into a new array
// with the GIL held. The stream holds a reference to the collection, because the blocks work on
// the core object inside it.
struct WindowStream {
  py::object collection;  // keeps the collection alive while blocks are made
  std::unique_ptr<dataset::WindowBlocks> blocks;
  std::vector<std::string> labels;
  int64_t c = 0;

  // The body runs before the members are destroyed, so the blocks end while the collection is
  // still referenced. The GIL is back by the time the Python reference itself is dropped.
  ~WindowStream() {
    py::gil_scoped_release release;
    blocks.reset();
  }

  std::optional<dataset::WindowBlock> take() {
    if (!blocks) return std::nullopt;
    auto b = nogil([&] { return blocks->next(); });
    // Dropping the blocks at the end frees them early and makes later calls return nothing without
    // asking core again.
    if (!b) nogil([&] { blocks.reset(); });
    return b;
  }

  py::object next() {
    auto b = take();
    if (!b) throw py::stop_iteration();
    auto [data, span] = new_array<float>({b->t_count, b->height, b->width, c});
    std::copy(b->data.begin(), b->data.end(), span.begin());
    py::tuple times(b->t_count);
    // Labels cover the whole query, so a block finds its own from t0: with t0 = 2 and t_count = 3
    // it takes labels 2, 3 and 4.
    for (int64_t k = 0; k < b->t_count; ++k) times[k] = py::str(labels[b->t0 + k]);
    return py::cast(QueryBlock{data, times, py::none(),
                               py::make_tuple(b->col_off, b->row_off, b->width, b->height),
                               float_tuple(b->bbox.data(), 4)});
  }
};

inline void register_window_stream(py::module_& m) {
  py::class_<WindowStream>(m, "_WindowBlocks")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &WindowStream::next);
}

inline dataset::GridArgs grid_args(py::handle resolution, py::handle out_shape) {
  dataset::GridArgs a;
  if (!resolution.is_none()) {
    // Zero dimensions mark a single number: 0.5 gives one value with the scalar flag set, while
    // (0.5, 0.25) gives two values with it unset.
    a.resolution_scalar = numpy().attr("ndim")(resolution).cast<int>() == 0;
    if (a.resolution_scalar) {
      a.resolution = std::vector<double>{py_float(resolution)};
    } else {
      std::vector<double> v;
      for (py::handle x : py::iter(resolution)) v.push_back(py_float(x));
      a.resolution = std::move(v);
    }
  }
  if (!out_shape.is_none()) {
    std::vector<int64_t> v;
    for (py::handle x : py::iter(out_shape)) v.push_back(arg_int(x, "out_shape"));
    a.out_shape = std::move(v);
  }
  return a;
}

// The four values of a bbox as floats; ValueError for another count.
inline std::array<double, 4> bbox_values(py::handle bbox) {
  std::vector<double> values;
  for (py::handle v : py::iter(bbox)) values.push_back(py_float(v));
  if (values.size() != 4) {
    throw ValueError("bbox must hold four values (west, south, east, north), got " +
                     std::to_string(values.size()));
  }
  return {values[0], values[1], values[2], values[3]};
}

inline py::object query_bbox(py::object self, PyCollection& pc, py::handle bbox,
                             std::vector<dataset::SelectedTime> times, std::vector<int64_t> bands,
                             bool interpolate, py::handle resolution, py::handle out_shape,
                             bool stream, py::handle out, py::handle chunk_shape,
                             int64_t workers) {
  const std::array<double, 4> rect = bbox_values(bbox);
  dataset::check_bbox(rect);
  const auto grid = dataset::output_grid(pc.c(), rect, grid_args(resolution, out_shape));
  std::vector<int64_t> chunk;
  for (py::handle v : chunk_shape) chunk.push_back(arg_int(v, "chunk_shape"));
  const int64_t t = static_cast<int64_t>(times.size());
  const int64_t c = static_cast<int64_t>(bands.size());
  auto s = std::make_unique<WindowStream>();
  s->collection = self;
  // Labels and both counts are taken before times and bands are moved into the blocks below.
  s->labels = dataset::time_labels(pc.c(), times, interpolate);
  s->c = c;
  s->blocks = std::make_unique<dataset::WindowBlocks>(pc.c(), rect, grid, std::move(times),
                                                      std::move(bands), interpolate,
                                                      std::move(chunk), workers);
  if (stream) return py::cast(std::move(s));

  const int64_t h = grid.height, w = grid.width;
  std::optional<int64_t> bytes;
  int64_t pixels = 0;
  // If height times width overflows, bytes stays empty and the query is refused below, just as
  // when the full byte count does not fit.
  if (!__builtin_mul_overflow(h, w, &pixels)) bytes = dataset::float32_bytes(t, pixels, c);
  const std::string dims = std::to_string(t) + " x " + std::to_string(h) + " x " +
                           std::to_string(w) + " x " + std::to_string(c);
  py::object holder;
  if (out.is_none()) {
    if (!bytes) {
      throw QueryMemoryError("query output of " + dims + " values cannot be addressed; use "
                             "stream=True, a coarser resolution or a smaller bbox");
    }
    // Runs before the allocation, so a refusal leaves no array behind.
    dataset::ensure_memory(pc.c(), *bytes);
    holder = py::array_t<float>({t, h, w, c});
  } else {
    if (!bytes) {
      throw ValueError("query output of " + dims + " values is too large for one file; use "
                       "stream=True, a coarser resolution or a smaller bbox");
    }
    holder = create_output(out, {t, h, w, c});
  }
  // Asks for a writable buffer, whose plain pointer core can fill without the GIL.
  py::buffer_info view = py::buffer(holder).request(true);
  const std::span<float> data(static_cast<float*>(view.ptr), static_cast<size_t>(view.size));
  nogil([&] { s->blocks->fill(data); });
  py::object r = holder;
  // A single time loses its axis: (1, h, w, c) becomes (h, w, c). Streamed blocks keep theirs.
  if (t == 1) r = r[py::int_(0)];
  return r;
}

}  // namespace zema::pyb
