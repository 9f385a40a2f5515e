// A fake chunk source for the mosaic tests: a grid of chunks over (time, y, x) whose field
// answers a closed-form function of the chunk, its local frame time and its local pixel, so a
// rendered value tells which chunk drew it and where. Masks and residuals are given per chunk
// as sets of local (frame, row, col). Counts loads, releases and model calls.
#pragma once

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zema/base/error.h"
#include "zema/dataset/mosaic.h"

namespace zema::dataset::mosaicfix {

using Key = std::vector<int64_t>;
using Cell = std::tuple<int64_t, int64_t, int64_t>;  // local (frame, row, col)

// Chunk k's normalised output at local pixel (row, col), band b and chunk time t.
inline float field_value(int64_t k, int64_t row, int64_t col, int64_t b, float t) {
  // Chunk 2 at pixel (3, 1), band 1, time 0.5 gives 2000 + 30 + 1 + 0.25 + 0.5 = 2031.75. The
  // digits name the pixel uniquely while columns stay below 10 and rows below 100.
  return static_cast<float>(k * 1000 + row * 10 + col) + 0.25f * static_cast<float>(b) + t;
}

// Serves corrections from plain sets keyed by local cell. The point methods are the ones the
// mosaic render calls; the residual calls by window and by pixel series throw, so a change of path
// shows up as a failed test.
class FakeCorrections final : public reader::Corrections {
 public:
  std::set<Cell> masked;             // any frame when `static_mask`
  std::map<Cell, float> residual;    // added to every band
  bool static_mask = false;
  // has_mask() answers with this flag and does not look at `masked`, so a test that enters cells
  // must set it as well.
  bool mask = false;

  bool has_mask() const override { return mask; }
  bool is_masked(int64_t t, int64_t r, int64_t c) const {
    // With a static mask each frame is looked up as frame 0, so its cells must be entered as (0,
    // row, col).
    return masked.contains({static_mask ? 0 : t, r, c});
  }
  float res(int64_t t, int64_t r, int64_t c) const {
    auto it = residual.find({t, r, c});
    return it == residual.end() ? 0.0f : it->second;
  }
  void add_residuals_points(int64_t t, std::span<const int64_t> rows,
                            std::span<const int64_t> cols, int64_t bands, float* out,
                            int64_t stride) override {
    for (size_t i = 0; i < rows.size(); ++i) {
      // The stride is counted in floats from one point to the next. Cells without an entry add
      // zero.
      for (int64_t b = 0; b < bands; ++b) out[i * stride + b] += res(t, rows[i], cols[i]);
    }
  }
  // Overwrites `out` where the point method adds to it, zeros included. With no residuals it
  // returns false and leaves `out` untouched.
  bool residual_frame(int64_t t, int64_t bands, std::span<float> out) override {
    if (residual.empty()) return false;
    for (size_t p = 0; p < out.size() / bands; ++p) {
      for (int64_t b = 0; b < bands; ++b) out[p * bands + b] = res(t, p / width, p % width);
    }
    return true;
  }
  void mask_window(int64_t t, int64_t r0, int64_t c0, int64_t h, int64_t w, int64_t bands,
                   std::span<float> out) override {
    for (int64_t i = 0; i < h; ++i) {
      for (int64_t j = 0; j < w; ++j) {
        if (!is_masked(t, r0 + i, c0 + j)) continue;
        // The window starts at (r0, c0), but `out` is indexed from the window's own corner.
        for (int64_t b = 0; b < bands; ++b) out[(i * w + j) * bands + b] = NAN;
      }
    }
  }
  void mask_points(int64_t t, std::span<const int64_t> rows, std::span<const int64_t> cols,
                   int64_t bands, float* out, int64_t stride) override {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!is_masked(t, rows[i], cols[i])) continue;
      for (int64_t b = 0; b < bands; ++b) out[i * stride + b] = NAN;
    }
  }
  void mask_pixel_series(int64_t row, int64_t col, int64_t bands, std::span<float> out) override {
    // The number of frames is taken from the size of `out`.
    for (size_t t = 0; t < out.size() / bands; ++t) {
      if (!is_masked(static_cast<int64_t>(t), row, col)) continue;
      for (int64_t b = 0; b < bands; ++b) out[t * bands + b] = NAN;
    }
  }
  void add_residuals_window(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                            std::span<float>) override {
    throw std::logic_error("the mosaic adds residuals at points");
  }
  void add_residuals_pixel_series(int64_t, int64_t, int64_t, std::span<float>) override {
    throw std::logic_error("the mosaic adds residuals at points");
  }

  // Must be set before residual_frame runs with residuals present, as that divides by it;
  // Mosaic::corrections_of fills it in.
  int64_t width = 0;  // the chunk's, for residual_frame
};

