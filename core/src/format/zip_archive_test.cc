#include "zema/format/zip_archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "zema/base/error.h"
#include "format/raw_zip_test_util.h"
#include "testing/test_util.h"

namespace zema::format {
namespace {

using zema::testutil::TempDir;
using zema::testutil::slurp;

namespace fs = std::filesystem;

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() override { return bytes_.size(); }
  size_t read_at(uint64_t offset, void* buf, size_t n) override {
    if (offset >= bytes_.size()) return 0;
    n = std::min<size_t>(n, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, n);
    reads_ += 1;
    return n;
  }
  std::atomic<int> reads_{0};

 private:
  std::string bytes_;
};

// Fails every read from `fail_from` on, with an exception type of its own.
class FailingSource : public MemorySource {
 public:
  struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
  };
  FailingSource(std::string bytes, uint64_t fail_from)
      : MemorySource(std::move(bytes)), fail_from_(fail_from) {}
  size_t read_at(uint64_t offset, void* buf, size_t n) override {
    if (offset + n > fail_from_) throw Boom();
    return MemorySource::read_at(offset, buf, n);
  }

 private:
  uint64_t fail_from_;
};

std::string write_archive(const fs::path& p,
                          const std::vector<std::pair<std::string, std::string>>& entries) {
  ZipWriter w(p);
  for (const auto& [name, data] : entries) w.add(name, data);
  w.close();
  return slurp(p);
}

TEST(ZipArchive, RoundTripKeepsOrderBytesAndStoredMethod) {
  TempDir tmp;
  const std::string big(3 << 20, 'z');  // more than one read block
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"meta.json", "{}"}, {"b/ünï.bin", std::string("\0\1\2", 3)}, {"empty", ""}, {"big", big}};
  write_archive(tmp.path() / "a.zip", entries);

  auto zip = ZipReader::open(tmp.path() / "a.zip");
  ASSERT_EQ(zip->names().size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(zip->names()[i], entries[i].first);
    EXPECT_EQ(zip->read(i), entries[i].second);
    const ZipEntryInfo info = zip->info(i);
    EXPECT_TRUE(info.stored);
    EXPECT_EQ(info.size, entries[i].second.size());
  }
  std::string streamed;
  zip->read_to(3, [&](const char* d, size_t n) { streamed.append(d, n); });
  EXPECT_EQ(streamed, big);
}

uint32_t le16_at(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8;
}

TEST(ZipArchive, SameInputGivesSameBytes) {
  TempDir tmp;
  const std::vector<std::pair<std::string, std::string>> entries = {{"a", "1"}, {"b/c", "22"}};
  const std::string first = write_archive(tmp.path() / "1.zip", entries);
  EXPECT_EQ(first, write_archive(tmp.path() / "2.zip", entries));
  // No clock reaches the bytes: every local header and directory record stamps 1980-01-01
  // 00:00 in DOS form and carries no extra field (where a Unix time would go).
  struct Record {
    const char* signature;
    size_t time_at, extra_length_at;
  };
  for (const Record r : {Record{"PK\x03\x04", 10, 28}, Record{"PK\x01\x02", 12, 30}}) {
    int found = 0;
    for (size_t at = first.find(r.signature); at != std::string::npos;
         at = first.find(r.signature, at + 4)) {
      ++found;
      EXPECT_EQ(le16_at(first, at + r.time_at), 0u) << "time at " << at;
      EXPECT_EQ(le16_at(first, at + r.time_at + 2), (1u << 5) | 1u) << "date at " << at;
      EXPECT_EQ(le16_at(first, at + r.extra_length_at), 0u) << "extra field at " << at;
    }
    EXPECT_EQ(found, 2) << r.signature;
  }
}

TEST(ZipArchive, WriterRefusesDuplicateNames) {
  TempDir tmp;
  ZipWriter w(tmp.path() / "d.zip");
  w.add("x", "1");
  EXPECT_THROW(w.add("x", "2"), ValueError);
}

