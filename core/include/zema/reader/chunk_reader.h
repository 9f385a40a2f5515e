// ChunkReader: the state of one chunk reader and its queries -- windows, frames, pixel series
// and point sets -- in physical units, with the chunk's residuals added and then its no-data
// pixels set to NaN. The decode modes and the load-time rules (model configuration, memory
// estimate) live here too; the binding only converts and builds the decoder objects.
// A query is two calls: plan_* checks the request (every check before any evaluation) and
// tells the result's size, so the caller can allocate it; run_* evaluates into that memory.
// Ownership: the reader shares its FieldSource and Corrections with nobody else but may be
// given ones its caller keeps. One thread at a time; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/bytes.h"
#include "zema/base/json.h"
#include "zema/reader/chunk_geometry.h"
#include "zema/reader/corrections.h"
#include "zema/reader/field_source.h"

namespace zema::reader {

// ---- decode modes ----

enum class Backend { kNative, kTcnn };

struct ModeEntry {
  std::string_view mode;
  Backend backend;
  std::string_view device;  // "cpu", "wgpu" or "cuda"
};

// The four modes, in the order the refusal lists them in.
inline constexpr ModeEntry kModes[] = {
    {"native_cpu", Backend::kNative, "cpu"},
    {"native_wgpu", Backend::kNative, "wgpu"},
    {"native_cuda", Backend::kNative, "cuda"},
    {"tcnn_cuda", Backend::kTcnn, "cuda"},
};

// Exact, case-sensitive lookup; nullopt for any other text.
std::optional<ModeEntry> find_mode(std::string_view mode);
// "Invalid mode '<mode>'. Choose from: native_wgpu, native_cpu, native_cuda, tcnn_cuda".
std::string invalid_mode_message(std::string_view mode_text);
inline const char* backend_name(Backend b) { return b == Backend::kNative ? "native" : "tcnn"; }

// ---- load-time rules ----

// The reader's copy of a chunk's model configuration: "spatial_dims" from the extras (2
// when they hold none) unless the configuration states it.
Json reader_model_config(const Json& chunk_model_config, const Json& extras);
// What the native decoder gets: the reader's configuration with the metadata's "norm_mode"
// (2 when absent) in place of its own.
Json native_model_config(const Json& model_config, const Json& dataset_meta);

// Bytes a decompressed weights payload may hold beyond its weights: a short surplus that the
// torch network ignores.
inline constexpr uint64_t kWeightsPayloadSlack = 4096;
// The largest decompressed weights payload a chunk of `model_config` can have: its weight
// count times 2 bytes (the widest stored element, float16 or int16) plus the slack. A
// configuration the native field cannot size (a latent temporal encoding, a missing key)
// counts as the field's largest parameter vector.
uint64_t weights_payload_limit(const Json& model_config);
// The content size of the weights frame, checked as format::fast_decompressed_size checks it
// and against weights_payload_limit, before anything is allocated. Throws ValueError naming
// the declared size and the limit.
uint64_t weights_payload_size(ByteView frame, const Json& model_config);

// Where the weights live after model set-up, for the memory estimate.
struct WeightResidence {
  Backend backend = Backend::kNative;
  std::string device;         // the decoder's device after set-up
  bool shared_pool = false;   // the decoder uploads through a shared WGPU pool
  bool packed = false;        // the weights stayed encoded
  uint64_t raw_bytes = 0;     // decompressed payload
  uint64_t weight_bytes = 0;  // float32 size of the weights
};
// Bytes the loaded chunk holds: the weights term plus the mask and residual sections.
uint64_t resident_bytes(const WeightResidence& w, uint64_t mask_bytes, uint64_t residual_bytes);

// ---- queries ----

struct QueryOptions {
  int64_t chunk_size = 262144;  // queries per model call on the torch back end
  bool apply_mask = true;
  bool add_residuals = true;
};

struct WindowPlan {
  int64_t row_off = 0, col_off = 0, height = 0, width = 0;
  ResolvedTime time;
  int64_t bands = 0;  // result: height x width x bands
};

struct PointsPlan {
  std::vector<int64_t> rows, cols;
  std::vector<int64_t> frames;  // one per time (points: one; series: all T)
  std::vector<float> times;     // normalised time per entry of frames
  bool single_time = false;     // reconstruct_points: frames has one entry
  bool series = false;          // reconstruct_point_series
  int64_t bands = 0;            // result: points x frames x bands
};

class ChunkReader {
 public:
  ChunkReader(Backend backend, std::string device)
      : backend_(backend), device_(std::move(device)) {}

