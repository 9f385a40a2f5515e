#include "zema/dataset/exports.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::dataset {
namespace {

using testutil::message_of;

std::vector<ZonedTime> times(std::initializer_list<const char*> texts) {
  std::vector<ZonedTime> out;
  for (const char* t : texts) out.push_back(parse_iso(t));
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

}  // namespace
}  // namespace zema::dataset
