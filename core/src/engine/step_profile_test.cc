/*
 * Pins the order of the records built from a flat list of timings, and how many values each
 * builder needs. Both append a computed GPU total to the named values but place it differently:
 * the step record puts it before the host total, the pool record after it.
 */
#include "zema/engine/step_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zema/base/error.h"

namespace zema::engine {
namespace {

TEST(ProfileTest, StepRecordPutsGpuTotalBeforeHostTotal) {
  std::vector<double> v = {0.25, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 99};
  ProfileRecord r = profile_step_record(v);
  ASSERT_EQ(r.size(), 13u);
  EXPECT_EQ(r[0].first, "loss");
  EXPECT_EQ(r[10].first, "adam_ms");
  // Only the values at indexes 1, 2, 9 and 10 enter the sum, giving 22.
  EXPECT_EQ(r[11], (std::pair<std::string, double>{"gpu_total_ms", 1 + 2 + 9 + 10}));
  EXPECT_EQ(r[12], (std::pair<std::string, double>{"host_total_ms", 99}));
  // The device's own sum of its values takes the place of the double sum.
  EXPECT_EQ(profile_step_record(v, 21.5)[11].second, 21.5);
  EXPECT_THROW(check_profile_value_count(13), ValueError);
  v.pop_back();
  EXPECT_THROW(profile_step_record(v), ValueError);
  v.push_back(1);
  v.push_back(2);
  EXPECT_THROW(profile_step_record(v), ValueError);
}

TEST(ProfileTest, PoolRecordEndsWithGpuTotalAndNeedsElevenValues) {
  std::vector<double> v = {0.25, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 99};
  ProfileRecord r = profile_pool_record(v);
  ASSERT_EQ(r.size(), 13u);
  EXPECT_EQ(r[11].first, "host_total_ms");
  EXPECT_EQ(r[12], (std::pair<std::string, double>{"gpu_total_ms", 22}));

  v.resize(11);  // no host total: still complete enough
  EXPECT_EQ(profile_pool_record(v).size(), 12u);
  // Ten values end at index 9, so adam_ms at index 10 has no value and the error names it.
  v.resize(10);
  try {
    profile_pool_record(v);
    ADD_FAILURE();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "adam_ms");
  }
}

}  // namespace
}  // namespace zema::engine
