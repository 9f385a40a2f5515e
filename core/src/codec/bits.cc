// Highway kernels of the mask and residual payloads; compiled once per target by foreach_target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "../src/codec/bits.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "zema/codec/bits.h"

HWY_BEFORE_NAMESPACE();
namespace zema::codec {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Unpacks whole bytes, 8 outputs per input byte; returns how many input bytes it consumed
// (the caller finishes the rest). Each 16-byte load is broadcast to every 128-bit block, and
// a byte shuffle spreads one source byte over 8 lanes, which a bit mask and a min reduce to
// 0 or 1: no per-bit work.
size_t UnpackBytesImpl(const uint8_t* HWY_RESTRICT packed, size_t n_bytes,
                       uint8_t* HWY_RESTRICT out) {
#if HWY_TARGET == HWY_SCALAR
  (void)packed;
  (void)n_bytes;
  (void)out;
  return 0;
#else
  const hn::ScalableTag<uint8_t> d;
  const size_t N = hn::Lanes(d);
  if (N < 16 || N > 128) return 0;
  const size_t per_vec = N / 8;           // input bytes one output vector covers
  const size_t vecs_per_load = 16 / per_vec;
  HWY_ALIGN uint8_t idx_lanes[hn::MaxLanes(d)];
  HWY_ALIGN uint8_t bit_lanes[hn::MaxLanes(d)];
  for (size_t i = 0; i < N; ++i) {
    // Within its 128-bit block, lane i reads source byte i / 8 of that block's copy.
    idx_lanes[i] = static_cast<uint8_t>((i / 8) % 16);
    bit_lanes[i] = static_cast<uint8_t>(0x80u >> (i % 8));
  }
  const auto idx0 = hn::Load(d, idx_lanes);
  const auto bits = hn::Load(d, bit_lanes);
  const auto one = hn::Set(d, 1);
  size_t i = 0;
  for (; i + 16 <= n_bytes; i += 16) {
    const auto src = hn::LoadDup128(d, packed + i);
    uint8_t* dst = out + 8 * i;
    for (size_t k = 0; k < vecs_per_load; ++k) {
      const auto idx = hn::Add(idx0, hn::Set(d, static_cast<uint8_t>(k * per_vec)));
      const auto v = hn::Min(hn::And(hn::TableLookupBytes(src, idx), bits), one);
      hn::StoreU(v, d, dst + k * N);
    }
  }
  return i;
#endif
}

// Stores values at int64 positions. Positions fit 32 bits here (the caller checks), so two
// position vectors narrow to one index vector per value vector.
size_t ScatterImpl(const int64_t* HWY_RESTRICT positions, const float* HWY_RESTRICT values,
                   size_t n, float* HWY_RESTRICT out) {
#if HWY_TARGET == HWY_SCALAR
  (void)positions;
  (void)values;
  (void)n;
  (void)out;
  return 0;
#else
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Repartition<int64_t, decltype(df)> d64;
  const size_t N = hn::Lanes(df);
  const size_t N64 = hn::Lanes(d64);
  size_t i = 0;
  for (; i + N <= n; i += N) {
    const auto lo = hn::BitCast(di, hn::LoadU(d64, positions + i));
    const auto hi = hn::BitCast(di, hn::LoadU(d64, positions + i + N64));
    // Low halves of the little-endian 64-bit lanes, in order.
    const auto idx = hn::ConcatEven(di, hi, lo);
    hn::ScatterIndex(hn::LoadU(df, values + i), df, out, idx);
  }
  return i;
#endif
}

const char* TargetNameImpl() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace zema::codec
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <fmt/format.h>
#include <sys/mman.h>

#include "zema/base/error.h"

namespace zema::codec {

HWY_EXPORT(UnpackBytesImpl);
HWY_EXPORT(ScatterImpl);
HWY_EXPORT(TargetNameImpl);

namespace {

// Byte b expanded to its 8 bits, most significant first, as the bytes of one word.
const std::array<uint64_t, 256>& bit_table() {
  static const std::array<uint64_t, 256> table = [] {
    std::array<uint64_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
      uint8_t lanes[8];
      for (int k = 0; k < 8; ++k) lanes[k] = static_cast<uint8_t>((b >> (7 - k)) & 1);
      std::memcpy(&t[b], lanes, 8);
    }
    return t;
  }();
  return table;
}

// The bytes from `first` on, one table word per byte, the last byte cut to what `out` holds.
void unpack_tail(std::span<const uint8_t> packed, size_t first, std::span<uint8_t> out) {
  const auto& table = bit_table();
  const size_t n_bits = out.size();
  const size_t have = std::min(packed.size(), (n_bits + 7) / 8);
  size_t bit = first * 8;
  for (size_t b = first; b < have && bit < n_bits; ++b, bit += 8) {
    const size_t take = std::min<size_t>(8, n_bits - bit);
    std::memcpy(out.data() + bit, &table[packed[b]], take);
  }
  if (bit < n_bits) std::memset(out.data() + bit, 0, n_bits - bit);
}

}  // namespace

void unpack_bits_msb_scalar(std::span<const uint8_t> packed, std::span<uint8_t> out) {
  unpack_tail(packed, 0, out);
}

void unpack_bits_msb(std::span<const uint8_t> packed, std::span<uint8_t> out) {
  const size_t whole = std::min(packed.size(), out.size() / 8);
  const size_t done = HWY_DYNAMIC_DISPATCH(UnpackBytesImpl)(packed.data(), whole, out.data());
  unpack_tail(packed, done, out);
}

bool any_bit_set(std::span<const uint8_t> packed, size_t n_bits) {
  const size_t whole = std::min(packed.size(), n_bits / 8);
  // OR-reducing plain bytes vectorises on its own.
  uint8_t acc = 0;
  for (size_t i = 0; i < whole; ++i) acc |= packed[i];
  if (acc != 0) return true;
  const size_t rest = n_bits % 8;
  if (rest != 0 && whole < packed.size()) {
    return (packed[whole] & static_cast<uint8_t>(0xFF00u >> rest)) != 0;
  }
  return false;
}

void scatter_f32_scalar(std::span<const int64_t> positions, std::span<const float> values,
                        std::span<float> out) {
  for (size_t i = 0; i < positions.size(); ++i) out[static_cast<size_t>(positions[i])] = values[i];
}

void scatter_f32(std::span<const int64_t> positions, std::span<const float> values,
                 std::span<float> out) {
  size_t done = 0;
  if (out.size() <= (size_t{1} << 31)) {
    done = HWY_DYNAMIC_DISPATCH(ScatterImpl)(positions.data(), values.data(), positions.size(),
                                              out.data());
  }
  scatter_f32_scalar(positions.subspan(done), values.subspan(done), out);
}

void check_positions(std::span<const int64_t> positions, uint64_t limit, const char* what) {
  // Min and max first (a branch-free pass), the offender only when one exists.
  int64_t lo = 0, hi = 0;
  if (!positions.empty()) {
    lo = hi = positions[0];
    for (int64_t p : positions) {
      lo = std::min(lo, p);
      hi = std::max(hi, p);
    }
  }
  if (positions.empty() || (lo >= 0 && static_cast<uint64_t>(hi) < limit)) return;
  for (size_t i = 0; i < positions.size(); ++i) {
    const int64_t p = positions[i];
    if (p < 0 || static_cast<uint64_t>(p) >= limit) {
      throw ValueError(fmt::format("{}: position {} at entry {} is outside [0, {})", what, p, i,
                                   limit));
    }
  }
}

void advise_huge_pages(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (bytes < kHuge) return;
  const auto begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

const char* bits_target_name() { return HWY_DYNAMIC_DISPATCH(TargetNameImpl)(); }

}  // namespace zema::codec
#endif  // HWY_ONCE
