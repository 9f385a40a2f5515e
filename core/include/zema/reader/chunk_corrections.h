// ChunkCorrections: one loaded chunk's mask state and residual state, serving the reader's
// queries through the Corrections interface. ResidualState decodes the residual section into
// a dense float32 volume (legacy forms) or a lazy ChunkedResidualBackend ("chunked_v1").
// The reader owns one ChunkCorrections per loaded chunk (shared_ptr). Thread-safe: the mask
// state and the backend lock their caches; the residual state is written only while loading.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/json.h"
#include "zema/reader/corrections.h"
#include "zema/reader/mask_state.h"
#include "zema/reader/residual_backend.h"

namespace zema::reader {

// Prints the system's decode lines and, in "chunked_v1", refuses a main block (never written)
// and an outlier section whose shape differs from the dataset's.
struct ResidualState {
  std::shared_ptr<const std::vector<float>> dense;  // T * H * W * C values, or null
  std::array<int64_t, 4> dense_shape{};            // of `dense`
  std::shared_ptr<ChunkedResidualBackend> backend;  // or null

  // Decodes a residual section. `info` is the chunk's residual info (null: none recorded),
  // `dataset_shape` the reader dataset metadata's "shape" (nullopt: absent or not four
  // integers, refused when the payload needs it). An empty payload changes nothing.
  // Throws RuntimeError "Missing 'residual_info' in ZEMA Header. Cannot decode residuals.",
  // the payload's ValueErrors and IndexErrors.
  void decode(std::string_view payload, const Json& info, std::string_view mask_version,
              std::optional<std::array<int64_t, 4>> dataset_shape);
  // The "chunked_v1" tail after its has-outliers byte: builds the backend, returns the
  // residual info's "outlier_count".
  int64_t decode_chunked_v1(std::string_view tail, const Json& info,
                            std::optional<std::array<int64_t, 4>> dataset_shape);
  void clear() { *this = ResidualState{}; }
};

class ChunkCorrections final : public Corrections {
 public:
  MaskState& mask() { return mask_; }
  ResidualState& residuals() { return residuals_; }
  const ResidualState& residuals() const { return residuals_; }
  // The chunk's frame count: the length of a static mask's series.
  void set_chunk_frames(int64_t t) { chunk_frames_ = t; }
  int64_t chunk_frames() const { return chunk_frames_; }

  bool has_mask() const override { return mask_.has_mask(); }
  void add_residuals_window(int64_t t, int64_t r0, int64_t c0, int64_t h, int64_t w,
                            int64_t bands, std::span<float> out) override;
  void add_residuals_points(int64_t t, std::span<const int64_t> rows,
                            std::span<const int64_t> cols, int64_t bands, float* out,
                            int64_t stride) override;
  void add_residuals_pixel_series(int64_t row, int64_t col, int64_t bands,
                                  std::span<float> out) override;
  bool residual_frame(int64_t t, int64_t bands, std::span<float> out) override;
  void mask_window(int64_t t, int64_t r0, int64_t c0, int64_t h, int64_t w, int64_t bands,
                   std::span<float> out) override;
  void mask_points(int64_t t, std::span<const int64_t> rows, std::span<const int64_t> cols,
                   int64_t bands, float* out, int64_t stride) override;
  void mask_pixel_series(int64_t row, int64_t col, int64_t bands, std::span<float> out) override;
  // What the mask caches, the dense residuals, and the backend's caches and index hold.
  uint64_t cache_bytes() const override;

 private:
  MaskState mask_;
  ResidualState residuals_;
  int64_t chunk_frames_ = 1;
};

}  // namespace zema::reader
