/*
 * Checks a collection from four sides: how its settings are resolved, which member datasets it
 * keeps open, the text it prints, and which member it finds for a point. The settings cases run
 * against an injected machine, so their numbers do not depend on the host. The open-file cases
 * swap in an opener that only writes a log, and they compare the order of its entries. The lookup
 * cases write a collection document to a temporary directory, load it, and compare the answer for
 * every point with a plain scan over the boxes.
 */
#include "zema/dataset/collection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/dataset/collection_query.h"

namespace zema::dataset {
namespace {

namespace fs = std::filesystem;
using testutil::message_of;
using testutil::TempDir;

constexpr int64_t GiB = int64_t{1} << 30;

struct SettingsCase {
  std::string mode;
  int64_t available;
  int64_t cpus;
  int64_t memory_limit, cache_limit, max_open, workers;
};

class CollectionDefaults : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(CollectionDefaults, FollowTheModeAndTheMachine) {
  const SettingsCase& c = GetParam();
  CollectionArgs args;
  args.mode = c.mode;
  // The platform is a pair of callables, so available memory and processor count come from the
  // case instead of the running machine.
  CollectionPlatform platform{[&] { return c.available; }, [&] { return c.cpus; }};
  const CollectionSettings s = CollectionSettings::resolve(args, platform);
  EXPECT_EQ(s.mode, c.mode);
  EXPECT_EQ(s.memory_limit, c.memory_limit);
  EXPECT_EQ(s.cache_limit, c.cache_limit);
  EXPECT_EQ(s.max_open, c.max_open);
  EXPECT_EQ(s.workers, c.workers);
}

// In every row the memory limit is a quarter of the available memory, for example 16 GiB gives 4
// GiB and 2 GiB gives 512 MiB. The two native GPU modes keep a cache of 1 GiB whatever the memory,
// while the other modes start from the memory limit and are held to the bounds noted beside the
// rows. In native_cpu mode the workers follow the processors up to a point: 1 gives 1, 2 gives 2,
// 16 gives 4.
INSTANTIATE_TEST_SUITE_P(
    Modes, CollectionDefaults,
    ::testing::Values(
        SettingsCase{"native_wgpu", 16 * GiB, 16, 4 * GiB, GiB, 2, 1},
        SettingsCase{"native_cuda", 2 * GiB, 16, GiB / 2, GiB, 2, 1},
        SettingsCase{"native_cpu", 16 * GiB, 16, 4 * GiB, 4 * GiB, 8, 4},
        SettingsCase{"native_cpu", 8 * GiB, 2, 2 * GiB, 2 * GiB, 8, 2},
        SettingsCase{"native_cpu", 2 * GiB, 1, GiB / 2, GiB, 8, 1},     // pool raised to 1 GiB
        SettingsCase{"tcnn_cuda", 32 * GiB, 16, 8 * GiB, 4 * GiB, 8, 1},  // lowered to 4 GiB
        SettingsCase{"tcnn_cuda", 4 * GiB, 16, GiB, GiB, 8, 1}));

TEST(CollectionSettings, GivenValuesWinAndAreCheckedInOrder) {
  CollectionArgs args;
  args.mode = "native_cpu";
  // A limit may arrive as text with a unit, so "1 kib" must come out as 1024, or as an integer
  // that is taken as bytes unchanged, like the 5000 below.
  args.memory_limit = {MemoryLimitArg::Kind::kOther, 0, 0, "1 kib", "'1 kib'"};
  args.cache_limit = {MemoryLimitArg::Kind::kInteger, 5000, 0, "", ""};
  args.max_open = [] { return std::optional<int64_t>(3); };
  args.workers = [] { return std::optional<int64_t>(7); };
  const CollectionSettings s = CollectionSettings::resolve(args);
  EXPECT_EQ(s.memory_limit, 1024);
  EXPECT_EQ(s.cache_limit, 5000);
  EXPECT_EQ(s.max_open, 3);
  EXPECT_EQ(s.workers, 7);

  // Each check fires before the later values are even read.
  int reads = 0;
  // The callables count their reads, which shows how far resolve got before it threw.
  args.max_open = [&] { ++reads; return std::optional<int64_t>(0); };
  args.workers = [&] { ++reads; return std::optional<int64_t>(-1); };
  // memory_limit still holds the valid "1 kib", so the zero that trips the next check is this one.
  args.cache_limit = {MemoryLimitArg::Kind::kOther, 0, 0, "0 kb", "'0 kb'"};
  EXPECT_EQ(message_of<ValueError>([&] { CollectionSettings::resolve(args); }),
            "memory_limit must be positive");
  EXPECT_EQ(reads, 0);
  args.cache_limit = {};
  EXPECT_EQ(message_of<ValueError>([&] { CollectionSettings::resolve(args); }),
            "max_open must be positive");
  // One read means max_open was fetched and refused while the workers callable was still
  // untouched.
  EXPECT_EQ(reads, 1);
  // An empty callable stands for a value not given, so max_open falls back to its default and the
  // bad workers value is finally reached.
  args.max_open = {};
  EXPECT_EQ(message_of<ValueError>([&] { CollectionSettings::resolve(args); }),
            "workers must be positive");
}

// Datasets that record their opening and closing; closing one named in `fail_close` fails.
class FakeOpener final : public MemberOpener {
 public:
  class Fake final : public MemberDataset {
   public:
    Fake(FakeOpener& owner, std::string path) : owner_(owner), path_(std::move(path)) {}
    // The entry is logged before the throw, so a failed close shows up in the log as well. The
    // comparison uses the whole path, whereas the log holds only the file name.
    void close() override {
      owner_.log.push_back("close " + fs::path(path_).filename().string());
      if (owner_.fail_close == path_) throw RuntimeError("close failed");
    }
    // Null is enough because these tests look at opening and closing and do not read through a
    // member.
    Dataset* dataset() override { return nullptr; }

