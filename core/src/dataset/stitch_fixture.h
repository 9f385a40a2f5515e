// Small chunked cubes for the stitching tests: a regular grid of chunks over (time, y, x),
// each backed by a FakeChunkDecoder over its stored extent, whose samples are a closed-form
// function of the chunk's number and its local coordinates, so any result can be checked
// against the chunk that should have supplied it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dataset/fake_chunk_decoders.h"
#include "dataset/properties_fixture.h"
#include "zema/dataset/stitch.h"
#include "zema/dataset/time_rules.h"

namespace zema::dataset::testfix {

// Chunk k's sample: k * 100000 + time * 10000 + row * 100 + col + band / 4, time being the
// local frame or ten times the local normalised time. Exact in float32 on these grids.
inline float sample(int64_t k, const testing::LocalSample& s) {
  const double t = s.t_idx ? static_cast<double>(*s.t_idx) : *s.t_norm * 10.0;
  return static_cast<float>(k * 100000.0 + t * 10000.0 + s.row * 100.0 + s.col + s.band * 0.25);
}

enum class SampleFnKind {
  kCoordinates,    // sample() above
  kChunkConstant,  // k everywhere
};

struct Layout {
  int64_t frames = 2, height = 8, width = 8, bands = 3;
  int64_t tile_t = 0;  // 0: the manifest bounds no chunk in time
  int64_t tile_h = 4, tile_w = 4;
  int64_t overlap = 0, t_overlap = 0;
  SampleFnKind kind = SampleFnKind::kCoordinates;
  std::string meta_keys;                                         // extra meta.json keys
  std::set<std::vector<int64_t>> absent;                         // grid cells without a chunk
  std::vector<std::pair<std::vector<int64_t>, int64_t>> nan_at;  // (chunk, local row) masked
  std::vector<std::pair<std::string, std::string>> segments;     // per temporal chunk
  int64_t stored_shrink = 0;  // the decoders store this many rows and columns fewer
  int64_t chunk_bands = 0;    // 0: the dataset's bands
};

// 8 x 8 pixels of three bands over two frames, 2 x 2 chunks of 4 x 4, no halo.
inline Layout tiles_2x2() { return Layout{}; }

// Daily timestamps from 2024-01-01, with the global span set to the first and last.
inline std::string daily_times(int n) {
  std::string values;
  for (int d = 0; d < n; ++d) {
    values += (d ? ", " : "") + std::string("\"2024-01-") + (d + 1 < 10 ? "0" : "") +
              std::to_string(d + 1) + "\"";
  }
  const std::string last = std::string("2024-01-") + (n < 10 ? "0" : "") + std::to_string(n);
  return R"("time": {"values": [)" + values +
         R"(], "global_start": "2024-01-01", "global_end": ")" + last + "\"}";
}

class Cube {
 public:
  explicit Cube(const Layout& l) : l_(l) {
    std::string keys = "\"missing_fill\": null";
    if (!l.meta_keys.empty()) keys = l.meta_keys;
    meta_ = format::Meta::from_json(
        "{\"format\": \"zema\", \"version\": \"0.9.0\", \"shape\": [" + std::to_string(l.frames) +
        ", " + std::to_string(l.height) + ", " + std::to_string(l.width) + ", " +
        std::to_string(l.bands) + R"(], "axes": ["time", "y", "x", "band"], "dtype": "float32", )" +
        keys + "}");
    manifest_.overlap = l.overlap;
    manifest_.t_overlap = l.t_overlap;
    nt_ = l.tile_t > 0 ? (l.frames + l.tile_t - 1) / l.tile_t : 1;
    ny_ = (l.height + l.tile_h - 1) / l.tile_h;
    nx_ = (l.width + l.tile_w - 1) / l.tile_w;
    for (int64_t gt = 0; gt < nt_; ++gt) {
      for (int64_t gy = 0; gy < ny_; ++gy) {
        for (int64_t gx = 0; gx < nx_; ++gx) add_chunk(gt, gy, gx);
      }
    }
    time_ = std::make_unique<TimeRules>(meta_.time, meta_.n_frames(), nt_);
  }

  StitchSource source(size_t max_holds = 1) {
    return {meta_, manifest_, *time_, decoders.acquire(), max_holds};
  }
  // Lets every decoder run on worker threads beside the others.
  void run_concurrently() {
    for (auto& [key, d] : decoders_by_key_) d->concurrent = true;
  }
  const format::Meta& meta() const { return meta_; }
  format::Manifest& manifest() { return manifest_; }
  std::shared_ptr<testing::FakeChunkDecoder> decoder(const std::vector<int64_t>& key) {
    return decoders_by_key_.at(key);
  }

