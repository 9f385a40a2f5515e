// How many threads the encoder's own pools start: the one rule every pool of the encode road
// follows when no setting names a count. Stateless; safe from any thread.
#pragma once

#include <cstdint>

namespace zema::encoder {

// The CPUs this process may use (usable_cpus()), at most `cap`. REQUIRES: cap >= 1.
int64_t processor_threads(int64_t cap);

}  // namespace zema::encoder
