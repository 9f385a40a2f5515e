/*
 * Pins down how raw training rows become normalised values, validity flags and band ranges, and
 * how normalised pixels are regrouped into block rows. Small hand-worked tables fix the
 * arithmetic. Larger random ones compare two routes that must agree bit for bit: one worker
 * against several, and normalising in place against normalising and then gathering into a second
 * table. The remaining tests cover the rules for worker counts and row splits, pixel centres, and
 * the errors for masks, shapes or buffers that do not fit. Tables are views over buffers owned by
 * each test, so results are read back from the same vector that was passed in.
 */
#include "zema/encoder/prepare/prepare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "zema/base/error.h"
#include "zema/base/float16.h"

namespace zema::encoder {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Wraps the caller's buffer without copying it, so the buffer must outlive the view and changes
// made through the view show in it. The arguments are put in the order of the table's fields:
// data, rows, columns, type.
MutableValueTable typed(ValueType type, void* data, uint64_t rows, uint64_t cols) {
  return {data, static_cast<int64_t>(rows), static_cast<int64_t>(cols), type};
}

// The row count comes from an integer division, so the vector should hold whole rows: 6 values
// over 2 columns give 3 rows.
MutableValueTable table(std::vector<float>& v, uint64_t cols) {
  return typed(ValueType::kFloat32, v.data(), v.size() / cols, cols);
}

// Each case is a two-band table traced by hand. In "plain", band 0 holds 1, 3, 5, so its range is
// [1, 5] and the value 3 becomes (3 - 1) / (4 + e).
TEST(PrepareTest, RowsValuesAndRangesOfSmallTables) {
  // Two bands; eps = float(1e-6) is added to every span.
  const float e = static_cast<float>(1e-6);
  // Both values and want are laid out row by row with the two bands side by side, while nodata and
  // want_valid hold one entry per row.
  struct Case {
    std::string name;
    std::vector<float> values;
    std::vector<uint8_t> nodata;
    bool use_log, force_zero;
    std::vector<float> want;
    std::vector<uint8_t> want_valid;
    std::vector<BandRange> want_ranges;
  };
  // For the constant band, eps is what keeps the result finite: (7 - 7) / (0 + e) is 0, where a
  // bare span would give 0 / 0. In the log case only row 0 survives, so each range shrinks to a
  // single point and the surviving values become 0 as well.
  const std::vector<Case> cases = {
      {"plain",
       {1, 10, 3, 20, 5, 30},
       {0, 0, 0},
       false,
       false,
       {0, 0, 2 / (4 + e), 10 / (20 + e), 4 / (4 + e), 20 / (20 + e)},
       {1, 1, 1},
       {{1, 5}, {10, 30}}},
      {"no-data rows are zeroed and stay out of the ranges",
       {1, 10, -9999, 99, 5, 30},
       {0, 1, 0},
       false,
       false,
       {0, 0, 0, 0, 4 / (4 + e), 20 / (20 + e)},
       {1, 0, 1},
       {{1, 5}, {10, 30}}},
      {"forced zeros take part and pull the minimum to 0",
       {1, 10, -9999, 99, 5, 30},
       {0, 1, 0},
       false,
       true,
       {1 / (5 + e), 10 / (30 + e), 0, 0, 5 / (5 + e), 30 / (30 + e)},
       {1, 1, 1},
       {{0, 5}, {0, 30}}},
      {"a row with a value that is not finite leaves training whole",
       {1, 10, kNaN, 20, 5, kInf, 3, 30},
       {0, 0, 0, 0},
       false,
       false,
       {0, 0, 0, 0, 0, 0, 2 / (2 + e), 20 / (20 + e)},
       {1, 0, 0, 1},
       {{1, 3}, {10, 30}}},
      {"log1p at or below -1 is not finite either, also with forced zeros",
       {0, 3, -1, 1, -2, 7},
       {0, 0, 0},
       true,
       true,
       {0, 0, 0, 0, 0, 0},
       {1, 0, 0},
       {{0, 0}, {std::log1p(3.0f), std::log1p(3.0f)}}},
      {"a band without any row taking part gets [0, 1]",
       {4, 4, 4, 4},
       {1, 1},
       false,
       false,
       {0, 0, 0, 0},
       {0, 0},
       {{0, 1}, {0, 1}}},
      {"a constant band maps to 0",
       {7, 1, 7, 2},
       {0, 0},
       false,
       false,
       {0, 0, 0, 1 / (1 + e)},
       {1, 1},
       {{7, 7}, {1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> v = c.values;
    // Starting the flags at 7, which is neither 0 nor 1, makes the comparison below fail if a flag
    // is left unwritten.
    std::vector<uint8_t> valid(c.nodata.size(), 7);
    const auto ranges =
        normalize_training_values(table(v, 2), c.nodata, valid, {c.use_log, c.force_zero, 1});
    ASSERT_EQ(v.size(), c.want.size());
    // The comparison allows a few units in the last place, so the expected quotients need not be
    // rounded exactly like the tested code. Exact equality is left to the worker-count and
    // in-place tests.
    for (size_t i = 0; i < v.size(); ++i) EXPECT_FLOAT_EQ(v[i], c.want[i]) << "at " << i;
    EXPECT_EQ(valid, c.want_valid);
    ASSERT_EQ(ranges.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_FLOAT_EQ(ranges[k].lo, c.want_ranges[k].lo);
      EXPECT_FLOAT_EQ(ranges[k].hi, c.want_ranges[k].hi);
    }
  }
}

// The single-worker run is the reference. Splitting the rows must change neither a value, nor a
// flag, nor a range, for each element type and each combination of the two options.
TEST(PrepareTest, ResultsDoNotDependOnTheWorkerCount) {
  // Odd row counts, bands that do not divide the chunk, every kind of row, all element types.
  std::mt19937 rng(5);
  // The lower limit of -3 matters when use_log is on: draws at or below -1 have no finite log1p,
  // so they drop rows in addition to the NaN and infinite values planted below.
  std::uniform_real_distribution<float> u(-3.0f, 500.0f);
  const uint64_t rows = 100'003, cols = 3;
  std::vector<float> base(rows * cols);
  std::vector<uint8_t> nodata(rows);
  for (uint64_t i = 0; i < rows; ++i) {
    for (uint64_t k = 0; k < cols; ++k) base[i * cols + k] = u(rng);
    // About one row in ten is no data, and about one in 500 gets a NaN or negative infinity in one
    // random band. The two draws are independent, so a row can be both.
    nodata[i] = rng() % 10 == 0;
    if (rng() % 500 == 0) base[i * cols + rng() % cols] = rng() % 2 ? kNaN : -kInf;
  }
  for (ValueType type : {ValueType::kFloat16, ValueType::kFloat32, ValueType::kFloat64}) {
    for (bool use_log : {false, true}) {
      for (bool force_zero : {false, true}) {
        SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(type) << " log " << use_log
                                        << " force " << force_zero);
        // Rebuilds the input from base on each call, because normalising overwrites the table and
        // a second run must not start from the first one's output.
        auto run = [&](int workers) {
          const size_t es = type == ValueType::kFloat16 ? 2 : type == ValueType::kFloat32 ? 4 : 8;
          std::vector<unsigned char> bytes(rows * cols * es);
          for (size_t i = 0; i < base.size(); ++i) {
            if (type == ValueType::kFloat16) {
              // The half is rounded once here, before normalising, so runs with different worker
              // counts start from identical bits.
              const uint16_t h = float_to_half(base[i]);
              std::memcpy(&bytes[i * 2], &h, 2);
            } else if (type == ValueType::kFloat32) {
              std::memcpy(&bytes[i * 4], &base[i], 4);
            } else {
              const double d = base[i];
              std::memcpy(&bytes[i * 8], &d, 8);
            }
          }
          std::vector<uint8_t> valid(rows);
          const auto ranges = normalize_training_values(
              typed(type, bytes.data(), rows, cols), nodata, valid, {use_log, force_zero, workers});
          return std::make_tuple(bytes, valid, ranges);
        };
        const auto [one_v, one_m, one_r] = run(1);
        for (int workers : {2, 7}) {
          const auto [v, m, r] = run(workers);
          // The vectors hold raw bytes, so this is a bitwise comparison: a difference in the last
          // bit, or between 0 and -0, would fail it.
          EXPECT_EQ(v, one_v) << workers << " workers";
          EXPECT_EQ(m, one_m);
          for (size_t k = 0; k < cols; ++k) {
            EXPECT_EQ(r[k].lo, one_r[k].lo);
            EXPECT_EQ(r[k].hi, one_r[k].hi);
          }
        }
        // No row that takes part carries a value that is not finite.
        for (uint64_t i = 0; i < rows; ++i) {
          // Rows with flag 0 are left out of the bounds check below; the small-table cases above
          // show that their values are zeroed.
          if (one_m[i] == 0) continue;
          for (uint64_t k = 0; k < cols; ++k) {
            double x;
            const size_t at = i * cols + k;
            if (type == ValueType::kFloat16) {
              uint16_t h;
              std::memcpy(&h, &one_v[at * 2], 2);
              x = half_to_float(h);
            } else if (type == ValueType::kFloat32) {
              float f;
              std::memcpy(&f, &one_v[at * 4], 4);
              x = f;
            } else {
              std::memcpy(&x, &one_v[at * 8], 8);
            }
            // Values of rows taking part lie between their band's extremes, and eps only widens
            // the divisor, so the quotient has to stay within [0, 1] even after rounding to
            // float16.
            ASSERT_TRUE(std::isfinite(x) && x >= 0.0 && x <= 1.0) << "row " << i;
          }
        }
      }
    }
  }
}

// A tiled worker limits its process's threads; preparing on more workers than that must
// neither print TBB's warning nor change a result.
TEST(PrepareTest, WorkersBeyondTheProcessLimitStayQuiet) {
  // Gives 20,000 rows of two bands. Since 977 is odd, both bands run through the same set of
  // remainders.
  std::vector<float> v(40'000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 977);
  std::vector<uint8_t> nodata(v.size() / 2), valid_one(v.size() / 2), valid(v.size() / 2);
  std::vector<float> one = v;
  // The reference run comes before the limit is set and before stderr is captured, so neither can
  // influence it.
  normalize_training_values(table(one, 2), nodata, valid_one, {false, false, 1});
  testing::internal::CaptureStderr();
  {
    // The limit lasts only as long as this object, so the inner braces lift it before the checks.
    // Four workers are asked for under a limit of two, which is the situation in which TBB would
    // print its warning.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
    normalize_training_values(table(v, 2), nodata, valid, {false, false, 4});
  }
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.find("TBB Warning"), std::string::npos) << printed;
  EXPECT_EQ(v, one);
  EXPECT_EQ(valid, valid_one);
}

TEST(PrepareTest, Float16RoundsEveryOperation) {
  // Band range [0.1, 1000] in float16. (v - lo) rounds to float16 before the division:
  // 1000 - 0.0999755859375 = 999.900024... becomes 1000 (ulp 0.5 there), and so does the
  // span, so the maximum normalises to exactly 1.
  std::vector<uint16_t> v = {float_to_half(0.1f), float_to_half(1000.0f), float_to_half(3.0f)};
  std::vector<uint8_t> nodata(3, 0), valid(3);
  const auto ranges =
      normalize_training_values(typed(ValueType::kFloat16, v.data(), 3, 1), nodata, valid, {});
  EXPECT_EQ(ranges[0].lo, static_cast<double>(half_to_float(float_to_half(0.1f))));
  EXPECT_EQ(ranges[0].hi, 1000.0);
  EXPECT_EQ(half_to_float(v[0]), 0.0f);
  EXPECT_EQ(half_to_float(v[1]), 1.0f);
  // Recomputes the expected half by hand: 3 - 0.0999755859375 = 2.9000244140625, which rounds to
  // 2.900390625 in float16. Divided by 1000 and rounded again, that is 1521 steps of 2^-19, while
  // a single rounding at the end gives 1520, so the last two checks can tell the two methods
  // apart.
  const float lo = half_to_float(float_to_half(0.1f));
  const float diff = half_to_float(float_to_half(3.0f - lo));
  EXPECT_EQ(v[2], float_to_half(diff / 1000.0f));
  EXPECT_NE(v[2], float_to_half((3.0f - lo) / 1000.0f));  // what one rounding would give
}

// Six values over two bands make three rows, so a mask of two entries must be refused, whether it
// is passed as the no-data input or as the validity output.
TEST(PrepareTest, MaskLengthsAreChecked) {
  std::vector<float> v(6);
  std::vector<uint8_t> short_mask(2), valid(3), nodata(3);
  EXPECT_THROW(normalize_training_values(table(v, 2), short_mask, valid, {}), ValueError);
  EXPECT_THROW(normalize_training_values(table(v, 2), nodata, short_mask, {}), ValueError);
}

// ---- workers ----

class PrepareEnvTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv(kVar);
    // The text is copied at once, because the pointer from getenv may no longer hold after a later
    // setenv or unsetenv.
    if (v != nullptr) saved_ = v;
  }
  void TearDown() override {
    // An empty optional means that the variable was not set at all. That state is restored by
    // unsetting it, since a variable set to an empty text is still a set one.
    if (saved_)
      setenv(kVar, saved_->c_str(), 1);
    else
      unsetenv(kVar);
  }
  static constexpr const char* kVar = "ZEMAKIT_NATIVE_PREP_THREADS";
  std::optional<std::string> saved_;
};

// The limit of eight applies to the fallback only: 12 from the variable is taken as it stands.
// Numbers below 1 must give the exact message, while for text that is not a whole number only the
// error type is fixed.
TEST_F(PrepareEnvTest, ThreadsComeFromTheVariableOrTheProcessorsCappedAtEight) {
  unsetenv(kVar);
  const int fallback = preparation_threads();
  EXPECT_GE(fallback, 1);
  EXPECT_LE(fallback, 8);
  setenv(kVar, "12", 1);
  EXPECT_EQ(preparation_threads(), 12);
  for (const char* bad : {"0", "-3"}) {
    setenv(kVar, bad, 1);
    try {
      preparation_threads();
      // Reached only if the call did not throw; without it a missing error would pass unnoticed.
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "ZEMAKIT_NATIVE_PREP_THREADS must be positive");
    }
  }
  for (const char* bad : {"", "four", "2.5"}) {
    setenv(kVar, bad, 1);
    EXPECT_THROW(preparation_threads(), ValueError) << "'" << bad << "'";
  }
}

