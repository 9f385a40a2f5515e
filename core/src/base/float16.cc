#include "zema/base/float16.h"

#include <bit>
#include <cstddef>

#include <fmt/format.h>

#include "zema/base/error.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ZEMA_HAVE_F16C_PATH 1
#endif

namespace zema {

// Integer-only, so the result does not depend on the FPU's rounding or flush-to-zero modes.
float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FF;
  uint32_t bits;
  if (exp == 0x1F) {
    bits = sign | 0x7F800000 | (mant << 13) | (mant != 0 ? 0x400000 : 0);
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {
    // Subnormal half: normalise; every one is a normal float.
    uint32_t e = 113;
    while ((mant & 0x400) == 0) {
      mant <<= 1;
      --e;
    }
    bits = sign | (e << 23) | ((mant & 0x3FF) << 13);
  }
  return std::bit_cast<float>(bits);
}

uint16_t float_to_half(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const auto sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  const uint32_t ax = x & 0x7FFFFFFF;
  if (ax > 0x7F800000) return sign | 0x7E00 | static_cast<uint16_t>((ax >> 13) & 0x3FF);
  if (ax >= 0x477FF000) return sign | 0x7C00;  // from 65520 on, including inf
  if (ax >= 0x38800000) {                      // normal half
    const uint32_t odd = (ax >> 13) & 1;
    // Rebias the exponent (127 -> 15) and add just under half an ulp, plus one when odd.
    return sign | static_cast<uint16_t>((ax - 0x38000000 + 0xFFF + odd) >> 13);
  }
  if (ax <= 0x33000000) return sign;  // at most 2^-25: ties to the even zero
  // Subnormal half: units of 2^-24.
  const uint32_t e = ax >> 23;
  const uint32_t m = (ax & 0x7FFFFF) | 0x800000;
  const uint32_t shift = 126 - e;
  uint32_t h = m >> shift;
  const uint32_t rest = m & ((1u << shift) - 1);
  const uint32_t halfway = 1u << (shift - 1);
  if (rest > halfway || (rest == halfway && (h & 1))) ++h;
  return sign | static_cast<uint16_t>(h);
}

namespace {

void check_sizes(size_t in, size_t out) {
  if (in != out) {
    throw ValueError(
        fmt::format("half conversion needs equal sizes, got {} in and {} out", in, out));
  }
}

#ifdef ZEMA_HAVE_F16C_PATH
// Through cpuid, which both GCC and clang provide (clang's __builtin_cpu_supports knows no
// "f16c"): the CPU must have AVX and F16C, and the OS must save the YMM registers.
bool cpu_has_f16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kOsxsave = 1u << 27, kAvx = 1u << 28, kF16c = 1u << 29;
  if ((ecx & (kOsxsave | kAvx | kF16c)) != (kOsxsave | kAvx | kF16c)) return false;
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0x6) == 0x6;  // XMM and YMM state enabled
}

bool has_f16c() {
  static const bool yes = cpu_has_f16c();
  return yes;
}

__attribute__((target("avx,f16c"))) void halves_to_floats_f16c(const uint16_t* in, float* out,
                                                               size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) out[i] = half_to_float(in[i]);
}

__attribute__((target("avx,f16c"))) void floats_to_halves_f16c(const float* in, uint16_t* out,
                                                               size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 f = _mm256_loadu_ps(in + i);
    const __m128i h = _mm256_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < n; ++i) out[i] = float_to_half(in[i]);
}
#endif

}  // namespace

void halves_to_floats(std::span<const uint16_t> in, std::span<float> out) {
  check_sizes(in.size(), out.size());
#ifdef ZEMA_HAVE_F16C_PATH
  if (has_f16c()) return halves_to_floats_f16c(in.data(), out.data(), in.size());
#endif
  for (size_t i = 0; i < in.size(); ++i) out[i] = half_to_float(in[i]);
}

void floats_to_halves(std::span<const float> in, std::span<uint16_t> out) {
  check_sizes(in.size(), out.size());
#ifdef ZEMA_HAVE_F16C_PATH
  if (has_f16c()) return floats_to_halves_f16c(in.data(), out.data(), in.size());
#endif
  for (size_t i = 0; i < in.size(); ++i) out[i] = float_to_half(in[i]);
}

}  // namespace zema
