/*
 * Checks where ChunkReaders finds its readers, with and without a shared pool. A fake loader
 * numbers its loads and puts the number and the payload kind into the reader's name, so comparing
 * names shows whether a reader was loaded again, by which load and from what. The pool test gives
 * each dataset its own loader, so a reader loaded by one and served to another leaves the second
 * loader's count at zero.
 */
#include "zema/dataset/chunk_readers.h"

#include <gtest/gtest.h>

#include "dataset/fake_readers.h"

namespace zema::dataset {
namespace {

using testing::EventLog;
using testing::fake_name;
using testing::FakeReader;

// Entries made from the same `t` are equal in id and file, so separate calls stand for the same
// chunk.
format::ChunkEntry entry(int t) {
  format::ChunkEntry e;
  e.id = {t, 0, 0};
  e.file = "chunks/" + std::to_string(t) + ".zemac";
  return e;
}

// Builds readers named "<file>@<n>:<payload kind>".
class FakeLoader : public ChunkReaderLoader {
 public:
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  int loads = 0;
  std::shared_ptr<CachedReader> load(const format::ChunkEntry& e,
                                     const ChunkPayload& payload) override {
    // A prepared payload takes precedence over a blob in the name.
    const std::string kind = payload.prepared ? "prepared" : payload.blob ? "blob" : "none";
    return std::make_shared<FakeReader>(e.file + "@" + std::to_string(++loads) + ":" + kind, 10,
                                        log);
  }
};

ChunkPayload blob() { return ChunkPayload{std::make_shared<const std::string>("bytes"), {}}; }

// Path and version are fixed, so two sources differ in mode alone.
SharedSource source(const std::string& mode = "native_cpu") {
  return SharedSource{"/data/a.zema", {123, 456}, mode};
}

TEST(ChunkReaders, WithoutAPoolTheOwnCacheServesAndHitsDropThePayload) {
  FakeLoader loader;
  ChunkReaders readers(loader, 2, nullptr, source());
  EXPECT_FALSE(readers.cached(entry(0)));
  {
    // The lease ends with this block, so the check after it shows that a released reader stays
    // cached.
    ReaderLease lease = readers.acquire(entry(0), blob());
    EXPECT_EQ(fake_name(*lease.reader()), "chunks/0.zemac@1:blob");
  }
  EXPECT_TRUE(readers.cached(entry(0)));
  // Still load 1: the second blob is not used.
  EXPECT_EQ(fake_name(*readers.acquire(entry(0), blob()).reader()), "chunks/0.zemac@1:blob");
  // With no payload given the kind is "none", and the limit of 2 leaves room for both readers.
  EXPECT_EQ(fake_name(*readers.chunk_reader(entry(1))), "chunks/1.zemac@2:none");
  EXPECT_EQ(readers.cache().size(), 2u);
  EXPECT_EQ(loader.loads, 2);
}

TEST(ChunkReaders, WithAPoolDatasetsShareReadersByFileAndModeOnly) {
  ChunkReaderPool pool(1000);
  FakeLoader loader_a, loader_b, loader_c;
  ChunkReaders a(loader_a, std::nullopt, &pool, source());
  ChunkReaders b(loader_b, std::nullopt, &pool, source());
  ChunkReaders other_mode(loader_c, std::nullopt, &pool, source("native_wgpu"));

  EXPECT_EQ(a.shared_key(entry(3)),
            (PoolKey{"/data/a.zema", {123, 456}, "native_cpu", {3, 0, 0}}));
  EXPECT_EQ(fake_name(*a.acquire(entry(0), blob()).reader()), "chunks/0.zemac@1:blob");
  EXPECT_TRUE(b.cached(entry(0)));
  EXPECT_EQ(fake_name(*b.acquire(entry(0), {}).reader()), "chunks/0.zemac@1:blob");
  EXPECT_EQ(loader_b.loads, 0);
  // Same file and chunk, but the mode is part of the key, so this dataset has to load its own
  // reader.
  EXPECT_FALSE(other_mode.cached(entry(0)));
  EXPECT_EQ(fake_name(*other_mode.acquire(entry(0), {}).reader()), "chunks/0.zemac@1:none");
  // The own caches are not used on this road.
  EXPECT_EQ(a.cache().size(), 0u);
  EXPECT_EQ(b.cache().info().entries, 0);
  // Chunk 0 once per mode; shared_key for chunk 3 only built a key.
  EXPECT_EQ(pool.info().entries, 2);
}

}  // namespace
}  // namespace zema::dataset
