/*
 * Checks how Container opens an archive, lists it and reads chunks from it, each test working in
 * its own temporary folder. Most archives come from raw_archive, which goes straight to ZipWriter
 * and so skips the name and manifest checks of write_container; where the archive must claim a
 * false entry size, testing::raw_zip builds it instead. meta_entry and manifest_entry supply the
 * two records without which open throws, so a test can damage one chunk and still get past open.
 * Chunk bodies are put together by chunk_binary, or piece by piece with u32 when a length has to
 * be wrong.
 */
#include "zema/format/container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "zema/base/error.h"
#include "zema/base/le.h"
#include "zema/format/container_writer.h"
#include "format/raw_zip_test_util.h"
#include "testing/test_util.h"

namespace zema::format {
namespace {

using zema::testutil::TempDir;

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The shape is repeated literally in the repr check of ListsChunksAndUnrecognisedEntries, so the
// two have to change together.
constexpr std::string_view kMetaJson =
    R"({"format": "zema", "version": "0.9.0", "shape": [12, 256, 256, 4],
        "axes": ["time", "y", "x", "band"], "dtype": "float32"})";

// A chunk binary; `mask_len` and `w_len` may lie about what follows.
std::string chunk_binary(std::string_view meta, std::string_view weights, std::string_view mask,
                         std::string_view residuals = {}) {
  // Each of the three length prefixes is taken from the piece it precedes, so heads built here are
  // consistent. With meta "{}", eight bytes of weights and a five-byte mask the result is
  // 4+2+4+8+4+5 = 27 bytes.
  std::string out;
  append_u32_le(out, static_cast<uint32_t>(meta.size()));
  out += meta;
  append_u32_le(out, static_cast<uint32_t>(weights.size()));
  out += weights;
  append_u32_le(out, static_cast<uint32_t>(mask.size()));
  out += mask;
  // Residuals get no length prefix: they are whatever remains after the mask.
  out += residuals;
  return out;
}

// Returns four raw bytes, zeros included: u32(2) is 02 00 00 00. Being a std::string with a known
// size, it keeps those zeros when concatenated.
std::string u32(uint32_t v) {
  std::string out;
  append_u32_le(out, v);
  return out;
}

// Writes an archive of exactly these entries (no checks), for malformed containers.
void raw_archive(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& e) {
  ZipWriter w(p);
  for (const auto& [name, data] : e) w.add(name, data);
  w.close();
}

// Passing the JSON through Meta gives the entry the same form write_container stores, which also
// calls to_json(2).
std::string meta_entry() { return Meta::from_json(kMetaJson).to_json(2); }

std::string manifest_entry(const std::vector<std::string>& files) {
  Manifest m;
  for (const auto& f : files) {
    // The list size before the push numbers the files, so the first gets {0, 0, 0} and the second
    // {1, 0, 0}. Files keep the order given and are not checked against the archive.
    m.chunks.push_back(ChunkEntry{{static_cast<int64_t>(m.chunks.size()), 0, 0}, {}, f, 0});
  }
  return m.to_json(2);
}

struct PeekCase {
  const char* label;
  std::string binary;
  bool ok;
  // Compared when ok is true; failing cases leave it empty because the test returns before looking
  // at it.
  ChunkFlags want;
};

class PeekFlags : public ::testing::TestWithParam<PeekCase> {};

TEST_P(PeekFlags, ReadsTheHeadOnly) {
  const PeekCase& c = GetParam();
  TempDir tmp;
  const fs::path p = tmp.path() / "c.zema";
  raw_archive(p, {{"meta.json", meta_entry()},
                  {"manifest.json", manifest_entry({"chunks/a.zemac"})},
                  {"chunks/a.zemac", c.binary}});
  auto box = Container::open(p);
  // Open has already succeeded here, outside the EXPECT_THROW, so a damaged chunk head must
  // surface when the chunk is peeked and not earlier.
  if (!c.ok) {
    EXPECT_THROW(box->peek_chunk_flags("chunks/a.zemac"), ValueError);
    return;
  }
  const ChunkFlags f = box->peek_chunk_flags("chunks/a.zemac");
  EXPECT_EQ(f.has_residuals, c.want.has_residuals);
  EXPECT_EQ(f.has_mask, c.want.has_mask);
  EXPECT_EQ(f.mask_is_static, c.want.mask_is_static);
}

