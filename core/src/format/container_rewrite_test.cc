/*
 * Checks the container rewrite from both ends: whole archives are built in memory, written to a
 * temporary folder, changed through put_sidecar or remove_sidecar and read back with ZipReader,
 * while the two rewrite_detail helpers are also called directly. The archive tests compare names,
 * contents and the folder listing, so a leftover temporary file shows up as well as a wrong
 * archive. Direct calls let the record test use an offset of 5 GiB without a file of that size,
 * and let the copy test choose its path.
 */
#include "zema/format/container_rewrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "format/raw_zip_test_util.h"
#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/format/zip_archive.h"

namespace zema::format {
namespace {

namespace fs = std::filesystem;
using testing::raw_zip;
using testing::RawEntry;
using testutil::slurp;
using testutil::TempDir;

// The stream is a temporary, so it is flushed and closed by the end of the statement, before the
// code under test opens the path. Writing to a path again replaces its old contents.
void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Sorted because directory iteration has no specified order.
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
  // The sidecar is matched by its whole name, byte for byte, so the same file name under a folder
  // or with another capital must survive.
  spit(path, raw_zip({{"meta.json", "{}"},
                      {"overview.tif", "old"},
                      {"big.bin", stream, 8, 3'000'000'000u},
                      {"x/overview.tif", "kept"},
                      {"Overview.tif", "kept too"}}));
  ::chmod(path.c_str(), 0640);

  put_sidecar(path, "overview.tif", "NEW");

  ZipReader out(open_file_source(path));
  // The old sidecar sat second; its replacement is appended after all kept entries, which hold
  // their relative order.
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
  // The name lookup fails before any rewriting starts, so even the modification time must stay the
  // same.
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
  // With no entry kept, nothing is copied and the directory is empty: the file is just the 22-byte
  // end record, with count, size and offset all 0.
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
  // The hook runs once the new archive is fully written and the source closed, so this throw comes
  // at the latest point, when a finished temporary file still has to be removed.
  broken.rename = [](const fs::path&, const fs::path&) { throw_os_error(EXDEV, "c.zema"); };
  const std::vector<Case> cases = {
      {good, [&] { put_sidecar(path, "overview.tif", "NEW", broken); }},
      {good, [&] { remove_sidecar(path, "overview.tif", broken); }},
      {overlapped, [&] { put_sidecar(path, "overview.tif", "NEW"); }},
      {lying, [&] { put_sidecar(path, "overview.tif", "NEW"); }},
  };
  for (const Case& c : cases) {
    spit(path, c.bytes);
    // Error also matches the exception types derived from it, so one check serves the rename
    // failure and the rejected archives alike.
    EXPECT_THROW(c.call(), Error);
    EXPECT_EQ(slurp(path), c.bytes);
    EXPECT_EQ(folder_listing(dir.path()), std::vector<std::string>{"c.zema"});
  }
  fs::remove(path);
  // Opening the source comes first, so a missing container fails before a temporary file is made,
  // and no new archive appears in its place.
  EXPECT_THROW(put_sidecar(path, "overview.tif", "NEW"), FileNotFoundError);
  EXPECT_TRUE(folder_listing(dir.path()).empty());
}

// Entries listed in another order than they lie, behind leading data: the new archive starts
// with an entry and holds them in directory order.
TEST(ContainerRewrite, CopiesEntriesInDirectoryOrderWithoutLeadingData) {
  TempDir dir;
  const fs::path path = dir.path() / "c.zema";
  const std::string stream = testing::deflate_stored("deflated");
  // The entries lie as a, overview.tif, b, c but are listed as b, overview.tif, c, a. Once the
  // sidecar is dropped, b and c are adjacent both in the list and in the file and can go over in
  // one copy; a lies earlier, so it needs a second.
  spit(path,
       "leading data " + raw_zip({{"a", "first"},
                                  {"overview.tif", "old"},
                                  {"b", stream, 8, 8, std::nullopt, testing::crc32("deflated")},
                                  {"c", "3"}},
                                 {{2, "b"}, {1, "overview.tif"}, {3, "c"}, {0, "a"}}));
  put_sidecar(path, "overview.tif", "NEW");
  EXPECT_EQ(slurp(path).substr(0, 4), "PK\3\4");
  ZipReader out(open_file_source(path));
  EXPECT_EQ(out.names(), (std::vector<std::string>{"b", "c", "a", "overview.tif"}));
  const std::vector<std::string> want = {"deflated", "3", "first", "NEW"};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out.read(i), want[i]) << out.names()[i];
}

TEST(ContainerRewrite, FileBytesCopyInTheKernelAndThroughABuffer) {
  TempDir dir;
  std::string bytes(size_t{5} << 19, '\0');  // 2.5 MiB: more than one buffer
  // Neighbouring bytes always differ, so a copy shifted by one byte cannot compare equal.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
  spit(dir.path() / "in", bytes);
  const int in = ::open((dir.path() / "in").c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  // False goes straight to the buffered loop; true tries copy_file_range first and may still fall
  // back where the file system lacks it.
  for (bool in_kernel : {true, false}) {
    SCOPED_TRACE(in_kernel);
    const fs::path to = dir.path() / "out";
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    // Leaves the output position at 4: the copies must continue from there and not overwrite the
    // start.
    ASSERT_EQ(::write(out, "head", 4), 4);
    // The range starts 7 bytes in and stops 2 short of the end. The input is read at explicit
    // offsets, so its own file position never matters and both rounds can share one descriptor.
    EXPECT_EQ(rewrite_detail::copy_file_bytes(in, 7, out, bytes.size() - 9, "out", in_kernel),
              bytes.size() - 9);
    // Past the end of the input: what there is, and no more.
    EXPECT_EQ(rewrite_detail::copy_file_bytes(in, bytes.size() - 5, out, 100, "out", in_kernel),
              5u);
    ::close(out);
    EXPECT_EQ(slurp(to),
              "head" + bytes.substr(7, bytes.size() - 9) + bytes.substr(bytes.size() - 5));
  }
  ::close(in);
}

// A directory record of entry "n" with comment "c": sizes, offset and extra field as given.
std::string record(uint32_t comp, uint32_t size, uint32_t offset, const std::string& extra,
                   uint16_t needed = 20) {
  // The fixed part is 46 bytes, with the version needed at 6, the compressed size at 20, the size
  // at 24, the extra length at 30 and the offset at 42. The trailing comment byte shows whether a
  // grown extra field pushes later bytes along intact.
  std::string r;
  testing::put32(r, 0x02014B50);
  testing::put16(r, 0x031E);
  testing::put16(r, needed);
  for (int k = 0; k < 4; ++k) testing::put16(r, 0);  // flags, method, time, date
  testing::put32(r, 0x12345678);
  testing::put32(r, comp);
  testing::put32(r, size);
  testing::put16(r, 1);
  testing::put16(r, static_cast<uint32_t>(extra.size()));
  testing::put16(r, 1);
  testing::put16(r, 0);
  testing::put16(r, 0);
  testing::put32(r, 0100644u << 16);
  testing::put32(r, offset);
  return r + "n" + extra + "c";
}

// Each value is written low half first, as 64-bit little-endian; two values give a length of 16
// and a field of 20 bytes.
std::string field(uint16_t id, const std::vector<uint64_t>& values) {
  std::string f;
  testing::put16(f, id);
  testing::put16(f, static_cast<uint32_t>(values.size() * 8));
  for (uint64_t v : values) {
    testing::put32(f, static_cast<uint32_t>(v));
    testing::put32(f, static_cast<uint32_t>(v >> 32));
  }
  return f;
}

TEST(ContainerRewrite, DirectoryRecordsMoveTheirOffset) {
  constexpr uint32_t kWide = 0xFFFFFFFFu;
  constexpr uint64_t kFar = uint64_t{5} << 30;
  // The literal is split because "a" and "b" are hex digits and would otherwise be read as part of
  // the \x01 escape. Its length of 5 covers the \x01 and "abcd", making 9 bytes in all.
  const std::string timestamps =
      "UT\x05\x00\x01"
      "abcd";  // another field, kept as it is
  struct Case {
    const char* what;
    std::string in;
    uint64_t offset;
    std::string want;
  };
  // In the second case the extra field grows from 9 to 21 bytes. In the third the Zip64 length
  // goes from 16 to 24, and the offset lands after both sizes but before the timestamps. In the
  // last only the uncompressed size precedes the offset, which is overwritten in place although 7
  // would fit 32 bits.
  const std::vector<Case> cases = {
      {"32-bit stays 32-bit", record(5, 5, 100, timestamps), 7, record(5, 5, 7, timestamps)},
      {"32-bit past 4 GiB gains a Zip64 field", record(5, 5, 100, timestamps), kFar,
       record(5, 5, kWide, timestamps + field(1, {kFar}), 45)},
      {"the offset joins Zip64 sizes", record(kWide, kWide, 100, field(1, {9, 8}) + timestamps),
       kFar, record(kWide, kWide, kWide, field(1, {9, 8, kFar}) + timestamps, 45)},
      {"a Zip64 offset stays Zip64", record(5, kWide, kWide, field(1, {9, kFar}), 45), 7,
       record(5, kWide, kWide, field(1, {9, 7}), 45)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rewrite_detail::relocated_record(c.in, c.offset), c.want) << c.what;
  }
  // An offset of 0xFFFFFFFF promises a Zip64 value, but the extra field holds only timestamps, so
  // the record is rejected even though the new offset is small.
  EXPECT_THROW(rewrite_detail::relocated_record(record(5, 5, kWide, timestamps), 7), BadZipFile);
}

}  // namespace
}  // namespace zema::format
