// Corrections: what a chunk's mask and residual sections add to the field's output, as the
// reader's queries use them. After a query has de-normalised the field's values to physical
// units, it adds the residuals of the resolved frame and then sets every band of a no-data
// pixel to NaN, so a masked pixel is NaN whatever its residual.
// The mask and residual decoding builds one Corrections per loaded chunk; the reader owns it
// (shared_ptr) until the next load or reset. Indices reaching these calls are already checked
// against the chunk: 0 <= frame < T, 0 <= row < H, 0 <= col < W. A reader calls them from one
// thread at a time, without the GIL; implementations that cache lock for themselves.
// Values are laid out band last: `bands` floats per pixel, pixels of a window row-major.
#pragma once

#include <cstdint>
#include <span>

namespace zema::reader {

class Corrections {
 public:
  virtual ~Corrections() = default;

  // A mask is loaded (the reader's `mask_vol` is not None).
  virtual bool has_mask() const = 0;

  // ---- residuals (physical units; added, never assigned) ----

  // Adds frame t's residuals of window rows [r0, r0 + h) and columns [c0, c0 + w) to `out`
  // (h * w * bands values).
  virtual void add_residuals_window(int64_t t, int64_t r0, int64_t c0, int64_t h, int64_t w,
                                    int64_t bands, std::span<float> out) = 0;
  // Adds frame t's residuals of pixel (rows[i], cols[i]) to the `bands` values starting at
  // out[i * stride].
  virtual void add_residuals_points(int64_t t, std::span<const int64_t> rows,
                                    std::span<const int64_t> cols, int64_t bands, float* out,
                                    int64_t stride) = 0;
  // Adds every frame's residuals of pixel (row, col) to `out` (T * bands values, frame major).
  virtual void add_residuals_pixel_series(int64_t row, int64_t col, int64_t bands,
                                          std::span<float> out) = 0;
  // Adds the series of every pixel to `out` (N * T * bands values, point major).
  virtual void add_residuals_point_series(std::span<const int64_t> rows,
                                          std::span<const int64_t> cols, int64_t frames,
                                          int64_t bands, std::span<float> out) {
    const auto per_point = static_cast<size_t>(frames * bands);
    for (size_t i = 0; i < rows.size(); ++i) {
      add_residuals_pixel_series(rows[i], cols[i], bands, out.subspan(i * per_point, per_point));
    }
  }
  // Writes frame t's residuals (H * W * bands values) into `out`; false when the chunk holds
  // no residual values for the reader to show (neither dense nor lazy).
  virtual bool residual_frame(int64_t t, int64_t bands, std::span<float> out) = 0;

  // ---- mask (true = no data; masked pixels become NaN in every band) ----

  virtual void mask_window(int64_t t, int64_t r0, int64_t c0, int64_t h, int64_t w, int64_t bands,
                           std::span<float> out) = 0;
  virtual void mask_points(int64_t t, std::span<const int64_t> rows, std::span<const int64_t> cols,
                           int64_t bands, float* out, int64_t stride) = 0;
  virtual void mask_pixel_series(int64_t row, int64_t col, int64_t bands, std::span<float> out) = 0;
  virtual void mask_point_series(std::span<const int64_t> rows, std::span<const int64_t> cols,
                                 int64_t frames, int64_t bands, std::span<float> out) {
    const auto per_point = static_cast<size_t>(frames * bands);
    for (size_t i = 0; i < rows.size(); ++i) {
      mask_pixel_series(rows[i], cols[i], bands, out.subspan(i * per_point, per_point));
    }
  }

  // Bytes the decoded state and its caches may hold beyond the stored sections (counted by
  // estimated_resident_bytes).
  virtual uint64_t cache_bytes() const { return 0; }
};

}  // namespace zema::reader
