// CallGate: one mutex that makes every bound call reaching an object run whole, one thread at
// a time. An object meant for one thread at a time (a dataset) is still reached by several
// threads when a caller shares it, and its calls release the GIL around core work (and core
// calls back into Python, where the GIL changes hands), so the GIL alone serialises nothing.
//
// enter() takes the mutex and holds it until the bound call that is running on this thread
// returns (or raises): the first touch of the object in a call closes the gate for the rest
// of that call, so a method that touches it in several steps cannot interleave with another
// thread's. A thread that holds it already (a nested call on the same thread) passes at once;
// an uncontended gate costs one atomic load, a try_lock and a small Python object. A thread
// that must wait releases the GIL first, since the holder may need the GIL to finish.
// Outside any bound call (C++ holding the object on its own) enter() takes nothing: such a
// caller serialises its own use.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "bindings/common/py.h"

namespace zema::pyb {

class CallGate {
 public:
  CallGate() = default;
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // With or without the GIL. REQUIRES: the gate outlives the running bound call.
  void enter();

 private:
  void leave();

  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace zema::pyb
