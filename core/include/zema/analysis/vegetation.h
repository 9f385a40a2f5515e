// Spectral indices of plain band planes: NDVI, EVI, NDWI and NDMI, element by element.
// Stateless; any thread may call them. The caller owns every buffer.
//
// Each input band holds either one value per output element or a single value that stands
// for every element (a scalar band). The arithmetic runs in the element type, in the order
// the formulas below write it, without fused multiply-adds, so the results equal numpy's
// evaluation of the same expressions bit for bit. Every denominator ends in + 1e-8, and a
// quotient that is not finite comes out as NaN. One fused pass per index, vectorised for
// the instruction set found at run time and spread over TBB's threads for large planes.
#pragma once

#include <optional>
#include <span>

namespace zema::analysis {

// Coefficients of the enhanced vegetation index, each taken in the bands' element type.
struct EviCoefficients {
  double g = 2.5;   // gain on the numerator
  double c1 = 6.0;  // red's weight in the aerosol term of the denominator
  double c2 = 7.5;  // blue's weight, subtracted
  double l = 1.0;   // canopy background term
};

// Terms of the EVI formula its caller has evaluated already, each standing for every element.
// numpy evaluates an operation between two scalars in the scalars' own promotion (Python
// numbers in double) before the result meets an array, so a scalar band's terms are folded
// by the caller and only rounded to the element type here.
struct EviFolded {
  std::optional<double> num;         // g * (nir - red), when nir and red are scalars
  std::optional<double> c1_red;      // c1 * red, when red is a scalar
  std::optional<double> nir_c1_red;  // nir + c1 * red, when nir and red are scalars
  std::optional<double> c2_blue;     // c2 * blue, when blue is a scalar
};

// The index constant added last to every denominator.
inline constexpr double kIndexEpsilon = 1e-8;

// out = (nir - red) / ((nir + red) + 1e-8).
// REQUIRES (ValueError otherwise): each input holds out.size() values or exactly one.
void compute_ndvi(std::span<const float> red, std::span<const float> nir, std::span<float> out);
void compute_ndvi(std::span<const double> red, std::span<const double> nir, std::span<double> out);

// out = g * (nir - red) / ((((nir + c1 * red) - c2 * blue) + l) + 1e-8), a folded term in
// place of the one it stands for.
void compute_evi(std::span<const float> blue, std::span<const float> red,
                 std::span<const float> nir, const EviCoefficients& k, std::span<float> out,
                 const EviFolded& folded = {});
void compute_evi(std::span<const double> blue, std::span<const double> red,
                 std::span<const double> nir, const EviCoefficients& k, std::span<double> out,
                 const EviFolded& folded = {});

// out = (green - nir) / ((green + nir) + 1e-8).
void compute_ndwi(std::span<const float> green, std::span<const float> nir, std::span<float> out);
void compute_ndwi(std::span<const double> green, std::span<const double> nir,
                  std::span<double> out);

// out = (nir - swir) / ((nir + swir) + 1e-8).
void compute_ndmi(std::span<const float> nir, std::span<const float> swir, std::span<float> out);
void compute_ndmi(std::span<const double> nir, std::span<const double> swir, std::span<double> out);

// The plain loops the vector kernels are tested against, on one thread, with the same
// REQUIRES: out = (a - b) / ((a + b) + 1e-8), and the EVI formula above.
void normalised_difference_scalar(std::span<const float> a, std::span<const float> b,
                                  std::span<float> out);
void normalised_difference_scalar(std::span<const double> a, std::span<const double> b,
                                  std::span<double> out);
void evi_scalar(std::span<const float> blue, std::span<const float> red,
                std::span<const float> nir, const EviCoefficients& k, std::span<float> out,
                const EviFolded& folded = {});
void evi_scalar(std::span<const double> blue, std::span<const double> red,
                std::span<const double> nir, const EviCoefficients& k, std::span<double> out,
                const EviFolded& folded = {});

}  // namespace zema::analysis
