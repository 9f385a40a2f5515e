// IEEE 754 binary16 ("half") <-> binary32 conversions. Floats round to the nearest half,
// ties to even; subnormals, infinities and signed zeros convert exactly; a NaN stays a NaN of
// the same sign with its leading payload bits and the quiet bit set. The bulk forms give the
// same bits as the scalar ones (they use F16C instructions where the CPU has them).
// Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace zema {

float half_to_float(uint16_t h);
uint16_t float_to_half(float f);

// REQUIRES: out.size() == in.size() (a ValueError otherwise).
void halves_to_floats(std::span<const uint16_t> in, std::span<float> out);
void floats_to_halves(std::span<const float> in, std::span<uint16_t> out);

}  // namespace zema
