#include "zema/encoder/thread_policy.h"

#include <algorithm>
#include <thread>

namespace zema::encoder {

int64_t processor_threads(int64_t cap) {
  const int64_t processors = std::max<int64_t>(1, std::thread::hardware_concurrency());
  return std::min(processors, std::max<int64_t>(1, cap));
}

}  // namespace zema::encoder
