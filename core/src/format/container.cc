/*
 * Opens a ZIP archive as a container and gives out its records, chunks and sidecars. Opening needs
 * both record entries and parses them at once, so an instance that exists has its metadata and
 * manifest; chunk data is read on request. Sizes that the archive claims are tested before bytes
 * are expanded, with separate limits for records, chunk metadata and whole entries. Chunk flags
 * can be had from the head of a chunk without returning its weights. Two free functions answer
 * whether a path or source looks like a container, turning unreadable input into false.
 */
#include "zema/format/container.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "zema/base/error.h"
#include "zema/base/json.h"
#include "zema/base/le.h"
#include "zema/format/constants.h"

namespace zema::format {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The size test must come first: for a name shorter than the suffix the subtraction would wrap and
// compare would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The slash keeps a sibling whose name merely begins like the folder from counting as a chunk.
std::string chunk_prefix() { return std::string(kChunkDir) + "/"; }

// The errors that mean "not a readable archive" to the recognisers; anything else is a
// fault of the caller or of the program and passes on.
bool is_unreadable(const Error& e) {
  // Kinds not listed here, such as a ValueError, are rethrown by the callers and not reported as
  // "no container".
  switch (e.kind()) {
    case ErrorKind::kOS:
    case ErrorKind::kFileNotFound:
    case ErrorKind::kFileExists:
    case ErrorKind::kPermission:
    case ErrorKind::kIsADirectory:
    case ErrorKind::kBadZipFile:
      return true;
    default:
      return false;
  }
}

// A required entry's bytes, refused unread when the directory records more than the cap.
std::string read_record_entry(const ZipReader& zip, std::string_view name,
                              const std::string& label) {
  // Dereferenced unchecked, so the entry must exist; the constructor tests contains before each
  // call.
  const size_t index = *zip.find(name);
  const uint64_t size = zip.info(index).size;
  if (size > kMaxRecordEntryBytes) {
    throw ValueError(fmt::format(
        "{}: {} holds {} bytes, more than the {} bytes a container's {} may hold; the file is "
        "damaged or was not written by zemakit.",
        label, name, size, kMaxRecordEntryBytes, name));
  }
  return zip.read(index);
}

// Reads up to n bytes as they arrive, in blocks, so the buffer never runs ahead of the data.
std::string read_growing(ZipEntry& entry, uint64_t n) {
  // Grows by at most 1 MiB per round: 2.5 MiB takes steps of 1, 1 and 0.5 MiB if the reads are
  // full. After a short read the buffer shrinks to what arrived and the loop asks again.
  constexpr uint64_t kStep = uint64_t{1} << 20;
  std::string out;
  while (out.size() < n) {
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(std::min(kStep, n - at)));
    const size_t got = entry.read(out.data() + at, out.size() - at);
    out.resize(at + got);
    // End of data before n bytes is not an error here; the caller has to compare the size of the
    // result.
    if (got == 0) break;
  }
  return out;
}

// A stored entry's bytes are in the archive (the reader checks that they fit); a compressed
// entry's size is a claim that a few bytes of deflate can make for gigabytes. Refuses, before
// anything is allocated, one that expands past `max_bytes` or (above kExpansionFloorBytes) to
// more than kMaxChunkExpansion times its stored bytes. `entry` is "chunk 'name'" or the like;
// `past_max` ends the message of an entry past max_bytes.
void admit_expansion(const ZipEntryInfo& info, const std::string& entry, const std::string& label,
                     uint64_t max_bytes, std::string_view past_max) {
  if (info.stored) return;
  // The 128-bit product cannot wrap, whereas comp_size times the factor could exceed 64 bits and
  // let a huge entry through. Entries up to the floor skip this test, as small repetitive data can
  // compress very well.
  if (info.size > kExpansionFloorBytes &&
      static_cast<unsigned __int128>(info.size) >
          static_cast<unsigned __int128>(info.comp_size) * kMaxChunkExpansion) {
    throw ValueError(fmt::format(
        "{} in {} expands from {} stored bytes to {}, more than {} times its stored "
        "size: the entry is damaged or a ZIP bomb. If it is genuine, unpack the container "
        "with extract_container (raising max_bytes) and pack it again with package_folder, "
        "which stores entries uncompressed.",
        entry, label, info.comp_size, info.size, kMaxChunkExpansion));
  }
  // Applies to compressed entries of any size, small ones included; a size equal to max_bytes
  // passes.
  if (info.size > max_bytes) {
    throw ValueError(fmt::format("{} in {} expands from {} stored bytes to {}, more than the {} {}",
                                 entry, label, info.comp_size, info.size, max_bytes, past_max));
  }
}

// What a sidecar's message says past kMaxChunkEntryBytes.
constexpr std::string_view kSidecarPastMax =
    "bytes a container entry may expand to; unpack the container with extract_container "
    "(raising max_bytes) and pack it again with package_folder, which stores entries "
    "uncompressed.";

// Looks for the two names in the archive directory without reading or parsing the entries.
bool has_required(const ZipReader& zip) {
  return zip.contains(kMetaFilename) && zip.contains(kManifestFilename);
}