   private:
    // Held by reference, so the opener has to outlive each Fake that may still be closed; the
    // tests declare it before the collection for that reason.
    FakeOpener& owner_;
    std::string path_;
  };

  // Each call makes a new object, so two equal pointers prove that the collection reused a dataset
  // rather than opening it again.
  std::shared_ptr<MemberDataset> open(const std::string& path, const std::string& mode,
                                      ChunkReaderPool&) override {
    log.push_back("open " + fs::path(path).filename().string() + " " + mode);
    return std::make_shared<Fake>(*this, path);
  }

  std::vector<std::string> log;
  std::string fail_close;
};

// Creates a real file because open_dataset refuses a path that is not a regular file. The content
// is irrelevant, as FakeOpener does not read it.
Member member_at(const fs::path& file) {
  std::ofstream(file) << "container";
  return Member{file.stem().string(), file.string(), {0, 0, 1, 1}, {1, 1, 1, 1}, 9, 1};
}

// Keeps the order in which the collection lists its datasets, which the tests expect to run from
// least to most recently used.
std::vector<std::string> open_names(const Collection& c) {
  std::vector<std::string> out;
  for (const auto& [key, ds] : c.open_datasets()) out.push_back(fs::path(key).filename().string());
  return out;
}

CollectionSettings settings(int64_t max_open) {
  CollectionArgs args;
  args.mode = "native_cpu";
  args.max_open = [=] { return std::optional<int64_t>(max_open); };
  return CollectionSettings::resolve(args);
}

TEST(CollectionDatasets, KeepsTheMostRecentlyUsedAndClosesInOrder) {
  TempDir dir;
  ChunkReaderPool pool(0);
  FakeOpener opener;
  Collection c(settings(2), pool, opener);
  const Member a = member_at(dir.path() / "a.zema"), b = member_at(dir.path() / "b.zema"),
               m = member_at(dir.path() / "c.zema");
  // With room for two, a and b are opened and the second request for a makes b the oldest. Opening
  // c then pushes b out.
  const auto first = c.open_dataset(a);
  c.open_dataset(b);
  EXPECT_EQ(c.open_dataset(a), first);  // reused, now the most recent
  c.open_dataset(m);
  // The close of b is logged after the open of c, so three datasets exist for a moment and a limit
  // of two is restored only afterwards.
  EXPECT_EQ(opener.log, (std::vector<std::string>{"open a.zema native_cpu", "open b.zema native_cpu",
                                                  "open c.zema native_cpu", "close b.zema"}));
  EXPECT_EQ(open_names(c), (std::vector<std::string>{"a.zema", "c.zema"}));

  // A failing close stops there: the failed one is out, the rest stay for the next close.
  opener.log.clear();
  opener.fail_close = a.href;
  EXPECT_EQ(message_of<RuntimeError>([&] { c.close(); }), "close failed");
  EXPECT_EQ(open_names(c), std::vector<std::string>{"c.zema"});
  opener.fail_close.clear();
  c.close();
  c.close();  // nothing left; the pool's second close is harmless
  // a appears once, from the close that failed: it had already left the list and is not tried
  // again. The third close adds nothing.
  EXPECT_EQ(opener.log, (std::vector<std::string>{"close a.zema", "close c.zema"}));
  EXPECT_TRUE(c.open_datasets().empty());
}

TEST(CollectionDatasets, OpensOnlyRegularFiles) {
  TempDir dir;
  ChunkReaderPool pool(0);
  FakeOpener opener;
  Collection c(settings(2), pool, opener);
  // Opening a pipe for reading would block until a writer appears, so the file type has to be
  // checked before any open is attempted.
  const fs::path fifo = dir.path() / "pipe.zema";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Member m{"pipe", fifo.string(), {0, 0, 1, 1}, {1}, 0, 0};
  EXPECT_EQ(message_of<FileNotFoundError>([&] { c.open_dataset(m); }),
            fifo.string() + " is not a regular file; a collection member must be a .zema "
                            "container file");
  m.href = dir.path().string();
  EXPECT_EQ(message_of<FileNotFoundError>([&] { c.open_dataset(m); }),
            dir.path().string() + " is not a regular file; a collection member must be a .zema "
                                  "container file");
  m.href = (dir.path() / "gone.zema").string();
  EXPECT_THROW(c.open_dataset(m), FileNotFoundError);
  // An empty log proves that all three paths were turned away before the opener was called.
  EXPECT_TRUE(opener.log.empty());
  EXPECT_TRUE(c.open_datasets().empty());
}

TEST(CollectionInfo, EmptyCollection) {
  ChunkReaderPool pool(GiB);
  FakeOpener opener;
  CollectionArgs args;
  // Given explicitly because the default depends on the memory of the host, which would make the
  // expected text vary.
  args.memory_limit = {MemoryLimitArg::Kind::kOther, 0, 0, "4 GiB", "'4 GiB'"};
  Collection c(CollectionSettings::resolve(args), pool, opener);
  EXPECT_EQ(c.info(),
            "ZEMACollection: <unsaved>\n"
            "  members:       0\n"
            "  bounds:        None\n"
            "  crs:           None\n"
            "  resolution:    None\n"
            "  bands:         \n"
            "  timestamps:    0\n"
            "  memory limit:  4.00 GiB\n"
            "  model cache:   0 B/1.00 GiB\n"
            "  open files:    0/2\n"
            "  workers:       1");
  EXPECT_FALSE(c.bounds());
  EXPECT_TRUE(c.band_names().empty());
}

}  // namespace
}  // namespace zema::dataset

