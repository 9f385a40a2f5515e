/*
 * Checks the helpers that append fixed-width numbers to a string in little-endian order and read
 * them back at a byte offset. One test builds a single buffer and reads each field from it; the
 * other covers reads that run past the end.
 */
#include "zema/base/le.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace zema {
namespace {

// Each field starts where the previous one ends, so the read offsets are running sums of the
// widths: 1, 2, 4, 8, 2, 4, 8, 4, 8 give 0, 1, 3, 7, 15, 17, 21, 29, 33.
TEST(LittleEndianTest, AppendThenReadBack) {
  std::string buf;
  append_u8(buf, 0xAB);
  append_u16_le(buf, 0x1234);
  append_u32_le(buf, 0xDEADBEEF);
  append_u64_le(buf, 0x0102030405060708ull);
  append_i16_le(buf, -2);
  append_i32_le(buf, -123456);
  append_i64_le(buf, INT64_MIN);
  append_f32_le(buf, 1.5f);
  append_f64_le(buf, -0.1);
  ASSERT_EQ(buf.size(), 1u + 2 + 4 + 8 + 2 + 4 + 8 + 4 + 8);
  // Byte order on disk, whatever the host.
  EXPECT_EQ(buf.substr(1, 2), "\x34\x12");
  EXPECT_EQ(buf.substr(3, 4), "\xEF\xBE\xAD\xDE");
  EXPECT_EQ(buf.substr(7, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));

  EXPECT_EQ(read_u8(buf, 0), 0xAB);
  EXPECT_EQ(read_u16_le(buf, 1), 0x1234);
  EXPECT_EQ(read_u32_le(buf, 3), 0xDEADBEEFu);
  EXPECT_EQ(read_u64_le(buf, 7), 0x0102030405060708ull);
  EXPECT_EQ(read_i16_le(buf, 15), -2);
  EXPECT_EQ(read_i32_le(buf, 17), -123456);
  EXPECT_EQ(read_i64_le(buf, 21), INT64_MIN);
  EXPECT_EQ(read_f32_le(buf, 29), 1.5f);
  EXPECT_EQ(read_f64_le(buf, 33), -0.1);

  // The other views of the same bytes.
  std::vector<unsigned char> u(buf.begin(), buf.end());
  std::vector<std::byte> b(buf.size());
  for (size_t i = 0; i < buf.size(); ++i) b[i] = static_cast<std::byte>(buf[i]);
  EXPECT_EQ(read_u32_le(u, 3), 0xDEADBEEFu);
  EXPECT_EQ(read_u32_le(b, 3), 0xDEADBEEFu);
  EXPECT_EQ(read_u32_le(u.data(), u.size(), 3), 0xDEADBEEFu);
}

TEST(LittleEndianTest, OutOfRangeIsTruncatedValueError) {
  const std::string buf(6, '\0');
  EXPECT_EQ(read_u16_le(buf, 4), 0);
  EXPECT_EQ(read_u32_le(buf, 2), 0u);
  // Four bytes fit in six only up to offset 2, so 3 is the first to fail. The huge offsets catch a
  // check written as offset + 4 <= size: SIZE_MAX - 2 + 4 wraps to 1 and would pass.
  for (size_t offset : {3ul, 6ul, 7ul, SIZE_MAX, SIZE_MAX - 2}) {
    EXPECT_THROW(read_u32_le(buf, offset), ValueError) << offset;
  }
  EXPECT_THROW(read_u64_le(buf, 0), ValueError);
  EXPECT_THROW(read_u8(std::string_view(), 0), ValueError);
  try {
    read_u32_le(buf, 4, "chunk header");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "chunk header truncated: 4 bytes needed at offset 4, 6 available");
  }
}

}  // namespace
}  // namespace zema
