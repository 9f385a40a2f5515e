/*
 * Limits a thread count to the usable processors and a cap of at least 1.
 */
#include "zema/encoder/thread_policy.h"

#include <algorithm>

#include "zema/base/threads.h"

namespace zema::encoder {

int64_t processor_threads(int64_t cap) {
  return std::min(usable_cpus(), std::max<int64_t>(1, cap));
}

}  // namespace zema::encoder
