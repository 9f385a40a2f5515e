/*
 * Checks how containers are written, unpacked and packaged from a folder: which names are
 * accepted, in what order entries land, and what is left on disk after a refusal. The tests that
 * touch the disk each work in their own TempDir, call the library with small hand-made input, then
 * compare the exception and the folder's contents with what is expected. Input for writes comes
 * from test_meta and manifest_of. Archives with hostile names or false sizes are built with
 * ZipWriter or raw_zip, because write_container refuses such names.
 */
#include "zema/format/container_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "zema/base/error.h"
#include "zema/format/container.h"
#include "format/raw_zip_test_util.h"
#include "testing/test_util.h"

namespace zema::format {
namespace {

using zema::testutil::TempDir;
using zema::testutil::slurp;

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Replaces whatever the file held. Binary mode keeps the bytes exactly as given, which the
// archives written through it need. The parent folder must already exist.
void spit(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

Meta test_meta() {
  return Meta::from_json(
      R"({"format": "zema", "version": "0.9.0", "shape": [1, 2, 2, 1],
          "axes": ["time", "y", "x", "band"], "dtype": "float32"})");
}

// Duplicate names are kept, which the refusal cases rely on. The first index is the list's size
// before the push, so two equal names still get the distinct indexes 0 and 1.
Manifest manifest_of(const std::vector<std::string>& files) {
  Manifest m;
  for (const auto& f : files) {
    m.chunks.push_back(ChunkEntry{{static_cast<int64_t>(m.chunks.size()), 0, 0}, {}, f, 0});
  }
  return m;
}

// Runs f and gives back the text of the Error it throws. When nothing is thrown the placeholder
// makes the caller's comparison fail with a readable value; an exception of another type passes
// through and fails the test.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

// One row of a name table: the input and the expected answer. What `safe` stands for depends on
// the suite that uses the row.
struct NameCase {
  const char* name;
  bool safe;
};

class EntryNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(EntryNames, OnlyRelativeNamesInsideTheContainerPass) {
  const NameCase& c = GetParam();
  if (c.safe) {
    EXPECT_NO_THROW(check_entry_name(c.name, "sidecar"));
  } else {
    EXPECT_THROW(check_entry_name(c.name, "sidecar"), ValueError);
  }
}

// Dots count only as a whole path component: "a..b" and "..hidden" pass, while "a/.." is refused
// although it climbs no higher than the container's root. Backslashes and drive prefixes are
// refused on every platform, since an archive may be unpacked on another one.
INSTANTIATE_TEST_SUITE_P(Table, EntryNames,
                         ::testing::Values(NameCase{"metrics.json", true},
                                           NameCase{"previews/a.png", true}, NameCase{"a..b", true},
                                           NameCase{"..hidden", true}, NameCase{"", false},
                                           NameCase{"/etc/passwd", false}, NameCase{"../up", false},
                                           NameCase{"a/../../up", false}, NameCase{"a/..", false},
                                           NameCase{"C:evil", false}, NameCase{"a\\..\\b", false},
                                           NameCase{"a//b", false}, NameCase{"./a", false},
                                           NameCase{"dir/", false}));

class TemporaryNames : public ::testing::TestWithParam<NameCase> {};

// `safe` here: the name is a temporary file's, which folder scans skip ("<any>.part" is the
// one older writes gave every target).
TEST_P(TemporaryNames, OnlyTheNamesWritesGiveTheirTemporariesMatch) {
  EXPECT_EQ(is_temporary_name(GetParam().name), GetParam().safe) << GetParam().name;
}

// Before ".part" any non-empty stem will do, so seven characters in "Ab12Cd9" still match and a
// bare ".part" does not. The other forms need exactly six letters or digits: "Ab12C" is one short,
// "Ab-2Cd" has a hyphen, and "notes" after ".part." has five. The hidden form also needs its
// leading dot and a stem before the six.
INSTANTIATE_TEST_SUITE_P(
    Table, TemporaryNames,
    ::testing::Values(NameCase{"c.zema.Ab12Cd.part", true}, NameCase{"c.zema.part", true},
                      NameCase{"c.zema.part.x9Y8z7", true}, NameCase{".c.zema.Ab12Cd.zema", true},
                      NameCase{".x.Ab12Cd.zema", true}, NameCase{"c.zema", false},
                      NameCase{".c.zema", false}, NameCase{".c.zema.Ab12C.zema", false},
                      NameCase{".c.zema.Ab-2Cd.zema", false}, NameCase{"c.Ab12Cd.zema", false},
                      NameCase{".Ab12Cd.zema", false}, NameCase{"c.zema.Ab12Cd9.part", true},
                      NameCase{".part", false}, NameCase{"notes.part", true},
                      NameCase{"c.zema.part.notes", false}));

TEST(WriteContainer, EntriesFollowTheManifestOrder) {
  TempDir tmp;
  const Manifest m = manifest_of({"chunks/A.zemac", "chunks/B.zemac", "chunks/C.zemac"});
  // Chunks are delivered as C, A, B and sidecars as z, a, so neither delivery order nor sorting
  // could give the expected list by accident. The "sub" folder does not exist yet; the write has
  // to create it.
  const fs::path out =
      write_container(tmp.path() / "sub" / "cube.zema", test_meta(), m,
                      {{"chunks/C.zemac", "c"}, {"chunks/A.zemac", "a"}, {"chunks/B.zemac", "b"}},
                      std::vector<NamedBytes>{{"z.txt", "z"}, {"a.txt", "a"}});
  EXPECT_EQ(out, tmp.path() / "sub" / "cube.zema");
  auto box = Container::open(out);
  EXPECT_THAT(box->entry_names(),
              ElementsAre("meta.json", "manifest.json", "chunks/A.zemac", "chunks/B.zemac",
                          "chunks/C.zemac", "z.txt", "a.txt"));
  EXPECT_EQ(box->read_sidecar("meta.json"), test_meta().to_json(2));
  EXPECT_EQ(box->read_sidecar("manifest.json"), m.to_json(2));
  EXPECT_FALSE(fs::exists(tmp.path() / "sub" / "cube.zema.part"));
}

TEST(WriteContainer, MismatchNamesBothListsAndWritesNothing) {
  TempDir tmp;
  const fs::path target = tmp.path() / "cube.zema";
  const std::string msg = error_of([&] {
    // The lists share a.zemac, so only b is missing and only x is extra.
    write_container(target, test_meta(), manifest_of({"chunks/a.zemac", "chunks/b.zemac"}),
                    {{"chunks/a.zemac", "a"}, {"chunks/x.zemac", "x"}});
  });
  EXPECT_EQ(msg,
            "chunks delivered to write_container do not match manifest. "
            "missing=['chunks/b.zemac'] extra=['chunks/x.zemac']");
  // An empty folder also rules out a leftover temporary, so the comparison must come before any
  // file is created.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(WriteContainer, RefusesHostileOrCollidingNamesBeforeWriting) {
  TempDir tmp;
  const fs::path target = tmp.path() / "cube.zema";
  using Sidecars = std::optional<std::vector<NamedBytes>>;
  struct Case {
    std::vector<std::string> declared;
    std::vector<NamedBytes> delivered;
    Sidecars sidecars;
  };
  // The first three rows are bad chunk paths; "elsewhere/a.zemac" is relative and stays inside,
  // yet is refused as a chunk. The next two repeat a name, in the manifest and then in the
  // delivery. The last three are sidecars that collide with a chunk, climb out, or repeat each
  // other.
  const std::vector<Case> cases = {
      {{"../evil.zemac"}, {{"../evil.zemac", "x"}}, std::nullopt},
      {{"/abs.zemac"}, {{"/abs.zemac", "x"}}, std::nullopt},
      {{"elsewhere/a.zemac"}, {{"elsewhere/a.zemac", "x"}}, std::nullopt},
      {{"chunks/a.zemac", "chunks/a.zemac"}, {{"chunks/a.zemac", "x"}}, std::nullopt},
      {{"chunks/a.zemac"}, {{"chunks/a.zemac", "x"}, {"chunks/a.zemac", "y"}}, std::nullopt},
      {{"chunks/a.zemac"},
       {{"chunks/a.zemac", "x"}},
       Sidecars(std::vector<NamedBytes>{{"chunks/a.zemac", "s"}})},
      {{"chunks/a.zemac"},
       {{"chunks/a.zemac", "x"}},
       Sidecars(std::vector<NamedBytes>{{"../s.txt", "s"}})},
      {{"chunks/a.zemac"},
       {{"chunks/a.zemac", "x"}},
       Sidecars(std::vector<NamedBytes>{{"s", "1"}, {"s", "2"}})},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(
        write_container(target, test_meta(), manifest_of(c.declared), c.delivered, c.sidecars),
        ValueError)
        << c.declared[0];
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(WriteContainer, RequiredNameSidecarLeavesPartAndTarget) {
  TempDir tmp;
  const fs::path target = tmp.path() / "cube";
  spit(target, "old");
  const std::string msg = error_of([&] {
    // This conflict is noticed later than those above, once the temporary has been started, so a
    // leftover is expected here.
    write_container(target, test_meta(), manifest_of({}), {},
                    std::vector<NamedBytes>{{"ok.txt", "1"}, {"manifest.json", "{}"}});
  });
  EXPECT_EQ(msg, "sidecar name conflicts with required entry: manifest.json");
  EXPECT_EQ(slurp(target), "old");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename());
  // Must stop the test on failure, because left[1] is read below.
  ASSERT_EQ(left.size(), 2u);
  // Directory order is unspecified. Sorted, "cube" comes before "cube.<six characters>.part",
  // which puts the temporary at index 1.
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left[1], ::testing::MatchesRegex("cube\\.[A-Za-z0-9]{6}\\.part"));
  EXPECT_TRUE(is_zema_container(tmp.path() / left[1]));  // what was written before the refusal
  // The next write starts by removing the leftover.
  write_container(target, test_meta(), manifest_of({}), {});
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator{}), 1);
  EXPECT_TRUE(is_zema_container(target));
}

