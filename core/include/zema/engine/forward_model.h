// ForwardModel: a trained field as its callers evaluate it -- n query rows (x, y, t) in, n
// rows of normalised outputs out, written into the caller's memory. The device decoders, the
// engine decoder and trainer, the reader's field sources and the encoder's error scans all
// take or offer this one call; a Python model is wrapped as one once, in bindings/common.
// Implementations say their own thread rule; callers run one call at a time per model.
#pragma once

#include <span>

namespace zema::engine {

class ForwardModel {
 public:
  virtual ~ForwardModel() = default;
  // coords: n x 3 values; out: n rows of the model's output width. Implementations refuse
  // an `out` of another size rather than write part of it.
  virtual void forward(std::span<const float> coords, std::span<float> out) = 0;
};

}  // namespace zema::engine
