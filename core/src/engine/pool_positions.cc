/*
 * Narrows 64-bit or floating-point positions to 32-bit words and refuses those that do not fit.
 * Each overload first requires spans of equal length, then converts in order and throws ValueError
 * at the first bad position; entries of out before it are already written by then.
 */
#include "zema/engine/pool_positions.h"

#include <fmt/format.h>

#include <cmath>

#include "zema/base/error.h"

namespace zema::engine {
namespace {

constexpr uint64_t kPositionLimit = uint64_t{1} << 32;

void check_sizes(size_t in, size_t out) {
  if (in != out) {
    throw ValueError(fmt::format("output holds {} words, {} positions need {}", out, in, in));
  }
}

}  // namespace

void refuse_position(const std::string& position_text) {
  throw ValueError("global_indices must lie in [0, 2^32), got " + position_text);
}

void narrow_positions(std::span<const int64_t> positions, std::span<uint32_t> out) {
  check_sizes(positions.size(), out.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    const int64_t p = positions[i];
    if (p < 0 || static_cast<uint64_t>(p) >= kPositionLimit) refuse_position(std::to_string(p));
    out[i] = static_cast<uint32_t>(p);
  }
}

void narrow_positions(std::span<const uint64_t> positions, std::span<uint32_t> out) {
  check_sizes(positions.size(), out.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    if (positions[i] >= kPositionLimit) refuse_position(std::to_string(positions[i]));
    out[i] = static_cast<uint32_t>(positions[i]);
  }
}

void narrow_positions(std::span<const double> positions, std::span<uint32_t> out) {
  check_sizes(positions.size(), out.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    const double t = std::trunc(positions[i]);
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // The cut comes first: 3.9 becomes 3, and -0.5 becomes negative zero, which passes as 0.
    if (!(t >= 0.0 && t < static_cast<double>(kPositionLimit))) {
      refuse_position(fmt::format("{}", positions[i]));
    }
    out[i] = static_cast<uint32_t>(t);
  }
}

}  // namespace zema::engine
