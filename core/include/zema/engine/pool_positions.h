// Flat sample positions of an indexed training pool as the device's 32-bit words. A position
// below 0 or at 2^32 and above is refused with ValueError naming it rather than wrapped, since
// a wrapped position would train on another pixel's coordinates with this one's target.
// Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zema::engine {

// REQUIRES: out.size() == positions.size() (ValueError otherwise).
void narrow_positions(std::span<const int64_t> positions, std::span<uint32_t> out);
void narrow_positions(std::span<const uint64_t> positions, std::span<uint32_t> out);
// Real positions are cut toward zero first, as an integer conversion would; NaN is refused.
void narrow_positions(std::span<const double> positions, std::span<uint32_t> out);

// The refusal itself, for a position the caller holds only as text (beyond 64 bits).
[[noreturn]] void refuse_position(const std::string& position_text);

}  // namespace zema::engine
