/*
 * Tests the frame functions by round trips and by frames damaged or built on purpose. Inputs come
 * from a seeded generator or are constant, so each run sees the same bytes. The refusal tests
 * match parts of the messages where it matters which check fired, so rewording an error in the
 * code under test can break them.
 */
#include "zema/format/zstd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>

#include "zema/base/error.h"

namespace zema::format {
namespace {

using ::testing::HasSubstr;

// Random bytes hardly compress, so the encoder stores them as raw blocks; the fixed seed makes
// them repeatable.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

class ZstdRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(ZstdRoundTrip, FrameRecordsItsSizeAndDecodesBack) {
  const std::string& data = GetParam();
  const std::string frame = fast_compress(data);
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), data.size());
  EXPECT_EQ(fast_decompressed_size(frame), data.size());
  EXPECT_EQ(fast_decompress(frame), data);
}

// The cases cover no data, a single byte, repeated data and raw data. 300000 bytes exceed the
// 131072-byte block limit twice over, so that frame has at least three blocks.
INSTANTIATE_TEST_SUITE_P(Sizes, ZstdRoundTrip,
                         ::testing::Values(std::string(), std::string("x"),
                                           std::string(3 << 20, '\0'),  // several RLE blocks
                                           random_bytes(300000, 7)));

// Streams `data` without recording the content size, as a streaming writer may.
std::string frame_without_size(const std::string& data) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Without this flag a single ZSTD_e_end call would record the size, since it sees the whole
  // input at once.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer ib{data.data(), data.size(), 0};
  ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  out.resize(ob.pos);
  return out;
}

TEST(ZstdFrame, RefusesFramesItCannotTrust) {
  const std::string data = random_bytes(1000, 3);
  const std::string frame = fast_compress(data);

  EXPECT_THAT([&] { fast_decompress(frame_without_size(data)); },
              ::testing::ThrowsMessage<ValueError>(HasSubstr("does not record its content size")));
  EXPECT_THAT([&] { fast_decompress(frame + "tail"); },
              ::testing::ThrowsMessage<ValueError>(HasSubstr("4 bytes after its Zstandard frame")));
  // The cut leaves the frame incomplete, so the block walk fails before anything is decoded.
  EXPECT_THROW(fast_decompress(frame.substr(0, frame.size() - 5)), ValueError);
  EXPECT_THROW(fast_decompress("not zstd at all"), ValueError);
  EXPECT_THROW(fast_decompress(""), ValueError);
}

TEST(ZstdFrame, DeclaredSizeBeyondTheBlocksIsRefusedBeforeAllocating) {
  // Random bytes are stored as one raw block of 1000 bytes; the header's 2-byte content
  // size (value + 256, single-segment) is raised to 65791 bytes.
  const std::string data = random_bytes(1000, 5);
  std::string frame = fast_compress(data);
  // The descriptor byte follows the 4-byte magic number, and its top two bits select the width of
  // the size field. The writes below rely on that width.
  ASSERT_EQ(static_cast<unsigned char>(frame[4]) >> 6, 1);  // 2-byte content size field
  // 1000 was stored as 1000 - 256 = 744; 0xFFFF now reads as 65535 + 256 = 65791. A single-segment
  // frame has no window byte, so the field starts at byte 5.
  frame[5] = static_cast<char>(0xFF);
  frame[6] = static_cast<char>(0xFF);
  EXPECT_THAT([&] { fast_decompressed_size(frame); },
              ::testing::ThrowsMessage<ValueError>(
                  HasSubstr("declares 65791 bytes of content, but its blocks hold at most 1000")));
}

TEST(ZstdFrame, LevelOutOfRangeIsRefused) {
  EXPECT_THROW(fast_compress("abc", ZSTD_maxCLevel() + 1), ValueError);
  EXPECT_EQ(fast_decompress(fast_compress("abc", 19)), "abc");
}

TEST(ZstdFrame, CallersBoundTheContentTheyExpect) {
  const std::string data(300, 'a');
  const std::string frame = fast_compress(data);
  // The limit is inclusive: 300 bytes pass a limit of 300 and fail one of 299.
  EXPECT_EQ(fast_decompress(frame, 300), data);
  EXPECT_THAT([&] { fast_decompress(frame, 299); },
              ::testing::ThrowsMessage<ValueError>(
                  HasSubstr("declares 300 bytes of content, more than the 299 bytes expected")));
  // Called directly, so the test does not depend on a real allocation failing.
  EXPECT_THAT([] { refuse_unallocatable(uint64_t{32} << 30); },
              ::testing::ThrowsMessage<ValueError>(HasSubstr("more than can be allocated")));
}

}  // namespace
}  // namespace zema::format
