/*
 * Exercises a dataset from opening to close against a small three-chunk container written into a
 * temporary folder. The dataset is given a factory of fake readers, so a test can see from the
 * factory which chunks were built and from what input, while the event log those readers share
 * shows the order of their resets. Datasets are locals of the tests and the factory belongs to the
 * fixture, so the factory outlives the datasets that refer to it.
 */
#include "zema/dataset/dataset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "dataset/fake_readers.h"
#include "dataset/properties_fixture.h"
#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/format/zstd.h"

namespace zema::dataset {
namespace {

namespace fs = std::filesystem;
using testfix::chunk_blob;
using testfix::meta_of;
using testing::EventLog;
using testing::FakeReader;
using testutil::message_of;
using testutil::TempDir;
using testutil::threads_left;

// Builds FakeReaders named after the chunk file and remembers what each was built from.
class FakeFactory final : public ReaderFactory {
 public:
  std::shared_ptr<CachedReader> build(const ReaderSource& s) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the failure check, so a build that throws still shows up in the list.
    built.push_back({s.entry->file, s.blob != nullptr, s.prepared != nullptr,
                     s.reader_meta.value("shape", Json())});
    // The flag works once: it is cleared before the throw, and the next build succeeds again.
    if (fail_next) {
      fail_next = false;
      throw ValueError("cannot load " + s.entry->file);
    }
    auto r = std::make_shared<FakeReader>(s.entry->file, 10, log);
    readers.push_back(r);
    return r;
  }
  struct Built {
    std::string file;
    bool from_blob = false, from_prepared = false;
    Json shape;  // of the reader's dataset metadata
  };
  std::vector<Built> built;
  // In build order. These references keep a reader reachable for the test after the cache has
  // dropped it.
  std::vector<std::shared_ptr<FakeReader>> readers;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  bool fail_next = false;

 private:
  std::mutex mu_;
};

// A chunk with residuals and int8 weights that preparation decodes.
std::string preparable_chunk() {
  auto meta = format::ChunkMeta::from_json(parse_json(R"({"has_residuals": true})"));
  meta.quantization_info =
      format::QuantizationInfo::from_dict(parse_json(R"({"mode": "int8", "scale": 4.0})"));
  return format::write_chunk_bytes(meta, format::fast_compress(std::string(64, '\x05')), "",
                                   "res");
}

class DatasetTest : public ::testing::Test {
 protected:
  // Three chunks along x; the second stores residuals.
  fs::path write(format::Manifest manifest = {}) {
    const fs::path p = tmp_.path() / "cube.zema";
    testfix::write_fixture(p, meta_of(), {chunk_blob("{}"), preparable_chunk(), chunk_blob("{}")},
                           {}, std::move(manifest));
    return p;
  }
  // The factory goes in by reference, as its mutex makes it impossible to copy.
  std::unique_ptr<Dataset> open(const fs::path& p, DatasetOptions o = {}) {
    return std::make_unique<Dataset>(p.string(), std::move(o), nullptr, factory_);
  }

