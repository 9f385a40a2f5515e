// Grid decoding of one chunk: the query coordinates of the four normalisation modes, the
// model calls, the block-cell pick and the de-normalisation.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mosaic_rows.h"
#include "zema/base/error.h"
#include "zema/dataset/mosaic.h"

namespace zema::dataset {

namespace {

// Python's floor division and modulo, so a negative index still names a cell in its block.
int64_t floor_div(int64_t a, int64_t b) {
  // C++ division truncates towards zero, so the quotient is one too high when the signs differ and
  // a remainder is left. For a = -1, b = 2 the quotient is 0 and the result -1; for -4 and 2
  // nothing is left over and it stays -2.
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
// Takes the sign of b, so with a positive block size the result lies in [0, b) and can serve as a
// cell index: -1 modulo 2 is -1 - (-1 * 2) = 1.
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

template <class T>
T clip01(T v) {
  return std::clamp(v, T(0), T(1));
}

double number(const Json& v, const std::string& what) {
  if (!v.is_number()) throw TypeError(what + " must be a number");
  return v.get<double>();
}

// p[key] as float32; KeyError for a missing key.
float param(const Json& p, const char* key) {
  if (!p.is_object()) throw TypeError("the chunk's normalisation parameters must be a dict");
  auto it = p.find(key);
  if (it == p.end()) throw KeyError(std::string("'") + key + "'");
  return static_cast<float>(number(*it, key));
}

// Spatial coordinates of (row, col) for the torch network, float32 arithmetic throughout.
class TorchSpatial {
 public:
  // An absent norm_mode counts as 2, which makes both the transform and local_planar_params
  // mandatory. The geometry is held by reference and must outlive this object.
  explicit TorchSpatial(const reader::ChunkGeometry& g) : g_(g), mode_(g.norm_mode.value_or(2)) {
    // Mode 3 works from the chunk's height and width alone, so it returns before the transform is
    // demanded.
    if (mode_ == 3) {
      g.require_shape();
      return;
    }
    if (!g.transform || g.transform->is_null()) {
      throw RuntimeError("GeoTransform is required for tcnn norm_mode 0, 1, or 2");
    }
    const Json& tf = *g.transform;
    if (!tf.is_array() || tf.size() < 6) {
      throw ValueError("transform must hold six coefficients a, b, c, d, e, f");
    }
    // Coefficients 1 and 3 are not read: longitude depends on the column alone and latitude on the
    // row alone.
    a_ = static_cast<float>(number(tf[0], "transform coefficient"));
    c_ = static_cast<float>(number(tf[2], "transform coefficient"));
    e_ = static_cast<float>(number(tf[4], "transform coefficient"));
    f_ = static_cast<float>(number(tf[5], "transform coefficient"));
    // Mode 1 without local_xyz_params is no error: xyz_local_ stays false and put() scales it like
    // mode 0.
    if (mode_ == 2) {
      if (!g.local_planar_params) {
        throw RuntimeError("local_planar_params are required for norm_mode=2");
      }
      const Json& p = *g.local_planar_params;
      lo_[0] = param(p, "lon_min");
      span_[0] = param(p, "lon_span");
      lo_[1] = param(p, "lat_min");
      span_[1] = param(p, "lat_span");
    } else if (mode_ == 1 && g.local_xyz_params) {
      const Json& q = *g.local_xyz_params;
      xyz_local_ = true;
      const char* mins[] = {"x_min", "y_min", "z_min"};
      const char* spans[] = {"x_span", "y_span", "z_span"};
      for (int k = 0; k < 3; ++k) {
        lo_[k] = param(q, mins[k]);
        span_[k] = param(q, spans[k]);
      }
    }
  }

  // Must agree with the number of values put() writes, since callers size their rows and place the
  // time column by it.
  int64_t dims() const { return (mode_ == 2 || mode_ == 3) ? 2 : 3; }

  void put(int64_t row, int64_t col, float* dst) const {
    const auto r = static_cast<float>(row), c = static_cast<float>(col);
    if (mode_ == 3) {
      dst[0] = clip01((c + 0.5f) / static_cast<float>(g_.width));
      dst[1] = clip01((r + 0.5f) / static_cast<float>(g_.height));
      return;
    }
    // The half moves from the pixel's corner to its centre: with a = 2 and c = -1, column 0 gives
    // -1 + 0.5 * 2 = 0.
    const float lon = c_ + (c + 0.5f) * a_;
    const float lat = f_ + (r + 0.5f) * e_;
    if (mode_ == 2) {
      dst[0] = clip01((lon - lo_[0]) / span_[0]);
      dst[1] = clip01((lat - lo_[1]) / span_[1]);
      return;
    }
    constexpr float kRad = std::numbers::pi_v<float> / 180.0f;
    const float lam = lon * kRad, phi = lat * kRad;
    const float xyz[3] = {std::cos(phi) * std::cos(lam), std::cos(phi) * std::sin(lam),
                          std::sin(phi)};
    for (int k = 0; k < 3; ++k) {
      // Components on the unit sphere lie in [-1, 1], so adding 1 and halving brings them to [0,
      // 1], with 0 landing on 0.5. Local minima and spans may leave a point outside their box,
      // hence the clip on that branch only.
      dst[k] = xyz_local_ ? clip01((xyz[k] - lo_[k]) / span_[k]) : (xyz[k] + 1.0f) * 0.5f;
    }
  }

 private:
  const reader::ChunkGeometry& g_;
  int64_t mode_;
  float a_ = 0, c_ = 0, e_ = 0, f_ = 0;
  float lo_[3] = {0, 0, 0}, span_[3] = {1, 1, 1};
  bool xyz_local_ = false;
};

}  // namespace

namespace {

// The native queries of r into out (r.size() * 3 floats): each row's y and each column's x
// computed once in double, rounded once to float32.
void native_coords_into(const reader::ChunkGeometry& g, const GridRequest& r,
                        std::span<float> out) {
  // Both the flag and a present norm_mode are required; the mode's value is not compared here.
  if (!g.norm_mode_3 || !g.norm_mode) {
    throw NotImplementedError("native viewer render supports norm_mode=3 only");
  }
  g.require_shape();
  const double hc = static_cast<double>(g.height), wc = static_cast<double>(g.width);
  // Rounds up, so a partial block at the edge counts as a whole one: height 5 with blocks of 2
  // gives (5 + 2 - 1) / 2 = 3.
  const double h_blk = static_cast<double>((g.height + r.bh - 1) / r.bh);
  const double w_blk = static_cast<double>((g.width + r.bw - 1) / r.bw);
  std::vector<float> xs(r.cols.size());
  for (size_t j = 0; j < xs.size(); ++j) {
    const int64_t col = r.cols[j];
    // All columns of a block share one x, because one query answers for the whole block. Column 3
    // with blocks of 2 in a width of 6 is block 1 of 3, so x = 1.5 / 3 = 0.5.
    const double x = r.blocked() ? (static_cast<double>(floor_div(col, r.bw)) + 0.5) / w_blk
                                 : (static_cast<double>(col) + 0.5) / wc;
    xs[j] = static_cast<float>(clip01(x));
  }
  const auto t = static_cast<float>(r.t);
  const auto nx = static_cast<int64_t>(xs.size());
  mosaic_rows::each_row(static_cast<int64_t>(r.rows.size()), nx, [&](int64_t i) {
    const int64_t row = r.rows[static_cast<size_t>(i)];
    const double yd = r.blocked() ? (static_cast<double>(floor_div(row, r.bh)) + 0.5) / h_blk
                                  : (static_cast<double>(row) + 0.5) / hc;
    const auto y = static_cast<float>(clip01(yd));
    // Row i owns the nx * 3 floats from here on, so the tasks write without locking; xs is only
    // read by then.
    float* dst = out.data() + i * nx * 3;
    for (int64_t j = 0; j < nx; ++j, dst += 3) {
      dst[0] = xs[static_cast<size_t>(j)];
      dst[1] = y;
      dst[2] = t;
    }
  });
}

// The torch queries of r into out (r.size() * columns floats), columns from tcnn_spatial.
void tcnn_coords_into(const reader::ChunkGeometry& g, const GridRequest& r, int64_t columns,
                      const std::optional<TorchSpatial>& spatial, std::span<float> out) {
  float h_blk = 1, w_blk = 1;
  if (r.blocked()) {
    g.require_shape();
    // Kept in float32 like the rest of the torch path; computing in double, as the native path
    // does, could change the last bit of a coordinate.
    h_blk = static_cast<float>((g.height + r.bh - 1) / r.bh);
    w_blk = static_cast<float>((g.width + r.bw - 1) / r.bw);
  }
  const int64_t d = columns - 1;
  const auto t = static_cast<float>(r.t);
  const auto nx = static_cast<int64_t>(r.cols.size());
  mosaic_rows::each_row(static_cast<int64_t>(r.rows.size()), nx, [&](int64_t i) {
    const int64_t row = r.rows[static_cast<size_t>(i)];
    const int64_t br = r.blocked() ? floor_div(row, r.bh) : row;
    float* dst = out.data() + i * nx * columns;
    for (int64_t col : r.cols) {
      const int64_t bc = r.blocked() ? floor_div(col, r.bw) : col;
      if (!spatial) {
        dst[0] = clip01((static_cast<float>(bc) + 0.5f) / w_blk);
        dst[1] = clip01((static_cast<float>(br) + 0.5f) / h_blk);
      } else {
        // In block mode br and bc are block indices, which put() treats as pixel indices.
        spatial->put(br, bc, dst);
      }
      dst[d] = t;
      dst += columns;
    }
  });
}

// Block mode in pixel coordinates takes the block's centre on the block grid; in the other
// modes the block's indices stand where pixel indices would (null: block centres).
int64_t tcnn_spatial(const reader::ChunkGeometry& g, const GridRequest& r,
                     std::optional<TorchSpatial>& spatial) {
  // Building the helper also checks the geometry, so missing parameters throw here, before any
  // coordinate is written. An absent norm_mode does not equal 3 and so gets a helper too.
  if (!(r.blocked() && g.norm_mode == 3)) spatial.emplace(g);
  // The extra column is time: modes 2 and 3 give three columns, modes 0 and 1 give four.
  return (spatial ? spatial->dims() : 2) + 1;
}

}  // namespace

std::vector<float> native_grid_coords(const reader::ChunkGeometry& g, const GridRequest& r) {
  std::vector<float> out(static_cast<size_t>(r.size()) * 3);
  native_coords_into(g, r, out);
  return out;
}

std::vector<float> tcnn_grid_coords(const reader::ChunkGeometry& g, const GridRequest& r,
                                    int64_t& columns) {
  std::optional<TorchSpatial> spatial;
  columns = tcnn_spatial(g, r, spatial);
  std::vector<float> out(static_cast<size_t>(r.size() * columns));
  tcnn_coords_into(g, r, columns, spatial, out);
  return out;
}

// Fills out with one value per band for each (row, col) pair, rows outermost. Coordinates are
// built first, then the sizes are checked, the model is run, cells are picked in block mode, and
// the values are de-normalised in place. A caller passing keep lends the scratch buffers;
// otherwise they last for this call.
void decode_grid(MosaicChunk& chunk, const GridRequest& r, std::span<float> out,
                 GridBuffers* keep) {
  const std::string backend = chunk.backend();
  const reader::ChunkGeometry& g = chunk.geometry();
  GridBuffers local;
  GridBuffers& b = keep != nullptr ? *keep : local;
  int64_t columns = 3;
  std::optional<TorchSpatial> spatial;
  if (backend == "native") {
    native_coords_into(g, r, b.coords_for(r.size() * 3));
  } else if (backend == "tcnn") {
    columns = tcnn_spatial(g, r, spatial);
    tcnn_coords_into(g, r, columns, spatial, b.coords_for(r.size() * columns));
  } else {
    throw RuntimeError("Unsupported viewer decode backend: " + backend);
  }
  // Asks for the same size as the fill above and relies on getting the same storage back, contents
  // intact.
  const std::span<const float> coords = b.coords_for(r.size() * columns);
  const int64_t bands = g.bands;
  // In block mode one query returns every pixel of its block: 2x2 blocks with 2 bands need 8
  // outputs.
  const int64_t width = r.blocked() ? r.bh * r.bw * bands : bands;
  if (width != g.output_dim()) {
    throw ValueError("a block of " + std::to_string(r.bh) + "x" + std::to_string(r.bw) + " needs " +
                     std::to_string(width) + " outputs per query; the chunk's model has " +
                     std::to_string(g.output_dim()));
  }
  // Fetched before the model runs, so a chunk lacking these parameters fails before the costly
  // part.
  const reader::Denorm& denorm = g.require_denorm();
  const int64_t n = r.size();
  if (static_cast<int64_t>(out.size()) != n * bands) {
    throw ValueError("the grid result holds " + std::to_string(out.size()) + " values, not " +
                     std::to_string(n * bands));
  }
  // An empty request still passes through all the checks above, but never reaches the model.
  if (n == 0) return;
  std::span<float> answer = out;
  // Without blocks the model writes straight into out. With blocks its answers are bh * bw times
  // larger, so they go to a scratch buffer first.
  if (r.blocked()) answer = b.raw_for(n * width);
  // The native backend takes all queries in one call; the torch one gets at most kTorchBatch, so
  // one query over the limit makes a second call of size 1.
  const int64_t batch = backend == "native" ? n : kTorchBatch;
  for (int64_t s = 0; s < n; s += batch) {
    const int64_t e = std::min(s + batch, n);
    chunk.forward(
        coords.subspan(static_cast<size_t>(s * columns), static_cast<size_t>((e - s) * columns)),
        columns,
        answer.subspan(static_cast<size_t>(s * width), static_cast<size_t>((e - s) * width)));
  }
  if (r.blocked()) {
    const auto nx = static_cast<int64_t>(r.cols.size());
    mosaic_rows::each_row(static_cast<int64_t>(r.rows.size()), nx, [&](int64_t i) {
      const int64_t cell_r = floor_mod(r.rows[static_cast<size_t>(i)], r.bh);
      for (int64_t j = 0; j < nx; ++j) {
        const int64_t k = i * nx + j;
        // Cells are stored row by row with their bands together. With 2x2 blocks and 2 bands, row
        // 4, column 3 is cell (0, 1), and its values start at (0 * 2 + 1) * 2 = 2.
        const int64_t slot =
            (cell_r * r.bw + floor_mod(r.cols[static_cast<size_t>(j)], r.bw)) * bands;
        std::copy_n(answer.data() + k * width + slot, bands, out.data() + k * bands);
      }
    });
  }
  if (denorm.per_band && static_cast<int64_t>(denorm.lo_b.size()) != bands) {
    reader::denorm_in_place(denorm, bands, out.first(0));  // its error, before any task
  }
  // Pieces are cut at multiples of bands, so each starts at band 0 and per-band limits stay lined
  // up.
  mosaic_rows::each_piece(
      out, bands, [&](std::span<float> part) { reader::denorm_in_place(denorm, bands, part); });
}

}  // namespace zema::dataset
