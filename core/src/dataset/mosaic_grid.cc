// Grid decoding of one chunk: the query coordinates of the four normalisation modes, the
// model calls, the block-cell pick and the de-normalisation.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "zema/base/error.h"
#include "zema/dataset/mosaic.h"

namespace zema::dataset {

namespace {

// Python's floor division and modulo, so a negative index still names a cell in its block.
int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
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
  explicit TorchSpatial(const reader::ChunkGeometry& g) : g_(g), mode_(g.norm_mode.value_or(2)) {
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
    a_ = static_cast<float>(number(tf[0], "transform coefficient"));
    c_ = static_cast<float>(number(tf[2], "transform coefficient"));
    e_ = static_cast<float>(number(tf[4], "transform coefficient"));
    f_ = static_cast<float>(number(tf[5], "transform coefficient"));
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

  int64_t dims() const { return (mode_ == 2 || mode_ == 3) ? 2 : 3; }

  void put(int64_t row, int64_t col, float* dst) const {
    const auto r = static_cast<float>(row), c = static_cast<float>(col);
    if (mode_ == 3) {
      dst[0] = clip01((c + 0.5f) / static_cast<float>(g_.width));
      dst[1] = clip01((r + 0.5f) / static_cast<float>(g_.height));
      return;
    }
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

std::vector<float> native_grid_coords(const reader::ChunkGeometry& g, const GridRequest& r) {
  if (!g.norm_mode_3 || !g.norm_mode) {
    throw NotImplementedError("native viewer render supports norm_mode=3 only");
  }
  g.require_shape();
  const double hc = static_cast<double>(g.height), wc = static_cast<double>(g.width);
  const double h_blk = static_cast<double>((g.height + r.bh - 1) / r.bh);
  const double w_blk = static_cast<double>((g.width + r.bw - 1) / r.bw);
  std::vector<float> out;
  out.reserve(static_cast<size_t>(r.size()) * 3);
  const auto t = static_cast<float>(r.t);
  for (int64_t row : r.rows) {
    const double y = r.blocked() ? (static_cast<double>(floor_div(row, r.bh)) + 0.5) / h_blk
                                 : (static_cast<double>(row) + 0.5) / hc;
    for (int64_t col : r.cols) {
      const double x = r.blocked() ? (static_cast<double>(floor_div(col, r.bw)) + 0.5) / w_blk
                                   : (static_cast<double>(col) + 0.5) / wc;
      out.push_back(static_cast<float>(clip01(x)));
      out.push_back(static_cast<float>(clip01(y)));
      out.push_back(t);
    }
  }
  return out;
}

std::vector<float> tcnn_grid_coords(const reader::ChunkGeometry& g, const GridRequest& r,
                                    int64_t& columns) {
  // Block mode in pixel coordinates takes the block's centre on the block grid; in the
  // other modes the block's indices stand where pixel indices would.
  const bool block_centres = r.blocked() && g.norm_mode == 3;
  std::optional<TorchSpatial> spatial;
  if (!block_centres) spatial.emplace(g);
  const int64_t d = spatial ? spatial->dims() : 2;
  columns = d + 1;
  std::vector<float> out(static_cast<size_t>(r.size() * columns));
  float h_blk = 1, w_blk = 1;
  if (r.blocked()) {
    g.require_shape();
    h_blk = static_cast<float>((g.height + r.bh - 1) / r.bh);
    w_blk = static_cast<float>((g.width + r.bw - 1) / r.bw);
  }
  const auto t = static_cast<float>(r.t);
  float* dst = out.data();
  for (int64_t row : r.rows) {
    const int64_t br = r.blocked() ? floor_div(row, r.bh) : row;
    for (int64_t col : r.cols) {
      const int64_t bc = r.blocked() ? floor_div(col, r.bw) : col;
      if (block_centres) {
        dst[0] = clip01((static_cast<float>(bc) + 0.5f) / w_blk);
        dst[1] = clip01((static_cast<float>(br) + 0.5f) / h_blk);
      } else {
        spatial->put(br, bc, dst);
      }
      dst[d] = t;
      dst += columns;
    }
  }
  return out;
}

void decode_grid(MosaicChunk& chunk, const GridRequest& r, std::span<float> out) {
  const std::string backend = chunk.backend();
  const reader::ChunkGeometry& g = chunk.geometry();
  std::vector<float> coords;
  int64_t columns = 3;
  if (backend == "native") {
    coords = native_grid_coords(g, r);
  } else if (backend == "tcnn") {
    coords = tcnn_grid_coords(g, r, columns);
  } else {
    throw RuntimeError("Unsupported viewer decode backend: " + backend);
  }
  const int64_t bands = g.bands;
  const int64_t width = r.blocked() ? r.bh * r.bw * bands : bands;
  if (width != g.output_dim()) {
    throw ValueError("a block of " + std::to_string(r.bh) + "x" + std::to_string(r.bw) +
                     " needs " + std::to_string(width) + " outputs per query; the chunk's model has " +
                     std::to_string(g.output_dim()));
  }
  const reader::Denorm& denorm = g.require_denorm();
  const int64_t n = r.size();
  if (static_cast<int64_t>(out.size()) != n * bands) {
    throw ValueError("the grid result holds " + std::to_string(out.size()) + " values, not " +
                     std::to_string(n * bands));
  }
  if (n == 0) return;
  std::vector<float> raw;
  std::span<float> answer = out;
  if (r.blocked()) {
    raw.resize(static_cast<size_t>(n * width));
    answer = raw;
  }
  const int64_t batch = backend == "native" ? n : kTorchBatch;
  for (int64_t s = 0; s < n; s += batch) {
    const int64_t e = std::min(s + batch, n);
    chunk.forward(std::span<const float>(coords).subspan(static_cast<size_t>(s * columns),
                                                         static_cast<size_t>((e - s) * columns)),
                  columns,
                  answer.subspan(static_cast<size_t>(s * width), static_cast<size_t>((e - s) * width)));
  }
  if (r.blocked()) {
    size_t k = 0;
    for (int64_t row : r.rows) {
      const int64_t cell_r = floor_mod(row, r.bh);
      for (int64_t col : r.cols) {
        const int64_t slot = (cell_r * r.bw + floor_mod(col, r.bw)) * bands;
        std::copy_n(raw.data() + k * width + slot, bands, out.data() + k * bands);
        ++k;
      }
    }
  }
  reader::denorm_in_place(denorm, bands, out);
}

}  // namespace zema::dataset
