/*
 * Builds small folders of dummy files and checks which ones probe lists, in what order, with which
 * dates and total size. The contents are filler, as the scan looks only at names, file types and
 * sizes.
 */
#include "zema/io/inputscan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "testing/test_util.h"

namespace zema::io {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

format::TimePoint day(int y, unsigned m, unsigned d) {
  return format::TimePoint{sys_days{year{y} / month{m} / d}};
}

void write(const fs::path& p, size_t bytes) { std::ofstream(p) << std::string(bytes, 'x'); }

// Frames are files and links to files; folders, dangling links, links to folders and other
// suffixes are not. Both listings agree, and the detailed one sums sizes through links.
TEST(InputScan, ListsFramesAndLinksToFramesInDateThenNameOrder) {
  testutil::TempDir tmp;
  // probe resolves links in its input, so the expected paths must start from the resolved folder
  // too, or they would differ where the temporary folder lies behind a link.
  const fs::path root = fs::canonical(tmp.path());
  write(root / "b_2020-03-01.TIF", 5);
  write(root / "a.tiff", 7);
  write(root / "c_2020-01-01.tif", 11);
  write(root / "notes.txt", 3);
  // A folder with a frame's suffix: the name alone must not be enough.
  fs::create_directory(root / "d.tif");
  fs::create_directory(root / "sub");
  // A real frame one level down, which must not appear because the scan does not descend.
  write(root / "sub" / "e.tif", 1);
  fs::create_symlink(root / "a.tiff", root / "link.tif");
  fs::create_symlink(root / "gone", root / "gone.tif");
  fs::create_symlink(root / "d.tif", root / "dirlink.tif");

  ScanDetail detail;
  const ProbeResult found = probe(root.string(), detail);
  // Undated names take the date before them in name order (the first date before any).
  const std::vector<std::string> names = {"c_2020-01-01.tif", "link.tif", "a.tiff",
                                          "b_2020-03-01.TIF"};
  ASSERT_EQ(found.input_files.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(found.input_files[i], (root / names[i]).string());
  }
  const auto jan = day(2020, 1, 1), mar = day(2020, 3, 1);
  // link.tif follows c in name order and takes its January date. a.tiff has no dated file before
  // it, so it takes the first date by name, March, and stays ahead of b on that day.
  EXPECT_EQ(found.dates, (std::vector<format::TimePoint>{jan, jan, mar, mar}));
  EXPECT_EQ(found.input_folder, root.string());
  EXPECT_EQ(detail.first_by_name, 2u);  // a.tiff
  EXPECT_EQ(detail.n_dated, 2);
  // In list order; the second term is link.tif, counted with the 7 bytes of the file it points to.
  EXPECT_EQ(detail.file_size_total, 11 + 7 + 7 + 5);

  // The overload without details skips the size queries, which must not change what is listed.
  const ProbeResult plain = probe(root.string());
  EXPECT_EQ(plain.input_files, found.input_files);
  EXPECT_EQ(plain.dates, found.dates);
}

TEST(InputScan, DatedNamesOutOfNameOrderAndSingleFile) {
  testutil::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  // By name, ignoring case, the order is x, y, Z, with days 1, 3 and 2. Sorting by date swaps the
  // last two, while x stays first, hence first_by_name is 0 even though the files were reordered.
  for (const char* n : {"Z_20200102.tif", "y_20200103.tif", "x_20200101.tif"}) write(root / n, 2);
  ScanDetail detail;
  const ProbeResult found = probe(root.string(), detail);
  EXPECT_EQ(found.input_files, (std::vector<std::string>{(root / "x_20200101.tif").string(),
                                                         (root / "Z_20200102.tif").string(),
                                                         (root / "y_20200103.tif").string()}));
  EXPECT_EQ(detail.first_by_name, 0u);
  EXPECT_EQ(detail.n_dated, 3);

  // Passes the same `detail` again, so the values checked below also show that each call
  // overwrites it: the total is the 2 bytes of this file, not of three.
  const ProbeResult one = probe((root / "y_20200103.tif").string(), detail);
  EXPECT_EQ(one.input_files, (std::vector<std::string>{(root / "y_20200103.tif").string()}));
  EXPECT_EQ(one.input_folder, root.string());
  EXPECT_EQ(one.dates, (std::vector<format::TimePoint>{day(2020, 1, 3)}));
  EXPECT_EQ(detail.first_by_name, 0u);
  EXPECT_EQ(detail.file_size_total, 2);
}

}  // namespace
}  // namespace zema::io
