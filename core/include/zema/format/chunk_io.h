// The chunk binary (.zemac) and its records. A chunk binary is the chunk-meta JSON, the
// weights section and the mask section, each preceded by its length as an unsigned 32-bit
// little-endian integer, then the residual section up to the end (docs/chunk-binary.md).
// Readers of a head (read_chunk_bytes here, Container::peek_chunk_flags over a stream)
// bound every stored length by the bytes that remain before allocating anything.
// Records are plain values owned by whoever holds them; the functions are stateless and
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/bytes.h"
#include "zema/base/json.h"

namespace zema::format {

// How the weights payload is quantised: the quantisation dictionary that the weights writer
// returns, kept whole so that to_dict gives back every key and value.
class QuantizationInfo {
 public:
  QuantizationInfo() : record_(Json::object()) {}
  // Validates the keys this package reads ("mode" text, "sizes" list of non-negative
  // integers, "decoder_size" non-negative integer, "scale" number, "scales" list of
  // numbers); other keys are kept unread. Throws ValueError for a record it cannot read.
  static QuantizationInfo from_dict(Json record);
  const Json& to_dict() const { return record_; }

  // "mode", "float16" when absent (the weights reader's default).
  std::string mode() const;
  std::optional<std::vector<int64_t>> sizes() const;
  std::optional<int64_t> decoder_size() const;
  std::optional<double> scale() const;
  std::optional<std::vector<double>> scales() const;

  // Key order does not matter, as in Python's dict comparison.
  bool operator==(const QuantizationInfo& other) const;

 private:
  Json record_;
};

// How the residual section is encoded: the residual writer's dictionary, kept whole.
class ResidualInfo {
 public:
  ResidualInfo() : record_(Json::object()) {}
  // Throws ValueError unless `record` is a JSON object.
  static ResidualInfo from_dict(Json record);
  const Json& to_dict() const { return record_; }
  bool operator==(const ResidualInfo& other) const;

 private:
  Json record_;
};

// The global time span a chunk was trained on; mask and residual decoding prefer it to the
// container's time bounds.
struct TrainTimeRange {
  std::string start;     // ISO-8601 date-time text
  std::string end;       // ISO-8601 date-time text
  int64_t n_frames = 0;  // frames of the training series
  bool operator==(const TrainTimeRange&) const = default;
};

// The chunk-meta JSON of one chunk binary. Absent optional fields are left out of the JSON
// and read back absent.
struct ChunkMeta {
  Json model_config = Json::object();  // the network's configuration, a JSON object
  std::optional<QuantizationInfo> quantization_info;
  std::optional<Json> train_data_range;  // per-band [min, max] pairs, or one pair
  std::optional<TrainTimeRange> train_time_range;
  bool has_residuals = false;  // stored as the top-level JSON boolean "has_residuals"
  std::optional<ResidualInfo> residual_info;
  Json extras = Json::object();  // chunk-level extras, a JSON object

  Json to_json() const;
  // Throws ValueError naming the key whose value it cannot read.
  static ChunkMeta from_json(const Json& value);

  // Field by field; JSON objects compare regardless of key order.
  bool operator==(const ChunkMeta& other) const;
};

// A chunk binary split into its parts; an empty section is an empty string.
struct ChunkSections {
  ChunkMeta chunk_meta;
  std::string weights_bytes;
  std::string mask_bytes;
  std::string residual_bytes;
  bool operator==(const ChunkSections&) const = default;
};

// The stored lengths of a chunk binary's head and where each section starts.
struct ChunkHead {
  uint32_t meta_len = 0;
  uint32_t w_len = 0;
  uint32_t mask_len = 0;  // 0 when the binary has no mask, or ends right after the weights

  static constexpr uint64_t meta_offset() { return 4; }
  uint64_t weights_offset() const { return 8 + uint64_t{meta_len}; }
  uint64_t mask_offset() const { return 12 + uint64_t{meta_len} + w_len; }
};

// Throws ValueError when a section length read from a head exceeds the bytes that follow
// it: "Damaged chunk binary: <what> is <len> bytes, but only <available> bytes follow it."
// Shared by every reader of chunk heads so the wording is one.
void check_section_length(const char* what, uint64_t len, uint64_t available);

// Reads and bounds the three lengths of `blob`'s head. A blob that ends right after the
// weights has mask_len 0; one to three bytes there are a truncated mask length.
// Throws ValueError naming the field and the sizes.
ChunkHead parse_chunk_head(ByteView blob);

// Builds a chunk binary. Throws ValueError when a section does not fit a 32-bit length.
std::string write_chunk_bytes(const ChunkMeta& meta, ByteView weights, ByteView mask,
                              ByteView residuals);

// Splits a chunk binary into its sections, byte for byte as they were written.
// Throws ValueError for a damaged head or chunk-meta JSON that is not an object.
ChunkSections read_chunk_bytes(ByteView blob);

// The container entry name of the chunk at `index` along `axes`: CHUNK_DIR + "/" + one
// "<axis initial><index, at least 4 digits>" part per axis joined by "_" + CHUNK_SUFFIX,
// e.g. "chunks/t0000_y0000_x0000.zemac". Throws ValueError for mismatched lengths, a
// negative index or an empty axis name.
std::string encode_chunk_filename(const std::vector<int64_t>& index,
                                  const std::vector<std::string>& axes);

}  // namespace zema::format
