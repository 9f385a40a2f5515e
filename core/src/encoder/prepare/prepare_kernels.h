// SIMD kernels of training-data preparation over a band pattern: a flat run of values whose
// position i belongs to pattern slot i % period (the bands of a row repeated, so that slot j
// is band j % bands). Compiled for every instruction set Highway supports and chosen at run
// time. Plain header, no SIMD types. Stateless; safe from any thread.
#pragma once

#include <cstddef>

namespace zema::encoder {

// For every i < n with slot j = i % period: mn[j] = min(mn[j], v[i]), mx[j] = max(mx[j],
// v[i]) and bad[j] += v[i] - v[i], so bad[j] stays 0 unless a value is infinite or NaN (the
// extremes are then meaningless). REQUIRES: period a multiple of 16.
void pattern_extremes(const float* v, size_t n, size_t period, float* mn, float* mx, float* bad);
void pattern_extremes(const double* v, size_t n, size_t period, double* mn, double* mx,
                      double* bad);

// v[i] = (v[i] - lo[j]) / den[j], each operation rounded to the element type.
// REQUIRES: period a multiple of 16.
void pattern_normalize(float* v, size_t n, size_t period, const float* lo, const float* den);
void pattern_normalize(double* v, size_t n, size_t period, const double* lo, const double* den);

// The two halves of pattern_normalize, for callers that round in between (float16).
void pattern_subtract(float* v, size_t n, size_t period, const float* lo);
void pattern_divide(float* v, size_t n, size_t period, const float* den);

}  // namespace zema::encoder
