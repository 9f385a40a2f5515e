// Memory of the field's parameter-sized arrays: weights, gradients and Adam's moments. Grid
// lookups and the gradient's scatter land on random entries of tables of tens of megabytes;
// on 4 KiB pages nearly every one of them also misses the TLB, and a page walk (two levels of
// it under a hypervisor) holds the miss longer than the memory does. Blocks of 2 MiB and more
// are therefore aligned to 2 MiB and asked for huge pages (transparent huge pages on Linux;
// plain pages where the system has none or refuses). Only the speed of access changes, never
// a value. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <vector>

namespace zema::field {

// Memory for `bytes`; throws std::bad_alloc when there is none. Freed with table_free.
void* table_allocate(size_t bytes);
void table_free(void* p);

template <class T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(table_allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t) { table_free(p); }
  template <class U>
  bool operator==(const TableAllocator<U>&) const { return true; }
};

template <class T>
using TableVector = std::vector<T, TableAllocator<T>>;

}  // namespace zema::field
