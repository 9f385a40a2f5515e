// The layout of the flat weight vector as the trainer exports it: the parameter count of one
// hash grid from its configuration keys, and the named components (spatial grid, temporal
// grid, decoder) of a trainer's vector. Every size is asked of the field itself (core/field),
// so the export, the trainers and the decoders cannot disagree.
// Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zema/field/config.h"

namespace zema::engine {

// The five keys of one grid prefix, converted by the caller (the integers as int() takes
// them, the scale as a number, which the field uses as float32).
struct GridKeys {
  int64_t n_levels = 0;            // <prefix>_n_levels
  int64_t features_per_level = 0;  // <prefix>_features_per_level
  int64_t log2_hash_size = 0;      // <prefix>_hash_size: a level's table holds 2^this entries
  int64_t base_resolution = 0;     // <prefix>_base_resolution
  double per_level_scale = 0.0;    // <prefix>_per_level_scale
};

// Parameters of the grid with these keys and `dimensions` inputs, as the field lays it out.
// ValueError naming the key for a value outside the field's bounds (docs/field.md), and for
// dimensions outside 1 .. 3.
uint64_t grid_weight_count(std::string_view prefix, const GridKeys& keys, int64_t dimensions);

// One named slice of the flat weight vector.
struct WeightComponent {
  std::string name;     // "spatial", "phenology" or "decoder"
  uint64_t offset = 0;  // first value
  uint64_t length = 0;  // values
};

// The components of a vector of `weight_count` weights for `config`: "spatial", "phenology"
// unless temporal encoding is disabled, then "decoder" as the rest. ValueError when the grids
// leave no decoder values, since the weights cannot belong to this configuration and the
// packaging step would store parts that do not decode again.
std::vector<WeightComponent> weight_components(const field::FieldConfig& config,
                                               uint64_t weight_count);

}  // namespace zema::engine