// The worker count follows rows / 1,000,000 rounded down, held between 1 and the thread count:
// 1,999,999 rows still get one worker, 5,000,000 get five, or three when only three threads are
// allowed. Zero rows still give one worker.
TEST(PrepareTest, WorkersGetAtLeastAMillionRowsInEvenRanges) {
  struct Case {
    int threads;
    uint64_t rows;
    int workers;
  };
  for (const Case& c : std::vector<Case>{{8, 1'999'999, 1},
                                         {8, 2'000'000, 2},
                                         {8, 5'000'000, 5},
                                         {3, 5'000'000, 3},
                                         {8, 100'000'000, 8},
                                         {1, 100'000'000, 1},
                                         {8, 0, 1}}) {
    EXPECT_EQ(preparation_workers(c.threads, c.rows), c.workers) << c.threads << " " << c.rows;
  }
  EXPECT_EQ(row_bounds(5'000'000, 5),
            (std::vector<uint64_t>{0, 1'000'000, 2'000'000, 3'000'000, 4'000'000, 5'000'000}));
  // The bounds hold one entry more than there are workers, and worker w takes the rows from entry
  // w up to entry w + 1. Ten rows over three workers split into 3, 3 and 4.
  EXPECT_EQ(row_bounds(10, 3), (std::vector<uint64_t>{0, 3, 6, 10}));
  EXPECT_EQ(row_bounds(7, 1), (std::vector<uint64_t>{0, 7}));
}