bool recognise(const std::shared_ptr<ByteSource>& source) {
  try {
    unsigned char head[4];
    // Comparing four bytes first turns away most other files before the archive directory is read.
    // A source shorter than that is simply no container.
    if (source->read_at(0, head, 4) != 4) return false;
    if (std::memcmp(head, kZipMagic.data(), 4) != 0) return false;
    ZipReader zip(source);
    return has_required(zip);
  } catch (const Error& e) {
    if (is_unreadable(e)) return false;
    throw;
  }
}

}  // namespace

Container::Container(std::unique_ptr<ZipReader> zip, std::string label)
    : zip_(std::move(zip)), label_(std::move(label)) {
  // On any failure below the member zip_ is destroyed, which closes the archive.
  if (!zip_->contains(kMetaFilename)) {
    throw ValueError(label_ + ": missing " + std::string(kMetaFilename));
  }
  if (!zip_->contains(kManifestFilename)) {
    throw ValueError(label_ + ": missing " + std::string(kManifestFilename));
  }
  // Parsed during construction, so damaged metadata fails on open and not on first use.
  meta_ = std::make_shared<Meta>(Meta::from_json(read_record_entry(*zip_, kMetaFilename, label_)));
  manifest_ = std::make_shared<Manifest>(
      Manifest::from_json(read_record_entry(*zip_, kManifestFilename, label_)));
}

Container::~Container() = default;

std::unique_ptr<Container> Container::open(const std::filesystem::path& path, std::string label) {
  auto zip = ZipReader::open(path);
  // The label is used in error messages and in repr; a path names itself unless the caller gives
  // something better.
  if (label.empty()) label = path.string();
  return std::unique_ptr<Container>(new Container(std::move(zip), std::move(label)));
}

std::unique_ptr<Container> Container::open(std::shared_ptr<ByteSource> source, std::string label) {
  auto zip = std::make_unique<ZipReader>(std::move(source));
  if (label.empty()) label = "<buffer>";
  return std::unique_ptr<Container>(new Container(std::move(zip), std::move(label)));
}

std::string Container::read_chunk(std::string_view file, uint64_t max_bytes) const {
  const auto idx = zip_->find(file);
  const std::string q = py_quote(std::string(file));
  if (!idx) throw KeyError("chunk " + q + " not present in " + label_);
  // The lambda is handed the entry's recorded sizes, so an oversized claim is refused ahead of the
  // expansion. max_bytes limits compressed entries only, since admit_expansion returns at once for
  // stored ones.
  return zip_->read(*idx, [&](const ZipEntryInfo& info) {
    admit_expansion(info, "chunk " + q, label_, max_bytes,
                    "bytes read_chunk reads; pass max_bytes to read more.");
  });
}

uint64_t Container::chunk_size(std::string_view file) const {
  // Taken from the archive directory as the unpacked size, without reading the chunk.
  return zip_->info(zip_->require(file)).size;
}

ChunkFlags Container::peek_chunk_flags(std::string_view file) const {
  // Walks the head in order: metadata length, metadata, weights length, then a jump over the
  // weights to the mask. It reads through an open entry, so the weights are never held in memory.
  ZipEntry entry = zip_->open_entry(zip_->require(file));
  const std::string q = py_quote(std::string(file));
  const uint64_t size = entry.size();
  unsigned char word[4];

  if (entry.read(word, 4) != 4) {
    throw ValueError("chunk " + q + " is truncated: it ends before the chunk meta length");
  }
  const uint64_t meta_len = read_u32_le(word, 4, 0);
  // Checked against the entry before the cap below, so a length that cannot be true is reported as
  // truncation and one that is merely too large as damage.
  if (meta_len > size - 4) {
    throw ValueError(fmt::format(
        "chunk {} is truncated: its head gives {} bytes of chunk meta, but the entry holds {}", q,
        meta_len, size - 4));
  }
  if (meta_len > kMaxChunkMetaBytes) {
    throw ValueError(fmt::format(
        "chunk {}: its head gives {} bytes of chunk meta, more than the {} bytes a chunk meta "
        "may hold; the chunk is damaged.",
        q, meta_len, kMaxChunkMetaBytes));
  }
  const std::string meta_text = read_growing(entry, meta_len);
  // The recorded size may promise more than the entry delivers, so the bytes that came are counted
  // again.
  if (meta_text.size() != meta_len) {
    throw ValueError("chunk " + q + " is truncated inside its chunk meta");
  }
  const Json chunk_meta = parse_json(meta_text);
  if (!chunk_meta.is_object()) {
    throw ValueError("chunk " + q + ": the chunk meta is not a JSON object");
  }
  if (entry.read(word, 4) != 4) {
    throw ValueError("chunk " + q + " is truncated: it ends before the weights length");
  }
  const uint64_t w_len = read_u32_le(word, 4, 0);
  // Offset of the mask length field, not of the mask. With 2 bytes of metadata and 4 of weights it
  // is 8 + 2 + 4 = 14. Both lengths are 32-bit values in 64-bit arithmetic, so the sum cannot
  // wrap.
  const uint64_t mask_at = 8 + meta_len + w_len;
  // Equality is allowed: such a chunk ends right after its weights.
  if (mask_at > size) {
    throw ValueError(
        fmt::format("chunk {} is truncated: its head gives {} bytes of weights, but {} remain", q,
                    w_len, size - 8 - meta_len));
  }

  entry.seek(mask_at);
  uint64_t mask_len = 0;
  // A binary that ends after the weights, or in the middle of the length, has no mask.
  if (entry.read(word, 4) == 4) mask_len = read_u32_le(word, 4, 0);
  // The test for mask_len > 0 guards the subtraction: with fewer than four bytes left mask_len
  // stays 0, and size - mask_at - 4 would wrap.
  if (mask_len > 0 && mask_len > size - mask_at - 4) {
    throw ValueError(
        fmt::format("chunk {} is truncated: its head gives {} bytes of mask, but {} remain", q,
                    mask_len, size - mask_at - 4));
  }
  // The first byte of the mask is its type, and 0 marks a static one. The optional keeps "no mask"
  // apart from type 0.
  std::optional<int> mask_type;
  if (mask_len > 0) {
    unsigned char type = 0;
    if (entry.read(&type, 1) == 1) mask_type = type;
  }

  ChunkFlags flags;
  const auto it = chunk_meta.find("has_residuals");
  flags.has_residuals = it != chunk_meta.end() && json_truthy(*it);
  flags.has_mask = mask_len > 0;
  flags.mask_is_static = mask_type.has_value() && *mask_type == 0;
  return flags;
}

