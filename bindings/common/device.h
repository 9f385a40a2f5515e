// How a Python stand-in for an engine class becomes a device of the adapters in core: every
// call into the stand-in goes through py_device_call, which turns an ordinary Python error
// (an Exception) into engine::DeviceFailure carrying that very exception, so that policy in
// core can fall back or let the caller see the stand-in's error unchanged. KeyboardInterrupt,
// SystemExit and other non-ordinary exceptions pass through as they are.
// REQUIRES: the GIL is held.
#pragma once

#include <exception>
#include <string>

#include "bindings/common/py.h"
#include "zema/engine/device.h"

namespace zema::pyb {

// The error kind that decides the packed-upload rule for a Python exception.
ErrorKind python_error_kind(const py::error_already_set& e);

template <class F>
decltype(auto) py_device_call(F&& call) {
  try {
    return call();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    std::string message = py::str(e.value()).cast<std::string>();
    const ErrorKind kind = python_error_kind(e);
    throw engine::DeviceFailure(std::move(message), kind, std::current_exception());
  } catch (const engine::DeviceFailure&) {
    throw;
  } catch (const Error& e) {
    throw engine::DeviceFailure(e.what(), e.kind(), std::current_exception());
  }
}

}  // namespace zema::pyb
