// The engine's 1x1 residual filter as the residual pass's fast path may use it: the built-in
// one runs in core; a stand-in put on zemakit._native in its place (a Python function of
// positions, residuals and thresholds giving eight results) is called once per batch, with
// the GIL, on the pass's thread.
// REQUIRES: the GIL is held to build one; filter() takes it itself.
#pragma once

#include <memory>

#include "bindings/common/py.h"
#include "zema/encoder/measure/residual_pass.h"

namespace zema::pyb {

// Remembers the engine's own filter, so that a stand-in is told from it; call once, when the
// engine module is as it was imported.
void remember_engine_filter();

// zemakit._native.native_residual_filter_1x1 as it is now: core's own for the built-in one, a
// PythonFilter for a stand-in, null when the engine or the filter is missing.
std::unique_ptr<encoder::ResidualFilter> engine_filter();

class PythonFilter final : public encoder::ResidualFilter {
 public:
  explicit PythonFilter(py::object fn);
  bool concurrent() const override { return false; }
  // ValueError when the answer does not unpack into eight results.
  field::ResidualFilterResult filter(std::span<const int64_t> positions,
                                     std::span<const float> residuals,
                                     std::span<const float> thresholds) override;

 private:
  GilHeld<> fn_;
};

}  // namespace zema::pyb
