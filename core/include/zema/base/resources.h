// What this process can still allocate and what a file system can still hold, asked of the
// operating system at each call (nothing is cached: both change while we run). Loads that
// size a buffer from a file header ask here first, so a small file that claims terabytes is
// refused with numbers instead of ending in swap, the OOM killer or a full disk.
// Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zema {

struct MemoryBudget {
  // Available physical memory (MemAvailable of /proc/meminfo).
  uint64_t available = 0;
  // RLIMIT_AS minus the address space already mapped, when a limit is set.
  std::optional<uint64_t> address_space;
  // The smaller of the two: what one new allocation can count on.
  uint64_t bytes() const {
    return address_space && *address_space < available ? *address_space : available;
  }
};

MemoryBudget memory_budget();

// Bytes an unprivileged writer may still put on the file system holding `path` (statvfs's
// f_bavail * f_frsize). OSError when the file system cannot be asked.
uint64_t free_space(const std::string& path);

// "1.5 GiB (1610612736 bytes)": sizes in messages, readable and exact.
std::string byte_size_text(uint64_t bytes);

// Throws ValueError "<what> needs <size> of memory, but <the budget and what bounds it>;
// <remedy>" when `bytes` exceed memory_budget().
void require_memory(std::string_view what, uint64_t bytes, std::string_view remedy);

// Throws OSError "<what> needs <size> on the file system of <dir>, which has <free> free;
// <remedy>" when `bytes` exceed free_space(dir).
void require_free_space(const std::string& dir, std::string_view what, uint64_t bytes,
                        std::string_view remedy);

}  // namespace zema