// ---- block layout ----

TEST(PrepareTest, BlocksGatherPixelsRowThenColumnThenBandWithInvalidPadding) {
  struct Case {
    uint64_t height, width;
    uint64_t grid_h, grid_w;
  };
  // The first and last shapes do not divide evenly: 5 x 7 pixels in 2 x 2 blocks need a 3 x 4 grid
  // whose last row and column reach past the frame. The 4 x 4 shape needs no padding.
  for (const Case& c : std::vector<Case>{{5, 7, 3, 4}, {4, 4, 2, 2}, {5, 5, 3, 3}}) {
    SCOPED_TRACE(testing::Message() << c.height << "x" << c.width);
    const BlockShape shape{2, c.height, c.width, 3, 2, 2};
    ASSERT_EQ(shape.grid_h(), c.grid_h);
    ASSERT_EQ(shape.grid_w(), c.grid_w);
    const uint64_t pixels = 2 * c.height * c.width;
    // Value of pixel p, band k: 1 + p * 3 + k; pixel (t, y, x) valid unless y == x.
    std::vector<float> src(pixels * 3);
    std::vector<uint8_t> valid(pixels);
    for (uint64_t p = 0; p < pixels; ++p) {
      // Source values start at 1, so a 0 in the output can only be padding.
      for (uint64_t k = 0; k < 3; ++k) src[p * 3 + k] = static_cast<float>(1 + p * 3 + k);
      const uint64_t y = (p / c.width) % c.height, x = p % c.width;
      valid[p] = y != x;
    }
    for (int workers : {1, 4}) {
      // The fills of -1 and 9 cannot occur in a correct result, so a value or flag that is never
      // written shows up.
      std::vector<float> dst(shape.block_rows() * shape.block_cols(), -1.0f);
      std::vector<uint8_t> block_valid(shape.block_rows(), 9);
      block_training_values(table(src, 3), valid, shape, table(dst, shape.block_cols()),
                            block_valid, workers);
      for (uint64_t t = 0; t < 2; ++t) {
        for (uint64_t r = 0; r < c.grid_h; ++r) {
          for (uint64_t cb = 0; cb < c.grid_w; ++cb) {
            // Block rows run by frame, then grid row, then grid column. For the 5 x 7 shape the
            // last block has t = 1, r = 2, cb = 3, which gives (1 * 3 + 2) * 4 + 3 = 23, the last
            // of 24 rows.
            const uint64_t row = (t * c.grid_h + r) * c.grid_w + cb;
            bool any = false;
            for (uint64_t i = 0; i < 2; ++i) {
              for (uint64_t j = 0; j < 2; ++j) {
                const uint64_t y = r * 2 + i, x = cb * 2 + j;
                const bool inside = y < c.height && x < c.width;
                const uint64_t p = (t * c.height + y) * c.width + x;
                // One valid pixel is enough to mark the block. The 5 x 5 shape covers the other
                // outcome: its corner block holds only pixel (4, 4), which lies on the invalid
                // diagonal, so its flag must be 0.
                if (inside) any |= valid[p] != 0;
                for (uint64_t k = 0; k < 3; ++k) {
                  // Pixels inside the frame are copied even when their flag is 0; only positions
                  // outside it become 0.
                  const float want = inside ? src[p * 3 + k] : 0.0f;
                  ASSERT_EQ(dst[row * 12 + (i * 2 + j) * 3 + k], want)
                      << "frame " << t << " block " << r << "," << cb;
                }
              }
            }
            EXPECT_EQ(block_valid[row], any ? 1 : 0);
          }
        }
      }
    }
  }
}

