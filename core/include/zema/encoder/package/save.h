// The whole save of a trained chunk: the order of its steps, the scope in which the model is
// a decoder over the stored weights (undone on every path), where the quality figures go,
// which chunk is written, the printed lines and the writes. The compressor supplies the
// pieces through SaveSteps; everything here is policy over them.
// Nothing is written before every artifact exists. A save runs on the caller's thread and
// calls the steps in order on it; the compressor must not be used by anything else meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zema/base/bytes.h"
#include "zema/base/json.h"
#include "zema/encoder/package/packaging.h"
#include "zema/format/chunk_io.h"
#include "zema/format/meta.h"

namespace zema::encoder {

// Frames, rows, columns and bands of the cube before block padding.
struct PixelShape {
  int64_t T = 0, H = 0, W = 0, C = 0;
};

// The residual payload of a save and its residual record.
struct ResidualPayload {
  std::string payload;
  Json info;  // the residual record; null when the step gave none
};

// What a save asks of the compressor, in the order the save asks it.
class SaveSteps {
 public:
  virtual ~SaveSteps() = default;
  // Brings the configuration up to date for the chunk metadata (the network's own sizing,
  // a block size) and gives the cube's shape.
  virtual PixelShape pixel_shape() = 0;
  virtual WeightsPayload weights(int64_t quantization_bit) = 0;
  virtual std::string mask(std::string_view mask_mode, const PixelShape& shape) = 0;
  // Makes a decoder over `weights` the model; the save calls restore_model() after it
  // returned, on every path. When it throws, the model must be the one it was.
  virtual void swap_in_decoder(const WeightsPayload& weights) = 0;
  virtual void restore_model() = 0;
  // Inside the swap: the residual pass on the decoder, packed.
  virtual ResidualPayload residuals(const PixelShape& shape) = 0;
  // Inside the swap, when no residuals are saved: the sampled quality figures, or nullopt.
  virtual std::optional<Json> sampled_metrics() = 0;
  // After a residual pass: its figures before (false) or after (true) correction, or nullopt.
  virtual std::optional<Json> pass_metrics(bool after_correction) = 0;
  virtual format::Meta dataset_meta(const PixelShape& shape) = 0;
  virtual format::ChunkMeta chunk_meta(const Json& quantization, bool has_residuals,
                                       const Json& residual_info) = 0;
  // The chunk binary of one chunk.
  virtual std::string frame_chunk(const format::ChunkMeta& meta, ByteView weights, ByteView mask,
                                  ByteView residuals) = 0;
  // Runs one file write of the save; a caller with a lock of its own (an interpreter's) may
  // let go of it meanwhile, since the write needs none of its objects.
  virtual void run_write(const std::function<void()>& write) { write(); }
};

struct SaveSettings {
  int64_t quantization_bit = 16;     // 8 or 16: per-tensor integers; any other: float16
  std::string mask_mode = "static";  // "no", "static", or dynamic for any other text
  bool save_residuals = false;       // run the residual pass and build the rectified chunk
  // Without residuals: take the sampled figures after the chunk records, in a swap of its
  // own (the torch back end's order), rather than in the one swap before the records.
  bool sampled_after_records = false;
};

// Every artifact of one save.
struct SaveArtifacts {
  format::Meta meta;
  format::ChunkMeta standard;                  // never has residuals
  std::optional<format::ChunkMeta> rectified;  // only when residuals were asked for
  std::string weights, mask, residuals;        // residuals: empty unless asked for
  int64_t residual_outliers = 0;               // the residual record's "outlier_count"
};

// Prints "Packaging ZEMA assets...", then builds the weights and mask payloads, the residuals
// or the sampled figures inside the model swap, the dataset and chunk metadata, and stores the
// figures in the chunks' extras ("quality_metrics", "quality_metrics_pre_residual").
SaveArtifacts build_save_artifacts(SaveSteps& steps, const SaveSettings& settings);

// Writes the one-chunk container at `target` and, when there are corrections, the rectified
// container beside it (rectified_name); refuses existing targets (FileExistsError: nothing
// written, or the standard container written when only the rectified target is in the way).
// "dynamic-xor" is saved as "dynamic", with its warning. Prints the save's lines.
void save_container(SaveSteps& steps, const std::string& target, SaveSettings settings);

struct SavedBlob {
  format::Meta meta;
  format::ChunkMeta chunk;  // the chunk that was written
  uint64_t bytes = 0;       // its length
};

// Writes the rectified chunk when there are corrections, else the standard one, as one bare
// chunk binary at `target` (write_chunk_blob). "dynamic-xor" is saved as "dynamic" silently.
SavedBlob save_chunk_blob(SaveSteps& steps, const std::filesystem::path& target,
                          SaveSettings settings);

}  // namespace zema::encoder
