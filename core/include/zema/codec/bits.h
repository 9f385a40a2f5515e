// Bit and scatter kernels of the mask and residual payloads, compiled for every instruction
// set Highway supports and chosen at run time. A plain header with no SIMD types; each kernel
// has a scalar twin that the tests hold it to. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <span>
#include <vector>

namespace zema::codec {

// madvise(MADV_HUGEPAGE) over the whole 2 MiB pages inside [p, p + bytes).
void advise_huge_pages(void* p, size_t bytes);

// Allocator of the large buffers the kernels fill (unpacked frames, dense residual frames):
// memory comes zeroed from calloc (fresh pages, which the kernel zeroes lazily) and elements
// are default-initialised, so a frame is not written twice; big blocks ask for huge pages,
// which makes their first touch far cheaper.
template <class T>
struct FrameAllocator {
  using value_type = T;
  FrameAllocator() = default;
  template <class U>
  FrameAllocator(const FrameAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = std::calloc(n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    advise_huge_pages(p, n * sizeof(T));
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <class U>
  bool operator==(const FrameAllocator<U>&) const { return true; }
};

// A zero-filled buffer of frame values.
template <class T>
using FrameBuffer = std::vector<T, FrameAllocator<T>>;

// out[i] = bit i of `packed`, most significant bit of each byte first, as 0 or 1, for
// i < out.size(); bits past the end of `packed` are 0. Writes every byte of `out`.
void unpack_bits_msb(std::span<const uint8_t> packed, std::span<uint8_t> out);
void unpack_bits_msb_scalar(std::span<const uint8_t> packed, std::span<uint8_t> out);

// Whether any of the first `n_bits` bits of `packed` is set (bits past its end count as 0).
bool any_bit_set(std::span<const uint8_t> packed, size_t n_bits);

// out[positions[i]] = values[i] for every i.
// REQUIRES: positions.size() == values.size(), every position in [0, out.size()).
// Callers check the positions first (check_positions); the kernel does not.
void scatter_f32(std::span<const int64_t> positions, std::span<const float> values,
                 std::span<float> out);
void scatter_f32_scalar(std::span<const int64_t> positions, std::span<const float> values,
                        std::span<float> out);

// Throws ValueError naming `what` unless every position lies in [0, limit).
void check_positions(std::span<const int64_t> positions, uint64_t limit, const char* what);

// The name of the instruction set the kernels run on here ("AVX2", "AVX3", ...).
const char* bits_target_name();

}  // namespace zema::codec
