// ZEMACollection.prefetch: the points or the bbox and the time as core takes them; the
// members are warmed in core without the GIL.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "bindings/dataset/collection_object.h"
#include "bindings/dataset/collection_query.h"
#include "bindings/dataset/queries.h"
#include "zema/dataset/collection_query.h"

namespace zema::pyb {

inline int64_t collection_prefetch(PyCollection& c, py::handle points, py::handle bbox, py::handle time,
                            py::handle interpolate, py::handle workers) {
  dataset::CollectionPrefetch p;
  p.workers = arg_opt_int(workers, "workers");
  p.interpolate = py_truth(interpolate);
  p.time = time_selection(time);
  if (!points.is_none()) {
    const auto a = normalized_points(points).first;
    p.points.emplace(a.data(), a.data() + a.size());
  }
  if (!bbox.is_none()) {
    std::vector<double> v;
    for (py::handle x : py::iter(bbox)) v.push_back(py_float(x));
    if (v.size() != 4) {
      throw ValueError("bbox must hold four values (west, south, east, north), got " +
                       std::to_string(v.size()));
    }
    p.bbox = std::array<double, 4>{v[0], v[1], v[2], v[3]};
  }
  return nogil([&] { return dataset::prefetch_collection(c.c(), p); });
}

}  // namespace zema::pyb
