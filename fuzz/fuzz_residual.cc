// Residual payloads, decoded the way a chunk reader does for a cube of known shape: the main
// block, then a chunked_v1, bitmap_v1 or legacy outlier tail; a chunked_v1 tail of the cube's
// shape goes on into a ChunkedResidualBackend and through all its queries. Damage is refused
// with zema's errors; what decodes agrees across the backend's caches, its dense frames, its
// pixel index and its point reads. The whole input is tried with a few fixed shapes and
// settings; then bytes 0-3 pick the settings and a small shape for the payload after them.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/error.h"
#include "zema/codec/bits.h"
#include "zema/codec/residual_payload.h"
#include "zema/reader/residual_backend.h"

namespace {

using zema::codec::CubeShape;
using zema::codec::ResidualElem;

enum class Layout { kChunked, kBitmap, kList };

struct Case {
  CubeShape shape;
  bool framed = true;
  bool lzma_main = false;
  ResidualElem elem = ResidualElem::kInt16;  // of the main block
  Layout layout = Layout::kChunked;
  bool lzma_vals = true;
  bool small_vals = false;  // int8 record values, or half list values
  bool native = false;      // per-band scales
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void backend_queries(zema::reader::ChunkedResidualBackend& b, const CubeShape& s) {
  const int64_t C = s.C, fv = static_cast<int64_t>(s.frame_values());
  std::vector<std::vector<float>> dense(static_cast<size_t>(s.T));
  for (int64_t t = 0; t < s.T; ++t) {
    try {
      const auto fresh = b.decode_frame_outliers_uncached(t);
      const auto cached = b.decode_frame_outliers(t);
      check(fresh.positions == cached->positions);
      check(fresh.values.size() == fresh.positions.size());
      for (size_t i = 0; i < fresh.positions.size(); ++i) {
        check(fresh.positions[i] >= 0 && fresh.positions[i] < fv);
        check(i == 0 || fresh.positions[i] > fresh.positions[i - 1]);
        check(same(fresh.values[i], cached->values[i]));
      }
      const auto frame = b.get_frame(t);
      check(static_cast<int64_t>(frame->size()) == fv);
      std::vector<float> want(static_cast<size_t>(fv), 0.0f);
      zema::codec::scatter_f32_scalar(fresh.positions, fresh.values, want);
      for (int64_t i = 0; i < fv; ++i) check(same((*frame)[i], want[i]));
      dense[static_cast<size_t>(t)] = std::move(want);
    } catch (const zema::Error&) {
      return;  // one damaged frame fails the whole-chunk queries below too
    }
  }
  try {
    b.build_pixel_index();
    const int64_t rows[] = {0, s.H - 1}, cols[] = {0, s.W - 1};
    std::vector<float> series(static_cast<size_t>(s.T * C));
    for (int64_t r : rows) {
      for (int64_t c : cols) {
        b.pixel_series(r, c, series);
        for (int64_t t = 0; t < s.T; ++t) {
          for (int64_t k = 0; k < C; ++k) {
            check(same(series[t * C + k], dense[t][(r * s.W + c) * C + k]));
          }
        }
      }
    }
    std::vector<float> pts(2 * static_cast<size_t>(C));
    for (int64_t t = 0; t < s.T; ++t) {
      b.points(t, rows, cols, pts);
      for (int q = 0; q < 2; ++q) {
        for (int64_t k = 0; k < C; ++k) {
          check(same(pts[q * C + k], dense[t][(rows[q] * s.W + cols[q]) * C + k]));
        }
      }
    }
    b.set_cache_size(1);
    b.set_sparse_cache_limit(64);
    b.get_frame(0);
    b.cache_bytes();
  } catch (const zema::Error&) {
  }
}

void run(std::string_view payload, const Case& k) {
  using namespace zema::codec;
  const CubeShape& s = k.shape;
  try {
    const ResidualParts parts = split_residual_payload(payload, k.framed);
    std::vector<float> flat;
    if (!parts.main.empty()) {
      if (k.layout == Layout::kChunked) return;  // the reader refuses these
      flat.resize(s.values());
      decode_main_residuals(parts.main, k.lzma_main, k.elem, 0.5f, flat);
    } else if (k.layout != Layout::kChunked) {
      flat.assign(s.values(), 0.0f);
    }
    const std::string_view tail = parts.tail;
    if (!k.framed || tail.empty()) return;
    if (k.layout == Layout::kChunked && tail[0] != 0) {
      ChunkedTail c = read_chunked_v1(tail.substr(1));
      check(c.offsets.size() == static_cast<size_t>(c.shape.T) + 1);
      check(c.records.size() == c.offsets.back());
      if (!(c.shape == s)) return;  // the reader refuses a tail of another shape
      zema::reader::ChunkedResidualBackend::Options o;
      o.vals_codec = k.lzma_vals ? "lzma" : "zstd";
      o.vals_dtype = k.small_vals ? "int8" : "int16";
      if (k.native) {
        o.value_mode = "native";
        o.band_scales = std::vector<double>{0.25, -2.0, 3.0, 1e-3};
      }
      zema::reader::ChunkedResidualBackend b(std::move(c.records), std::move(c.offsets), s.T,
                                             s.H, s.W, s.C, o);
      backend_queries(b, s);
    } else if (k.layout == Layout::kBitmap && tail[0] != 0) {
      const Outliers o = read_bitmap_v1(tail, k.lzma_vals, flat.size());
      check(o.positions.size() == o.values.size());
      scatter_f32(o.positions, o.values, flat);
    } else if (k.layout == Layout::kList && tail.size() >= 4) {
      const Outliers o = read_outlier_list(tail, k.small_vals);
      check_positions(o.positions, flat.size(), "Outlier list");
      scatter_f32(o.positions, o.values, flat);
    }
  } catch (const zema::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  const CubeShape a{2, 8, 8, 2}, b{1, 3, 5, 1};
  // What the packaging writes, then the other stored forms a reader still meets.
  const Case fixed[] = {
      {a},
      {a, true, false, ResidualElem::kInt16, Layout::kChunked, false, true, true},
      {b, true, false, ResidualElem::kFloat16, Layout::kBitmap, true},
      {b, false, true, ResidualElem::kInt16},
      {a, true, true, ResidualElem::kInt8, Layout::kList, false, true},
  };
  for (const Case& k : fixed) run(whole, k);
  if (size < 4) return 0;
  const uint8_t f = data[0];
  Case k;
  k.shape = {1 + data[1] % 8, 1 + data[2] % 16, 1 + data[3] % 16, 1 + (data[1] >> 3) % 4};
  k.framed = f & 1;
  k.lzma_main = f & 2;
  const int elem = (f >> 2) & 3;
  k.elem = elem == 3 ? ResidualElem::kInt16 : static_cast<ResidualElem>(elem);
  k.layout = static_cast<Layout>(std::min((f >> 4) & 3, 2));
  k.lzma_vals = f & 0x40;
  k.small_vals = f & 0x80;
  k.native = data[1] & 0x80;
  run(whole.substr(4), k);
  return 0;
}
