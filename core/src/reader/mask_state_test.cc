/*
 * Checks MaskState against small masks built in memory, in both payload versions and both static
 * and dynamic form. The helpers draw random flags, pack them and wrap them in a header; the
 * parameterised tests then compare the answers to each kind of query with the original flags.
 * Further tests cover refused frame counts, positions out of range, the eviction order of the
 * caches and a truncated payload. Printed lines go to a sink in the fixture, so they can be
 * counted.
 */
#include "zema/reader/mask_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/codec/mask_payload.h"
#include "zema/format/zstd.h"

namespace zema::reader {
namespace {

// The uneven size makes wrong bit order, row padding or frame stride show up as wrong cells.
constexpr int64_t kT = 5, kH = 3, kW = 5;  // 15 pixels: a frame ends inside its second byte

// kT frames of kH x kW flags (1 = no data), frame 2 without any.
std::vector<uint8_t> flags(uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> f(kT * kH * kW);
  // About two pixels in five are set. The fixed seed gives the same flags on each run.
  for (auto& v : f) v = rng() % 5 < 2;
  std::fill_n(f.begin() + 2 * kH * kW, kH * kW, uint8_t{0});
  return f;
}

// Each frame starts on a fresh byte: 15 pixels take 2 bytes, so 5 frames give 10 bytes with frame
// t at 2t.
std::vector<uint8_t> packed_frames(const std::vector<uint8_t>& f, int64_t frames) {
  const uint64_t B = codec::packed_frame_bytes(kH, kW);
  std::vector<uint8_t> out(frames * B);
  for (int64_t t = 0; t < frames; ++t) {
    codec::pack_bits_msb({f.data() + t * kH * kW, static_cast<size_t>(kH * kW)},
                         {out.data() + t * B, B});
  }
  return out;
}

// One type byte, then T, H and W as 32-bit little-endian numbers at offsets 1, 5 and 9. T = 5 is
// written as the bytes 5, 0, 0, 0.
std::string header(uint8_t type, int64_t T) {
  std::string h(codec::kMaskHeaderBytes, '\0');
  h[0] = static_cast<char>(type);
  for (int k = 0; k < 3; ++k) {
    const auto v = static_cast<uint32_t>(k == 0 ? T : k == 1 ? kH : kW);
    for (int b = 0; b < 4; ++b) h[1 + 4 * k + b] = static_cast<char>((v >> (8 * b)) & 0xFF);
  }
  return h;
}

struct Layout {
  const char* name;
  bool v05;
  bool dynamic;
};

// One payload of the layout; a static mask stores frame 0 only.
std::shared_ptr<const std::string> payload(const Layout& l, const std::vector<uint8_t>& f,
                                           int64_t header_frames = -1) {
  const int64_t stored = l.dynamic ? kT : 1;
  // header_frames changes only the count the header states; the frames stored stay the same, which
  // lets a test make the two disagree.
  const int64_t T = header_frames >= 0 ? header_frames : stored;
  const auto packed = packed_frames(f, stored);
  const uint8_t type = l.dynamic ? 1 : 0;
  if (l.v05) {
    std::string p = codec::write_mask_v05(type, stored, kH, kW, packed);
    // The payload is written with the true count, then its header is swapped, so the records
    // behind it remain well formed.
    return std::make_shared<const std::string>(header(type, T) + p.substr(codec::kMaskHeaderBytes));
  }
  const std::string body =
      header(type, T) + std::string(reinterpret_cast<const char*>(packed.data()), packed.size());
  return std::make_shared<const std::string>(format::fast_compress(body));
}

class Quiet : public testing::Test {
 protected:
  void SetUp() override {
    set_output_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // The sink captures this, so it has to be removed before the fixture is destroyed.
  void TearDown() override { set_output_sink(nullptr); }
  std::vector<std::string> lines;
};

class MaskLayout : public Quiet, public testing::WithParamInterface<Layout> {
 protected:
  // A static mask repeats frame 0, so t drops out of the expected value.
  uint8_t expected(int64_t t, int64_t r, int64_t c) const {
    const int64_t frame = GetParam().dynamic ? t : 0;
    return f_[(frame * kH + r) * kW + c];
  }
  std::unique_ptr<MaskState> decoded() {
    auto m = std::make_unique<MaskState>();
    // Set before decode so that the header is checked, and so that a static mask knows which t are
    // out of range.
    m->set_chunk_dims(MaskState::ChunkDims{kT, kH, kW});
    m->decode(payload(GetParam(), f_), GetParam().v05 ? "0.9" : "0.4");
    return m;
  }
  std::vector<uint8_t> f_ = flags();
};

// Sends the same cells through get_mask, decimated, points and pixel_series, which reach the bits
// by different routes and must agree with the flags.
TEST_P(MaskLayout, EveryQueryAnswersTheStoredCells) {
  auto held = decoded();
  MaskState& m = *held;
  const MaskInfo info = m.info();
  EXPECT_TRUE(info.has_mask);
  EXPECT_EQ(info.is_static, !GetParam().dynamic);
  // 15 bits round up to 2 bytes.
  EXPECT_EQ(*info.bytes_per_frame, 2u);
  EXPECT_EQ(info.index.has_value(), GetParam().v05);
  ASSERT_EQ(lines.size(), 1u);

  // The rows are out of order and the two lists differ in length, so a grid with swapped axes or
  // sorted input would fail. points needs equal lengths and takes the first three columns.
  const std::vector<int64_t> rows{2, 0, 1}, cols{4, 0, 3, 1};
  for (int64_t t = 0; t < kT; ++t) {
    const auto frame = m.get_mask(t);
    // Frame 2 has no flag set: the indexed layout reports it as null, the flat one as a frame of
    // zeros.
    const bool empty_frame = GetParam().dynamic && t == 2;
    if (empty_frame && GetParam().v05) {
      EXPECT_EQ(frame, nullptr) << "a frame without no-data pixels masks nothing";
    } else {
      ASSERT_NE(frame, nullptr);
      for (int64_t p = 0; p < kH * kW; ++p) {
        EXPECT_EQ((*frame)[p], expected(t, p / kW, p % kW)) << "t=" << t << " p=" << p;
      }
    }
    std::vector<uint8_t> grid(rows.size() * cols.size()), pts(rows.size());
    m.decimated(t, rows, cols, grid);
    m.points(t, rows, std::span(cols).first(3), pts);
    for (size_t i = 0; i < rows.size(); ++i) {
      for (size_t j = 0; j < cols.size(); ++j) {
        EXPECT_EQ(grid[i * cols.size() + j], expected(t, rows[i], cols[j]));
      }
      EXPECT_EQ(pts[i], expected(t, rows[i], cols[i]));
    }
  }
  ASSERT_EQ(m.series_length(kT), kT);
  std::vector<uint8_t> series(kT);
  // Row 1, column 3 is bit 8, the first bit of a frame's second byte.
  m.pixel_series(1, 3, kT, series);
  for (int64_t t = 0; t < kT; ++t) EXPECT_EQ(series[t], expected(t, 1, 3));
}

// Static masks must refuse these frames too, though they store just one: the limit then comes from
// the chunk's 5 frames.
TEST_P(MaskLayout, RequestsOutsideTheChunkAreIndexErrors) {
  auto held = decoded();
  MaskState& m = *held;
  std::vector<uint8_t> one(1);
  EXPECT_THROW(m.get_mask(kT), IndexError);
  EXPECT_THROW(m.get_mask(-1), IndexError);
  EXPECT_THROW(m.points(0, std::vector<int64_t>{kH}, std::vector<int64_t>{0}, one), IndexError);
  EXPECT_THROW(m.points(0, std::vector<int64_t>{0}, std::vector<int64_t>{-1}, one), IndexError);
  EXPECT_THROW(m.decimated(0, std::vector<int64_t>{0}, std::vector<int64_t>{kW}, one),
               IndexError);
  std::vector<uint8_t> series(kT);
  EXPECT_THROW(m.pixel_series(kH, 0, kT, series), IndexError);
  // Lists of unequal length are a ValueError, not an IndexError, as no position is out of range.
  EXPECT_THROW(m.points(0, std::vector<int64_t>{0, 1}, std::vector<int64_t>{0}, one),
               ValueError);
}

TEST_P(MaskLayout, AFrameCountOtherThanTheChunksIsRefused) {
  // Too few, too many and the largest signed 32-bit count. Matching the exact message proves that
  // the count check refused the payload, not a later decoding step.
  for (int64_t n : {int64_t{3}, int64_t{7}, int64_t{2147483647}}) {
    MaskState m;
    m.set_chunk_dims(MaskState::ChunkDims{kT, kH, kW});
    try {
      m.decode(payload(GetParam(), f_, n), GetParam().v05 ? "0.9" : "0.4");
      FAIL() << n << " frames were accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("mask has {} frames; the chunk has {}", n, kT));
    }
    EXPECT_FALSE(m.has_mask());
  }
  // A static mask may state one frame or the chunk's count; a dynamic one only the latter.
  MaskState m;
  m.set_chunk_dims(MaskState::ChunkDims{kT, kH, kW});
  // In the static layouts the header now says 5 frames while one is stored.
  m.decode(payload(GetParam(), f_, kT), GetParam().v05 ? "0.9" : "0.4");
  EXPECT_TRUE(m.has_mask());
  MaskState other;
  // One row more in the chunk than in the mask must be refused as well.
  other.set_chunk_dims(MaskState::ChunkDims{kT, kH + 1, kW});
  EXPECT_THROW(other.decode(payload(GetParam(), f_), GetParam().v05 ? "0.9" : "0.4"),
               ValueError);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MaskLayout,
                         testing::Values(Layout{"v05_dynamic", true, true},
                                         Layout{"v05_static", true, false},
                                         Layout{"v04_dynamic", false, true},
                                         Layout{"v04_static", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

using MaskCaches = Quiet;

// Runs without chunk dimensions, so the 20 frames are checked against the mask alone.
TEST_F(MaskCaches, HoldOneUnpackedFrameAndBoundThePointFrames) {
  constexpr int64_t T = 20;
  std::vector<uint8_t> f(T * kH * kW, 1);
  const auto packed = [&] {
    const uint64_t B = codec::packed_frame_bytes(kH, kW);
    std::vector<uint8_t> out(T * B);
    for (int64_t t = 0; t < T; ++t) {
      codec::pack_bits_msb({f.data() + t * kH * kW, static_cast<size_t>(kH * kW)},
                           {out.data() + t * B, B});
    }
    return out;
  }();
  MaskState m;
  m.decode(std::make_shared<const std::string>(codec::write_mask_v05(1, T, kH, kW, packed)),
           "0.9");
  m.get_mask(0);
  m.get_mask(1);
  MaskState::CacheView c = m.caches();
  ASSERT_EQ(c.frame.size(), 1u);
  // Reading frame 1 dropped frame 0, as only one unpacked frame is kept.
  EXPECT_EQ(c.frame[0], std::make_pair(int64_t{1}, true));

  std::vector<uint8_t> one(1);
  // Twenty misses leave the latest frames. The expected front of 4 corresponds to 16 entries, 4 to
  // 19; the hit on 5 then gives 4, 6 to 19, 5.
  for (int64_t t = 0; t < T; ++t) m.points(t, std::vector<int64_t>{0}, std::vector<int64_t>{0}, one);
  m.points(5, std::vector<int64_t>{0}, std::vector<int64_t>{0}, one);  // a hit moves it last
  c = m.caches();
  EXPECT_EQ(c.points.size(), kMaskPointsCacheEntries);
  EXPECT_EQ(c.points.front(), 4);
  EXPECT_EQ(c.points.back(), 5);
  m.points(0, std::vector<int64_t>{0}, std::vector<int64_t>{0}, one);  // a miss evicts 4
  c = m.caches();
  EXPECT_EQ(c.points.size(), kMaskPointsCacheEntries);
  EXPECT_EQ(c.points.front(), 6);
  EXPECT_EQ(c.points.back(), 0);
  // Each cached frame is the 2 packed bytes, not 15 unpacked pixels.
  EXPECT_EQ(c.points_bytes, kMaskPointsCacheEntries * 2);

  // Clearing the caches must keep the mask; only reset drops it.
  m.clear_caches();
  c = m.caches();
  EXPECT_TRUE(c.frame.empty() && c.points.empty() && !c.decimated);
  EXPECT_TRUE(m.has_mask());
  m.reset();
  EXPECT_FALSE(m.has_mask());
  EXPECT_EQ(m.get_mask(0), nullptr);
}

TEST_F(MaskCaches, ADamagedRecordFailsTheQueryThatReadsIt) {
  const Layout dyn{"", true, true};
  std::string p = *payload(dyn, flags());
  p.resize(p.size() - 3);  // the last record runs past the payload
  MaskState m;
  // Decoding succeeds despite the cut, because the damage is found when the last record is read;
  // frame 0 stays usable.
  m.decode(std::make_shared<const std::string>(p), "0.9");
  EXPECT_NE(m.get_mask(0), nullptr);
  EXPECT_THROW(m.get_mask(kT - 1), ValueError);
  // Two bytes are too short even for the header, so here decode itself throws.
  EXPECT_THROW(m.decode(std::make_shared<const std::string>("\x01\x02"), "0.9"), ValueError);
}

}  // namespace
}  // namespace zema::reader