TEST(WriteContainer, OverwriteNeverLeavesTheTargetMissing) {
  TempDir tmp;
  const fs::path target = tmp.path() / "cube.zema";
  // 1 MiB per write gives the watcher time to look while a replacement is under way.
  const std::string big(1 << 20, 'w');
  // The target must exist before the watcher starts, or its first look would count as missing.
  write_container(target, test_meta(), manifest_of({"chunks/a.zemac"}), {{"chunks/a.zemac", big}});
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread watcher([&] {
    while (!done) {
      struct stat st {};
      if (::stat(target.c_str(), &st) != 0) missing += 1;
    }
  });
  for (int i = 0; i < 20; ++i) {
    write_container(target, test_meta(), manifest_of({"chunks/a.zemac"}),
                    {{"chunks/a.zemac", big}});
  }
  // Has to come before the join, since the watcher loops until it sees the flag.
  done = true;
  watcher.join();
  EXPECT_EQ(missing.load(), 0);

  const std::string before = slurp(target);
  // The final false forbids overwriting: the message is the bare target path, and the old bytes
  // stay.
  EXPECT_EQ(error_of([&] {
              write_container(target, test_meta(), manifest_of({}), {}, std::nullopt, false);
            }),
            target.string());
  EXPECT_EQ(slurp(target), before);
  EXPECT_FALSE(fs::exists(tmp.path() / "cube.zema.part"));
}

