// The record of a profiled training step: the device answers with twelve values (the loss,
// then timings in milliseconds) and the record names them and adds the GPU total.
// Stateless functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zema::engine {

inline constexpr size_t kProfileValues = 12;
// Names of the device's twelve values, in its order ("loss" first, "host_total_ms" last).
const std::array<const char*, kProfileValues>& profile_value_names();
inline constexpr const char* kGpuTotalKey = "gpu_total_ms";

// (name, value) in the record's order.
using ProfileRecord = std::vector<std::pair<std::string, double>>;

// ValueError with Python's unpacking texts unless `count` is exactly twelve.
void check_profile_value_count(size_t count);

// A profiled step: exactly twelve values (ValueError otherwise); "loss" and positions 1 to 10,
// then "gpu_total_ms", then "host_total_ms". The total is `gpu_total` when given (the sum the
// device made on its own values, whose type may be narrower than double), else positions
// 1 + 2 + 9 + 10 added left to right.
ProfileRecord profile_step_record(std::span<const double> values,
                                  std::optional<double> gpu_total = std::nullopt);

// A profiled pool step: names paired with as many values as there are (at most twelve), then
// "gpu_total_ms" last, added on the values. KeyError naming the first missing term when there
// are fewer than eleven values.
ProfileRecord profile_pool_record(std::span<const double> values);

}  // namespace zema::engine
