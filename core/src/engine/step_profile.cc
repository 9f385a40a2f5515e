/*
 * Turns the flat list of values from a profiled training step into named records with a GPU total
 * added. The position in the list is the only link between value and name, so the name table and
 * the positions used in the sums have to stay in step. Step records demand the exact count, while
 * pool records accept other lengths.
 */
#include "zema/engine/step_profile.h"

#include <fmt/format.h>

#include <algorithm>

#include "zema/base/error.h"

namespace zema::engine {

const std::array<const char*, kProfileValues>& profile_value_names() {
  static const std::array<const char*, kProfileValues> names = {"loss",
                                                                "resident_sample_ms",
                                                                "backward_ms",
                                                                "forward_ms",
                                                                "hash_forward_ms",
                                                                "mlp_forward_ms",
                                                                "loss_ms",
                                                                "mlp_input_gradient_ms",
                                                                "hash_gradient_ms",
                                                                "mlp_gradient_ms",
                                                                "adam_ms",
                                                                "host_total_ms"};
  return names;
}

void check_profile_value_count(size_t count) {
  if (count > kProfileValues) {
    throw ValueError(fmt::format("too many values to unpack (expected {})", kProfileValues));
  }
  if (count < kProfileValues) {
    throw ValueError(
        fmt::format("not enough values to unpack (expected {}, got {})", kProfileValues, count));
  }
}

ProfileRecord profile_step_record(std::span<const double> values, std::optional<double> gpu_total) {
  check_profile_value_count(values.size());
  const auto& names = profile_value_names();
  ProfileRecord record;
  // Stops one short of the end so that the GPU total lands between adam_ms and host_total_ms.
  for (size_t i = 0; i + 1 < kProfileValues; ++i) record.emplace_back(names[i], values[i]);
  // A given total wins; otherwise resident_sample_ms, backward_ms, mlp_gradient_ms and adam_ms are
  // added up.
  record.emplace_back(kGpuTotalKey,
                      gpu_total.value_or(values[1] + values[2] + values[9] + values[10]));
  record.emplace_back(names[11], values[11]);
  return record;
}

// Surplus values are dropped and missing ones are tolerated until the sum needs them. The total
// comes last here, after host_total_ms.
ProfileRecord profile_pool_record(std::span<const double> values) {
  const auto& names = profile_value_names();
  ProfileRecord record;
  for (size_t i = 0; i < std::min(values.size(), kProfileValues); ++i) {
    record.emplace_back(names[i], values[i]);
  }
  double total = 0.0;
  bool first = true;
  for (size_t position : {1, 2, 9, 10}) {
    // With five values, positions 1 and 2 are found and position 9 throws KeyError for
    // mlp_gradient_ms.
    if (position >= record.size()) throw KeyError(names[position]);
    // The first term is taken as it is, because adding it to 0.0 would turn a negative zero into a
    // positive one.
    total = first ? record[position].second : total + record[position].second;
    first = false;
  }
  record.emplace_back(kGpuTotalKey, total);
  return record;
}

}  // namespace zema::engine