TEST(ExtractContainer, NeverWritesThroughLinksOrOutside) {
  TempDir tmp;
  const fs::path src = tmp.path() / "evil.zip";
  {
    ZipWriter w(src);
    w.add("../escape.txt", "1");
    w.add("/abs.txt", "2");
    w.add("C:drive.txt", "3");
    // An ordinary folder on the first extraction; the second one finds a link in its place.
    w.add("linkdir/inner.txt", "4");
    w.add("linkfile", "5");
    w.add("./a/./b/../c.txt", "6");
    // The archive is closed before extraction reads it.
    w.close();
  }
  const fs::path outside = tmp.path() / "outside";
  fs::create_directory(outside);
  spit(outside / "victim", "keep");
  const fs::path dest = tmp.path() / "dest";
  fs::create_directory(dest);
  fs::create_symlink(outside / "victim", dest / "linkfile");

  // A file reached by a link is replaced by name; the link's target stays as it was.
  const fs::path done = extract_container(src, dest);
  EXPECT_EQ(done, dest);
  EXPECT_EQ(slurp(dest / "escape.txt"), "1");
  EXPECT_EQ(slurp(dest / "abs.txt"), "2");
  EXPECT_EQ(slurp(dest / "drive.txt"), "3");
  EXPECT_EQ(slurp(dest / "a" / "b" / "c.txt"), "6");
  EXPECT_FALSE(fs::is_symlink(dest / "linkfile"));
  EXPECT_EQ(slurp(dest / "linkfile"), "5");
  EXPECT_EQ(slurp(outside / "victim"), "keep");
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.txt"));

  // A folder reached by a link is refused: following it would write outside.
  fs::remove_all(dest / "linkdir");
  // The first extraction made a real folder here, so it is removed before the link can take its
  // name.
  fs::create_directory_symlink(outside, dest / "linkdir");
  EXPECT_THROW(extract_container(src, dest), OSError);
  EXPECT_FALSE(fs::exists(outside / "inner.txt"));
  EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(outside), {}),
              ElementsAre(outside / "victim"));
}

