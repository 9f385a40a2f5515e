/*
 * Exercises the capped reader and the text shortener used for messages. A cap can be exceeded in
 * two ways, and both are covered: the reported size is already too large, or the reported size
 * says nothing and only reading shows it. Refusals are compared as whole messages, so path, sizes,
 * noun and closing hint are all fixed here.
 */
#include "zema/base/small_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema {
namespace {

using testutil::message_of;
using testutil::TempDir;

TEST(SmallFile, ReadsAFileUpToTheCapWhole) {
  TempDir tmp;
  const std::string path = (tmp.path() / "c.json").string();
  const std::string text(100000, 'x');
  std::ofstream(path, std::ios::binary) << text;
  // The cap is inclusive: 100000 bytes pass a cap of 100000, and the empty file below passes a cap
  // of 0.
  EXPECT_EQ(read_small_file(path, text.size(), "collection file", "-"), text);
  std::ofstream(path, std::ios::binary).close();
  EXPECT_EQ(read_small_file(path, 0, "collection file", "-"), "");
}

TEST(SmallFile, ALargerFileIsRefusedFromItsStatus) {
  TempDir tmp;
  const std::string path = (tmp.path() / "big.json").string();
  std::ofstream(path).close();
  ASSERT_EQ(::truncate(path.c_str(), off_t{8} << 30), 0);  // sparse
  EXPECT_EQ(message_of<ValueError>([&] {
              read_small_file(path, uint64_t{64} << 20, "collection file", "check it");
            }),
            path + " holds 8589934592 bytes, more than the 67108864 bytes a collection file may "
                   "hold; check it");
}

TEST(SmallFile, AFileWithoutASizeIsReadToTheCapOnly) {
  // /proc files report a size of 0 and hold more.
  EXPECT_EQ(message_of<ValueError>(
                [] { read_small_file("/proc/self/status", 10, "configuration file", "check it"); }),
            "/proc/self/status holds more than the 10 bytes a configuration file may hold; "
            "check it");
  EXPECT_NE(read_small_file("/proc/self/status", 1 << 20, "x", "-").find("Name:"),
            std::string::npos);
}

TEST(SmallFile, PathErrorsAreTheOSErrorFamily) {
  EXPECT_THROW(read_small_file("/nonexistent/c.json", 10, "x", "-"), FileNotFoundError);
  // The explicit length 3 keeps the null byte inside the string; built from the bare literal it
  // would end after "c".
  EXPECT_EQ(message_of<ValueError>([] { read_small_file(std::string("c\0d", 3), 10, "x", "-"); }),
            "embedded null byte");
}

TEST(Shortened, CutsAfterTheLimitAtACharacterBoundary) {
  EXPECT_EQ(shortened("abc"), "abc");
  const std::string limit(kQuotedChars, 'a');
  EXPECT_EQ(shortened(limit), limit);
  EXPECT_EQ(shortened(limit + "b"), limit + "\u2026");
  std::string wide;
  // This character takes two bytes in UTF-8, so the test fails if the limit counts bytes instead
  // of characters.
  for (size_t i = 0; i < kQuotedChars + 5; ++i) wide += "\u00e9";
  std::string want;
  for (size_t i = 0; i < kQuotedChars; ++i) want += "\u00e9";
  EXPECT_EQ(shortened(wide), want + "\u2026");
}

}  // namespace
}  // namespace zema
