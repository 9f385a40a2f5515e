/*
 * Tests batch gathering on a small table whose values encode their own position, so a wrong row or
 * column shows up as a wrong number. Output buffers start with marker values that reveal writes
 * outside the selected rows. The same fill is run with and without a worker pool, which must
 * change neither the batch nor the error raised.
 */
#include "zema/encoder/train/batch_fill.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/base/float16.h"

namespace zema::encoder {
namespace {

// 3 frames of 4 spatial cells, 2 values per row; value (p, j) = p + j / 10.
struct Tables {
  std::vector<float> values, xy, times = {0.0f, 0.5f, 1.0f};
  std::vector<uint16_t> halves;
  // Cell s lies at (s / 4, s / 8), so its two coordinates differ for every cell but 0 and a swap
  // would be noticed.
  Tables() {
    for (int p = 0; p < 12; ++p) {
      for (int j = 0; j < 2; ++j) values.push_back(static_cast<float>(p) + j / 10.0f);
    }
    for (int s = 0; s < 4; ++s) xy.insert(xy.end(), {s / 4.0f, s / 8.0f});
    // Sized first, because floats_to_halves writes into existing storage.
    halves.resize(values.size());
    floats_to_halves(values, halves);
  }
  // The result points into this object's vectors, so the Tables must outlive it.
  GatherTables gather(ValueType type) const {
    const void* data = type == ValueType::kFloat16 ? static_cast<const void*>(halves.data())
                                                   : static_cast<const void*>(values.data());
    return {{data, 12, 2, type}, xy, times, 4};
  }
};

// Coordinates and float targets start at -1, which no table entry holds; the halves start at 0.
struct Out {
  std::vector<float> coords, targets;
  std::vector<uint16_t> halves;
  explicit Out(int64_t rows)
      : coords(rows * 3, -1.0f), targets(rows * 2, -1.0f), halves(rows * 2) {}
  // The target stride is in bytes: two halves take 4, two floats 8. The coordinate stride, 3, is
  // in floats.
  BatchOut view(ValueType type) {
    if (type == ValueType::kFloat16) {
      return {coords.data(),
              3,
              reinterpret_cast<std::byte*>(halves.data()),
              4,
              type,
              static_cast<int64_t>(coords.size() / 3)};
    }
    return {coords.data(),
            3,
            reinterpret_cast<std::byte*>(targets.data()),
            8,
            type,
            static_cast<int64_t>(coords.size() / 3)};
  }
  float target(ValueType type, size_t i) const {
    return type == ValueType::kFloat16 ? half_to_float(halves[i]) : targets[i];
  }
};

// Runs the four pairings of input and output type, each with 32-bit and 64-bit positions.
TEST(BatchFillTest, DecodesPositionsIntoCoordinatesAndRowsInEveryTypePairing) {
  const Tables t;
  const std::vector<uint32_t> narrow = {0, 5, 11};
  const std::vector<uint64_t> wide = {0, 5, 11};
  for (ValueType in : {ValueType::kFloat32, ValueType::kFloat16}) {
    for (ValueType out_type : {ValueType::kFloat32, ValueType::kFloat16}) {
      for (bool use_wide : {false, true}) {
        // One row more than is selected, to see that the fill stops in time.
        Out out(4);
        const PositionList sel = use_wide ? PositionList::of(std::span<const uint64_t>(wide))
                                          : PositionList::of(std::span<const uint32_t>(narrow));
        fill_batch(t.gather(in), sel, out.view(out_type), nullptr, 1);
        // Frames 0, 1, 2 and spatial indices 0, 1, 3.
        const std::vector<float> coords = {0.0f,  0.0f,   0.0f, 0.25f, 0.125f, 0.5f,
                                           0.75f, 0.375f, 1.0f, -1.0f, -1.0f,  -1.0f};
        EXPECT_EQ(out.coords, coords);
        for (size_t r = 0; r < 3; ++r) {
          for (size_t j = 0; j < 2; ++j) {
            // float16 on either side rounds to the nearest half; float16 to float32 is exact.
            float want = t.values[narrow[r] * 2 + j];
            if (in == ValueType::kFloat16 || out_type == ValueType::kFloat16) {
              // One rounding covers the half to half case too, since converting a half to float
              // and back changes nothing.
              want = half_to_float(float_to_half(want));
            }
            EXPECT_EQ(out.target(out_type, r * 2 + j), want);
          }
        }
        // Value 6 opens the unused fourth row and must still hold its starting value.
        EXPECT_EQ(out.target(out_type, 6), out_type == ValueType::kFloat16 ? 0.0f : -1.0f);
      }
    }
  }
}

TEST(BatchFillTest, RangesSplitEvenlyAndAPoolGivesTheSameBatch) {
  EXPECT_EQ(batch_range_bounds(10, 3), (std::vector<int64_t>{0, 3, 6, 10}));
  // Eight workers for three rows shrink to three ranges, and below, zero workers count as one.
  EXPECT_EQ(batch_range_bounds(3, 8), (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(batch_range_bounds(5, 0), (std::vector<int64_t>{0, 5}));
  EXPECT_TRUE(batch_range_bounds(0, 4).empty());

  const Tables t;
  std::vector<uint32_t> sel;
  // 7 and 12 share no factor, so the positions jump about, reach all 12 rows and then repeat.
  for (uint32_t i = 0; i < 40; ++i) sel.push_back((i * 7) % 12);
  Out alone(40), pooled(40);
  WorkerPool pool(3, "test-gather");
  // Without a pool the four workers asked for are ignored and one range is filled here; the second
  // call runs four ranges of 10 rows.
  fill_batch(t.gather(ValueType::kFloat32), PositionList::of(std::span<const uint32_t>(sel)),
             alone.view(ValueType::kFloat32), nullptr, 4);
  fill_batch(t.gather(ValueType::kFloat32), PositionList::of(std::span<const uint32_t>(sel)),
             pooled.view(ValueType::kFloat32), &pool, 4);
  EXPECT_EQ(alone.coords, pooled.coords);
  EXPECT_EQ(alone.targets, pooled.targets);
  std::vector<uint32_t> none;
  fill_batch(t.gather(ValueType::kFloat32), PositionList::of(std::span<const uint32_t>(none)),
             pooled.view(ValueType::kFloat32), &pool, 4);  // nothing to do, nothing fails
}

TEST(BatchFillTest, APositionOutsideATableIsAnIndexError) {
  const Tables t;
  WorkerPool pool(2, "test-gather");
  // Row 12 is one past the table (its frame, 3, is past the time table too).
  for (WorkerPool* p : {static_cast<WorkerPool*>(nullptr), &pool}) {
    // Three workers split four rows at 0, 1, 2 and 4, so the bad position sits in the last range
    // and its error has to travel from the pool to the caller.
    std::vector<uint32_t> sel = {1, 2, 3, 12};
    Out out(4);
    const std::string msg = testutil::message_of<IndexError>([&] {
      fill_batch(t.gather(ValueType::kFloat32), PositionList::of(std::span<const uint32_t>(sel)),
                 out.view(ValueType::kFloat32), p, 3);
    });
    // 12 % 4 = 0 is a valid cell, but 12 / 4 = 3 is not a valid frame. That test comes before the
    // row test, hence size 3 and not 12.
    EXPECT_EQ(msg, "index 3 is out of bounds for axis 0 with size 3");
  }
  // A short output is refused before anything is written.
  std::vector<uint32_t> sel = {1, 2, 3};
  Out small(2);
  EXPECT_THROW(
      fill_batch(t.gather(ValueType::kFloat32), PositionList::of(std::span<const uint32_t>(sel)),
                 small.view(ValueType::kFloat32), nullptr, 1),
      ValueError);
  // The marker is intact, so the size check came before the first write.
  EXPECT_EQ(small.coords[0], -1.0f);
}

}  // namespace
}  // namespace zema::encoder
