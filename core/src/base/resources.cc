/*
 * Measures the memory and disk space still open to the process and refuses work that needs more.
 * memory_budget pairs the available physical memory with what is left under the soft address-space
 * limit, if there is one. require_memory checks a need against that budget and throws ValueError;
 * require_free_space asks the file system and throws OSError. Both look at one moment and reserve
 * nothing, so a later allocation or write can still fail.
 */
#include "zema/base/resources.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zema/base/error.h"

namespace zema {
namespace {

uint64_t page_size() {
  const long p = ::sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<uint64_t>(p) : 4096;
}

// MemAvailable counts reclaimable caches; without it (old kernels) free pages are the floor.
uint64_t available_physical() {
  if (FILE* f = std::fopen("/proc/meminfo", "re")) {
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
        found = true;
        break;
      }
    }
    std::fclose(f);
    if (found) return static_cast<uint64_t>(kib) * 1024;
  }
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  // sysconf gives -1 on failure; that counts as nothing available, where a plain cast would wrap
  // to a huge number.
  return pages > 0 ? static_cast<uint64_t>(pages) * page_size() : 0;
}

// Bytes of address space this process has mapped (the first field of /proc/self/statm).
uint64_t mapped_address_space() {
  unsigned long long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "re")) {
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<uint64_t>(pages) * page_size();
}

}  // namespace

MemoryBudget memory_budget() {
  MemoryBudget b;
  b.available = available_physical();
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    const uint64_t cap = static_cast<uint64_t>(lim.rlim_cur);
    const uint64_t used = mapped_address_space();
    // A limit can be set below what is already mapped, and the unsigned difference would then
    // wrap. The 0 means nothing is left, unlike an unset value, which means no limit.
    b.address_space = cap > used ? cap - used : 0;
  }
  return b;
}

uint64_t free_space(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) throw_os_error(errno, path);
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

std::string byte_size_text(uint64_t bytes) {
  // For example, 1610612736 gives "1.5 GiB (1610612736 bytes)".
  return fmt::format("{:.1f} GiB ({} bytes)", static_cast<double>(bytes) / (1ull << 30), bytes);
}

void require_memory(std::string_view what, uint64_t bytes, std::string_view remedy) {
  const MemoryBudget b = memory_budget();
  if (bytes <= b.bytes()) return;
  // Blames the tighter bound: with 2 GiB left under the limit and 8 GiB available, the message
  // names the limit. On a tie it names physical memory.
  const bool by_limit = b.address_space && *b.address_space < b.available;
  const std::string limit = by_limit ? fmt::format("the address-space limit (RLIMIT_AS) leaves {}",
                                                   byte_size_text(*b.address_space))
                                     : fmt::format("only {} of physical memory is available",
                                                   byte_size_text(b.available));
  throw ValueError(
      fmt::format("{} needs {} of memory, but {}; {}", what, byte_size_text(bytes), limit, remedy));
}

void require_free_space(const std::string& dir, std::string_view what, uint64_t bytes,
                        std::string_view remedy) {
  const uint64_t free = free_space(dir);
  if (bytes <= free) return;
  throw OSError(fmt::format("{} needs {} on the file system of {}, which has {} free; {}", what,
                            byte_size_text(bytes), dir, byte_size_text(free), remedy));
}

}  // namespace zema
