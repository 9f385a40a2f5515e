#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "collection_detail.h"
#include "zema/dataset/collection_query.h"

namespace zema::dataset {

namespace detail {

namespace {

bool holds(const std::array<double, 4>& b, double x, double y) {
  return b[0] <= x && x < b[2] && b[1] <= y && y < b[3];
}

constexpr size_t kLinearMembers = 4;
constexpr size_t kSlabCells = size_t{1} << 16;  // a table of this many cells stays in cache
constexpr size_t kSlabWork = size_t{1} << 24;   // members x cells spent building it, at most
constexpr size_t kCountedEdges = 16;  // up to this many edges a slab is found by counting

}  // namespace

MemberLookup::MemberLookup(const Collection& c) : boxes_(c.bbox_index()) {
  const size_t m = boxes_.size();
  if (m <= kLinearMembers) return;
  for (const auto& box : boxes_) {
    if (!(box[0] < box[2]) || !(box[1] < box[3])) continue;  // holds nothing (or NaN)
    ex_.push_back(box[0]);
    ex_.push_back(box[2]);
    ey_.push_back(box[1]);
    ey_.push_back(box[3]);
  }
  for (auto* e : {&ex_, &ey_}) {
    std::sort(e->begin(), e->end());
    e->erase(std::unique(e->begin(), e->end()), e->end());
  }
  const size_t cells = ex_.empty() ? 0 : (ex_.size() - 1) * (ey_.size() - 1);
  if (cells <= kSlabCells && cells * m <= kSlabWork) {
    kind_ = Kind::kSlabs;
    table_.assign(cells, -1);
    if (cells == 0) return;
    const size_t nx = ex_.size() - 1;
    const auto at = [](const std::vector<double>& e, double v) {
      return static_cast<size_t>(std::lower_bound(e.begin(), e.end(), v) - e.begin());
    };
    // Later members first, so that an earlier one overwrites them where they overlap.
    for (size_t k = m; k-- > 0;) {
      const auto& box = boxes_[k];
      if (!(box[0] < box[2]) || !(box[1] < box[3])) continue;
      const size_t i0 = at(ex_, box[0]), i1 = at(ex_, box[2]);
      for (size_t j = at(ey_, box[1]); j < at(ey_, box[3]); ++j) {
        std::fill(table_.begin() + j * nx + i0, table_.begin() + j * nx + i1,
                  static_cast<int32_t>(k));
      }
    }
    return;
  }
  const auto b = *c.bounds();
  side_ = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(m))));
  origin_ = {b[0], b[1]};
  cell_ = {(b[2] - b[0]) / static_cast<double>(side_), (b[3] - b[1]) / static_cast<double>(side_)};
  bounds_ = b;
  if (!(cell_[0] > 0) || !(cell_[1] > 0) || !std::isfinite(cell_[0]) ||
      !std::isfinite(cell_[1])) {
    return;
  }
  kind_ = Kind::kBins;
  // floor((v - origin) / cell) grows with v, so the bin of a point inside a box lies within
  // the bins of the box's edges.
  bins_.resize(static_cast<size_t>(side_ * side_));
  for (size_t k = 0; k < m; ++k) {
    const auto& box = boxes_[k];
    if (!(box[0] < box[2]) || !(box[1] < box[3])) continue;
    const int64_t x0 = bin(box[0], 0), x1 = bin(box[2], 0);
    const int64_t y0 = bin(box[1], 1), y1 = bin(box[3], 1);
    for (int64_t yb = y0; yb <= y1; ++yb) {
      for (int64_t xb = x0; xb <= x1; ++xb) {
        bins_[yb * side_ + xb].push_back(static_cast<uint32_t>(k));
      }
    }
  }
}