// Must stay eight bytes long, since the heads written by hand below announce it with u32(8).
const std::string kW = "weights!";
const std::string kResid = R"({"has_residuals": true})";

// A head that stops after the weights, or inside the mask length, reads as having no mask; one
// that stops earlier, or whose lengths run past the end, is an error. A first mask byte of 0 means
// static, while 1 and the unknown 7 still count as a mask. Residuals follow the truthiness of the
// meta flag, so "yes" counts and trailing residual bytes alone do not. The static mask needs an
// explicit length of 5, as a plain literal would end at its leading zero. Labels become test
// names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Heads, PeekFlags,
    ::testing::Values(
        PeekCase{"static_mask",
                 chunk_binary("{}", kW, std::string("\0mask", 5)),
                 true,
                 {false, true, true}},
        PeekCase{"dynamic_mask", chunk_binary("{}", kW, "\1mask"), true, {false, true, false}},
        PeekCase{"unknown_mask_type", chunk_binary("{}", kW, "\7"), true, {false, true, false}},
        PeekCase{"ends_after_weights", u32(2) + "{}" + u32(8) + kW, true, {false, false, false}},
        PeekCase{
            "short_mask_length", u32(2) + "{}" + u32(8) + kW + "\1\0", true, {false, false, false}},
        PeekCase{
            "residual_flag_alone_counts", chunk_binary(kResid, kW, ""), true, {true, false, false}},
        PeekCase{"residual_section_without_flag",
                 chunk_binary(R"({"has_residuals": false})", kW, "", "RESIDUALS"),
                 true,
                 {false, false, false}},
        PeekCase{"truthy_residual_flag",
                 chunk_binary(R"({"has_residuals": "yes"})", kW, ""),
                 true,
                 {true, false, false}},
        PeekCase{"empty_entry", "", false, {}}, PeekCase{"three_bytes", "\2\0\0", false, {}},
        // A lying length must fail before 4 GiB are allocated.
        PeekCase{"meta_len_past_end", u32(0xFFFFFFFFu) + "{}", false, {}},
        PeekCase{"no_weights_length", u32(2) + "{}", false, {}},
        PeekCase{"w_len_past_end", u32(2) + "{}" + u32(0xFFFFFFF0u) + kW, false, {}},
        PeekCase{"mask_len_past_end", u32(2) + "{}" + u32(8) + kW + u32(1000) + "\0", false, {}},
        PeekCase{"meta_not_json", chunk_binary("{nope", kW, ""), false, {}},
        PeekCase{"meta_not_utf8", chunk_binary("\"\xff\"", kW, ""), false, {}},
        PeekCase{"meta_not_object", chunk_binary("[1]", kW, ""), false, {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Container, RequiredEntriesAreCheckedMetaFirst) {
  TempDir tmp;
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string message;
  };
  // The second case lacks both records and still expects the meta.json message, which pins the
  // order of the checks.
  const std::vector<Case> cases = {
      {{{"manifest.json", manifest_entry({})}}, "box: missing meta.json"},
      {{{"other", "x"}}, "box: missing meta.json"},
      {{{"meta.json", meta_entry()}}, "box: missing manifest.json"},
  };
  for (const Case& c : cases) {
    raw_archive(tmp.path() / "c.zema", c.entries);
    try {
      // The second argument takes the place of the path in messages, which keeps the expected text
      // independent of the temporary folder.
      Container::open(tmp.path() / "c.zema", "box");
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(Container, ListsChunksAndUnrecognisedEntries) {
  TempDir tmp;
  const fs::path p = tmp.path() / "cube.zema";
  // The archive and the manifest both put b before a, so the sorted listing expected below cannot
  // come from either order. A stray file under chunks/ is neither listed as a chunk nor reported
  // as unrecognised.
  raw_archive(p, {{"meta.json", meta_entry()},
                  {"manifest.json", manifest_entry({"chunks/b.zemac", "chunks/a.zemac"})},
                  {"extra/x.bin", "1"},
                  {"chunks/b.zemac", "B"},
                  {"chunks/notes.txt", "n"},
                  {"previews", "p"},
                  {"previews/a.png", "p"},
                  {"metrics.json", "{}"},
                  {"chunks/a.zemac", "A"},
                  {"zzz", "z"}});
  auto box = Container::open(p);
  EXPECT_THAT(box->list_chunk_files(), ElementsAre("chunks/a.zemac", "chunks/b.zemac"));
  EXPECT_THAT(box->unrecognized_entries(), ElementsAre("extra/x.bin", "zzz"));
  // A required record also answers to has_sidecar, and the next check shows that names are matched
  // by case.
  EXPECT_TRUE(box->has_sidecar("meta.json"));
  EXPECT_FALSE(box->has_sidecar("Metrics.json"));
  EXPECT_EQ(box->read_chunk("chunks/b.zemac"), "B");
  EXPECT_EQ(box->chunk_size("chunks/a.zemac"), 1u);
  EXPECT_EQ(box->source_label(), p.string());
  EXPECT_EQ(box->repr(), "Container('" + p.string() + "', shape=[12, 256, 256, 4], chunks=2)");
  try {
    box->read_chunk("chunks/c.zemac");
    ADD_FAILURE();
  } catch (const KeyError& e) {
    EXPECT_EQ(e.what(), "chunk 'chunks/c.zemac' not present in " + p.string());
  }
  EXPECT_THROW(box->chunk_size("chunks/c.zemac"), KeyError);
  EXPECT_EQ(box->read_chunk("chunks/a.zemac"), "A");  // still usable after a miss
  // Closing twice must be harmless. Reading afterwards raises ValueError, not the KeyError of a
  // missing chunk, even though this name exists.
  box->close();
  box->close();
  EXPECT_THROW(box->read_chunk("chunks/a.zemac"), ValueError);
}

TEST(Container, TwoThreadsReadOneContainer) {
  TempDir tmp;
  const fs::path p = tmp.path() / "cube.zema";
  std::vector<std::pair<std::string, std::string>> entries = {{"meta.json", meta_entry()}};
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i) files.push_back("chunks/c" + std::to_string(i) + ".zemac");
  entries.emplace_back("manifest.json", manifest_entry(files));
  for (int i = 0; i < 8; ++i) {
    // Every chunk has its own letter and length, so bytes returned for the wrong chunk show up in
    // both the content and the size check. Even chunks carry a single zero byte as mask and are
    // static; it is built by count because the literal "\0" would convert to an empty string.
    entries.emplace_back(files[i], chunk_binary("{}", std::string(50000 + i, char('a' + i)),
                                                i % 2 ? "\1" : std::string(1, '\0')));
  }
  raw_archive(p, entries);
  auto box = Container::open(p);
  std::atomic<int> bad{0};
  // Captures by reference, so the container, names and entries must outlive both joins. Mismatches
  // are counted and checked once after the joins; an exception escaping this lambda would
  // terminate the whole test program.
  auto work = [&](int start) {
    for (int round = 0; round < 100; ++round) {
      const int i = (start + round) % 8;
      // The offset of 2 skips meta.json and manifest.json, which precede the chunks in entries.
      if (box->read_chunk(files[i]) != entries[i + 2].second) bad += 1;
      if (box->peek_chunk_flags(files[i]).mask_is_static != (i % 2 == 0)) bad += 1;
      if (box->chunk_size(files[i]) != entries[i + 2].second.size()) bad += 1;
    }
  };
  std::thread a(work, 0), b(work, 3);
  a.join();
  b.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Container, RecognisesOnlyRealContainers) {
  TempDir tmp;
  const fs::path good = tmp.path() / "good.zema";
  raw_archive(good, {{"meta.json", meta_entry()}, {"manifest.json", manifest_entry({})}});
  EXPECT_TRUE(is_zema_container(good));
  // A missing path and a folder give false instead of an exception.
  EXPECT_FALSE(is_zema_container(tmp.path() / "missing.zema"));
  EXPECT_FALSE(is_zema_container(tmp.path()));
  const fs::path half = tmp.path() / "half.zema";
  raw_archive(half, {{"meta.json", meta_entry()}});
  EXPECT_FALSE(is_zema_container(half));
}

// Directory sizes and chunk heads come from the file: a lying one must not drive an
// allocation. Deflated entries may claim any size, so these claim gigabytes in a few bytes.
TEST(Container, LyingLengthsAllocateNothing) {
  using testing::RawEntry;
  using testing::deflate_stored;
  TempDir tmp;
  const fs::path p = tmp.path() / "c.zema";
  auto deflated = [](std::string name, std::string payload, uint32_t claimed) {
    RawEntry e{std::move(name), deflate_stored(payload), 8};
    // Overrides the uncompressed size stated for the entry, while the payload keeps its real
    // length.
    e.size = claimed;
    return e;
  };
  // The plain chunk is left out of this manifest on purpose of nothing but the archive: read_chunk
  // below still finds it by its entry name.
  const std::string manifest = manifest_entry({"chunks/big.zemac", "chunks/short.zemac"});
  const std::string plain(2000, 'z');
  RawEntry plain_entry = deflated("chunks/plain.zemac", plain, 2000);
  // ZIP checksums cover the expanded data, so this one is taken over the 2000 plain bytes and not
  // the 2005 stored ones.
  plain_entry.crc = testing::crc32(plain);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading.
  std::ofstream(p, std::ios::binary) << testing::raw_zip(
      {{"meta.json", meta_entry()},
       {"manifest.json", manifest},
       deflated("chunks/big.zemac", u32(0xE8000000) + "{}", 0xE8000010),
       deflated("chunks/short.zemac", u32(1 << 20) + "{}", 0xE8000010),
       plain_entry});
  auto c = Container::open(p, "box");
  // 1 GiB claimed from 13 stored bytes: refused by its ratio, whatever max_bytes allows.
  for (uint64_t max_bytes : {kMaxChunkEntryBytes, uint64_t{1} << 40}) {
    // The payload is 4+2 = 6 bytes, and a stored deflate block adds 5, giving 11. A hundred times
    // that is 1100, far below the claimed 0xE8000010 = 3892314128, so even a limit of 1 << 40 does
    // not let it through.
    EXPECT_THAT([&] { c->read_chunk("chunks/big.zemac", max_bytes); },
                ::testing::ThrowsMessage<ValueError>(::testing::HasSubstr(
                    "chunk 'chunks/big.zemac' in box expands from 11 stored bytes to 3892314128, "
                    "more than 100 times its stored size")));
  }
  // An entry that barely compresses reads up to max_bytes.
  EXPECT_EQ(c->read_chunk("chunks/plain.zemac"), plain);
  // The limit is inclusive: 2000 bytes pass with max_bytes of 2000 and are refused with 1999.
  EXPECT_EQ(c->read_chunk("chunks/plain.zemac", 2000), plain);
  EXPECT_THAT([&] { c->read_chunk("chunks/plain.zemac", 1999); },
              ::testing::ThrowsMessage<ValueError>(::testing::HasSubstr(
                  "chunk 'chunks/plain.zemac' in box expands from 2005 stored bytes to 2000, more "
                  "than the 1999 bytes read_chunk reads; pass max_bytes to read more.")));
  // Peeking is stopped by a separate cap on the meta length found in the chunk head: 0xE8000000 =
  // 3892314112 against 16777216.
  EXPECT_THAT([&] { c->peek_chunk_flags("chunks/big.zemac"); },
              ::testing::ThrowsMessage<ValueError>(::testing::HasSubstr(
                  "3892314112 bytes of chunk meta, more than the 16777216 bytes")));
  // Under the cap, the meta is read as it arrives, and the entry's own end is what stops it.
  EXPECT_THAT([&] { c->peek_chunk_flags("chunks/short.zemac"); },
              ::testing::ThrowsMessage<BadZipFile>(::testing::HasSubstr("Bad CRC-32")));

  // Each pass makes one record claim 1 << 30 bytes and keeps the other valid, so the manifest pass
  // gets beyond the meta check and reaches its own.
  for (const char* name : {"meta.json", "manifest.json"}) {
    const bool meta = std::string_view(name) == "meta.json";
    // Replaces the file that c was opened on, so reads through c belong above this loop.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << testing::raw_zip(
        {meta ? deflated(name, "{}", 1u << 30) : RawEntry{"meta.json", meta_entry()},
         meta ? RawEntry{"manifest.json", manifest} : deflated(name, "{}", 1u << 30)});
    EXPECT_THAT([&] { Container::open(p, "box"); },
                ::testing::ThrowsMessage<ValueError>(::testing::HasSubstr(
                    std::string("box: ") + name + " holds 1073741824 bytes, more than the " +
                    "67108864 bytes")));
  }
}

}  // namespace
}  // namespace zema::format
