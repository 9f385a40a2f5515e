#include "zema/analysis/vegetation.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "zema/base/error.h"

namespace zema::analysis {
namespace {

// One input band as a base pointer and a step: 1 walks the plane, 0 repeats a scalar band.
template <class T>
struct Lane {
  const T* p;
  size_t step;
  T operator[](size_t i) const { return p[i * step]; }
};

template <class T>
Lane<T> lane(std::span<const T> band, size_t n, const char* name) {
  if (band.size() != n && band.size() != 1) {
    throw ValueError(std::string(name) + " holds " + std::to_string(band.size()) +
                     " values where " + std::to_string(n) +
                     " (or one for the whole plane) were expected");
  }
  return {band.data(), band.size() == n ? size_t{1} : size_t{0}};
}

template <class T>
T finite_or_nan(T q) {
  return std::isfinite(q) ? q : std::numeric_limits<T>::quiet_NaN();
}

// (a - b) / ((a + b) + eps), the normalised difference the three two-band indices share.
template <class T>
void normalised_difference(std::span<const T> a, std::span<const T> b, std::span<T> out,
                           const char* a_name, const char* b_name) {
  const size_t n = out.size();
  const Lane<T> x = lane(a, n, a_name), y = lane(b, n, b_name);
  const T eps = static_cast<T>(kIndexEpsilon);
  for (size_t i = 0; i < n; ++i) {
    const T u = x[i], v = y[i];
    out[i] = finite_or_nan((u - v) / ((u + v) + eps));
  }
}

template <class T>
void evi(std::span<const T> blue, std::span<const T> red, std::span<const T> nir,
         const EviCoefficients& k, std::span<T> out) {
  const size_t n = out.size();
  const Lane<T> b = lane(blue, n, "blue"), r = lane(red, n, "red"), v = lane(nir, n, "nir");
  const T g = static_cast<T>(k.g), c1 = static_cast<T>(k.c1), c2 = static_cast<T>(k.c2),
          l = static_cast<T>(k.l), eps = static_cast<T>(kIndexEpsilon);
  for (size_t i = 0; i < n; ++i) {
    const T num = g * (v[i] - r[i]);
    const T den = (((v[i] + c1 * r[i]) - c2 * b[i]) + l) + eps;
    out[i] = finite_or_nan(num / den);
  }
}

}  // namespace

void compute_ndvi(std::span<const float> red, std::span<const float> nir, std::span<float> out) {
  normalised_difference(nir, red, out, "nir", "red");
}
void compute_ndvi(std::span<const double> red, std::span<const double> nir, std::span<double> out) {
  normalised_difference(nir, red, out, "nir", "red");
}

void compute_evi(std::span<const float> blue, std::span<const float> red,
                 std::span<const float> nir, const EviCoefficients& k, std::span<float> out) {
  evi(blue, red, nir, k, out);
}
void compute_evi(std::span<const double> blue, std::span<const double> red,
                 std::span<const double> nir, const EviCoefficients& k, std::span<double> out) {
  evi(blue, red, nir, k, out);
}

void compute_ndwi(std::span<const float> green, std::span<const float> nir, std::span<float> out) {
  normalised_difference(green, nir, out, "green", "nir");
}
void compute_ndwi(std::span<const double> green, std::span<const double> nir,
                  std::span<double> out) {
  normalised_difference(green, nir, out, "green", "nir");
}

void compute_ndmi(std::span<const float> nir, std::span<const float> swir, std::span<float> out) {
  normalised_difference(nir, swir, out, "nir", "swir");
}
void compute_ndmi(std::span<const double> nir, std::span<const double> swir,
                  std::span<double> out) {
  normalised_difference(nir, swir, out, "nir", "swir");
}

}  // namespace zema::analysis
