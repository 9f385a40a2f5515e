#include "zema/format/container_rewrite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "format/raw_zip_test_util.h"
#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/format/zip_archive.h"

namespace zema::format {
namespace {

namespace fs = std::filesystem;
using testing::RawEntry;
using testing::raw_zip;
using testutil::slurp;
using testutil::TempDir;

void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::vector<std::string> folder_listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ContainerRewrite, PutsTheSidecarLastAndCopiesTheRestRaw) {
  TempDir dir;
  const fs::path path = dir.path() / "c.zema";
  // A deflated entry that claims 3 GB: copied as its stored bytes, it is never inflated.
  const std::string stream = testing::deflate_stored("tiny");
  spit(path, raw_zip({{"meta.json", "{}"},
                      {"overview.tif", "old"},
                      {"big.bin", stream, 8, 3'000'000'000u},
                      {"x/overview.tif", "kept"},
                      {"Overview.tif", "kept too"}}));
  ::chmod(path.c_str(), 0640);

  put_sidecar(path, "overview.tif", "NEW");

  ZipReader out(open_file_source(path));
  EXPECT_EQ(out.names(), (std::vector<std::string>{"meta.json", "big.bin", "x/overview.tif",
                                                   "Overview.tif", "overview.tif"}));
  EXPECT_EQ(out.read(*out.find("overview.tif")), "NEW");
  EXPECT_EQ(out.read(*out.find("x/overview.tif")), "kept");
  const ZipEntryInfo big = out.info(*out.find("big.bin"));
  EXPECT_FALSE(big.stored);
  EXPECT_EQ(big.size, 3'000'000'000u);
  EXPECT_EQ(big.comp_size, stream.size());
  EXPECT_NE(slurp(path).find(stream), std::string::npos);
  EXPECT_TRUE(out.info(*out.find("overview.tif")).stored);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // not the temporary file's owner-only bits
  EXPECT_EQ(folder_listing(dir.path()), std::vector<std::string>{"c.zema"});
}

TEST(ContainerRewrite, RemoveWithoutTheSidecarWritesNothing) {
  TempDir dir;
  const fs::path path = dir.path() / "c.zema";
  const std::string bytes = raw_zip({{"meta.json", "{}"}, {"x/overview.tif", "kept"}});
  spit(path, bytes);
  const auto before = fs::last_write_time(path);
  EXPECT_FALSE(remove_sidecar(path, "overview.tif"));
  EXPECT_EQ(slurp(path), bytes);
  EXPECT_EQ(fs::last_write_time(path), before);
  EXPECT_EQ(folder_listing(dir.path()), std::vector<std::string>{"c.zema"});

  spit(path, raw_zip({{"overview.tif", "a"}, {"meta.json", "{}"}}));
  EXPECT_TRUE(remove_sidecar(path, "overview.tif"));
  EXPECT_EQ(ZipReader(open_file_source(path)).names(), std::vector<std::string>{"meta.json"});
}

TEST(ContainerRewrite, AnEmptiedArchiveIsStillAZip) {
  TempDir dir;
  const fs::path path = dir.path() / "c.zema";
  spit(path, raw_zip({{"overview.tif", "a"}}));
  EXPECT_TRUE(remove_sidecar(path, "overview.tif"));
  EXPECT_TRUE(ZipReader(open_file_source(path)).names().empty());
}

// Each failure leaves the container as it was and no temporary file beside it.
TEST(ContainerRewrite, FailuresLeaveTheContainerAndNoTemporaryFile) {
  TempDir dir;
  const fs::path path = dir.path() / "c.zema";
  const std::string good = raw_zip({{"meta.json", "{}"}, {"overview.tif", "a"}});
  RawEntry shared{"a.bin", testing::deflate_stored("payload"), 8, 7};
  // Two records over one entry's bytes: the shape of a ZIP bomb.
  const std::string overlapped = raw_zip({shared}, {{0, "a.bin"}, {0, "b.bin"}});
  const std::string lying = raw_zip({{"meta.json", "{}", 0, std::nullopt, "other.json"}});

  struct Case {
    std::string bytes;
    std::function<void()> call;
  };
  RewriteOptions broken;
  broken.rename = [](const fs::path&, const fs::path&) { throw_os_error(EXDEV, "c.zema"); };
  const std::vector<Case> cases = {
      {good, [&] { put_sidecar(path, "overview.tif", "NEW", broken); }},
      {good, [&] { remove_sidecar(path, "overview.tif", broken); }},
      {overlapped, [&] { put_sidecar(path, "overview.tif", "NEW"); }},
      {lying, [&] { put_sidecar(path, "overview.tif", "NEW"); }},
  };
  for (const Case& c : cases) {
    spit(path, c.bytes);
    EXPECT_THROW(c.call(), Error);
    EXPECT_EQ(slurp(path), c.bytes);
    EXPECT_EQ(folder_listing(dir.path()), std::vector<std::string>{"c.zema"});
  }
  fs::remove(path);
  EXPECT_THROW(put_sidecar(path, "overview.tif", "NEW"), FileNotFoundError);
  EXPECT_TRUE(folder_listing(dir.path()).empty());
}

}  // namespace
}  // namespace zema::format
