// Budgeted chunk preparation: the CPU-heavy part of loading a chunk (splitting the chunk
// binary, decompressing and decoding the weights, or packing them for a GPU decoder), done
// ahead of the queries that need it, but only when a conservative estimate of the host memory
// it takes fits a byte budget. A PreparedChunk holds host buffers only; no decoder and no
// device memory is created here, so it may be built on a prefetch worker and handed to the
// consuming thread, which only reads it. prepare_chunk keeps no state; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zema/base/bytes.h"
#include "zema/format/chunk_io.h"
#include "zema/codec/packed_weights.h"
#include "zema/engine/device.h"

namespace zema::reader {

struct PreparedChunk {
  format::ChunkSections sections;                  // the parsed chunk binary
  std::shared_ptr<const std::string> weights_raw;  // the decompressed weights payload
  // The flat float32 weight vector, or the packed form sharing weights_raw when prepared for
  // quantised upload.
  std::variant<std::vector<float>, PackedWeights> weights;
  uint64_t payload_bytes = 0;         // length of the chunk binary
  uint64_t estimated_peak_bytes = 0;  // the estimate that was compared with the budget
};

// The host-memory estimate of preparing a chunk binary of `payload_bytes` whose weights
// decompress to `raw_size` bytes in quantisation `mode`: the payload and its section copies
// (2 x payload), the raw weights, and unless `quantized` a possible quantised slice and the
// float32 weights (4 bytes per raw byte for "int8..." modes, 2 otherwise). Saturates instead
// of wrapping.
uint64_t preparation_estimate(uint64_t payload_bytes, uint64_t raw_size, std::string_view mode,
                              bool quantized);

// Prepares `blob` when its estimate is at most `budget`; nullopt means "use the blob as it
// is" and is given for a blob whose doubled length exceeds the budget (before parsing), a
// weights frame that does not record its content size, an estimate above the budget, and,
// when `quantized`, weights that packed_weights refuses with a ValueError.
// Other errors (a damaged chunk binary or frame, undecodable weights, a KeyError or TypeError
// of packed_weights) propagate. A chunk without quantisation info decodes as half floats.
std::optional<PreparedChunk> prepare_chunk(ByteView blob, int64_t budget,
                                           bool quantized = false);

// The prepared weights as a load takes them, sharing the chunk's buffers (no copy): the
// float32 vector, or the packed payload that decodes afresh on demand.
engine::WeightsPtr prepared_host_weights(std::shared_ptr<const PreparedChunk> prepared);

}  // namespace zema::reader
