// Spectral indices of plain band planes: NDVI, EVI, NDWI and NDMI, element by element.
// Stateless; any thread may call them. The caller owns every buffer.
//
// Each input band holds either one value per output element or a single value that stands
// for every element (a scalar band). The arithmetic runs in the element type, in the order
// the formulas below write it, so float bands give the same bits as numpy's float32 maths.
// Every denominator ends in + 1e-8, and a quotient that is not finite comes out as NaN.
#pragma once

#include <span>

namespace zema::analysis {

// Coefficients of the enhanced vegetation index, each taken in the bands' element type.
struct EviCoefficients {
  double g = 2.5;   // gain on the numerator
  double c1 = 6.0;  // red's weight in the aerosol term of the denominator
  double c2 = 7.5;  // blue's weight, subtracted
  double l = 1.0;   // canopy background term
};

// The index constant added last to every denominator.
inline constexpr double kIndexEpsilon = 1e-8;

// out = (nir - red) / ((nir + red) + 1e-8).
// REQUIRES (ValueError otherwise): each input holds out.size() values or exactly one.
void compute_ndvi(std::span<const float> red, std::span<const float> nir, std::span<float> out);
void compute_ndvi(std::span<const double> red, std::span<const double> nir, std::span<double> out);

// out = g * (nir - red) / ((((nir + c1 * red) - c2 * blue) + l) + 1e-8).
void compute_evi(std::span<const float> blue, std::span<const float> red,
                 std::span<const float> nir, const EviCoefficients& k, std::span<float> out);
void compute_evi(std::span<const double> blue, std::span<const double> red,
                 std::span<const double> nir, const EviCoefficients& k, std::span<double> out);

// out = (green - nir) / ((green + nir) + 1e-8).
void compute_ndwi(std::span<const float> green, std::span<const float> nir, std::span<float> out);
void compute_ndwi(std::span<const double> green, std::span<const double> nir,
                  std::span<double> out);

// out = (nir - swir) / ((nir + swir) + 1e-8).
void compute_ndmi(std::span<const float> nir, std::span<const float> swir, std::span<float> out);
void compute_ndmi(std::span<const double> nir, std::span<const double> swir, std::span<double> out);

}  // namespace zema::analysis
