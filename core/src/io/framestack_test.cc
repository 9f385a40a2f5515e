/*
 * Checks that NPY headers written by the library are read back with the same type and shape, that
 * unusable files are refused, and how nodata values are stored and compared.
 */
#include "zema/io/framestack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::io {
namespace {

TEST(NpyHeader, AlignsDataAndReadsBack) {
  testutil::TempDir tmp;
  for (const char* dtype : {"uint8", "int16", "float32", "float64"}) {
    const std::string h = npy_header(dtype, {3, 4, 2});
    EXPECT_EQ(h.size() % 64, 0u) << dtype;
    EXPECT_EQ(h.back(), '\n');
    const auto path = (tmp.path() / (std::string(dtype) + ".npy")).string();
    const size_t item = std::string(dtype) == "uint8" ? 1 : std::string(dtype) == "int16" ? 2
                        : std::string(dtype) == "float32" ? 4 : 8;
    // 24 elements of zeros, from 24 bytes for uint8 to 192 for float64, exactly what the header
    // promises.
    std::ofstream(path, std::ios::binary) << h << std::string(3 * 4 * 2 * item, '\0');
    const auto info = read_npy_info(path);
    ASSERT_TRUE(info) << dtype;
    EXPECT_EQ(info->dtype, dtype);
    EXPECT_EQ(info->shape, (std::vector<int64_t>{3, 4, 2}));
    // Data cut short: a reader could not map it.
    std::filesystem::resize_file(path, h.size() + 3);
    // Just 3 data bytes remain, too few even for uint8, which needs 24.
    EXPECT_FALSE(read_npy_info(path)) << dtype;
  }
  EXPECT_THROW(npy_header("complex_int16", {1, 1, 1}), ValueError);
  EXPECT_FALSE(read_npy_info((tmp.path() / "absent.npy").string()));
  // A directory must be refused like a missing file, not throw.
  EXPECT_FALSE(read_npy_info(tmp.path().string()));
}

TEST(Nodata, JsonFormAndSameness) {
  EXPECT_TRUE(json_nodata(std::nullopt).is_null());
  EXPECT_EQ(json_nodata(std::nan("")), "NaN");
  EXPECT_EQ(json_nodata(0.0), 0.0);
  EXPECT_THROW(json_nodata(INFINITY), ValueError);
  EXPECT_THROW(json_nodata(-INFINITY), ValueError);
  EXPECT_TRUE(same_nodata(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_nodata(std::nullopt, 0.0));
  // NaN differs from itself under ==, so two NaN nodata values need a comparison of their own.
  EXPECT_TRUE(same_nodata(std::nan(""), std::nan("")));
  EXPECT_FALSE(same_nodata(std::nan(""), 1.0));
  EXPECT_TRUE(same_nodata(-9999.0, -9999.0));
}

}  // namespace
}  // namespace zema::io
