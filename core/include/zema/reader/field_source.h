// FieldSource: a loaded chunk's decoder as the reader's queries see it. The native back end
// implements it over the engine adapter (which may move from WGPU to the CPU on its own);
// the "tcnn" back end over the torch network, which the binding wraps taking the GIL.
// A source is owned by its reader (shared_ptr) and called by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "zema/base/error.h"
#include "zema/engine/device.h"

namespace zema::reader {

class FieldSource : public engine::ForwardModel {
 public:

  // Values per query: bands x block rows x block columns.
  virtual int64_t output_dim() const = 0;
  // out: coords.size() / 3 rows of output_dim() values, normalised units.
  void forward(std::span<const float> coords, std::span<float> out) override = 0;
  // forward() for rows of `columns` floats (spatial coordinates, then t): 3 for the pixel and
  // planar modes, 4 for the spherical ones, which only the torch network takes.
  virtual void forward_rows(std::span<const float> coords, int64_t columns, std::span<float> out) {
    if (columns != 3) {
      throw NotImplementedError("the native engine takes (x, y, t) queries only, not " +
                                std::to_string(columns) + " columns");
    }
    forward(coords, out);
  }
  // out: q.n rows of output_dim() values for the regular grid q. Only called when native().
  virtual void forward_window(const engine::WindowQuery& q, std::span<float> out) = 0;

  // True for the native engine: it builds window grids itself, takes a pixel series in one
  // call, and reports through last_device() the device that served each query (the reader's
  // device follows it). False for the torch network: the reader builds every coordinate and
  // sends them in batches of the caller's chunk_size.
  virtual bool native() const = 0;

  // The device that holds the chunk, and the one that served the last query.
  virtual std::string device() const = 0;
  virtual std::string last_device() const = 0;
  // True when the weights live in a shared WGPU decoder pool.
  virtual bool uses_shared_wgpu_pool() const { return false; }
};

}  // namespace zema::reader
