// Mask payloads: both layouts decoded by a reader's MaskState for a chunk of known extent, then
// every query over every frame. Damage is refused with zema's errors; what decodes answers the
// same through every query, and the SIMD unpacking matches its scalar twin. The whole input is
// tried against two fixed chunks; then bytes 0-2 pick a small chunk (and the layout) for the
// payload after them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/codec/bits.h"
#include "zema/codec/mask_payload.h"
#include "zema/reader/mask_state.h"

namespace {

using zema::reader::MaskState;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The frame the v0.5 records hold at position e, decompressed by the codec alone.
std::vector<uint8_t> packed_v05(const std::string& payload, const zema::codec::MaskHeader& h,
                                int64_t e) {
  const auto refs = zema::codec::index_mask_v05(payload, h);
  std::vector<uint8_t> out(h.bytes_per_frame);
  zema::codec::decompress_mask_frame(payload, refs.at(static_cast<size_t>(e)), out);
  return out;
}

void queries(MaskState& s, const std::string& payload, bool v05, MaskState::ChunkDims dims) {
  const zema::reader::MaskInfo info = s.info();
  if (!info.has_mask) return;
  const auto [T, H, W] = *info.shape;
  check(H == dims.H && W == dims.W);
  // A header may claim millions of frames; the first few show every path.
  const int64_t frames = std::min<int64_t>(info.is_static ? dims.T : T, 8);
  std::vector<int64_t> rows(static_cast<size_t>(H)), cols(static_cast<size_t>(W));
  std::iota(rows.begin(), rows.end(), 0);
  std::iota(cols.begin(), cols.end(), 0);
  std::vector<int64_t> pr, pc;
  for (int64_t r = 0; r < H; ++r) {
    for (int64_t c = 0; c < W; ++c) {
      pr.push_back(r);
      pc.push_back(c);
    }
  }
  const size_t n = static_cast<size_t>(H * W);
  std::vector<uint8_t> grid(n), pts(n);
  for (int64_t t = 0; t < frames; ++t) {
    try {
      const auto frame = s.get_mask(t);
      s.decimated(t, rows, cols, grid);
      s.points(t, pr, pc, pts);
      check(grid == pts);
      if (frame) {
        check(frame->size() == n);
        check(std::equal(frame->begin(), frame->end(), grid.begin()));
      } else {
        check(std::all_of(grid.begin(), grid.end(), [](uint8_t b) { return b == 0; }));
      }
      if (v05) {
        const auto packed =
            packed_v05(payload, zema::codec::read_mask_header(payload), info.is_static ? 0 : t);
        std::vector<uint8_t> simd(n), scalar(n);
        zema::codec::unpack_bits_msb(packed, simd);
        zema::codec::unpack_bits_msb_scalar(packed, scalar);
        check(simd == scalar && simd == grid);
      }
    } catch (const zema::Error&) {
    }
  }
  try {
    const int64_t len = s.series_length(dims.T);
    if (len <= 4096) {
      std::vector<uint8_t> series(static_cast<size_t>(len));
      s.pixel_series(H - 1, W - 1, dims.T, series);
    }
  } catch (const zema::Error&) {
  }
  s.resident_bytes();
  s.clear_caches();
}

void run(const std::string& payload, std::string_view version, MaskState::ChunkDims dims) {
  MaskState s;
  s.set_chunk_dims(dims);
  try {
    s.decode(std::make_shared<const std::string>(payload), version);
  } catch (const zema::Error&) {
    return;
  }
  queries(s, payload, version >= std::string_view("0.5"), dims);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zema::set_output_sink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string whole(reinterpret_cast<const char*>(data), size);
  for (const MaskState::ChunkDims dims : {MaskState::ChunkDims{4, 16, 16}, {1, 3, 5}}) {
    run(whole, "0.5", dims);
    run(whole, "0.4", dims);
  }
  if (size < 3) return 0;
  const MaskState::ChunkDims dims{data[0] & 7, 1 + data[1] % 24, 1 + data[2] % 24};
  run(whole.substr(3), data[0] & 0x80 ? "0.4" : "0.5", dims);
  return 0;
}
