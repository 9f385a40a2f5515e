// The weights of a prepared chunk as Python values: the decompressed payload as bytes and
// the weights as the reader takes them (a float32 array, or a PackedWeights sharing that
// bytes object). The float array is a view that keeps the prepared chunk alive, so handing a
// prepared chunk to a reader copies no weight; it is read-only unless `writable` (for a
// chunk that nobody else holds, created non-const).
// Needs the GIL.
#pragma once

#include <memory>
#include <utility>
#include <variant>

#include "bindings/common/py.h"
#include "zema/reader/preparation.h"

namespace zema::pyb {

inline std::pair<py::object, py::object> prepared_weights(
    std::shared_ptr<const reader::PreparedChunk> prepared, bool writable = false) {
  py::object raw = to_bytes(*prepared->weights_raw);
  if (const auto* packed = std::get_if<reader::PackedWeights>(&prepared->weights)) {
    py::list recipe;
    for (uint32_t w : packed->recipe) recipe.append(py::int_(w));
    py::object weights = py::module_::import("zemakit.reader.weightpack")
                             .attr("PackedWeights")(raw, from_json(packed->info), recipe,
                                                    py::int_(packed->count));
    return {raw, weights};
  }
  const auto& values = std::get<std::vector<float>>(prepared->weights);
  auto* keep = new std::shared_ptr<const reader::PreparedChunk>(prepared);
  py::capsule owner(keep, [](void* p) {
    delete static_cast<std::shared_ptr<const reader::PreparedChunk>*>(p);
  });
  py::array_t<float> weights({static_cast<py::ssize_t>(values.size())}, values.data(), owner);
  if (!writable) {
    py::detail::array_proxy(weights.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  }
  return {raw, weights};
}

}  // namespace zema::pyb