TEST(ZipArchive, LeadingDataIsSkippedLikeZipfile) {
  TempDir tmp;
  const std::string plain = write_archive(tmp.path() / "a.zip", {{"one", "1"}, {"two", "22"}});
  auto zip = ZipReader(std::make_shared<MemorySource>("#!leading junk\n" + plain));
  ASSERT_EQ(zip.names(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(zip.read(1), "22");
}

TEST(ZipArchive, NotAnArchiveIsBadZipFile) {
  for (const std::string bytes :
       {std::string(), std::string("PK\3\4 not really"), std::string(100, 'x')}) {
    EXPECT_THROW(ZipReader{std::make_shared<MemorySource>(bytes)}, BadZipFile) << bytes.size();
  }
}

TEST(ZipArchive, SourceErrorsPassThroughUnchanged) {
  TempDir tmp;
  const std::string bytes = write_archive(tmp.path() / "a.zip", {{"a", std::string(5000, 'a')}});
  // Directory readable, entry data not: the source's own exception comes back.
  auto fail_late = std::make_shared<FailingSource>(bytes, 1000);
  EXPECT_THROW(ZipReader{fail_late}, FailingSource::Boom);
  auto fail_first = std::make_shared<FailingSource>(bytes, 0);
  EXPECT_THROW(ZipReader{fail_first}, FailingSource::Boom);
}

TEST(ZipArchive, EntrySeekAndShortReads) {
  TempDir tmp;
  write_archive(tmp.path() / "a.zip", {{"e", "0123456789"}});
  auto zip = ZipReader::open(tmp.path() / "a.zip");
  ZipEntry e = zip->open_entry(0);
  char buf[8] = {};
  e.seek(7);
  EXPECT_EQ(e.read(buf, 8), 3u);
  EXPECT_EQ(std::string(buf, 3), "789");
  e.seek(10);
  EXPECT_EQ(e.read(buf, 1), 0u);
  e.seek(1000);
  EXPECT_EQ(e.read(buf, 1), 0u);
  e.seek(2);
  EXPECT_EQ(e.read(buf, 2), 2u);
  EXPECT_EQ(std::string(buf, 2), "23");
}

TEST(ZipArchive, LookupAndClose) {
  TempDir tmp;
  write_archive(tmp.path() / "a.zip", {{"a", "1"}});
  auto zip = ZipReader::open(tmp.path() / "a.zip");
  try {
    zip->require("A");
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "There is no item named 'A' in the archive");
  }
  zip->close();
  zip->close();
  EXPECT_TRUE(zip->closed());
  EXPECT_THROW(zip->read(0), ValueError);
}

TEST(ZipArchive, MissingFileAndFolderAreOsErrors) {
  TempDir tmp;
  EXPECT_THROW(ZipReader::open(tmp.path() / "nope.zip"), FileNotFoundError);
  EXPECT_THROW(ZipReader::open(tmp.path()), IsADirectoryError);
}

TEST(ZipArchive, ConcurrentReadersSeeTheirOwnBytes) {
  TempDir tmp;
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 16; ++i) {
    entries.emplace_back("e" + std::to_string(i), std::string(20000 + i * 977, char('a' + i)));
  }
  const std::string bytes = write_archive(tmp.path() / "a.zip", entries);
  // A source with one cursor-free read_at still needs the lock: libzip keeps its own cursor.
  ZipReader zip(std::make_shared<MemorySource>(bytes));
  std::atomic<int> bad{0};
  auto work = [&](int start) {
    for (int round = 0; round < 200; ++round) {
      const size_t i = static_cast<size_t>((start + round) % 16);
      if (zip.read(i) != entries[i].second) bad += 1;
      if (zip.info(i).size != entries[i].second.size()) bad += 1;
    }
  };
  std::thread a(work, 0), b(work, 7);
  a.join();
  b.join();
  EXPECT_EQ(bad.load(), 0);
}

// Every entry must own its bytes: overlapping records (one entry listed many times, a ZIP
// bomb's shape), a local header that names another file, or one whose extra field pushes its
// data into the next entry, are refused when the entry is opened, as zipfile does.
TEST(ZipArchive, EntriesMustOwnTheirSpans) {
  using testing::RawEntry;
  using testing::raw_zip;
  auto open = [](std::string bytes) {
    return std::make_unique<ZipReader>(std::make_shared<MemorySource>(std::move(bytes)));
  };
  auto bad = [](auto&& f) { return zema::testutil::message_of<BadZipFile>(f); };

  auto twice = open(raw_zip({{"a", "payload"}, {"b", "other"}}, {{0, "a"}, {0, "c"}, {1, "b"}}));
  EXPECT_EQ(bad([&] { twice->read(0); }), "Overlapped entries: 'a' (possible zip bomb)");
  EXPECT_THAT(bad([&] { twice->read(1); }), ::testing::HasSubstr("differ"));
  EXPECT_EQ(twice->read(2), "other");
  // A compressed size that runs into the next header overlaps too.
  std::string lying = raw_zip({{"a", "0123456789"}, {"b", "x"}});
  lying[lying.size() - 22 - 2 * 47 + 20] = 40;  // the first record's compressed size
  lying[lying.size() - 22 - 2 * 47 + 24] = 40;  // and its size, as a stored entry has both
  EXPECT_THAT(bad([&] { open(lying)->read(0); }), ::testing::HasSubstr("Overlapped entries: 'a'"));

  RawEntry renamed{"chunks/a.zemac", "abc"};
  renamed.local_name = "../chunks/a.zemac";
  std::string bytes = raw_zip({renamed, {"b", "abc"}, {"c", "fine"}});
  bytes[30 + 17 + 3 + 28] = 8;  // b's local extra length: its data now runs into c's header
  auto zip = open(bytes);
  EXPECT_EQ(bad([&] { zip->read(0); }),
            "File name in directory 'chunks/a.zemac' and header '../chunks/a.zemac' differ.");
  EXPECT_THAT(bad([&] { zip->read(1); }), ::testing::HasSubstr("Overlapped entries: 'b'"));
  EXPECT_EQ(zip->read(2), "fine");  // the sound entry still reads
}

