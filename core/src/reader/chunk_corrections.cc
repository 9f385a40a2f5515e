/*
 * Decodes stored residuals and applies them, together with a mask, to decoded pixels.
 * ResidualState::decode must run first: it leaves either a dense float cube in T, H, W, C order or
 * a backend that decodes outliers on request. Each residual method of ChunkCorrections tries the
 * backend, then the cube, and otherwise leaves the output alone. The add methods sum into the
 * caller's buffer, residual_frame overwrites it, and the mask methods write NaN over every band of
 * a masked pixel.
 */
#include "zema/reader/chunk_corrections.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/codec/bits.h"
#include "zema/codec/weights.h"

namespace zema::reader {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// info[key] when it is present; `fallback` otherwise.
Json get(const Json& info, const char* key, Json fallback) {
  // Metadata that is not an object gives the fallback, as a missing key does. A key that is
  // present with null returns null, so callers that care test for it.
  if (info.is_object()) {
    if (auto it = info.find(key); it != info.end()) return *it;
  }
  return fallback;
}

// A value that is not a string matches nothing, so such metadata falls to the caller's default
// branch instead of throwing.
bool is_text(const Json& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

std::string shape_text(std::span<const int64_t> s) {
  return fmt::format("({})", fmt::join(s, ", "));
}

// The shape is demanded only where it is used, so a payload that needs none can be decoded without
// it.
std::array<int64_t, 4> require_shape(const std::optional<std::array<int64_t, 4>>& s) {
  if (!s) throw ValueError("The reader dataset metadata needs a \"shape\" of four integers");
  return *s;
}

}  // namespace

// Builds the lazy backend from a tail whose leading flag byte the caller has already removed. The
// returned count comes from the metadata and is used in log text; the records are not counted.
int64_t ResidualState::decode_chunked_v1(std::string_view tail, const Json& info,
                                         std::optional<std::array<int64_t, 4>> dataset_shape) {
  codec::ChunkedTail t = codec::read_chunked_v1(tail);
  const auto d = require_shape(dataset_shape);
  const std::array<int64_t, 4> s{t.shape.T, t.shape.H, t.shape.W, t.shape.C};
  if (s != d) {
    // Frames of another shape would correct pixels the chunk does not have.
    throw ValueError(fmt::format("Outlier section shape {} differs from the dataset shape {}",
                                 shape_text(s), shape_text(d)));
  }
  ChunkedResidualBackend::Options o;
  const Json codec_name = get(info, "outlier_vals_codec", "lzma");
  // A value that is not a string is turned into its JSON text, because the backend options hold
  // strings.
  o.vals_codec = codec_name.is_string() ? codec_name.get<std::string>() : json_str(codec_name);
  const Json mode = get(info, "value_mode", "perframe_int16");
  o.value_mode = mode.is_string() ? mode.get<std::string>() : json_str(mode);
  const Json scales = get(info, "band_scales", nullptr);
  // An absent or null list leaves the option unset, which is not the same as an empty list.
  if (!scales.is_null()) {
    if (!scales.is_array()) throw TypeError("band_scales must be a list of numbers");
    std::vector<double> v;
    for (const Json& x : scales) {
      if (!x.is_number()) throw TypeError("band_scales must be a list of numbers");
      v.push_back(x.get<double>());
    }
    o.band_scales = std::move(v);
  }
  o.vals_dtype = json_str(get(info, "dtype", "int16"));
  // Taken before the records are moved into the backend on the next line.
  const uint64_t area = t.records.size();
  backend = std::make_shared<ChunkedResidualBackend>(std::move(t.records), std::move(t.offsets),
                                                     s[0], s[1], s[2], s[3], std::move(o));
  // A fractional count is cut toward zero, so 12.7 becomes 12, and null counts as 0. Other types
  // are refused.
  const Json count = get(info, "outlier_count", 0);
  int64_t n = 0;
  if (count.is_number_integer()) n = count.get<int64_t>();
  else if (count.is_number()) n = static_cast<int64_t>(std::trunc(count.get<double>()));
  else if (!count.is_null()) throw TypeError("outlier_count must be a number");
  print_line(fmt::format("  -> Outlier mode: lazy (chunked={:.1f} MB, cache_size={} frames)",
                         static_cast<double>(area) / 1024.0 / 1024.0, backend->cache_size()));
  // Only one source of residuals should hold memory, so the cube is dropped once the backend
  // exists.
  dense.reset();
  return n;
}

void ResidualState::decode(std::string_view payload, const Json& info,
                           std::string_view mask_version,
                           std::optional<std::array<int64_t, 4>> dataset_shape) {
  // An empty payload means no residuals and leaves the state as it was, even when the metadata is
  // missing.
  if (payload.empty()) return;
  print_line("  -> Initializing residuals...");
  if (info.is_null()) {
    throw RuntimeError("Missing 'residual_info' in ZEMA Header. Cannot decode residuals.");
  }
  // Versions are compared as text: "0.5" is unframed, "0.6" and "0.7" are framed. Without framing,
  // none of the tail branches below runs.
  const bool framed = mask_version >= std::string_view("0.6");
  const codec::ResidualParts parts = codec::split_residual_payload(payload, framed);
  const bool lzma_main = is_text(get(info, "main_codec", "zstd"), "lzma");
  const Json layout = get(info, "outlier_layout", nullptr);
  const bool chunked = is_text(layout, codec::kChunkedV1);

  // Stays null for a chunked payload, whose corrections live in the backend and need no full cube.
  std::shared_ptr<std::vector<float>> flat;
  if (parts.main.empty()) {
    if (!chunked) {
      const auto s = require_shape(dataset_shape);
      const codec::CubeShape cs = codec::checked_shape(s[0], s[1], s[2], s[3], "Dataset");
      // With no main block the cube starts at zero, so the outliers scattered below become the
      // only corrections.
      flat = std::make_shared<std::vector<float>>(cs.values(), 0.0f);
    }
  } else {
    if (chunked) {
      // Never written: the packaging's chunked payloads always have an empty main block.
      throw ValueError(fmt::format(
          "A chunked_v1 residual payload has an empty main block; this one holds {} bytes",
          parts.main.size()));
    }
    const Json dtype = get(info, "dtype", "float16");
    const Json scale = get(info, "scale", 1.0);
    if (!scale.is_number()) throw TypeError("residual scale must be a number");
    // A dtype other than int8 or int16 is read as float16, which is also the default when the key
    // is missing.
    const codec::ResidualElem elem = is_text(dtype, "int8")    ? codec::ResidualElem::kInt8
                                     : is_text(dtype, "int16") ? codec::ResidualElem::kInt16
                                                               : codec::ResidualElem::kFloat16;
    print_line(fmt::format("  -> Residual Format: {} (Scale={})", json_str(dtype),
                           json_str(scale)));
    const auto s = require_shape(dataset_shape);
    const codec::CubeShape cs = codec::checked_shape(s[0], s[1], s[2], s[3], "Dataset");
    // The cube must have its full size before decoding, because the decoder fills it in place.
    flat = std::make_shared<std::vector<float>>(cs.values());
    codec::decode_main_residuals(parts.main, lzma_main, elem,
                                 static_cast<float>(scale.get<double>()), *flat);
  }

  int64_t n_outliers = 0;
  const std::string_view tail = parts.tail;
  if (framed && !tail.empty() && chunked) {
    // A zero flag byte means no outliers, and then no backend is built. The chunked reader gets
    // the tail without that byte, whereas the bitmap reader below gets the tail with it.
    if (tail[0] != 0) n_outliers = decode_chunked_v1(tail.substr(1), info, dataset_shape);
  } else if (framed && !tail.empty() && is_text(layout, codec::kBitmapV1)) {
    if (tail[0] != 0) {
      const bool lzma_vals = is_text(get(info, "outlier_vals_codec", "zstd"), "lzma");
      // The cube exists here because only a chunked layout leaves it null.
      const codec::Outliers o = codec::read_bitmap_v1(tail, lzma_vals, flat->size());
      codec::scatter_f32(o.positions, o.values, *flat);
      n_outliers = static_cast<int64_t>(o.positions.size());
    }
  } else if (framed && tail.size() >= 4 && layout.is_null()) {
    const bool half = is_text(get(info, "outlier_dtype", "float32"), "float16");
    const codec::Outliers o = codec::read_outlier_list(tail, half);
    // The positions come from the payload and become write indexes in the next call, so they are
    // checked against the cube size first.
    codec::check_positions(o.positions, flat->size(), "Outlier list");
    codec::scatter_f32(o.positions, o.values, *flat);
    n_outliers = static_cast<int64_t>(o.positions.size());
  }
  // The new cube is installed only after all decoding has succeeded, so an exception above leaves
  // the previous one in place.
  if (flat) {
    dense = std::move(flat);
    dense_shape = require_shape(dataset_shape);
  }

  if (backend) {
    const auto& s = backend->shape();
    const std::array<int64_t, 4> bs{s.T, s.H, s.W, s.C};
    print_line(fmt::format("  -> Residuals lazy backend ready: shape {} + {} outlier overrides",
                           shape_text(bs), n_outliers));
  } else if (dense) {
    print_line(n_outliers != 0
                   ? fmt::format("  -> Residuals loaded successfully: {} + {} outlier overrides",
                                 shape_text(dense_shape), n_outliers)
                   : fmt::format("  -> Residuals loaded successfully: {}", shape_text(dense_shape)));
  }
}

// ---- residuals ----

void ChunkCorrections::add_residuals_window(int64_t t, int64_t r0, int64_t c0, int64_t h,
                                            int64_t w, int64_t bands, std::span<float> out) {
  if (residuals_.backend) {
    const auto& s = residuals_.backend->shape();
    const auto o = residuals_.backend->decode_frame_outliers(t);
    // The window's outliers lie between its first and last pixels' positions.
    const int64_t first = (r0 * s.W + c0) * s.C;
    const int64_t last = ((r0 + h - 1) * s.W + c0 + w) * s.C;
    // The binary search needs the positions in ascending order, and so does stopping at the first
    // one past the window.
    auto it = std::lower_bound(o->positions.begin(), o->positions.end(), first);
    for (; it != o->positions.end() && *it < last; ++it) {
      const int64_t p = *it, pixel = p / s.C, b = p % s.C;
      const int64_t row = pixel / s.W - r0, col = pixel % s.W - c0;
      // The range also covers pixels beside the window on its rows. In the example above, position
      // 2051 is pixel 1025, window column 5, and is skipped. Bands the caller did not ask for are
      // skipped too.
      if (col < 0 || col >= w || b >= bands) continue;
      // Positions and values are parallel arrays, so the offset in one indexes the other.
      out[static_cast<size_t>((row * w + col) * bands + b)] +=
          o->values[static_cast<size_t>(it - o->positions.begin())];
    }
    return;
  }
  if (!residuals_.dense) return;
  const auto& [T, H, W, C] = residuals_.dense_shape;
  const float* frame = residuals_.dense->data() + static_cast<size_t>(t * H * W * C);
  // If the caller has more bands than are stored, the extra ones keep their values; if it has
  // fewer, the extra stored ones are ignored.
  const int64_t nb = std::min(bands, C);
  for (int64_t i = 0; i < h; ++i) {
    for (int64_t j = 0; j < w; ++j) {
      // No index is checked here, so the window must lie inside the frame.
      const float* src = frame + ((r0 + i) * W + c0 + j) * C;
      float* dst = out.data() + (i * w + j) * bands;
      for (int64_t b = 0; b < nb; ++b) dst[b] += src[b];
    }
  }
}

void ChunkCorrections::add_residuals_points(int64_t t, std::span<const int64_t> rows,
                                            std::span<const int64_t> cols, int64_t bands,
                                            float* out, int64_t stride) {
  if (residuals_.backend) {
    const int64_t C = residuals_.backend->shape().C;
    // The backend delivers all C stored bands for each point, so they go to a scratch buffer and
    // only the shared bands are added.
    std::vector<float> got(rows.size() * static_cast<size_t>(C));
    residuals_.backend->points(t, rows, cols, got);
    const int64_t nb = std::min(bands, C);
    for (size_t q = 0; q < rows.size(); ++q) {
      // stride is the distance in floats between the outputs of two points, so they may sit in
      // rows wider than bands.
      for (int64_t b = 0; b < nb; ++b) out[q * stride + b] += got[q * C + b];
    }
    return;
  }
  if (!residuals_.dense) return;
  const auto& [T, H, W, C] = residuals_.dense_shape;
  const int64_t nb = std::min(bands, C);
  for (size_t q = 0; q < rows.size(); ++q) {
    // For t = 1, H = 10, W = 20, C = 3, row 2 and column 5 the offset is ((10 + 2) * 20 + 5) * 3 =
    // 735.
    const float* src = residuals_.dense->data() + ((t * H + rows[q]) * W + cols[q]) * C;
    for (int64_t b = 0; b < nb; ++b) out[q * stride + b] += src[b];
  }
}

void ChunkCorrections::add_residuals_pixel_series(int64_t row, int64_t col, int64_t bands,
                                                  std::span<float> out) {
  // The frame count follows from the buffer size, and zero bands give zero frames instead of a
  // division by zero.
  const int64_t frames = bands > 0 ? static_cast<int64_t>(out.size()) / bands : 0;
  if (residuals_.backend) {
    const auto& s = residuals_.backend->shape();
    std::vector<float> got(static_cast<size_t>(s.T * s.C));
    residuals_.backend->pixel_series(row, col, got);
    // The shorter of the buffer and the stored series sets the length, so frames beyond either are
    // left alone.
    const int64_t nb = std::min(bands, s.C), nt = std::min(frames, s.T);
    for (int64_t t = 0; t < nt; ++t) {
      for (int64_t b = 0; b < nb; ++b) out[t * bands + b] += got[t * s.C + b];
    }
    return;
  }
  if (!residuals_.dense) return;
  const auto& [T, H, W, C] = residuals_.dense_shape;
  const int64_t nb = std::min(bands, C), nt = std::min(frames, T);
  for (int64_t t = 0; t < nt; ++t) {
    const float* src = residuals_.dense->data() + ((t * H + row) * W + col) * C;
    for (int64_t b = 0; b < nb; ++b) out[t * bands + b] += src[b];
  }
}

// Returns false and leaves the output untouched when there are no residuals, so the caller can
// tell that from a frame of zeros.
bool ChunkCorrections::residual_frame(int64_t t, int64_t bands, std::span<float> out) {
  const float* src = nullptr;
  int64_t C = 0;
  // Declared outside the branch so that the frame stays alive while src points into it.
  std::shared_ptr<const ResidualFrame> frame;
  if (residuals_.backend) {
    frame = residuals_.backend->get_frame(t);
    src = frame->data();
    C = residuals_.backend->shape().C;
  } else if (residuals_.dense) {
    const auto& [T, H, W, DC] = residuals_.dense_shape;
    src = residuals_.dense->data() + static_cast<size_t>(t * H * W * DC);
    C = DC;
  } else {
    return false;
  }
  const size_t pixels = bands > 0 ? out.size() / static_cast<size_t>(bands) : 0;
  // With equal band counts the layouts match and one copy is enough; the frame must hold at least
  // as many values as the output.
  if (C == bands) {
    std::copy(src, src + out.size(), out.begin());
    return true;
  }
  // Bands without stored residuals must read as zero: with C = 2 and bands = 3, the third value of
  // each pixel is 0.
  std::fill(out.begin(), out.end(), 0.0f);
  const int64_t nb = std::min(bands, C);
  for (size_t p = 0; p < pixels; ++p) {
    for (int64_t b = 0; b < nb; ++b) out[p * bands + b] = src[p * C + b];
  }
  return true;
}

// ---- mask ----

void ChunkCorrections::mask_window(int64_t t, int64_t r0, int64_t c0, int64_t h, int64_t w,
                                   int64_t bands, std::span<float> out) {
  const auto frame = mask_.get_mask(t);
  // A frame without a mask leaves the window as it is. The mask shape is read only after this
  // check, since it is dereferenced without a test of its own.
  if (!frame) return;
  const int64_t W = (*mask_.info().shape)[2];
  for (int64_t i = 0; i < h; ++i) {
    const uint8_t* m = frame->data() + (r0 + i) * W + c0;
    for (int64_t j = 0; j < w; ++j) {
      // Any nonzero mask byte blanks all bands of the pixel. Residuals added afterwards do not
      // undo this, because NaN plus a number is still NaN.
      if (m[j]) std::fill_n(out.data() + (i * w + j) * bands, bands, kNaN);
    }
  }
}

void ChunkCorrections::mask_points(int64_t t, std::span<const int64_t> rows,
                                   std::span<const int64_t> cols, int64_t bands, float* out,
                                   int64_t stride) {
  std::vector<uint8_t> m(rows.size());
  mask_.points(t, rows, cols, m);
  for (size_t q = 0; q < rows.size(); ++q) {
    if (m[q]) std::fill_n(out + q * stride, bands, kNaN);
  }
}

void ChunkCorrections::mask_pixel_series(int64_t row, int64_t col, int64_t bands,
                                         std::span<float> out) {
  const int64_t frames = bands > 0 ? static_cast<int64_t>(out.size()) / bands : 0;
  // The mask decides how long its series is for this many frames, so the buffer follows that
  // length and the loop below stops at the shorter of the two.
  std::vector<uint8_t> m(static_cast<size_t>(mask_.series_length(frames)));
  mask_.pixel_series(row, col, frames, m);
  const int64_t nt = std::min<int64_t>(frames, static_cast<int64_t>(m.size()));
  for (int64_t t = 0; t < nt; ++t) {
    if (m[t]) std::fill_n(out.data() + t * bands, bands, kNaN);
  }
}

// Adds up what the mask, the dense cube and the lazy backend hold in memory. The cube counts four
// bytes per value, and a source that is not set adds nothing.
uint64_t ChunkCorrections::cache_bytes() const {
  uint64_t n = mask_.resident_bytes();
  if (residuals_.dense) n += residuals_.dense->size() * sizeof(float);
  if (residuals_.backend) n += residuals_.backend->cache_bytes();
  return n;
}

}  // namespace zema::reader
