// Hand-made ZIP archives for the tests of hostile input: entries whose directory records lie
// about their size, overlap one another or name another file than their local header.
// Deflated entries hold deflate "stored" blocks, so no compressor is needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zema::format::testing {

struct RawEntry {
  std::string name;
  std::string data;                       // as stored: raw bytes, or a deflate stream
  uint16_t method = 0;                    // 0 stored, 8 deflated
  std::optional<uint32_t> size;           // uncompressed size recorded; default data.size()
  std::optional<std::string> local_name;  // the local header's name; default `name`
  std::optional<uint32_t> crc;            // CRC-32 recorded; default that of stored data, else 0
};

inline uint32_t crc32(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// `payload` as one final deflate stored block (at most 65535 bytes).
inline std::string deflate_stored(const std::string& payload) {
  const auto n = static_cast<uint16_t>(payload.size());
  std::string out = "\x01";
  out += static_cast<char>(n & 0xFF);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(~n & 0xFF);
  out += static_cast<char>((~n >> 8) & 0xFF);
  return out + payload;
}

inline void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

inline void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// The archive of `entries`, with the central directory `records` (entry index, name): by
// default one record per entry under its own name.
inline std::string raw_zip(const std::vector<RawEntry>& entries,
                           std::vector<std::pair<size_t, std::string>> records = {}) {
  if (records.empty()) {
    for (size_t i = 0; i < entries.size(); ++i) records.emplace_back(i, entries[i].name);
  }
  std::string out;
  std::vector<uint32_t> offsets;
  auto fields = [](std::string& o, const RawEntry& e) {
    put16(o, e.method);
    put16(o, 0);     // time
    put16(o, 0x21);  // date
    put32(o, e.crc.value_or(e.method == 0 ? crc32(e.data) : 0));
    put32(o, static_cast<uint32_t>(e.data.size()));
    put32(o, e.size.value_or(static_cast<uint32_t>(e.data.size())));
  };
  for (const RawEntry& e : entries) {
    offsets.push_back(static_cast<uint32_t>(out.size()));
    const std::string local = e.local_name.value_or(e.name);
    put32(out, 0x04034B50);
    put16(out, 20);
    put16(out, 0);
    fields(out, e);
    put16(out, static_cast<uint32_t>(local.size()));
    put16(out, 0);
    out += local + e.data;
  }
  const auto cd_at = static_cast<uint32_t>(out.size());
  for (const auto& [i, name] : records) {
    put32(out, 0x02014B50);
    put16(out, 20);
    put16(out, 20);
    put16(out, 0);
    fields(out, entries[i]);
    put16(out, static_cast<uint32_t>(name.size()));
    for (int k = 0; k < 4; ++k) put16(out, 0);  // extra, comment, disk, internal attributes
    put32(out, 0);                              // external attributes
    put32(out, offsets[i]);
    out += name;
  }
  const auto cd_size = static_cast<uint32_t>(out.size()) - cd_at;
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(records.size()));
  put16(out, static_cast<uint32_t>(records.size()));
  put32(out, cd_size);
  put32(out, cd_at);
  put16(out, 0);
  return out;
}

}  // namespace zema::format::testing
