/*
 * Allocates table storage on 64-byte boundaries, or on 2 MiB boundaries with huge-page advice from
 * that size up, to be released with table_free.
 */
#include "zema/field/table_memory.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "zema/codec/bits.h"

namespace zema::field {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kLineBytes = 64;

}  // namespace

void* table_allocate(size_t bytes) {
  const bool huge = bytes >= kHugePage;
  const size_t align = huge ? kHugePage : kLineBytes;
  // aligned_alloc wants a multiple of the alignment.
  const size_t size = (std::max<size_t>(bytes, 1) + align - 1) / align * align;
  // The size was rounded up: 0 bytes becomes 64, and 100 becomes 128.
  void* p = std::aligned_alloc(align, size);
  if (p == nullptr) throw std::bad_alloc();
  if (huge) codec::advise_huge_pages(p, size);
  return p;
}

void table_free(void* p) { std::free(p); }

}  // namespace zema::field
