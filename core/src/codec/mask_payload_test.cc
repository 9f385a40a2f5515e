/*
 * Covers both mask layouts from the writing and the reading side. Round trips go through the
 * writer, the header reader, the index and the frame decoder in that order, while damaged payloads
 * are put together by hand from header() and record(), so that each breaks one particular rule.
 * Bit order and plane padding are pinned with literal bytes, which a round trip alone would not
 * catch.
 */
#include "zema/codec/mask_payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/base/le.h"
#include "zema/format/zstd.h"

namespace zema::codec {
namespace {

using ::testing::HasSubstr;

// Lays the header out field by field instead of calling the writer, so a test can produce shapes
// the writer refuses, such as a negative H.
std::string header(uint8_t type, int32_t T, int32_t H, int32_t W) {
  std::string h;
  append_u8(h, type);
  append_i32_le(h, T);
  append_i32_le(h, H);
  append_i32_le(h, W);
  return h;
}

std::vector<uint8_t> random_frames(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// (type, T, H, W): static and dynamic, a frame size that is not a multiple of 8, empty frames.
class MaskV05RoundTrip
    : public ::testing::TestWithParam<std::tuple<uint8_t, int32_t, int32_t, int32_t>> {};

TEST_P(MaskV05RoundTrip, IndexesAndDecompressesEveryFrame) {
  const auto [type, T, H, W] = GetParam();
  const MaskHeader h{type, T, H, W, packed_frame_bytes(H, W)};
  const size_t n = static_cast<size_t>(h.stored_frames());
  // Padding bits are random too. For 3 x 5 frames the 16th bit belongs to no pixel, yet it must
  // come back, as frames are stored byte for byte.
  const std::vector<uint8_t> frames = random_frames(n * h.bytes_per_frame, 11);
  const std::string payload = write_mask_v05(type, T, H, W, frames);

  const MaskHeader got = read_mask_header(payload);
  EXPECT_EQ(got.type, type);
  EXPECT_EQ(got.T, T);
  EXPECT_EQ(got.bytes_per_frame, h.bytes_per_frame);
  const std::vector<MaskFrameRef> refs = index_mask_v05(payload, got);
  // Fatal on a mismatch, because the loop below indexes refs up to n.
  ASSERT_EQ(refs.size(), n);
  for (size_t i = 0; i < n; ++i) {
    // The buffer size is what the decoder checks the frame against, so it has to be exactly
    // bytes_per_frame.
    std::vector<uint8_t> out(h.bytes_per_frame);
    decompress_mask_frame(payload, refs[i], out);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), frames.begin() + i * h.bytes_per_frame)) << i;
  }
}

// The packed frames take 512, 2, 0 and 13 bytes in turn. A frame of 0 bytes still gets a record
// with its own prefix, so the index must find all 4 of them.
INSTANTIATE_TEST_SUITE_P(Layouts, MaskV05RoundTrip,
                         ::testing::Values(std::make_tuple(uint8_t{0}, 1, 64, 64),
                                           std::make_tuple(uint8_t{1}, 12, 3, 5),
                                           std::make_tuple(uint8_t{1}, 4, 0, 7),
                                           std::make_tuple(uint8_t{2}, 3, 10, 10)));

TEST(MaskV05, CutPayloadIndexesTheFramesWhosePrefixFits) {
  const std::vector<uint8_t> frames = random_frames(12 * 2, 1);
  const std::string payload = write_mask_v05(1, 12, 3, 5, frames);
  // Find the 8th prefix and cut inside it.
  const MaskHeader h = read_mask_header(payload);
  const auto refs = index_mask_v05(payload, h);
  // An entry's offset points just behind its 4-byte prefix, so 2 less leaves half of the 8th
  // prefix. Entries 0 to 6 stay, which makes 7.
  const std::string cut = payload.substr(0, refs[7].offset - 2);
  EXPECT_EQ(index_mask_v05(cut, h).size(), 7u);
}

TEST(MaskV04, DecodesHeaderAndPackedFrames) {
  const std::vector<uint8_t> frames = random_frames(3 * 2, 5);
  std::string content = header(1, 3, 3, 5);
  content.append(reinterpret_cast<const char*>(frames.data()), frames.size());
  // Header and frames go into one compressed frame here, with no length prefixes between them.
  const MaskV04 m = decode_mask_v04(format::fast_compress(content));
  EXPECT_EQ(m.header.T, 3);
  EXPECT_EQ(m.header.bytes_per_frame, 2u);
  EXPECT_EQ(m.packed, content.substr(13));
}

TEST(PackBits, IsTheInverseOfTheBitDefinition) {
  const std::vector<uint8_t> bits = {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1};
  std::vector<uint8_t> out(2);
  pack_bits_msb(bits, out);
  // Flags 0 and 7 give 0x80 | 0x01 = 0x81. Flag 14 is bit 6 of the second byte, 0x80 >> 6 = 0x02,
  // and the unused last bit stays 0.
  EXPECT_EQ(out, (std::vector<uint8_t>{0x81, 0x02}));
}

// Damaged payloads: each is refused with a ValueError whose message names the fault.
struct Damaged {
  const char* name;
  std::function<void()> decode;
  // Matched as a substring, so it needs only the part of the message that tells this fault from
  // the others.
  const char* message;
};

