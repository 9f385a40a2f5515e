/*
 * Decodes a chunk's weights ahead of use, provided the estimated peak memory fits a budget.
 * prepare_chunk goes from cheap checks to costly ones: payload size, parsing, the recorded
 * decompressed size, and only then decompression. An empty result leaves the decoding to the
 * consumer, while damaged input throws. prepared_host_weights then wraps the result for the engine
 * without copying the prepared data.
 */
#include "zema/reader/preparation.h"

#include <zstd.h>

#include <limits>

#include "zema/base/error.h"
#include "zema/codec/weights.h"
#include "zema/engine/upload.h"
#include "zema/format/zstd.h"

namespace zema::reader {
namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
    return std::numeric_limits<uint64_t>::max();
  return a * b;
}

}  // namespace

// Two payload copies plus a multiple of the raw bytes: 1 if they stay packed, else 6 for int8
// modes and 4 for others. For 1000 payload and 400 raw bytes, int8 gives 2000 + 2400 = 4400, or
// 2400 when quantized.
uint64_t preparation_estimate(uint64_t payload_bytes, uint64_t raw_size, std::string_view mode,
                              bool quantized) {
  const uint64_t factor = mode.starts_with("int8") ? 4 : 2;
  const uint64_t m = quantized ? 1 : 2 + factor;
  return saturating_add(saturating_mul(2, payload_bytes), saturating_mul(m, raw_size));
}

std::optional<PreparedChunk> prepare_chunk(ByteView blob, int64_t budget, bool quantized) {
  if (budget < 0) return std::nullopt;
  const auto limit = static_cast<uint64_t>(budget);
  // The payload's share alone already exceeds the budget, so parsing would be wasted.
  if (saturating_mul(2, blob.size()) > limit) return std::nullopt;

  format::ChunkSections sections = format::read_chunk_bytes(blob);
  // The frame header alone says how large the weights become; nothing is decompressed yet.
  const unsigned long long raw_size =
      ZSTD_getFrameContentSize(sections.weights_bytes.data(), sections.weights_bytes.size());
  if (raw_size == ZSTD_CONTENTSIZE_UNKNOWN || raw_size == ZSTD_CONTENTSIZE_ERROR) {
    return std::nullopt;
  }

  // A chunk without quantisation info is decoded with the decoder's own default.
  const Json q_info = sections.chunk_meta.quantization_info
                          ? sections.chunk_meta.quantization_info->to_dict()
                          : Json::object();
  std::string mode;
  if (auto it = q_info.find("mode"); it != q_info.end() && it->is_string()) {
    mode = it->get<std::string>();
  }
  const uint64_t estimate = preparation_estimate(blob.size(), raw_size, mode, quantized);
  if (estimate > limit) return std::nullopt;

  auto raw = std::make_shared<const std::string>(format::fast_decompress(sections.weights_bytes));
  PreparedChunk out;
  if (quantized) {
    try {
      // packed_weights gets its own reference to raw, so the move into weights_raw below is
      // harmless. Errors other than ValueError propagate.
      out.weights = packed_weights(raw, q_info);
    } catch (const ValueError&) {
      return std::nullopt;  // the consumer decodes to float32 from the bytes
    }
  } else {
    out.weights = codec::decode_weights_from_raw(*raw, q_info);
  }
  out.sections = std::move(sections);
  out.weights_raw = std::move(raw);
  out.payload_bytes = blob.size();
  out.estimated_peak_bytes = estimate;
  return out;
}

// packed and values point into *prepared, so prepared is passed along as owner and captured by the
// lambda to keep them valid.
engine::WeightsPtr prepared_host_weights(std::shared_ptr<const PreparedChunk> prepared) {
  if (const auto* packed = std::get_if<PackedWeights>(&prepared->weights)) {
    return engine::packed_host_weights(
        packed->raw, packed->recipe, packed->count,
        [prepared, packed] { return engine::float32_weights(packed->decode()); }, prepared);
  }
  const auto& values = std::get<std::vector<float>>(prepared->weights);
  return engine::float32_weights(std::span<const float>(values), prepared);
}

}  // namespace zema::reader