  TempDir tmp_;
  FakeFactory factory_;
};

TEST_F(DatasetTest, SettingsAreRefusedInOrderBeforeTheFileIsOpened) {
  struct Case {
    DatasetOptions o;
    const char* message;
  };
  DatasetOptions depth0, bytes_neg, prep_neg, both, pool_cpu;
  depth0.prefetch_depth = 0;
  bytes_neg.prefetch_bytes = -1;
  prep_neg.prepare_bytes = -1;
  // Breaks two rules at once. The message expected below is the prefetch one, which pins that
  // check ahead of the one on prepare_bytes.
  both = depth0;
  both.prepare_bytes = -1;
  pool_cpu.mode = "native_cpu";
  pool_cpu.has_decoder_pool = true;
  const char* prefetch = "prefetch_bytes must be nonnegative and prefetch_depth positive";
  // Nothing exists at this path, so opening it first would give FileNotFoundError in place of the
  // ValueError expected in the loop.
  const fs::path missing = tmp_.path() / "missing.zema";
  for (const Case& c : {Case{depth0, prefetch}, Case{bytes_neg, prefetch},
                        Case{prep_neg, "prepare_bytes must be nonnegative"}, Case{both, prefetch},
                        Case{pool_cpu, "decoder_pool is only supported by mode='native_wgpu'"}}) {
    EXPECT_EQ(message_of<ValueError>([&] { open(missing, c.o); }), c.message);
  }
  // The bound is checked once the container is open: the open error wins for a missing file.
  DatasetOptions zero;
  zero.max_cached_readers = 0;
  EXPECT_THROW(open(missing, zero), FileNotFoundError);
  EXPECT_EQ(message_of<ValueError>([&] { open(write(), zero); }),
            "max_cached_readers must be positive");
}

TEST_F(DatasetTest, OpeningIsLazyAndKeysTheOpenedFile) {
  const fs::path p = write();
  const fs::path cwd = fs::current_path();
  // The relative path only means the right file while the test stands in this folder. The working
  // directory belongs to the whole process, so it is put back straight after opening.
  fs::current_path(tmp_.path());
  // The test makes no folder "sub", so the dots have to be resolved in the path's text; the system
  // would fail to walk through a missing folder.
  auto ds = open("./sub/../cube.zema");
  fs::current_path(cwd);
  EXPECT_EQ(ds->path(), p.string());
  EXPECT_TRUE(factory_.built.empty());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  const SharedSource& s = ds->shared_source();
  EXPECT_EQ(s.source_key, p.string());
  // The version is a pair: modification time in nanoseconds, then size in bytes.
  EXPECT_EQ(s.version.second, st.st_size);
  // Seconds are widened to 64 bits before the multiplication; 2 s and 5 ns give 2000000005.
  EXPECT_EQ(s.version.first,
            int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + int64_t{st.st_mtim.tv_nsec});
  EXPECT_EQ(s.mode, "native_wgpu");
  // The version is the opened file's, even once the path names another file.
  fs::remove(p);
  EXPECT_EQ(ds->shared_source().version.second, st.st_size);
}

TEST_F(DatasetTest, ReadersAreBuiltFromTheParsedChunk) {
  auto ds = open(write());
  const format::ChunkEntry& first = ds->manifest().chunks[0];
  ds->readers().chunk_reader(first);
  // The second request has to come from the cache, so the factory still counts one build.
  ds->readers().chunk_reader(first);
  ASSERT_EQ(factory_.built.size(), 1u);
  EXPECT_EQ(factory_.built[0].file, "chunks/c0.zemac");
  EXPECT_TRUE(factory_.built[0].from_blob);
  EXPECT_EQ(factory_.built[0].shape, parse_json("[3, 40, 50, 2]"));

  // A prepared payload is handed on without reading or parsing the chunk again.
  auto prepared = reader::prepare_chunk(ds->container()->read_chunk("chunks/c1.zemac"),
                                        int64_t{1} << 30, false);
  // Preparation may yield nothing, and the payload below dereferences the result.
  ASSERT_TRUE(prepared);
  // With the first member null, the factory sees the prepared chunk and no blob.
  ChunkPayload payload{nullptr, std::make_shared<reader::PreparedChunk>(std::move(*prepared))};
  ds->load_chunk_reader(ds->manifest().chunks[1], payload);
  EXPECT_TRUE(factory_.built.back().from_prepared);
  EXPECT_FALSE(factory_.built.back().from_blob);
  // Still just c0: loading a reader directly does not put it into the cache.
  EXPECT_EQ(ds->readers().cache().size(), 1u);
}

TEST_F(DatasetTest, CloseResetsOwnReadersAndGuardsTheReads) {
  auto ds = open(write());
  // Builds in manifest order, so factory_.readers[1] below is the reader of c1.
  for (const auto& e : ds->manifest().chunks) ds->readers().chunk_reader(e);
  ds->readers().chunk_reader(ds->manifest().chunks[0]);  // c0 becomes the most recent
  // The reader logs its reset before it throws. Close has to swallow this error and go on to c2
  // and c0.
  factory_.readers[1]->fail_reset(FakeReader::ResetFailure::kOrdinary);
  ds->close();
  // Least recently used first: touching c0 again moved it from the front of the order to the end.
  EXPECT_EQ(factory_.log->events(),
            (std::vector<std::string>{"reset chunks/c1.zemac", "reset chunks/c2.zemac",
                                      "reset chunks/c0.zemac"}));
  EXPECT_TRUE(ds->closed());
  EXPECT_TRUE(ds->container()->closed());
  EXPECT_EQ(ds->readers().cache().size(), 0u);
  for (auto guarded : std::vector<std::function<void()>>{
           [&] { ds->shape(); }, [&] { ds->bounds(); }, [&] { ds->resolution(); },
           [&] { ds->info(); }, [&] { ds->iter_chunk_readers({}); }}) {
    EXPECT_EQ(message_of<ZEMAError>(guarded), "Dataset is closed.");
  }
  // Metadata and the printed form stay available after the close, unlike the calls above.
  EXPECT_EQ(ds->meta().n_bands(), 2);
  EXPECT_EQ(ds->repr(), "ZEMADataset(<closed: '" + ds->path() + "'>)");
  ds->close();  // a second close does nothing
  EXPECT_EQ(factory_.log->events().size(), 3u);
}

TEST_F(DatasetTest, HasResidualsReadsTheChunkFlagsOnce) {
  auto ds = open(write());
  EXPECT_TRUE(ds->has_residuals());
  EXPECT_TRUE(factory_.built.empty());  // no reader was needed
  ds->close();
  // The closed container can no longer be read, so this answer must be a remembered one.
  EXPECT_TRUE(ds->has_residuals());  // kept from before the close

  auto never = open(write());
  never->close();
  // The same file does hold residuals, but nobody asked before the close, so the answer falls back
  // to false rather than an error.
  EXPECT_FALSE(never->has_residuals());
}

TEST_F(DatasetTest, CloseStopsARunningIterationFirst) {
  DatasetOptions o;
  o.prefetch_bytes = int64_t{1} << 30;
  o.prefetch_depth = 2;
  auto ds = open(write(), o);
  auto it = ds->iter_chunk_readers(ds->manifest().chunks);
  ASSERT_TRUE(it->next());
  EXPECT_EQ(ds->prefetch_stats().reads, 1);
  ds->close();
  // Close must have ended the payload threads by the time it returns, not merely told them to
  // stop.
  EXPECT_EQ(threads_left("zema-payload"), 0);
  // The iterator outlives the close and has to refuse further steps itself.
  EXPECT_EQ(message_of<ZEMAError>([&] { it->next(); }), "Dataset is closed.");
}

TEST_F(DatasetTest, AFailedBuildLeavesNoEntry) {
  DatasetOptions o;
  // With a single slot, c0 has to leave before c1 is loaded. When that load fails, the cache is
  // empty and c0 has already been reset, as the last two checks show.
  o.max_cached_readers = 1;
  auto ds = open(write(), o);
  const auto& chunks = ds->manifest().chunks;
  ds->readers().chunk_reader(chunks[0]);
  factory_.fail_next = true;
  EXPECT_EQ(message_of<ValueError>([&] { ds->readers().chunk_reader(chunks[1]); }),
            "cannot load chunks/c1.zemac");
  EXPECT_EQ(ds->readers().cache().size(), 0u);
  EXPECT_EQ(factory_.log->events(), std::vector<std::string>{"reset chunks/c0.zemac"});
}

}  // namespace
}  // namespace zema::dataset