// Takes the whole v05 reading path, so a damaged payload may fail at any stage of it. at() turns
// an entry missing from the index into an exception instead of a read past the vector.
void decode_frame(const std::string& payload, size_t i) {
  const MaskHeader h = read_mask_header(payload);
  const auto refs = index_mask_v05(payload, h);
  std::vector<uint8_t> out(h.bytes_per_frame);
  decompress_mask_frame(payload, refs.at(i), out);
}

// The prefix always matches the frame it precedes, so a case built with it is damaged in the frame
// itself unless the case cuts the result afterwards.
std::string record(const std::string& frame) {
  std::string r;
  append_u32_le(r, static_cast<uint32_t>(frame.size()));
  return r + frame;
}

// Built on first use and then shared, so the test range and the tests index the same list. In the
// case that exceeds the v04 limit, (2, 3, 5) allows 2 x 2 + 13 = 17 bytes and the content has 18.
const std::vector<Damaged>& damaged_masks() {
  static const std::vector<Damaged> cases = {
      {"HeaderCut", [] { read_mask_header(std::string(10, '\0')); }, "truncated"},
      {"NegativeShape", [] { read_mask_header(header(1, 2, -3, 5)); }, "negative"},
      {"RecordPastEnd",
       [] {
         std::string p = header(0, 1, 3, 5) + record(format::fast_compress(std::string(2, 0)));
         // Cuts the compressed frame and leaves its prefix whole, so the index still lists the
         // record and the refusal comes from the bounds check before decompression.
         p.resize(p.size() - 3);
         decode_frame(p, 0);
       },
       "runs past"},
      {"FrameTooLong",
       [] { decode_frame(header(0, 1, 3, 5) + record(format::fast_compress(std::string(3, 0))), 0); },
       "packed frame is 2 bytes"},
      {"FrameTooShort",
       [] { decode_frame(header(0, 1, 3, 5) + record(format::fast_compress(std::string(1, 0))), 0); },
       "packed frame is 2 bytes"},
      {"FrameNotZstd", [] { decode_frame(header(0, 1, 3, 5) + record("garbage!"), 0); },
       "Zstandard"},
      {"V04MoreThanTheHeaderAllows",
       [] { decode_mask_v04(format::fast_compress(header(1, 2, 3, 5) + std::string(5, '\1'))); },
       "at most 17"},
      {"V04HeaderCut", [] { decode_mask_v04(format::fast_compress(std::string(7, '\0'))); },
       "fewer than the 13"},
      {"V04NotZstd", [] { decode_mask_v04("not a frame at all"); }, "Zstandard"},
  };
  return cases;
}

// The parameter is a position in damaged_masks().
class DamagedMask : public ::testing::TestWithParam<size_t> {};

TEST_P(DamagedMask, IsRefusedWithItsError) {
  const Damaged& c = damaged_masks()[GetParam()];
  // The parameter is a bare number, so the trace adds the case name to a failure.
  SCOPED_TRACE(c.name);
  EXPECT_THAT(testutil::message_of<ValueError>(c.decode), HasSubstr(c.message));
}

// The range follows the list's size, so a case added there runs without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedMask, ::testing::Range<size_t>(0, damaged_masks().size()));

// Flag planes are packed and framed one plane at a time: with 2 x 5 pixels a plane takes two
// bytes, pixels 8 and 9 in the two high bits of the second.
TEST(WriteMaskPlanes, PacksEachPlaneBehindTheHeader) {
  // The 7 at the end checks that any nonzero flag counts as set, not just 1.
  const std::vector<uint8_t> flags = {1, 0, 0, 0, 0, 0, 0, 1, 1, 1,   // plane 0
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 7};  // plane 1
  const std::string payload = write_mask_planes(MaskType::kDynamic, 2, 2, 5, flags);
  EXPECT_EQ(payload.substr(0, kMaskHeaderBytes), header(1, 2, 2, 5));
  const MaskHeader h = read_mask_header(payload);
  const auto refs = index_mask_v05(payload, h);
  ASSERT_EQ(refs.size(), 2u);
  // The last record must end exactly where the payload does, with nothing behind it.
  EXPECT_EQ(refs[1].offset + refs[1].length, payload.size());
  std::vector<uint8_t> plane(2);
  decompress_mask_frame(payload, refs[0], plane);
  // Pixels 0 and 7 make 0x81; pixels 8 and 9 make 0x80 | 0x40 = 0xC0.
  EXPECT_EQ(plane, (std::vector<uint8_t>{0x81, 0xC0}));
  decompress_mask_frame(payload, refs[1], plane);
  EXPECT_EQ(plane, (std::vector<uint8_t>{0x00, 0x40}));

  // The span covers the first 10 flags only, which is one plane.
  const std::string one = write_mask_planes(MaskType::kStatic, 1, 2, 5, {flags.data(), 10});
  EXPECT_EQ(one.substr(0, kMaskHeaderBytes), header(0, 1, 2, 5));
  // Three planes of 10 pixels need 30 flags and only 20 are given.
  EXPECT_THROW(write_mask_planes(MaskType::kDynamic, 3, 2, 5, flags), ValueError);
}

}  // namespace
}  // namespace zema::codec