// The reference takes two steps with a second buffer. The in-place call must end with the same
// bytes, ranges, pixel flags and block flags.
TEST(PrepareTest, InPlaceBlocksEqualNormalisingThenGatheringIntoANewTable) {
  struct Case {
    uint64_t frames, height, width, bands, block_h, block_w;
  };
  std::mt19937 rng(11);
  // In each shape the block sides divide the frame sides, so the block table has exactly as many
  // values as the pixel table. One buffer can therefore hold either layout, and want can be sized
  // from bytes.
  for (const Case& c : std::vector<Case>{
           {3, 4, 4, 2, 2, 2}, {2, 6, 9, 3, 3, 3}, {2, 4, 6, 1, 1, 2}, {1, 6, 4, 4, 2, 1}}) {
    for (ValueType type : {ValueType::kFloat16, ValueType::kFloat32, ValueType::kFloat64}) {
      for (int workers : {1, 3}) {
        SCOPED_TRACE(testing::Message()
                     << c.height << "x" << c.width << " in " << c.block_h << "x" << c.block_w
                     << ", type " << static_cast<int>(type) << ", " << workers);
        const BlockShape shape{c.frames, c.height, c.width, c.bands, c.block_h, c.block_w};
        const uint64_t rows = c.frames * c.height * c.width;
        const size_t es = type == ValueType::kFloat16 ? 2 : type == ValueType::kFloat32 ? 4 : 8;
        std::vector<unsigned char> bytes(rows * c.bands * es);
        std::vector<uint8_t> nodata(rows);
        for (uint64_t i = 0; i < rows * c.bands; ++i) {
          // Values run from -50 to about 690, so with use_log on some rows have no finite
          // logarithm and are dropped, alongside the quarter marked as no data.
          const float f = static_cast<float>(rng() % 2000) * 0.37f - 50.0f;
          if (type == ValueType::kFloat16) {
            const uint16_t h = float_to_half(f);
            std::memcpy(&bytes[i * 2], &h, 2);
          } else if (type == ValueType::kFloat32) {
            std::memcpy(&bytes[i * 4], &f, 4);
          } else {
            const double d = f;
            std::memcpy(&bytes[i * 8], &d, 8);
          }
        }
        for (auto& m : nodata) m = rng() % 4 == 0;
        const NormalizeOptions options{true, false, workers};

        // The reference works on a copy, because bytes must still hold the raw input for the
        // in-place call.
        std::vector<unsigned char> pixels = bytes;
        std::vector<uint8_t> valid(rows);
        const auto want_ranges = normalize_training_values(
            typed(type, pixels.data(), rows, c.bands), nodata, valid, options);
        std::vector<unsigned char> want(bytes.size());
        std::vector<uint8_t> want_flags(shape.block_rows());
        block_training_values(typed(type, pixels.data(), rows, c.bands), valid, shape,
                              typed(type, want.data(), shape.block_rows(), shape.block_cols()),
                              want_flags, workers);

        std::vector<uint8_t> got_valid(rows), got_flags(shape.block_rows());
        const auto got_ranges = normalize_training_blocks(
            typed(type, bytes.data(), rows, c.bands), nodata, got_valid, shape, got_flags, options);
        EXPECT_EQ(bytes, want);
        EXPECT_EQ(got_flags, want_flags);
        EXPECT_EQ(got_valid, valid);
        for (size_t k = 0; k < c.bands; ++k) {
          EXPECT_EQ(got_ranges[k].lo, want_ranges[k].lo);
          EXPECT_EQ(got_ranges[k].hi, want_ranges[k].hi);
        }
      }
    }
  }
  // Blocks that need padding cannot be made in place.
  std::vector<float> v(5 * 4 * 1);
  // Five pixel rows do not divide into blocks of two, so the grid is 3 x 2. The six flags match
  // that grid, which leaves the padding as the reason for the error.
  std::vector<uint8_t> nodata(20), valid(20), flags(6);
  EXPECT_THROW(normalize_training_blocks(table(v, 1), nodata, valid, {1, 5, 4, 1, 2, 2}, flags, {}),
               ValueError);
}