namespace zema::dataset {
namespace {

// Overlapping boxes (some empty, some huge) against the rule itself: the first member in
// member order whose half-open box holds the point. A few members are tested in order, a
// handful through the table of edge cells with their few edges counted, some dozens through
// that table with its edges searched, hundreds through the bins.
class CollectionLookup : public ::testing::TestWithParam<int> {};

// A collection document of `members` in dir; its path.
std::string write_members(const TempDir& dir, const Json& members) {
  const fs::path file = dir.path() / "c.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the caller loads it.
  std::ofstream(file) << Json{{"format", "zema_collection"}, {"version", "1.0"},
                              {"members", members}}.dump();
  return file.string();
}

// member_indices() against the rule itself, point by point.
void expect_first_holders(const Collection& c, const std::vector<double>& xy) {
  const std::vector<int64_t> got = member_indices(c, xy);
  const auto& boxes = c.bbox_index();
  ASSERT_EQ(got.size(), xy.size() / 2);
  for (size_t i = 0; i < got.size(); ++i) {
    int64_t want = -1;
    // The scan stops at the first hit, so the lowest index wins where boxes overlap, and -1
    // remains when none holds the point.
    for (size_t k = 0; k < boxes.size() && want < 0; ++k) {
      const auto& b = boxes[k];
      // West and south edges belong to the box, east and north edges do not: a box from 100 to 200
      // holds x = 100 but not x = 200. A NaN coordinate fails every comparison, so it is held by
      // no box.
      if (b[0] <= xy[2 * i] && xy[2 * i] < b[2] && b[1] <= xy[2 * i + 1] && xy[2 * i + 1] < b[3]) {
        want = static_cast<int64_t>(k);
      }
    }
    ASSERT_EQ(got[i], want) << "point " << i << " (" << xy[2 * i] << ", " << xy[2 * i + 1] << ")";
  }
}

TEST_P(CollectionLookup, GivesTheFirstHoldingMemberInMemberOrder) {
  const int n_members = GetParam();
  TempDir dir;
  // The fixed seed gives the same boxes and points on each run, so a failing point can be
  // reproduced.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1000.0), side(0.0, 120.0);
  Json members = Json::array();
  for (int i = 0; i < n_members; ++i) {
    const double w = std::floor(u(rng)), s = std::floor(u(rng));
    // Indices 7, 57, 107 and so on get zero width and can hold no point. Indices 3, 100, 197 and
    // 294 are stretched by 900, so they overlap many others.
    const double e = i % 50 == 7 ? w : w + std::floor(side(rng)) + (i % 97 == 3 ? 900 : 0);
    char id[16];
    // Zero padding makes text order agree with numeric order for the counts used here.
    std::snprintf(id, sizeof id, "m%03d", i);
    members.push_back({{"id", id}, {"href", "/data/" + std::string(id) + ".zema"},
                       {"bbox", {w, s, e, s + std::floor(side(rng))}}, {"shape", {1}}});
  }
  ChunkReaderPool pool(0);
  FakeOpener opener;
  Collection c(settings(2), pool, opener);
  c.load(write_members(dir, members));
  ASSERT_EQ(c.members().size(), static_cast<size_t>(n_members));

  std::vector<double> xy;
  for (int i = 0; i < 20000; ++i) {
    // Whole numbers often land on box edges, where the half-open rule decides.
    xy.push_back(i % 3 ? std::floor(u(rng)) : u(rng));
    xy.push_back(i % 3 ? std::floor(u(rng)) : u(rng));
  }
  xy.push_back(std::nan(""));
  xy.push_back(500.0);
  expect_first_holders(c, xy);
}

// Tiles of a 3 x 3 grid under an earlier box across four of them: six edges along each axis,
// counted in the smallest run of slots, and points on every edge and corner.
TEST(CollectionLookupTiles, GivesTheFirstHoldingMemberOnSharedEdges) {
  TempDir dir;
  Json members = Json::array();
  const auto add = [&](const std::string& id, double w, double s, double e, double n) {
    members.push_back({{"id", id}, {"href", "/data/" + id + ".zema"}, {"bbox", {w, s, e, n}},
                       {"shape", {1}}});
  };
  // Added first, so it must win wherever it overlaps a tile: (100, 100) lies in this box and in
  // t4, and the answer is index 0.
  add("a", 50, 50, 150, 150);
  for (int i = 0; i < 9; ++i) {
    // The remainder picks the column and the quotient the row, so i = 5 covers 200 to 300 in x and
    // 100 to 200 in y.
    add("t" + std::to_string(i), 100.0 * (i % 3), 100.0 * (i / 3), 100.0 * (i % 3 + 1),
        100.0 * (i / 3 + 1));
  }
  ChunkReaderPool pool(0);
  FakeOpener opener;
  Collection c(settings(2), pool, opener);
  c.load(write_members(dir, members));
  std::vector<double> xy;
  for (double x = -50; x <= 350; x += 25) {
    for (double y = -50; y <= 350; y += 25) {
      // Each step adds the point itself and its nearest neighbour below and to the left. At (300,
      // 300) the first is outside the grid while the second is still in t8.
      xy.insert(xy.end(), {x, y, std::nextafter(x, -1e9), std::nextafter(y, -1e9)});
    }
  }
  // NaN in either coordinate and an infinite x must all give -1.
  xy.insert(xy.end(), {std::nan(""), 120.0, 120.0, std::nan(""),
                       std::numeric_limits<double>::infinity(), 120.0});
  expect_first_holders(c, xy);
}

// The zero-width box at index 7 is reached only by 40 and 300, and only 300 holds more than one
// stretched box.
INSTANTIATE_TEST_SUITE_P(MemberCounts, CollectionLookup, ::testing::Values(3, 5, 6, 40, 300));

}  // namespace
}  // namespace zema::dataset
