// The process-wide WGPU adapter preference: which adapter the WGPU devices created from now on
// ask for, by index in the engine's adapter list and by a name filter. Devices that exist
// already keep their adapter. Every function may be called from any thread (one mutex).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zema::engine {

struct WgpuAdapterPreference {
  std::optional<int64_t> index;     // position in the engine's adapter list; none by default
  std::optional<std::string> name;  // case-insensitive part of "backend: name"; none by default
};

WgpuAdapterPreference wgpu_adapter_preference();
// nullopt clears it; a negative index is a ValueError naming it, and nothing changes.
void set_wgpu_adapter_index(std::optional<int64_t> index);
// nullopt clears it.
void set_wgpu_adapter_name(std::optional<std::string> name);

// The preference as a WGPU device creation reports it: "adapter index 1" or "adapter matching
// 'nvidia'" (the index wins over the name, as in the viewer); empty when none is set, so
// that a device without a preference fails with the engine's own words.
std::string describe_wgpu_adapter_preference(const WgpuAdapterPreference& p);

}  // namespace zema::engine