// Tests set the public fields before a render and read the recorded calls after it. The geometry
// decides how coordinates are read back, so it has to match the grid the chunk is asked for.
class FakeChunk final : public MosaicChunk {
 public:
  int64_t number = 0;
  std::string backend_name = "native";
  reader::ChunkGeometry geo;
  std::shared_ptr<FakeCorrections> corr;
  // Reported separately from `corr`: correct_grid adds residuals only when this is set and
  // corrections exist.
  bool residuals = false;
  SegmentDate seg_start, seg_end;
  std::vector<int64_t> forward_sizes;  // queries per model call
  std::vector<int64_t> columns_seen;
  // Holds the latest call only, while the two vectors above grow with each call.
  std::vector<float> last_coords;

  std::string backend() const override { return backend_name; }
  const reader::ChunkGeometry& geometry() const override { return geo; }
  bool has_residuals() const override { return residuals; }
  reader::Corrections* corrections() override { return corr.get(); }
  std::pair<SegmentDate, SegmentDate> training_segment() const override {
    return {seg_start, seg_end};
  }
  // Pixel-coordinate queries are turned back into the pixel (or the block's first pixel,
  // each cell of the block answering its own pixel).
  void forward(std::span<const float> coords, int64_t columns, std::span<float> out) override {
    const int64_t n = static_cast<int64_t>(coords.size()) / columns;
    forward_sizes.push_back(n);
    columns_seen.push_back(columns);
    last_coords.assign(coords.begin(), coords.end());
    const int64_t w = geo.output_dim();
    for (int64_t q = 0; q < n; ++q) {
      const float* c = coords.data() + q * columns;
      // A query is x, then y, with time in the last column whatever the column count.
      const float t = c[columns - 1];
      // Inverts the centre coordinate (index + 0.5) / count. With four blocks, 0.625 * 4 - 0.5
      // gives column 2; rounding absorbs the float error of the round trip.
      const int64_t bc = std::lround(c[0] * geo.blocks_w() - 0.5);
      const int64_t br = std::lround(c[1] * geo.blocks_h() - 0.5);
      for (int64_t cr = 0; cr < geo.block_h; ++cr) {
        for (int64_t cc = 0; cc < geo.block_w; ++cc) {
          for (int64_t b = 0; b < geo.bands; ++b) {
            // Each query fills one block, cell by cell with the bands together. With blocks two
            // pixels wide, block column 1 and cell column 1 answer as pixel column 3.
            out[q * w + (cr * geo.block_w + cc) * geo.bands + b] =
                field_value(number, br * geo.block_h + cr, bc * geo.block_w + cc, b, t);
          }
        }
      }
    }
  }
};

inline reader::ChunkGeometry pixel_geometry(int64_t frames, int64_t h, int64_t w, int64_t bands) {
  reader::ChunkGeometry g;
  // correct_grid requires a shape and compares its points with these sizes, so they must be those
  // of the chunk and not of the dataset.
  g.has_shape = true;
  g.frames = frames;
  g.height = h;
  g.width = w;
  g.shape_bands = bands;
  g.bands = bands;
  // The flag and the number both state the mode, so they have to change together.
  g.norm_mode_3 = true;
  g.norm_mode = 3;
  g.denorm = reader::Denorm{};
  return g;
}

// The defaults give four chunks of 4x4 pixels, each covering both frames. A tile_t of 0 means no
// tiling in time.
struct Layout {
  int64_t frames = 2, height = 8, width = 8, bands = 2;
  int64_t tile_t = 0, tile_h = 4, tile_w = 4;
  int64_t overlap = 0, t_overlap = 0;
  // Keys are {time, y, x} grid positions; these chunks are left out of the manifest, which leaves
  // holes in the mosaic.
  std::set<Key> absent;
};

