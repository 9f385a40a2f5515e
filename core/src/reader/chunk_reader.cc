/*
 * Answers window, pixel series and point queries on one loaded chunk, and holds the rules for
 * modes, model configurations and weight sizes that loading relies on. A load clears the old
 * state, fills the geometry and then sets the model, whose output size is checked against that
 * geometry. Each query has a const step that checks its input and a run step that trusts it. The
 * run step builds normalised x, y, t coordinates, calls the source, picks each pixel's bands out
 * of its block if the model is blocked, then de-normalises, adds residuals and applies the mask,
 * in that order.
 */
#include "zema/reader/chunk_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "zema/base/error.h"
#include "zema/field/config.h"
#include "zema/format/zstd.h"

namespace zema::reader {

namespace {

std::string hw_text(const ChunkGeometry& g) {
  return std::to_string(g.height) + "x" + std::to_string(g.width);
}

void check_chunk_size(const QueryOptions& o) {
  if (o.chunk_size < 1) {
    throw ValueError("chunk_size must be a positive integer, got " + std::to_string(o.chunk_size));
  }
}

// Copies pixel (r, c)'s bands out of block-grid results `blocks` (rows of output_dim values,
// grid of nbc block columns starting at block (br0, bc0)).
inline const float* block_pixel(const ChunkGeometry& g, const float* blocks, int64_t br0,
                                int64_t bc0, int64_t nbc, int64_t r, int64_t c) {
  // Here r and c are chunk coordinates, not offsets into the window. With 2x2 blocks, br0 = 1, bc0
  // = 2 and nbc = 3, pixel (3, 7) gives (1 - 1) * 3 + (3 - 2) = 1, the second block of the grid;
  // block_slot then adds the pixel's place inside that block.
  const int64_t q = (r / g.block_h - br0) * nbc + (c / g.block_w - bc0);
  return blocks + q * g.output_dim() + block_slot(g, r, c);
}

}  // namespace

// ---- modes and load rules ----

std::optional<ModeEntry> find_mode(std::string_view mode) {
  for (const ModeEntry& m : kModes) {
    if (m.mode == mode) return m;
  }
  return std::nullopt;
}

// The names are spelled out here rather than taken from kModes, so a change to that table has to
// be repeated in this text.
std::string invalid_mode_message(std::string_view mode_text) {
  return "Invalid mode '" + std::string(mode_text) +
         "'. Choose from: native_wgpu, native_cpu, native_cuda, tcnn_cuda";
}

// A spatial_dims in the chunk's own configuration wins, then the one in extras, then 2. A
// configuration that is not an object is replaced by an empty one, and the caller's value is never
// modified.
Json reader_model_config(const Json& chunk_model_config, const Json& extras) {
  Json cfg = chunk_model_config.is_object() ? chunk_model_config : Json::object();
  if (!cfg.contains("spatial_dims")) {
    auto it = extras.is_object() ? extras.find("spatial_dims") : extras.end();
    cfg["spatial_dims"] = (extras.is_object() && it != extras.end()) ? *it : Json(2);
  }
  return cfg;
}

Json native_model_config(const Json& model_config, const Json& dataset_meta) {
  Json cfg = model_config;
  auto it = dataset_meta.find("norm_mode");
  // The metadata's norm_mode overrides one already in the configuration, and 2 is used when the
  // metadata has none. Only the copy for the decoder gets the key.
  cfg["norm_mode"] = it != dataset_meta.end() ? *it : Json(2);
  return cfg;
}

uint64_t weights_payload_limit(const Json& model_config) {
  // Starting from the field's maximum means a configuration that cannot be parsed still yields a
  // finite bound.
  uint64_t count = field::kMaxParams;
  try {
    count = field::FieldConfig::from_json(model_config).weight_count();
  } catch (const Error&) {
    // Refused again, with its own message, where the decoder is built.
  }
  // Two bytes per weight, so 1000 weights allow 2000 bytes plus the slack.
  return count * 2 + kWeightsPayloadSlack;
}

uint64_t weights_payload_size(ByteView frame, const Json& model_config) {
  // This is the size the frame declares. Comparing it first lets an oversized payload be refused
  // before memory is set aside for it.
  const uint64_t size = format::fast_decompressed_size(frame);
  const uint64_t limit = weights_payload_limit(model_config);
  if (size > limit) {
    throw ValueError(fmt::format(
        "The weights frame declares {} bytes of content, but the chunk's model configuration "
        "holds at most {} bytes of weights ({} bytes with the {}-byte slack); the chunk is "
        "damaged or its model configuration is not the one it was trained with.",
        size, limit - kWeightsPayloadSlack, limit, kWeightsPayloadSlack));
  }
  return size;
}

// Take 1000 weights with a 2000-byte payload and 4000 bytes as float32. A wgpu pool counts 2000,
// packed weights 6000, unpacked weights on wgpu 8000 and on the CPU 4000, each plus the mask and
// residual bytes.
uint64_t resident_bytes(const WeightResidence& w, uint64_t mask_bytes, uint64_t residual_bytes) {
  const bool on_wgpu = w.backend == Backend::kNative && w.device == "wgpu";
  uint64_t weights = 0;
  // The pool has to be tested before `packed`, because packed weights in the pool count as the
  // payload alone.
  if (on_wgpu && w.shared_pool) {
    weights = w.raw_bytes;  // the pool holds the upload; the reader keeps only the payload
  } else if (w.packed) {
    weights = w.raw_bytes + w.weight_bytes;
  } else {
    weights = w.weight_bytes * (on_wgpu ? 2 : 1);  // device copy plus the kept host copy
  }
  return weights + mask_bytes + residual_bytes;
}

// ---- state ----

void ChunkReader::begin_load() {
  // The source is not touched here; set_model replaces it once the new geometry is known.
  geometry_ = ChunkGeometry{};
  corrections_.reset();
  has_residuals_ = false;
}

// The geometry must be filled in first, since the source's output size is compared with it: 2
// bands without blocks need a source that emits 2 values. The check comes before the move, so a
// refused source leaves the current one in place. A null source is accepted and unloads the model.
void ChunkReader::set_model(std::shared_ptr<FieldSource> source) {
  if (source && source->output_dim() != geometry_.output_dim()) {
    throw ValueError("the decoder emits " + std::to_string(source->output_dim()) +
                     " values per query, but n_bands x block_size needs " +
                     std::to_string(geometry_.output_dim()));
  }
  source_ = std::move(source);
  if (source_ && source_->native()) device_ = source_->device();
}

// has_residuals_ can keep its value, because the queries look at it only when corrections_ is set.
void ChunkReader::reset() {
  source_.reset();
  corrections_.reset();
  geometry_ = ChunkGeometry{};
  resident_bytes_ = 0;
}

uint64_t ChunkReader::estimated_resident_bytes() const {
  // The size of the corrections' cache is asked for on each call instead of being stored, so the
  // figure follows the cache as it changes.
  return resident_bytes_ + (corrections_ ? corrections_->cache_bytes() : 0);
}

void ChunkReader::require_model() const {
  if (!source_) throw RuntimeError("Model not loaded.");
}

void ChunkReader::require_norm_mode(std::string_view mode) const {
  if (geometry_.norm_mode_3) return;
  // The tcnn backend gets a fixed text, whatever mode name the caller passed in.
  if (backend_ == Backend::kTcnn) {
    throw NotImplementedError("mode='tcnn_cuda' currently supports norm_mode=3 only");
  }
  throw NotImplementedError("mode='" + std::string(mode) + "' supports norm_mode=3 only");
}

void ChunkReader::follow_device() {
  // A native source can report another device after a query than at load time, so this runs after
  // each forward call. It dereferences source_, so the caller must have checked the model.
  if (source_->native()) device_ = source_->last_device();
}

// Runs x, y, t triples through the source in batches: 10 points with a chunk_size of 4 go as 4, 4
// and 2. `out` must hold output_dim values for each point.
void ChunkReader::forward_points(std::span<const float> coords, int64_t chunk_size,
                                 std::span<float> out) {
  require_model();
  // A chunk_size of 0 would keep the loop below from ever advancing. The temporary options only
  // serve to reuse the shared check and its message.
  if (chunk_size < 1) check_chunk_size(QueryOptions{chunk_size});
  const int64_t n = static_cast<int64_t>(coords.size() / 3);
  const int64_t d = source_->output_dim();
  for (int64_t s = 0; s < n; s += chunk_size) {
    const int64_t e = std::min(s + chunk_size, n);
    source_->forward(coords.subspan(static_cast<size_t>(s * 3), static_cast<size_t>((e - s) * 3)),
                     out.subspan(static_cast<size_t>(s * d), static_cast<size_t>((e - s) * d)));
    follow_device();
  }
}

void ChunkReader::forward_rows(std::span<const float> coords, int64_t columns,
                               std::span<float> out) {
  require_model();
  // All rows go to the source in one call; there is no batching here as in forward_points.
  source_->forward_rows(coords, columns, out);
  follow_device();
}

// ---- windows ----

WindowPlan ChunkReader::plan_window(std::string_view mode, std::optional<int64_t> t_idx,
                                    std::optional<double> t_norm, int64_t row_off, int64_t col_off,
                                    int64_t height, int64_t width, const QueryOptions& o) const {
  // Every check for a window happens here, and run_window repeats none of them. Their order
  // decides which error a caller sees when several things are wrong.
  require_model();
  const ChunkGeometry& g = geometry_;
  g.require_shape();
  require_norm_mode(mode);
  // The window's end is exclusive: in a chunk 4 rows high, row_off 2 with height 2 fits and height
  // 3 does not. Empty windows are refused.
  if (row_off < 0 || col_off < 0 || height <= 0 || width <= 0 || row_off + height > g.height ||
      col_off + width > g.width) {
    throw ValueError("window out of bounds (" + hw_text(g) + ")");
  }
  WindowPlan p{row_off, col_off, height, width, {}, g.bands};
  p.time = resolve_time(t_idx, t_norm, g.require_t_norms());
  check_chunk_size(o);
  // The result is not needed yet; the call makes missing de-normalisation data fail while planning
  // instead of after the decoder has run.
  g.require_denorm();
  return p;
}

// Expects a plan made for the current geometry and room in `out` for height * width * bands
// floats, stored row by row with the bands of a pixel together.
void ChunkReader::run_window(const WindowPlan& p, const QueryOptions& o, std::span<float> out) {
  const ChunkGeometry& g = geometry_;
  const int64_t c_out = g.bands;
  const int64_t d = g.output_dim();
  // The decoded grid: pixels, or the blocks that cover the window.
  int64_t br0 = p.row_off, bc0 = p.col_off, nbr = p.height, nbc = p.width;
  double div_h = static_cast<double>(g.height), div_w = static_cast<double>(g.width);
  if (g.blocked()) {
    br0 = p.row_off / g.block_h;
    bc0 = p.col_off / g.block_w;
    // Rounds the window's end up to a whole block. With block_h 4, row_off 3 and height 6, rows 3
    // to 8 give br0 = 0 and nbr = 12 / 4 = 3, so blocks 0, 1 and 2 are decoded.
    nbr = (p.row_off + p.height + g.block_h - 1) / g.block_h - br0;
    nbc = (p.col_off + p.width + g.block_w - 1) / g.block_w - bc0;
    // A blocked model is queried once per block, so coordinates are divided by the number of
    // blocks and not of pixels.
    div_h = static_cast<double>(g.blocks_h());
    div_w = static_cast<double>(g.blocks_w());
  }
  const int64_t n = nbr * nbc;
  std::vector<float> blocks;
  std::span<float> grid_out = out;
  if (g.blocked()) {
    // Whole blocks are decoded, including pixels outside the window, so they need a buffer of
    // their own; `out` has room only for the window.
    blocks.resize(static_cast<size_t>(n * d));
    grid_out = blocks;
  }
  // The engine may de-normalise as it stores, with the same float operations as
  // denorm_in_place; then that pass is skipped.
  std::vector<float> dn_scale, dn_offset;
  bool denormalised = false;
  if (source_->native()) {
    engine::WindowQuery q;
    q.off_c = bc0;
    q.off_r = br0;
    q.div_w = div_w;
    q.div_h = div_h;
    q.width = nbc;
    q.n = n;
    q.t_val = p.time.t;
    // When no terms can be given, the query stays without them, the flag stays false and the pass
    // further down does the work.
    if (denorm_terms(g.require_denorm(), c_out, dn_scale, dn_offset)) {
      q.denorm_scale = dn_scale;
      q.denorm_offset = dn_offset;
      q.denormalised = &denormalised;
    }
    source_->forward_window(q, grid_out);
    follow_device();
  } else {
    std::vector<float> coords(static_cast<size_t>(n * 3));
    const auto t = static_cast<float>(p.time.t);
    const auto fw = static_cast<float>(div_w), fh = static_cast<float>(div_h);
    for (int64_t i = 0; i < nbr; ++i) {
      // Samples sit at cell centres: of 5 columns, column 2 gets (2 + 0.5) / 5 = 0.5. y is the
      // same along a row, so it is computed once outside the inner loop.
      const float y = std::clamp((static_cast<float>(br0 + i) + 0.5f) / fh, 0.0f, 1.0f);
      for (int64_t j = 0; j < nbc; ++j) {
        float* row = coords.data() + (i * nbc + j) * 3;
        row[0] = std::clamp((static_cast<float>(bc0 + j) + 0.5f) / fw, 0.0f, 1.0f);
        row[1] = y;
        row[2] = t;
      }
    }
    forward_points(coords, o.chunk_size, grid_out);
  }
  if (g.blocked()) {
    for (int64_t i = 0; i < p.height; ++i) {
      for (int64_t j = 0; j < p.width; ++j) {
        const float* src =
            block_pixel(g, blocks.data(), br0, bc0, nbc, p.row_off + i, p.col_off + j);
        std::memcpy(out.data() + (i * p.width + j) * c_out, src, sizeof(float) * c_out);
      }
    }
  }
  // Residuals are added to de-normalised values, so this has to come first. The mask goes last, so
  // that residuals cannot alter pixels it has already set.
  if (!denormalised) denorm_in_place(g.require_denorm(), c_out, out);
  if (corrections_ && o.add_residuals && has_residuals_) {
    corrections_->add_residuals_window(p.time.frame, p.row_off, p.col_off, p.height, p.width, c_out,
                                       out);
  }
  if (corrections_ && o.apply_mask && corrections_->has_mask()) {
    corrections_->mask_window(p.time.frame, p.row_off, p.col_off, p.height, p.width, c_out, out);
  }
}

bool ChunkReader::residual_frame(int64_t t, std::span<float> out) {
  // False tells the caller that there are no corrections to read from, and `out` is then left as
  // it was.
  if (!corrections_) return false;
  return corrections_->residual_frame(t, geometry_.bands, out);
}

// ---- pixel series ----

void ChunkReader::check_pixel_series(std::string_view mode, int64_t row, int64_t col,
                                     const QueryOptions& o) const {
  // run_pixel_series depends on these checks: it reads the times directly and indexes them by
  // frame.
  require_model();
  const ChunkGeometry& g = geometry_;
  g.require_shape();
  require_norm_mode(mode);
  if (row < 0 || row >= g.height || col < 0 || col >= g.width) {
    throw IndexError("pixel (" + std::to_string(row) + ", " + std::to_string(col) +
                     ") lies outside the chunk (" + hw_text(g) + ")");
  }
  const auto& t = g.require_t_norms();
  // The counts must match exactly, because the series asks for one time per frame.
  if (static_cast<int64_t>(t.size()) != g.frames) {
    throw ValueError("t_norms holds " + std::to_string(t.size()) + " times for " +
                     std::to_string(g.frames) + " frames");
  }
  // A native source takes the whole series in one call, so chunk_size matters only for the others.
  if (!source_->native()) check_chunk_size(o);
  g.require_denorm();
}

void ChunkReader::run_pixel_series(int64_t row, int64_t col, const QueryOptions& o,
                                   std::span<float> out) {
  const ChunkGeometry& g = geometry_;
  const auto& t_norms = *g.t_norms;
  const int64_t T = g.frames, c_out = g.bands, d = g.output_dim();
  const auto [x, y] = series_xy(g, row, col);
  // One coordinate row per frame. x and y stay fixed for the pixel and only the time changes.
  std::vector<float> coords(static_cast<size_t>(T * 3));
  for (int64_t i = 0; i < T; ++i) {
    coords[i * 3] = x;
    coords[i * 3 + 1] = y;
    coords[i * 3 + 2] = static_cast<float>(t_norms[i]);
  }
  std::vector<float> raw;
  std::span<float> dst = out;
  if (g.blocked()) {
    raw.resize(static_cast<size_t>(T * d));
    dst = raw;
  }
  if (source_->native()) {
    source_->forward(coords, dst);
    follow_device();
  } else {
    forward_points(coords, o.chunk_size, dst);
  }
  if (g.blocked()) {
    // The pixel keeps the same place in its block at every time, so one slot serves all frames.
    // With d = 8, slot 2 and 2 bands, frame 3 copies raw values 26 and 27 to out[6] and out[7].
    const int64_t slot = block_slot(g, row, col);
    for (int64_t i = 0; i < T; ++i) {
      std::memcpy(out.data() + i * c_out, raw.data() + i * d + slot, sizeof(float) * c_out);
    }
  }
  denorm_in_place(g.require_denorm(), c_out, out);
  if (corrections_ && o.add_residuals && has_residuals_) {
    corrections_->add_residuals_pixel_series(row, col, c_out, out);
  }
  if (corrections_ && o.apply_mask && corrections_->has_mask()) {
    corrections_->mask_pixel_series(row, col, c_out, out);
  }
}

// ---- points ----

void ChunkReader::check_points(const std::vector<int64_t>& rows,
                               const std::vector<int64_t>& cols) const {
  const ChunkGeometry& g = geometry_;
  g.require_shape();
  // This only builds the error; the loops below throw it. Empty lists pass.
  auto out_of_bounds = [&] {
    return ValueError("point coordinates out of bounds (" + hw_text(g) + ")");
  };
  for (int64_t r : rows) {
    if (r < 0 || r >= g.height) throw out_of_bounds();
  }
  for (int64_t c : cols) {
    if (c < 0 || c >= g.width) throw out_of_bounds();
  }
}

PointsPlan ChunkReader::plan_points(std::vector<int64_t> rows, std::vector<int64_t> cols,
                                    std::optional<int64_t> t_idx, std::optional<double> t_norm,
                                    const QueryOptions& o) const {
  require_model();
  if (rows.size() != cols.size()) throw ValueError("rows and cols must have the same shape");
  check_points(rows, cols);
  const ResolvedTime rt = resolve_time(t_idx, t_norm, geometry_.require_t_norms());
  check_chunk_size(o);
  geometry_.require_denorm();
  PointsPlan p;
  // The lists are moved into the plan only after every check that reads them has passed.
  p.rows = std::move(rows);
  p.cols = std::move(cols);
  p.frames = {rt.frame};
  p.times = {static_cast<float>(rt.t)};
  p.single_time = true;
  p.bands = geometry_.bands;
  return p;
}

PointsPlan ChunkReader::plan_points_times(std::vector<int64_t> rows, std::vector<int64_t> cols,
                                          std::vector<int64_t> t_indices,
                                          const QueryOptions& o) const {
  require_model();
  if (rows.size() != cols.size()) throw ValueError("rows and cols must have the same shape");
  if (t_indices.empty()) {
    throw ValueError("t_indices must be a non-empty one-dimensional sequence");
  }
  check_points(rows, cols);
  const ChunkGeometry& g = geometry_;
  // Indices may repeat and come in any order; each entry keeps its own place in the output.
  for (int64_t t : t_indices) {
    if (t < 0 || t >= g.frames) {
      throw ValueError("time indices out of bounds (0.." + std::to_string(g.frames - 1) + ")");
    }
  }
  const auto& t_norms = g.require_t_norms();
  PointsPlan p;
  for (int64_t t : t_indices) {
    // The times may be fewer than the frames as long as the requested ones exist. With 10 frames
    // and 8 times, index 7 works and index 9 ends here.
    if (t >= static_cast<int64_t>(t_norms.size())) {
      throw IndexError("index " + std::to_string(t) + " is out of bounds for t_norms of size " +
                       std::to_string(t_norms.size()));
    }
    p.times.push_back(static_cast<float>(t_norms[static_cast<size_t>(t)]));
  }
  check_chunk_size(o);
  g.require_denorm();
  p.rows = std::move(rows);
  p.cols = std::move(cols);
  p.frames = std::move(t_indices);
  p.bands = g.bands;
  return p;
}

PointsPlan ChunkReader::plan_point_series(std::vector<int64_t> rows, std::vector<int64_t> cols,
                                          const QueryOptions& o) const {
  require_model();
  if (rows.size() != cols.size()) throw ValueError("rows and cols must have the same shape");
  check_points(rows, cols);
  const ChunkGeometry& g = geometry_;
  const auto& t_norms = g.require_t_norms();
  // Unlike a plan for chosen times, a full series needs a time for every frame.
  if (static_cast<int64_t>(t_norms.size()) != g.frames) {
    throw ValueError("t_norms holds " + std::to_string(t_norms.size()) + " times for " +
                     std::to_string(g.frames) + " frames");
  }
  check_chunk_size(o);
  g.require_denorm();
  PointsPlan p;
  p.rows = std::move(rows);
  p.cols = std::move(cols);
  for (int64_t t = 0; t < g.frames; ++t) {
    p.frames.push_back(t);
    p.times.push_back(static_cast<float>(t_norms[static_cast<size_t>(t)]));
  }
  // Marks the frames as the complete run from 0 upwards, which lets run_points correct all times
  // with one call.
  p.series = true;
  p.bands = g.bands;
  return p;
}

// Writes time j of point i at (i * k + j) * bands. With 3 times and 2 bands, the last time of the
// second point starts at (3 + 2) * 2 = 10.
void ChunkReader::run_points(const PointsPlan& p, const QueryOptions& o, std::span<float> out) {
  const ChunkGeometry& g = geometry_;
  const auto n = static_cast<int64_t>(p.rows.size());
  const auto k = static_cast<int64_t>(p.frames.size());
  const int64_t c_out = g.bands, d = g.output_dim();
  if (n == 0) return;
  // Point-major: all times of the first point, then all of the second, ...
  std::vector<float> coords(static_cast<size_t>(n * k * 3));
  for (int64_t i = 0; i < n; ++i) {
    const auto [x, y] = point_xy(g, p.rows[i], p.cols[i]);
    float* row = coords.data() + i * k * 3;
    for (int64_t j = 0; j < k; ++j) {
      row[j * 3] = x;
      row[j * 3 + 1] = y;
      row[j * 3 + 2] = p.times[j];
    }
  }
  std::vector<float> raw;
  std::span<float> dst = out;
  if (g.blocked()) {
    raw.resize(static_cast<size_t>(n * k * d));
    dst = raw;
  }
  // Native sources are batched here too, which is why the plans for points check chunk_size
  // whatever the source.
  forward_points(coords, o.chunk_size, dst);
  if (g.blocked()) {
    for (int64_t i = 0; i < n; ++i) {
      // Points can lie at different places in their blocks, so the slot is worked out for each
      // point and shared by its times.
      const int64_t slot = block_slot(g, p.rows[i], p.cols[i]);
      for (int64_t j = 0; j < k; ++j) {
        std::memcpy(out.data() + (i * k + j) * c_out, raw.data() + (i * k + j) * d + slot,
                    sizeof(float) * c_out);
      }
    }
  }
  denorm_in_place(g.require_denorm(), c_out, out);
  if (!corrections_) return;
  const bool residuals = o.add_residuals && has_residuals_;
  const bool mask = o.apply_mask && corrections_->has_mask();
  if (p.series) {
    if (residuals) corrections_->add_residuals_point_series(p.rows, p.cols, k, c_out, out);
    if (mask) corrections_->mask_point_series(p.rows, p.cols, k, c_out, out);
    return;
  }
  // The corrections work on one frame at a time, while the output keeps a point's times together.
  // Each call therefore starts at j * c_out and steps by k * c_out: with 3 times and 2 bands, time
  // 1 touches the points at offsets 2, 8, 14 and so on.
  for (int64_t j = 0; j < k; ++j) {
    if (residuals) {
      corrections_->add_residuals_points(p.frames[j], p.rows, p.cols, c_out, out.data() + j * c_out,
                                         k * c_out);
    }
    if (mask) {
      corrections_->mask_points(p.frames[j], p.rows, p.cols, c_out, out.data() + j * c_out,
                                k * c_out);
    }
  }
}

}  // namespace zema::reader
