#include "bindings/common/call_gate.h"

#include <optional>

namespace zema::pyb {

void CallGate::enter() {
  const std::thread::id me = std::this_thread::get_id();
  // Only this thread stores its own id, so a stale value read here is never ours.
  if (owner_.load(std::memory_order_relaxed) == me) return;
  const bool has_gil = PyGILState_Check() != 0;
  if (!mu_.try_lock()) {
    std::optional<py::gil_scoped_release> release;
    if (has_gil) release.emplace();
    mu_.lock();
  }
  owner_.store(me, std::memory_order_relaxed);
  // The running call's frame keeps the capsule until the call has returned; dropping it
  // opens the gate. The frame is this thread's, so the mutex is unlocked where it was locked.
  std::optional<py::gil_scoped_acquire> acquire;
  if (!has_gil) acquire.emplace();
  py::object opener;
  try {
    opener = py::capsule(this, [](void* gate) { static_cast<CallGate*>(gate)->leave(); });
  } catch (...) {
    leave();
    throw;
  }
  try {
    py::detail::loader_life_support::add_patient(opener);
  } catch (const py::cast_error&) {
    // No bound call is running: releasing `opener` below opens the gate again.
  }
}

void CallGate::leave() {
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mu_.unlock();
}

}  // namespace zema::pyb