  Backend backend() const { return backend_; }
  const std::string& device() const { return device_; }
  void set_device(std::string device) { device_ = std::move(device); }

  // ---- load ----
  // A load replaces everything of the previous chunk: geometry, model, corrections.
  void begin_load();
  void set_geometry(ChunkGeometry g) { geometry_ = std::move(g); }
  // Hands t_norms in after the geometry (a rebuild at load).
  void set_t_norms(std::vector<double> t) { geometry_.t_norms = std::move(t); }
  void set_has_residuals(bool v) { has_residuals_ = v; }
  void set_corrections(std::shared_ptr<Corrections> c) { corrections_ = std::move(c); }
  // Throws ValueError when the source's output width is not bands x block pixels, so an
  // engine answer never overruns a result.
  void set_model(std::shared_ptr<FieldSource> source);
  void set_resident_bytes(uint64_t n) { resident_bytes_ = n; }
  // Releases model, corrections and geometry; the reader can be loaded again.
  void reset();

  bool loaded() const { return source_ != nullptr; }
  const ChunkGeometry& geometry() const { return geometry_; }
  bool has_residuals() const { return has_residuals_; }
  Corrections* corrections() const { return corrections_.get(); }
  // The load's estimate plus what the corrections' caches may hold.
  uint64_t estimated_resident_bytes() const;

  // ---- windows ----
  // Throws RuntimeError "Model not loaded.", NotImplementedError for a chunk whose norm mode
  // is not 3 (naming `mode`), ValueError "window out of bounds (HxW)", the time errors and
  // ValueError for a chunk_size below 1.
  WindowPlan plan_window(std::string_view mode, std::optional<int64_t> t_idx,
                         std::optional<double> t_norm, int64_t row_off, int64_t col_off,
                         int64_t height, int64_t width, const QueryOptions& o) const;
  // out: height x width x bands.
  void run_window(const WindowPlan& p, const QueryOptions& o, std::span<float> out);
  // Frame t's residuals (H x W x bands) into out; false when the chunk has none.
  bool residual_frame(int64_t t, std::span<float> out);

  // ---- pixel series ----
  // Throws IndexError for a pixel outside the chunk, besides the window's model, norm-mode
  // and chunk_size errors. Result: T x bands.
  void check_pixel_series(std::string_view mode, int64_t row, int64_t col,
                          const QueryOptions& o) const;
  void run_pixel_series(int64_t row, int64_t col, const QueryOptions& o, std::span<float> out);

  // ---- points ----
  // Throws RuntimeError "Model not loaded.", ValueError "rows and cols must have the same
  // shape", "point coordinates out of bounds (HxW)", the time errors, and for several times
  // "t_indices must be a non-empty one-dimensional sequence" / "time indices out of bounds
  // (0..T-1)".
  PointsPlan plan_points(std::vector<int64_t> rows, std::vector<int64_t> cols,
                         std::optional<int64_t> t_idx, std::optional<double> t_norm,
                         const QueryOptions& o) const;
  PointsPlan plan_points_times(std::vector<int64_t> rows, std::vector<int64_t> cols,
                               std::vector<int64_t> t_indices, const QueryOptions& o) const;
  PointsPlan plan_point_series(std::vector<int64_t> rows, std::vector<int64_t> cols,
                               const QueryOptions& o) const;
  // out: points x frames x bands (points x bands for a single time).
  void run_points(const PointsPlan& p, const QueryOptions& o, std::span<float> out);

  // Raw point evaluation: coords (N x 3) through the model in batches of chunk_size, into
  // out (N x output_dim). The reader's device follows the native decoder after each batch.
  void forward_points(std::span<const float> coords, int64_t chunk_size, std::span<float> out);
  // All coords.size() / columns queries of `columns` floats in one model call (see
  // FieldSource::forward_rows); the device follows as above.
  void forward_rows(std::span<const float> coords, int64_t columns, std::span<float> out);

 private:
  void require_model() const;
  void require_norm_mode(std::string_view mode) const;
  void check_points(const std::vector<int64_t>& rows, const std::vector<int64_t>& cols) const;
  void follow_device();

  Backend backend_;
  std::string device_;
  ChunkGeometry geometry_;
  std::shared_ptr<FieldSource> source_;
  std::shared_ptr<Corrections> corrections_;
  bool has_residuals_ = false;
  uint64_t resident_bytes_ = 0;
};

}  // namespace zema::reader