std::vector<std::string> Container::list_chunk_files() const {
  const std::string prefix = chunk_prefix();
  std::vector<std::string> out;
  for (const std::string& name : zip_->names()) {
    // Needs both prefix and suffix, so a folder entry or another file inside the chunk folder is
    // left out.
    if (starts_with(name, prefix) && ends_with(name, kChunkSuffix)) out.push_back(name);
  }
  // Gives an order that does not depend on how the archive was written. It is by characters, not
  // by number: an index of 10000 sorts before 9999.
  std::sort(out.begin(), out.end());
  return out;
}

bool Container::has_sidecar(std::string_view name) const { return zip_->contains(name); }

std::string Container::read_sidecar(std::string_view name) const {
  return zip_->read(zip_->require(name), [&](const ZipEntryInfo& info) {
    // Sidecars have a fixed limit that callers cannot raise, so the message points to unpacking
    // the container and packing it again.
    admit_expansion(info, "sidecar " + py_quote(std::string(name)), label_, kMaxChunkEntryBytes,
                    kSidecarPastMax);
  });
}

EntryBytes Container::read_sidecar_buffer(std::string_view name) const {
  // Same admission test as read_sidecar; a change to one limit belongs in both.
  return zip_->read_buffer(zip_->require(name), [&](const ZipEntryInfo& info) {
    admit_expansion(info, "sidecar " + py_quote(std::string(name)), label_, kMaxChunkEntryBytes,
                    kSidecarPastMax);
  });
}

std::vector<std::string> Container::unrecognized_entries() const {
  std::vector<std::string> known = {std::string(kMetaFilename), std::string(kManifestFilename)};
  std::vector<std::string_view> folders;
  for (std::string_view item : kReservedSidecars) {
    // A reserved name ending in a slash stands for a folder. Its bare name goes into known and its
    // slashed form into folders, so the folder and what lies below it are recognised, but a longer
    // name that merely begins alike is not.
    if (ends_with(item, "/")) folders.push_back(item);
    std::string_view bare = item;
    while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
    known.emplace_back(bare);
  }
  const std::string prefix = chunk_prefix();
  std::vector<std::string> out;
  for (const std::string& name : zip_->names()) {
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    // Anything under the chunk folder counts as known, even without the chunk suffix, so this is
    // wider than list_chunk_files.
    if (starts_with(name, prefix)) continue;
    if (std::any_of(folders.begin(), folders.end(),
                    [&](std::string_view f) { return starts_with(name, f); })) {
      continue;
    }
    out.push_back(name);
  }
  return out;
}

void Container::close() noexcept { zip_->close(); }

std::string Container::repr() const {
  return fmt::format("Container({}, shape=[{}], chunks={})", py_quote(label_),
                     fmt::join(meta_->shape, ", "), manifest_->chunks.size());
}

bool is_zema_container(const std::filesystem::path& path) {
  std::error_code ec;
  // The error code overload returns false for a missing or unreachable path where the other one
  // would throw; folders end here too.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::shared_ptr<ByteSource> source;
  try {
    source = open_file_source(path);
  } catch (const Error& e) {
    // The file can still fail to open after the test above, for instance for lack of permission,
    // and that also means false.
    if (is_unreadable(e)) return false;
    throw;
  }
  return recognise(source);
}

bool is_zema_container(ByteSource& source) {
  // The caller keeps the source; the reader only borrows it for this call.
  return recognise(std::shared_ptr<ByteSource>(&source, [](ByteSource*) {}));
}

}  // namespace zema::format
