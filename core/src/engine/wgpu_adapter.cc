/*
 * Keeps one process-wide preference for a WGPU adapter, by index, by name or both. The getter and
 * the setters take the same mutex, and the getter returns a copy, so callers hold no reference to
 * the shared state.
 */
#include "zema/engine/wgpu_adapter.h"

#include <fmt/format.h>

#include <mutex>

#include "zema/base/error.h"

namespace zema::engine {
namespace {

std::mutex& guard() {
  static std::mutex m;
  return m;
}

WgpuAdapterPreference& stored() {
  static WgpuAdapterPreference p;
  return p;
}

}  // namespace

WgpuAdapterPreference wgpu_adapter_preference() {
  std::lock_guard lock(guard());
  return stored();
}

void set_wgpu_adapter_index(std::optional<int64_t> index) {
  // Checked before the store, so a refused index leaves the old one in place.
  if (index && *index < 0) {
    throw ValueError(fmt::format(
        "WGPU adapter index must be 0 or more, got {}; pass None to clear the preference", *index));
  }
  std::lock_guard lock(guard());
  stored().index = index;
}

void set_wgpu_adapter_name(std::optional<std::string> name) {
  std::lock_guard lock(guard());
  stored().name = std::move(name);
}

std::string describe_wgpu_adapter_preference(const WgpuAdapterPreference& p) {
  // An index wins over a name, and an empty name counts as no preference.
  if (p.index) return fmt::format("adapter index {}", *p.index);
  if (p.name && !p.name->empty()) return fmt::format("adapter matching '{}'", *p.name);
  return {};
}

}  // namespace zema::engine