  // What a read at global frame `t` should give without halo: each pixel from the chunk
  // whose core holds it, at its local coordinates; the fill elsewhere.
  std::vector<float> expected(const ExtractPlan& p, int64_t t) const {
    const float fill = fill_value(meta_);
    const int64_t c = p.n_bands;
    std::vector<float> out;
    for (int64_t y = 0; y < p.rect.height; ++y) {
      for (int64_t x = 0; x < p.rect.width; ++x) {
        const int64_t r = p.rect.row_off + y, col = p.rect.col_off + x;
        for (int64_t j = 0; j < c; ++j) {
          int64_t b = p.bands ? (*p.bands)[static_cast<size_t>(j)] : j;
          if (b < 0) b += l_.bands;
          const std::vector<int64_t> key = {l_.tile_t ? t / l_.tile_t : 0, r / l_.tile_h,
                                            col / l_.tile_w};
          const bool inside = r >= 0 && r < l_.height && col >= 0 && col < l_.width;
          if (!inside || l_.absent.contains(key)) {
            out.push_back(fill);
            continue;
          }
          const int64_t t0 = l_.tile_t ? key[0] * l_.tile_t : 0;
          out.push_back(sample(number(key),
                               {t - t0, {}, r - key[1] * l_.tile_h, col - key[2] * l_.tile_w, b}));
        }
      }
    }
    return out;
  }

  testing::FakeChunkDecoders decoders;

 private:
  int64_t number(const std::vector<int64_t>& key) const {
    return 1 + key[0] * ny_ * nx_ + key[1] * nx_ + key[2];
  }

  void add_chunk(int64_t gt, int64_t gy, int64_t gx) {
    const std::vector<int64_t> key = {gt, gy, gx};
    if (l_.absent.contains(key)) return;
    format::ChunkEntry e;
    e.id = key;
    if (l_.tile_t > 0) {
      e.bounds.push_back({"time", gt * l_.tile_t, std::min(l_.frames, (gt + 1) * l_.tile_t)});
    }
    e.bounds.push_back({"y", gy * l_.tile_h, std::min(l_.height, (gy + 1) * l_.tile_h)});
    e.bounds.push_back({"x", gx * l_.tile_w, std::min(l_.width, (gx + 1) * l_.tile_w)});
    e.file = "chunks/" + chunk_key_repr(key);
    manifest_.chunks.push_back(e);

    const ChunkExtent ext =
        chunk_extent(e, l_.frames, l_.height, l_.width, Halo{l_.overlap, l_.t_overlap});
    const int64_t k = number(key);
    std::set<int64_t> masked_rows;
    for (const auto& [chunk, row] : l_.nan_at) {
      if (chunk == key) masked_rows.insert(row);
    }
    const SampleFnKind kind = l_.kind;
    auto fn = [k, kind, masked_rows](const testing::LocalSample& s) {
      if (masked_rows.contains(s.row)) return std::nanf("");
      return kind == SampleFnKind::kChunkConstant ? static_cast<float>(k) : sample(k, s);
    };
    auto d = std::make_shared<testing::FakeChunkDecoder>(
        ext.stored_t.hi - ext.stored_t.lo, ext.stored_y.hi - ext.stored_y.lo - l_.stored_shrink,
        ext.stored_x.hi - ext.stored_x.lo - l_.stored_shrink,
        l_.chunk_bands ? l_.chunk_bands : l_.bands, fn);
    if (static_cast<size_t>(gt) < l_.segments.size()) {
      d->segment = {l_.segments[static_cast<size_t>(gt)].first,
                    l_.segments[static_cast<size_t>(gt)].second};
    }
    decoders.add(key, d);
    decoders_by_key_[key] = d;
  }

  Layout l_;
  format::Meta meta_;
  format::Manifest manifest_;
  std::unique_ptr<TimeRules> time_;
  int64_t nt_ = 1, ny_ = 1, nx_ = 1;
  std::map<std::vector<int64_t>, std::shared_ptr<testing::FakeChunkDecoder>> decoders_by_key_;
};

// Equal element by element, NaN matching NaN.
inline ::testing::AssertionResult same_floats(const std::vector<float>& got,
                                              const std::vector<float>& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i] && !(std::isnan(got[i]) && std::isnan(want[i]))) {
      return ::testing::AssertionFailure() << "at " << i << ": " << got[i] << " != " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zema::dataset::testfix