// A block needs 2 * 2 * 3 = 12 columns, so a table of 6 is refused, as is a block height of 0.
TEST(PrepareTest, BlockTablesMustMatchTheShape) {
  std::vector<float> src(2 * 2 * 3), dst(12);
  std::vector<uint8_t> valid(4), block_valid(1);
  EXPECT_THROW(block_training_values(table(src, 3), valid, {1, 2, 2, 3, 0, 2}, table(dst, 12),
                                     block_valid, 1),
               ValueError);
  EXPECT_THROW(block_training_values(table(src, 3), valid, {1, 2, 2, 3, 2, 2}, table(dst, 6),
                                     block_valid, 1),
               ValueError);
  // Sides whose products would wrap around 64 bits.
  EXPECT_THROW(check_block_shape({1, 2, 2, 3, 1ull << 40, 1ull << 40}, ValueType::kFloat32),
               ValueError);
  // With this height, a grid size rounded up as 2 + (2^64 - 1) - 1 would wrap to 0. The next check
  // shows that a block far larger than the frame is still accepted as long as its size can be
  // represented.
  EXPECT_THROW(check_block_shape({1, 2, 2, 3, ~0ull, 1}, ValueType::kFloat32), ValueError);
  EXPECT_NO_THROW(check_block_shape({1, 2, 2, 3, 1000, 1000}, ValueType::kFloat32));
}

// The output holds an (x, y) pair per pixel, row by row, each centre being (index + 0.5) / side:
// column 1 of 4 gives 1.5 / 4 = 0.375. Equality is exact, so the rounding has to match a float32
// division.
TEST(PrepareTest, PixelCentresAreCellMidpointsInFloat32) {
  std::vector<float> out(2 * 3 * 4);
  pixel_centres(3, 4, out);
  const float xs[] = {0.125f, 0.375f, 0.625f, 0.875f};
  const float ys[] = {0.5f / 3.0f, 1.5f / 3.0f, 2.5f / 3.0f};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(out[(r * 4 + c) * 2], xs[c]);
      EXPECT_EQ(out[(r * 4 + c) * 2 + 1], ys[r]);
    }
  }
  std::vector<float> wrong(5);
  EXPECT_THROW(pixel_centres(3, 4, wrong), ValueError);
}

}  // namespace
}  // namespace zema::encoder