int32_t MemberLookup::find(double x, double y) const {
  switch (kind_) {
    case Kind::kSlabs:
      if (!(ex_.size() > 1 && ex_.front() <= x && x < ex_.back() && ey_.front() <= y &&
            y < ey_.back())) {
        return -1;
      }
      return table_[slab(ey_, y) * (ex_.size() - 1) + slab(ex_, x)];
    case Kind::kBins:
      if (!(bounds_[0] <= x && x < bounds_[2] && bounds_[1] <= y && y < bounds_[3])) return -1;
      for (uint32_t k : bins_[bin(y, 1) * side_ + bin(x, 0)]) {
        if (holds(boxes_[k], x, y)) return static_cast<int32_t>(k);
      }
      return -1;
    case Kind::kLinear:
      break;
  }
  for (size_t k = 0; k < boxes_.size(); ++k) {
    if (holds(boxes_[k], x, y)) return static_cast<int32_t>(k);
  }
  return -1;
}

void MemberLookup::find_all(const double* xy, size_t n, int32_t* out) const {
  if (kind_ == Kind::kSlabs && ex_.size() > 1 && ey_.size() > 1) {
    const size_t edges = std::max(ex_.size(), ey_.size());
    if (edges <= 6) return find_counted<4>(xy, n, out);
    if (edges <= 10) return find_counted<8>(xy, n, out);
    if (edges <= kCountedEdges) return find_counted<kCountedEdges>(xy, n, out);
  }
  for (size_t i = 0; i < n; ++i) out[i] = find(xy[2 * i], xy[2 * i + 1]);
}

// The slab lookup with the inner edges counted over K slots, the spare ones +inf: a fixed run
// of compares without branches, and a table entry read for every point (a point outside
// counts to a cell of the table too) and kept only when the point is inside.
template <size_t K>
void MemberLookup::find_counted(const double* xy, size_t n, int32_t* out) const {
  std::array<double, K> ix, iy;
  ix.fill(std::numeric_limits<double>::infinity());
  iy.fill(std::numeric_limits<double>::infinity());
  std::copy(ex_.begin() + 1, ex_.end() - 1, ix.begin());
  std::copy(ey_.begin() + 1, ey_.end() - 1, iy.begin());
  const double x0 = ex_.front(), x1 = ex_.back(), y0 = ey_.front(), y1 = ey_.back();
  const size_t nx = ex_.size() - 1;
  const int32_t* table = table_.data();
  for (size_t i = 0; i < n; ++i) {
    const double x = xy[2 * i], y = xy[2 * i + 1];
    size_t kx = 0, ky = 0;
    for (size_t j = 0; j < K; ++j) {
      kx += ix[j] <= x;
      ky += iy[j] <= y;
    }
    const bool in = (x0 <= x) & (x < x1) & (y0 <= y) & (y < y1);
    const int32_t k = table[ky * nx + kx];
    out[i] = in ? k : -1;
  }
}

// The last edge at or below v. REQUIRES: e.front() <= v < e.back().
size_t MemberLookup::slab(const std::vector<double>& e, double v) {
  if (e.size() <= kCountedEdges) {
    // Counting the inner edges at or below v needs no chain of dependent loads.
    size_t k = 0;
    for (size_t i = 1; i + 1 < e.size(); ++i) k += e[i] <= v;
    return k;
  }
  const double* base = e.data();
  for (size_t len = e.size(); len > 1;) {
    const size_t half = len / 2;
    base = base[half] <= v ? base + half : base;  // no branch to mispredict
    len -= half;
  }
  return static_cast<size_t>(base - e.data());
}

int64_t MemberLookup::bin(double v, int axis) const {
  const double k = std::floor((v - origin_[axis]) / cell_[axis]);
  return static_cast<int64_t>(std::clamp(k, 0.0, static_cast<double>(side_ - 1)));
}

}  // namespace detail

std::vector<int64_t> member_indices(const Collection& c, std::span<const double> xy) {
  const size_t n = xy.size() / 2;
  std::vector<int64_t> out(n);
  const detail::MemberLookup lookup(c);
  // Each point's answer depends on that point alone, so points are looked up in parallel.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, detail::kPointGrain), [&](const auto& r) {
    std::array<int32_t, 1024> found;
    for (size_t b = r.begin(); b < r.end(); b += found.size()) {
      const size_t k = std::min(found.size(), r.end() - b);
      lookup.find_all(xy.data() + 2 * b, k, found.data());
      std::copy_n(found.begin(), k, out.begin() + static_cast<ptrdiff_t>(b));
    }
  });
  return out;
}

}  // namespace zema::dataset