TEST(PackageFolder, RefusesManifestNamesOutsideTheChunkFolder) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "cube";
  fs::create_directories(dir / "chunks");
  // The file really exists where the first two names lead, so a ValueError shows that the name was
  // refused, not that the file was absent.
  spit(tmp.path() / "secret.zemac", "secret");
  spit(dir / "meta.json", test_meta().to_json(2));
  // The second name begins with "chunks/" and still climbs out, so testing the prefix alone would
  // not be enough.
  for (const std::string name : {"../secret.zemac", "chunks/../../secret.zemac", "/etc/hostname"}) {
    spit(dir / "manifest.json", manifest_of({name}).to_json(2));
    EXPECT_THROW(package_folder(dir), ValueError) << name;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "cube.zema"));
}

TEST(ExtractContainer, WritesAtMostAMultipleOfTheArchive) {
  TempDir tmp;
  const fs::path src = tmp.path() / "bomb.zema";
  // One deflated entry whose directory records 64 MiB in a few hundred bytes.
  testing::RawEntry big{"cube.raw", testing::deflate_stored("zeros"), 8};
  // Only the recorded size is raised; the stored data still inflates to five bytes.
  big.size = 64u << 20;
  spit(src, testing::raw_zip({{"meta.json", "{}"}, big}));
  const std::string msg = error_of([&] { extract_container(src, tmp.path() / "out"); });
  // 64 MiB is 67108864 bytes, and the two bytes of "{}" in meta.json make 67108866. The limit for
  // an archive this small is 1 MiB.
  EXPECT_THAT(msg, ::testing::HasSubstr("hold 67108866 bytes together, more than the 1048576"));
  EXPECT_THAT(msg, ::testing::HasSubstr("pass max_bytes"));
  // fs::is_empty throws for a path that does not exist, so this also needs the destination folder
  // to have been created before the refusal.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "out"));  // refused before anything was written
  // A raised limit lets it through to the entry's own check, and its bytes are never kept.
  EXPECT_THROW(extract_container(src, tmp.path() / "raised", uint64_t{100} << 20), BadZipFile);
  EXPECT_FALSE(fs::exists(tmp.path() / "raised" / "cube.raw"));
  // The limit counts what the entries hold, exactly.
  spit(src, testing::raw_zip({{"meta.json", "{}"}}));
  // "{}" is two bytes: a limit of 2 is met exactly and passes, a limit of 1 is exceeded.
  EXPECT_EQ(slurp(extract_container(src, tmp.path() / "exact", 2) / "meta.json"), "{}");
  EXPECT_THROW(extract_container(src, tmp.path() / "over", 1), ValueError);
}

}  // namespace
}  // namespace zema::format
