/*
 * Packs the network's weight components into one byte string, with a JSON record for reading it
 * back. quantize_weights takes the last component as the decoder and those before it as grids. At
 * 8 or 16 bits each grid is scaled by its own largest magnitude and stored as integers, and the
 * decoder follows as half floats; at other bit counts all components become half floats. The bytes
 * carry no separators, so in the integer modes the record's sizes and scales, in component order,
 * tell where a grid ends and how to undo its scaling.
 */
#include "zema/codec/weights_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "zema/base/error.h"
#include "zema/base/float16.h"

namespace zema::codec {
namespace {

// numpy's wording for the maximum of an empty array.
constexpr const char* kEmptyMax =
    "zero-size array to reduction operation maximum which has no identity";

// Gives 0 for an empty span, the same as for all zeros, so callers that must tell the two apart
// check for emptiness first.
double max_abs_of(std::span<const float> v) {
  float m = 0.0f;
  for (float x : v) {
    const float a = std::fabs(x);
    // NaN wins, as numpy's maximum lets it.
    if (!(a <= m)) m = a;
  }
  return m;
}

// Grows `out` by `bytes` and returns where the new bytes start.
char* grow(std::string& out, size_t bytes) {
  const size_t at = out.size();
  out.resize(at + bytes);
  return out.data() + at;
}

// Writes the low byte first whatever the host's byte order: 1.0 is 0x3C00 as a half and goes out
// as 00 3C.
void append_halves(std::string& out, std::span<const float> values) {
  std::vector<uint16_t> halves(values.size());
  floats_to_halves(values, halves);
  char* p = grow(out, 2 * halves.size());
  for (size_t i = 0; i < halves.size(); ++i) {
    p[2 * i] = static_cast<char>(halves[i] & 0xFF);
    p[2 * i + 1] = static_cast<char>(halves[i] >> 8);
  }
}

}  // namespace

// Must split the bit counts exactly as quantize_weights does, or the recorded mode would not match
// the stored bytes.
std::string weights_mode(int64_t bits) {
  if (bits == 8 || bits == 16) return fmt::format("int{}_per_tensor_f16dec", bits);
  return "float16";
}

QuantizedWeights quantize_weights(std::span<const NamedWeights> components, int64_t bits) {
  if (components.empty()) throw ValueError("The network exported no weight components");
  QuantizedWeights out;
  // Half floats need no maximum, so an empty component is accepted here and adds no bytes, while
  // the integer modes refuse one.
  if (bits != 8 && bits != 16) {
    uint64_t total = 0;
    for (const NamedWeights& c : components) total += c.values.size();
    out.raw.reserve(2 * total);
    for (const NamedWeights& c : components) append_halves(out.raw, c.values);
    out.record = Json::object({{"mode", "float16"}});
    return out;
  }

  const double limit = bits == 8 ? 127.0 : 32767.0;
  const NamedWeights& dec = components.back();
  const auto grids = components.first(components.size() - 1);
  uint64_t grid_values = 0;
  for (const NamedWeights& g : grids) grid_values += g.values.size();
  out.raw.reserve(grid_values * (bits / 8) + 2 * dec.values.size());

  Json scales = Json::array(), sizes = Json::array(), names = Json::array();
  for (const NamedWeights& g : grids) {
    if (g.values.empty()) throw ValueError(kEmptyMax);
    const double m = max_abs_of(g.values);
    if (!std::isfinite(m)) {
      throw ValueError(fmt::format("Weights of component '{}' are not finite", g.name));
    }
    // The addend keeps an all-zero grid from dividing by zero. At 8 bits a maximum of 0.5 gives a
    // scale of about 254, so 0.25 becomes 63.5 and rounds to the even 64.
    const double scale = limit / (m + 1e-9);
    // The product is formed in float32, as the weights are held.
    const float s = static_cast<float>(scale);
    const float lim = static_cast<float>(limit);
    // Taken anew for each grid, since the next growth of the string may move its buffer.
    char* p = grow(out.raw, g.values.size() * static_cast<size_t>(bits / 8));
    for (size_t i = 0; i < g.values.size(); ++i) {
      // The scale keeps |w * s| within the limit; the clamp only guards the conversion.
      const auto q = static_cast<int16_t>(std::clamp(std::nearbyint(g.values[i] * s), -lim, lim));
      if (bits == 8) {
        p[i] = static_cast<char>(q);
      } else {
        // Two's complement, low byte first: -2 is 0xFFFE and is stored as FE FF.
        p[2 * i] = static_cast<char>(q & 0xFF);
        p[2 * i + 1] = static_cast<char>((static_cast<uint16_t>(q) >> 8) & 0xFF);
      }
    }
    scales.push_back(scale);
    sizes.push_back(g.values.size());
    names.push_back(g.name);
    out.grids.push_back({g.name, g.values.size(), m, scale});
  }
  if (dec.values.empty()) throw ValueError(kEmptyMax);
  // The scale is 1.0 because the decoder's values are stored unscaled.
  out.decoder = {dec.name, dec.values.size(), max_abs_of(dec.values), 1.0};
  append_halves(out.raw, dec.values);

  out.record = Json::object();
  out.record["mode"] = weights_mode(bits);
  out.record["scales"] = std::move(scales);
  out.record["sizes"] = std::move(sizes);
  out.record["components"] = std::move(names);
  out.record["decoder_size"] = dec.values.size();
  out.record["decoder_name"] = dec.name;
  return out;
}

}  // namespace zema::codec
