#include "zema/dataset/exports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::dataset {
namespace {

using testutil::message_of;

std::vector<ZonedTime> times(std::initializer_list<const char*> texts) {
  std::vector<ZonedTime> out;
  for (const char* t : texts) out.push_back(format::parse_iso_timestamp(t));
  return out;
}

TEST(FrameExportNames, DatesIndicesAndSharedDates) {
  EXPECT_EQ(frame_export_names("NDVI", times({"2021-03-01", "2021-03-11", "2021-03-21"}), 3),
            (std::vector<std::string>{"NDVI_2021-03-01.tif", "NDVI_2021-03-11.tif",
                                      "NDVI_2021-03-21.tif"}));
  EXPECT_EQ(frame_export_names("Frame", {}, 3),
            (std::vector<std::string>{"Frame_0000.tif", "Frame_0001.tif", "Frame_0002.tif"}));
  EXPECT_EQ(frame_export_names("F", {}, 12346).back(), "F_12345.tif");
  EXPECT_TRUE(frame_export_names("F", {}, 0).empty());
  // The date in the time's own zone: 23:30 at -02:00 is the next day in UTC.
  EXPECT_EQ(frame_export_names("F", times({"2021-03-01T23:30:00-02:00"}), 1),
            std::vector<std::string>{"F_2021-03-01.tif"});
  EXPECT_EQ(frame_export_names("F", times({"2021-03-01T08:00", "2021-03-01T16:00", "2021-03-02"}),
                               3),
            (std::vector<std::string>{"F_2021-03-01_1.tif", "F_2021-03-01_2.tif",
                                      "F_2021-03-02.tif"}));
}

TEST(FrameExportNames, PrefixesThatLeaveTheFolderAreRefused) {
  for (const char* prefix : {"../up", "sub/name", "a\\b", ".", ".."}) {
    EXPECT_THROW(frame_export_names(prefix, {}, 1), ValueError) << prefix;
  }
  EXPECT_EQ(message_of<ValueError>([] { check_name_prefix("a/b"); }),
            "name_prefix 'a/b' must be a plain file-name prefix: no path separator, not '.' or "
            "'..'");
  EXPECT_NO_THROW(check_name_prefix("NDVI..v2"));
}


// One frame through prepare_frame_export: the value declared and the frame afterwards.
struct ExportCase {
  const char* dtype;
  std::optional<double> nodata;  // the dataset's
  std::vector<float> frame;
  std::optional<double> declared;
  std::vector<float> prepared;  // NaN compares equal here
};

class PrepareFrameExport : public ::testing::TestWithParam<ExportCase> {};

TEST_P(PrepareFrameExport, DeclaresAValueOnlyTheGapsCarry) {
  const ExportCase& c = GetParam();
  std::vector<float> frame = c.frame;
  const std::optional<double> got = prepare_frame_export(frame, c.nodata, c.dtype);
  ASSERT_EQ(got.has_value(), c.declared.has_value());
  if (got) EXPECT_TRUE(*got == *c.declared || (std::isnan(*got) && std::isnan(*c.declared)));
  ASSERT_EQ(frame.size(), c.prepared.size());
  for (size_t i = 0; i < frame.size(); ++i) {
    EXPECT_TRUE(frame[i] == c.prepared[i] || (std::isnan(frame[i]) && std::isnan(c.prepared[i])))
        << c.dtype << " value " << i << ": " << frame[i];
  }
}

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr double kNanD = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Types, PrepareFrameExport,
    ::testing::Values(
        // Float types keep the dataset's value and the frame.
        ExportCase{"float32", kNanD, {1.5f, kNan}, kNanD, {1.5f, kNan}},
        ExportCase{"float64", std::nullopt, {1.5f, kNan}, std::nullopt, {1.5f, kNan}},
        // Unsigned types reserve their largest value; valid values stop one short of it.
        ExportCase{"uint8", kNanD, {300.0f, 254.7f, 254.2f, -3.0f, kNan}, 255.0,
                   {254.0f, 254.0f, 254.0f, -3.0f, kNan}},
        ExportCase{"uint16", std::nullopt, {70000.0f, 1.0f, kNan}, 65535.0,
                   {65534.0f, 1.0f, kNan}},
        // Beyond 2^24 the float one short of 2^32 - 1 is the next float below 2^32.
        ExportCase{"uint32", kNanD, {5e9f, kNan}, 4294967295.0, {4294967040.0f, kNan}},
        // Signed types reserve their smallest value.
        ExportCase{"int16", kNanD, {-40000.0f, -32767.4f, 5.0f, kNan}, -32768.0,
                   {-32767.0f, -32767.0f, 5.0f, kNan}},
        ExportCase{"int32", kNanD, {-3e9f, kNan}, -2147483648.0, {-2147483520.0f, kNan}},
        // A dataset value the type holds is declared as it is; the frame stays.
        ExportCase{"int16", -9999.0, {-9999.0f, -40000.0f, kNan}, -9999.0,
                   {-9999.0f, -40000.0f, kNan}},
        ExportCase{"uint8", 0.0, {0.0f, 300.0f}, 0.0, {0.0f, 300.0f}},
        // One it does not hold: its fill becomes a gap beside the NaN ones.
        ExportCase{"uint8", -9999.0, {-9999.0f, 255.0f, 7.0f}, 255.0, {kNan, 254.0f, 7.0f}},
        ExportCase{"uint16", 0.5, {0.5f, 2.0f}, 65535.0, {kNan, 2.0f}},
        // Names that are no pixel type are the writer's to refuse.
        ExportCase{"int8", kNanD, {1.0f}, kNanD, {1.0f}}));

}  // namespace
}  // namespace zema::dataset
