// The borrowed view of a table of training values that preparation, the gather, the resident
// pools and the residual passes all read: rows x cols values, row-contiguous, in the element
// type they were loaded in (float16 as IEEE half bits). Only preparation writes through one,
// so the mutable flavour is the same definition over `void` data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "zema/base/float16.h"
#include "zema/io/zarr_source.h"

namespace zema::encoder {

// The element types of a table are those of the loaded frames.
using ValueType = io::FrameType;

template <class Data>
struct BasicValueTable {
  static_assert(std::is_void_v<Data>, "a value table holds untyped data");
  Data* data = nullptr;
  int64_t rows = 0;
  int64_t cols = 0;
  ValueType type = ValueType::kFloat32;

  size_t element_bytes() const { return io::frame_type_size(type); }
  // Value (r, c) widened to float. REQUIRES: in range.
  float at(int64_t r, int64_t c) const {
    const size_t i = static_cast<size_t>(r * cols + c);
    switch (type) {
      case ValueType::kFloat16:
        return half_to_float(static_cast<const uint16_t*>(data)[i]);
      case ValueType::kFloat64:
        return static_cast<float>(static_cast<const double*>(data)[i]);
      case ValueType::kFloat32:
        break;
    }
    return static_cast<const float*>(data)[i];
  }
  // A writable table reads as a read-only one.
  operator BasicValueTable<const void>() const requires(!std::is_const_v<Data>) {
    return {data, rows, cols, type};
  }
};

using ValueTable = BasicValueTable<const void>;
using MutableValueTable = BasicValueTable<void>;

}  // namespace zema::encoder
