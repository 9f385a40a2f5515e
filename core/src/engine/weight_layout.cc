/*
 * Works out how many weights a hash grid takes and where each component lies in the flat weight
 * vector. Both answers rest on the field code, so they follow the layout it uses. The vector holds
 * the spatial grid, then the temporal grid if it is enabled, then the decoder.
 */
#include "zema/engine/weight_layout.h"

#include <fmt/format.h>

#include <limits>

#include "zema/base/error.h"
#include "zema/field/field.h"

namespace zema::engine {

uint64_t grid_weight_count(std::string_view prefix, const GridKeys& keys, int64_t dimensions) {
  // Tested on the full 64-bit value, because the cast to int below could cut a large number down
  // to one that looks valid.
  if (dimensions < 1 || dimensions > 3) {
    throw ValueError(fmt::format("a hash grid has 1 to 3 inputs, got {}", dimensions));
  }
  // The field parses the keys itself, so its bounds and messages apply unchanged.
  const std::string p(prefix);
  Json grid = Json::object();
  grid[p + "_n_levels"] = keys.n_levels;
  grid[p + "_features_per_level"] = keys.features_per_level;
  grid[p + "_hash_size"] = keys.log2_hash_size;
  grid[p + "_base_resolution"] = keys.base_resolution;
  grid[p + "_per_level_scale"] = keys.per_level_scale;
  return field::grid_weight_count(field::parse_grid(grid, p, static_cast<int>(dimensions)));
}

std::vector<WeightComponent> weight_components(const field::FieldConfig& config,
                                               uint64_t weight_count) {
  const field::Field layout(config);
  const uint64_t spatial = layout.temporal_offset();
  const uint64_t grids = layout.mlp_offset();
  // Equality is refused too, since it would leave the decoder no weights. The test also keeps the
  // decoder's unsigned length below from wrapping.
  if (grids >= weight_count) {
    throw ValueError(fmt::format(
        "the configuration's hash grids need {} weights, but the trainer holds {} in all; the "
        "weights do not belong to this configuration",
        grids, weight_count));
  }
  std::vector<WeightComponent> parts;
  parts.push_back({"spatial", 0, spatial});
  if (!config.disable_temporal) parts.push_back({"phenology", spatial, grids - spatial});
  // The decoder takes whatever remains after the grids.
  parts.push_back({"decoder", grids, weight_count - grids});
  return parts;
}

}  // namespace zema::engine
