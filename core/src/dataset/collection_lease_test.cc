/*
 * Checks that a lease on a collection member closes the dataset it opened, and that query, fill
 * and prefetch calls do the same when a member call fails. A fake opener writes each open and
 * close to one log, and the tests compare that log or count its lines. The fakes hand out no core,
 * so the first use of a leased dataset raises a known error. The fixture loads a two-member
 * collection over the opener, and the parameterised suite runs each failing call against it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dataset/collection_detail.h"
#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/dataset/collection_query.h"

namespace zema::dataset {
namespace {

namespace fs = std::filesystem;
using testutil::message_of;
using testutil::TempDir;

// Datasets without a core that log their opening and closing, from any thread; closing the
// one named in `fail_close` fails.
class LoggingOpener final : public MemberOpener {
 public:
  // Holds a reference to its opener, so the opener must outlive each dataset it hands out. The
  // close is logged before the failure is thrown, so a close that fails still counts as attempted.
  class Fake final : public MemberDataset {
   public:
    Fake(LoggingOpener& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    void close() override {
      owner_.note("close " + name_);
      if (owner_.fail_close == name_) throw RuntimeError("close failed");
    }
    // The null core makes any use of the member data fail, which gives the tests their error
    // without a real container.
    Dataset* dataset() override { return nullptr; }

   private:
    LoggingOpener& owner_;
    std::string name_;
  };

  std::shared_ptr<MemberDataset> open(const std::string& path, const std::string&,
                                      ChunkReaderPool&) override {
    // Logging the bare file name keeps the expected text free of the temporary folder's path.
    const std::string name = fs::path(path).filename().string();
    note("open " + name);
    return std::make_shared<Fake>(*this, name);
  }

  void note(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    log.push_back(std::move(line));
  }
  // Counts lines that start with the prefix: rfind with position 0 can match at the start and
  // nowhere else. The space in "open " belongs to the prefix the callers pass.
  int64_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t n = 0;
    for (const auto& line : log) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  std::vector<std::string> log;
  std::string fail_close;

 private:
  std::mutex mu_;
};

// Members a.zema (0..1 x 0..1) and b.zema (1..2 x 0..1), files that exist and hold nothing.
class LeaseFixture : public ::testing::Test {
 protected:
  void SetUp() override { make(8); }

  // Builds a fresh collection with the given limit, writes the member files and the collection
  // document, then loads it. A test may call it again to replace what SetUp made. The log is kept,
  // since the opener is shared by both collections.
  void make(int64_t max_open) {
    CollectionArgs args;
    args.mode = "native_cpu";
    args.max_open = [=] { return std::optional<int64_t>(max_open); };
    // The former collection goes first, so it is gone before its successor is built on the same
    // pool and opener.
    c_.reset();
    c_ = std::make_unique<Collection>(CollectionSettings::resolve(args), pool_, opener_);
    Json members = Json::array();
    for (const auto& [name, west] : {std::pair{"a", 0.0}, std::pair{"b", 1.0}}) {
      const fs::path file = dir_.path() / (std::string(name) + ".zema");
      std::ofstream(file) << "container";
      members.push_back({{"id", name}, {"href", file.string()},
                         {"bbox", {west, 0.0, west + 1.0, 1.0}}, {"shape", {1}}});
    }
    const fs::path doc = dir_.path() / "c.json";
    std::ofstream(doc) << Json{{"format", "zema_collection"}, {"version", "1.0"},
                               {"members", members}}.dump();
    c_->load(doc.string());
  }

  Collection& c() { return *c_; }
  const Member& a() { return c_->members()[0]; }
  const Member& b() { return c_->members()[1]; }

  TempDir dir_;
  ChunkReaderPool pool_{0};
  LoggingOpener opener_;
  // Declared last so that it is destroyed first, while the pool and the opener it was given still
  // exist.
  std::unique_ptr<Collection> c_;
};

TEST_F(LeaseFixture, ClosesItsDatasetHoweverItsScopeEnds) {
  { const detail::MemberLease lease(c(), a()); }
  EXPECT_EQ(opener_.log, (std::vector<std::string>{"open a.zema", "close a.zema"}));

  // An error ending the scope passes on over a close that fails too.
  opener_.log.clear();
  // From here the close of a.zema throws after it has been logged. While the ValueError unwinds
  // the scope, a second exception leaving the lease would end the process, so the lease must hold
  // it back.
  opener_.fail_close = "a.zema";
  EXPECT_EQ(message_of<ValueError>([&] {
              const detail::MemberLease lease(c(), a());
              throw ValueError("the call's own");
            }),
            "the call's own");
  EXPECT_EQ(opener_.log, (std::vector<std::string>{"open a.zema", "close a.zema"}));
  // Without one, the failing close passes on from the lease's end.
  EXPECT_EQ(message_of<RuntimeError>([&] { const detail::MemberLease lease(c(), a()); }),
            "close failed");
  opener_.fail_close.clear();

  // open() closes the dataset held before it opens the next; a stand-in has no core.
  opener_.log.clear();
  {
    detail::MemberLease lease(c(), a());
    lease.open(c(), b());
    // The lease now holds b.zema, whose null core is reported as an error. That failure leaves the
    // lease holding its dataset, so the close below still has work to do.
    EXPECT_EQ(message_of<RuntimeError>([&] { lease.dataset(); }),
              "a member dataset without a core");
    lease.close();
    // After an explicit close the lease holds nothing, and the end of its scope adds no second
    // "close b.zema" to the log.
    EXPECT_FALSE(lease.held());
  }
  EXPECT_EQ(opener_.log,
            (std::vector<std::string>{"open a.zema", "close a.zema", "open b.zema", "close b.zema"}));
}

// One call under test: the name labels the test case, and max_open is the limit the collection is
// rebuilt with before run is invoked.
struct FailingCall {
  std::string name;
  int64_t max_open;
  std::function<void(Collection&)> run;
};

const std::vector<SelectedTime> kTimes = {SelectedTime{true, 0, {}}};
// Two x, y pairs: (0.5, 0.5) falls in a.zema and (1.5, 0.5) in b.zema, so both members are needed.
const std::vector<double> kPoints = {0.5, 0.5, 1.5, 0.5};

// Builds a job over both points and one band; the cases vary the worker count and whether the job
// opens datasets of its own.
PointJob point_job(int64_t workers, bool own) {
  PointJob job;
  job.points = kPoints;
  job.times = kTimes;
  job.bands = {0};
  job.workers = workers;
  job.own_datasets = own;
  return job;
}

class LeaseCalls : public LeaseFixture, public ::testing::WithParamInterface<FailingCall> {};

// Every call that opens datasets of its own closes each of them when a member call fails.
TEST_P(LeaseCalls, CloseTheirOwnDatasetsWhenAMemberFails) {
  // SetUp has already loaded a collection with a limit of 8; this replaces it with one that has
  // the case's own limit.
  make(GetParam().max_open);
  EXPECT_EQ(message_of<RuntimeError>([&] { GetParam().run(c()); }),
            "a member dataset without a core");
  // A dataset still held by the collection has been opened but not closed, so it is added to the
  // closes. With two opens and one left in the collection, one close must be logged; a leaked
  // lease would break the balance. The check above it keeps a call that opened nothing from
  // passing as 0 = 0.
  const int64_t opened = opener_.count("open "), closed = opener_.count("close ");
  EXPECT_GT(opened, 0);
  EXPECT_EQ(opened, closed + static_cast<int64_t>(c().open_datasets().size()));
}

INSTANTIATE_TEST_SUITE_P(
    Sites, LeaseCalls,
    ::testing::Values(
        FailingCall{"MemberPoints", 8,
                    [](Collection& c) {
                      std::vector<float> out(1);
                      query_member_points(c, c.members()[0], std::span(kPoints).first(2), kTimes,
                                          {0}, false, false, out);
                    }},
        FailingCall{"OwnBlocks", 8,
                    [](Collection& c) { PointBlocks(c, point_job(1, true)).next(); }},
        FailingCall{"SettledFill", 1,
                    [](Collection& c) {
                      // One value for each of the two points. The limit of 1 is below the two
                      // members that the points touch.
                      std::vector<float> out(2);
                      PointBlocks(c, point_job(1, false)).fill(out);
                    }},
        FailingCall{"ParallelFill", 8,
                    [](Collection& c) {
                      std::vector<float> out(2);
                      PointBlocks(c, point_job(2, false)).fill(out);
                    }},
        FailingCall{"ParallelWindows", 8,
                    [](Collection& c) {
                      std::vector<float> out(2);
                      WindowBlocks(c, {0, 0, 2, 1}, OutputGrid{1, 2, 1.0, 1.0}, kTimes, {0}, false,
                                   {1, 1, 1}, 2)
                          .fill(out);
                    }},
        FailingCall{"Prefetch", 8,
                    [](Collection& c) {
                      CollectionPrefetch p;
                      p.points = kPoints;
                      p.workers = 1;
                      prefetch_collection(c, p);
                    }},
        FailingCall{"ParallelPrefetch", 8,
                    [](Collection& c) {
                      CollectionPrefetch p;
                      p.points = kPoints;
                      p.workers = 2;
                      prefetch_collection(c, p);
                    }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zema::dataset
