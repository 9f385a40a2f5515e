// The argument rules of the adapters' queries, checked before anything is dispatched so that
// a malformed query is the caller's error and never a device failure that demotes a GPU
// device. Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "zema/engine/device.h"

namespace zema::engine {

// Point coordinates are N rows of (x, y, t): `shape` must be (N, 3). Throws ValueError naming
// the shape otherwise.
void check_point_query_shape(std::span<const int64_t> shape);

// A regular window: offsets at least 0, width at least 1, n at least 0, grid divisors
// positive and finite. Throws ValueError naming the first bad argument.
void check_window_query(const WindowQuery& q);

}  // namespace zema::engine