// The dataset records and the fake source over them.
class Mosaic final : public MosaicSource {
 public:
  explicit Mosaic(const Layout& l) : l_(l) {
    meta_ = format::Meta::from_json(
        "{\"format\": \"zema\", \"version\": \"0.9.0\", \"shape\": [" + std::to_string(l.frames) +
        ", " + std::to_string(l.height) + ", " + std::to_string(l.width) + ", " +
        std::to_string(l.bands) + R"(], "axes": ["time", "y", "x", "band"], "dtype": "float32"})");
    // The overlaps must be in place before the first add(), which works out each chunk's extent
    // from them.
    manifest_.overlap = l.overlap;
    manifest_.t_overlap = l.t_overlap;
    // Rounds up, so a shorter last tile still gets its chunk: 5 frames in tiles of 2 make 3.
    const int64_t nt = l.tile_t ? (l.frames + l.tile_t - 1) / l.tile_t : 1;
    for (int64_t gt = 0; gt < nt; ++gt) {
      for (int64_t gy = 0; gy * l.tile_h < l.height; ++gy) {
        for (int64_t gx = 0; gx * l.tile_w < l.width; ++gx) add(gt, gy, gx);
      }
    }
  }

  MosaicView view() const { return {meta_, manifest_}; }
  format::Manifest& manifest() { return manifest_; }
  format::Meta& meta() { return meta_; }
  // Throws std::out_of_range for a key that is absent or outside the grid.
  FakeChunk& chunk_of(const Key& k) { return *chunks_.at(k); }
  FakeCorrections& corrections_of(const Key& k) {
    FakeChunk& c = chunk_of(k);
    // Created on first use, so a chunk no test has asked about returns null corrections, which the
    // render must cope with.
    if (!c.corr) {
      c.corr = std::make_shared<FakeCorrections>();
      c.corr->width = c.geo.width;
    }
    return *c.corr;
  }

  std::shared_ptr<MosaicChunk> chunk(const format::ChunkEntry& entry) override {
    // Logged on each request, cached or not, so the list shows the order and the number of calls.
    // The same object is returned each time, and settings made through chunk_of() stay in force.
    loads.push_back(entry.id);
    cached.insert(entry.id);
    return chunks_.at(entry.id);
  }
  void release(const format::ChunkEntry& entry) override {
    // Only a chunk loaded since its last release is logged; releasing it twice adds one entry.
    if (cached.erase(entry.id)) resets.push_back(entry.id);
  }

  std::vector<Key> loads, resets;
  std::set<Key> cached;

 private:
  void add(int64_t gt, int64_t gy, int64_t gx) {
    const Key key = {gt, gy, gx};
    // Leaves before the entry is pushed, so absent chunks use up no number.
    if (l_.absent.contains(key)) return;
    format::ChunkEntry e;
    e.id = key;
    auto range = [](int64_t i, int64_t size, int64_t total) {
      // The last tile is cut at the edge: size 4 and total 10 give [8, 10) for i = 2.
      return std::pair{i * size, std::min(total, (i + 1) * size)};
    };
    auto [t0, t1] = l_.tile_t ? range(gt, l_.tile_t, l_.frames) : std::pair{int64_t{0}, l_.frames};
    // Without time tiling the entry has no time bound at all, rather than one over all frames.
    if (l_.tile_t) e.bounds.push_back({"time", t0, t1});
    auto [y0, y1] = range(gy, l_.tile_h, l_.height);
    auto [x0, x1] = range(gx, l_.tile_w, l_.width);
    e.bounds.push_back({"y", y0, y1});
    e.bounds.push_back({"x", x0, x1});
    manifest_.chunks.push_back(e);
    const ChunkExtent ext = checked_extent(view(), e);
    auto c = std::make_shared<FakeChunk>();
    // Taken after the push, so numbers start at 1 and follow manifest order. In the default layout
    // key {0, 1, 0} is chunk 3, whose values start at 3000.
    c->number = static_cast<int64_t>(manifest_.chunks.size());
    // The chunk is as large as its stored ranges, so local pixel (0, 0) is the first stored pixel,
    // which may lie before the core.
    c->geo = pixel_geometry(ext.stored_t.hi - ext.stored_t.lo, ext.stored_y.hi - ext.stored_y.lo,
                            ext.stored_x.hi - ext.stored_x.lo, l_.bands);
    chunks_[key] = c;
  }

  Layout l_;
  format::Meta meta_;
  format::Manifest manifest_;
  std::map<Key, std::shared_ptr<FakeChunk>> chunks_;
};

}  // namespace zema::dataset::mosaicfix