// Declares concurrent reads as a file does, and may serve no bytes in [hole_at, hole_end)
// while still claiming its whole size (a source that lies).
class ConcurrentSource : public MemorySource {
 public:
  explicit ConcurrentSource(std::string bytes, uint64_t hole_at = 0, uint64_t hole_end = 0)
      : MemorySource(std::move(bytes)), hole_at_(hole_at), hole_end_(hole_end) {}
  bool concurrent_reads() const override { return true; }
  size_t read_at(uint64_t offset, void* buf, size_t n) override {
    if (offset >= hole_at_ && offset < hole_end_) return 0;
    if (offset < hole_at_) n = std::min<uint64_t>(n, hole_at_ - offset);
    return MemorySource::read_at(offset, buf, n);
  }

 private:
  uint64_t hole_at_, hole_end_;
};

std::string noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Large stored entries of a source that takes concurrent reads are read in pieces; the plain
// memory source reads the same archive through libzip alone, the reference for bytes and
// errors. Sizes: exactly two pieces, one byte more, and an odd size over several pieces.
class LargeStoredEntry : public ::testing::TestWithParam<size_t> {};

TEST_P(LargeStoredEntry, ReadsInPiecesAsLibzipDoes) {
  TempDir tmp;
  const std::string big = noise(GetParam(), static_cast<unsigned>(GetParam()));
  const fs::path p = tmp.path() / "a.zip";
  std::string bytes = write_archive(p, {{"meta.json", "{}"}, {"big", big}, {"tail", "end"}});
  const size_t data_at = bytes.find(big);
  ASSERT_NE(data_at, std::string::npos);
  const auto sources = [&](const std::string& b) {
    return std::vector<std::pair<std::string, std::shared_ptr<ByteSource>>>{
        {"libzip", std::make_shared<MemorySource>(b)},
        {"pieces", std::make_shared<ConcurrentSource>(b)}};
  };
  for (const auto& [label, src] : sources(bytes)) {
    ZipReader zip(src);
    EXPECT_TRUE(zip.read(1) == big) << label;
    EXPECT_TRUE(zip.read_buffer(1).view() == big) << label;
    EXPECT_EQ(zip.read(2), "end") << label;
    EXPECT_THROW(zip.read(1, [](const ZipEntryInfo&) { throw ValueError("refused"); }),
                 ValueError)
        << label;
  }
  EXPECT_TRUE(ZipReader::open(p)->read_buffer(1).view() == big);  // a file reads in pieces

  auto bad = [](auto&& f) { return zema::testutil::message_of<BadZipFile>(f); };
  for (const size_t flip : {size_t{0}, big.size() / 2, big.size() - 1}) {
    std::string damaged = bytes;
    damaged[data_at + flip] ^= 0x20;
    for (const auto& [label, src] : sources(damaged)) {
      ZipReader zip(src);
      EXPECT_EQ(bad([&] { zip.read(1); }), "Bad CRC-32 for file 'big'") << label << flip;
      EXPECT_EQ(bad([&] { zip.read_buffer(1); }), "Bad CRC-32 for file 'big'") << label << flip;
    }
  }
  // A source that serves no bytes in the middle of the entry.
  const uint64_t hole = data_at + big.size() / 2;
  ZipReader cut(std::make_shared<ConcurrentSource>(bytes, hole, hole + 3));
  EXPECT_EQ(bad([&] { cut.read_buffer(1); }), "Truncated file header or data for entry 'big'");
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeStoredEntry,
                         ::testing::Values(size_t{4} << 20, (size_t{4} << 20) + 1,
                                           (size_t{9} << 20) + 4097));

TEST(ZipArchive, WriterMakesNoTemporaryOfItsOwn) {
  TempDir tmp;
  const fs::path p = tmp.path() / "a.zip";
  {
    ZipWriter w(p);
    w.add("x", "data");
    w.close();
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"a.zip"});
  EXPECT_EQ(ZipReader::open(p)->read(0), "data");
  {
    ZipWriter unfinished(tmp.path() / "b.zip");
    unfinished.add("x", "data");
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "b.zip"));
}

}  // namespace
}  // namespace zema::format
