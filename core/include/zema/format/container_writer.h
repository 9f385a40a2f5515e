// Writing, extracting and packing .zema containers (the layout and write policy are in
// docs/container.md).
//
// write_container builds the archive in a TemporarySibling of the target, writing that file
// itself (libzip makes no temporary of its own), flushes it to disk and renames it over the
// target: readers of an existing container see the old file whole until the rename, and the
// target is never deleted first. Entry names come from outside input and are checked before
// anything is written (see check_entry_name). extract_container never writes outside its
// destination, also not through symbolic links that already exist inside it.
// Ownership: the functions keep nothing; the chunk and sidecar bytes are borrowed for the
// call. Threads: each call runs on the caller's thread; writers of the same target may run
// at once, in threads or processes, and the last rename wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/bytes.h"
#include "zema/format/manifest.h"
#include "zema/format/meta.h"

namespace zema::format {

// The temporary file of one write of `target`: "<target>.XXXXXX.part" in the target's folder
// (six random letters and digits), held by its writer under an exclusive advisory lock
// (flock) from the moment it has a name until it is renamed over the target or dropped.
// Making one first removes the temporaries of the same target that no live writer holds:
// those of killed writes, and "<target>.part", "<target>.part.XXXXXX" and (of the sidecar
// rewrite) ".<target>.XXXXXX.zema" of older releases.
// So writers of one target never remove each other's files, and nothing a killed write left
// outlives the next write. One object per write, used by one thread.
class TemporarySibling {
 public:
  // REQUIRES: the target's folder exists. OSError subclasses name the failing path.
  explicit TemporarySibling(const std::filesystem::path& target);
  TemporarySibling(const TemporarySibling&) = delete;
  TemporarySibling& operator=(const TemporarySibling&) = delete;
  // Removes the file unless it was committed or kept.
  ~TemporarySibling();

  const std::filesystem::path& path() const { return path_; }
  // Open for reading and writing at offset 0.
  int fd() const { return fd_; }

  // Flushes the file to disk and renames it over the target, then flushes the folder. With
  // !overwrite an existing target is refused (FileExistsError naming it), never replaced.
  void commit(bool overwrite);
  // Leaves the file, unlocked, for the next write of the target to remove.
  void keep();

 private:
  std::filesystem::path target_, path_;
  int fd_ = -1;
};

// Whether a file name is one a write's temporary file has or had (of this release or an
// older one, as TemporarySibling lists them), whatever its target: folder scans for
// containers skip these, since such a file may be partly written or about to be renamed.
bool is_temporary_name(std::string_view name);

// One entry to write: its name and a view of bytes the caller keeps alive.
struct NamedBytes {
  std::string name;
  ByteView data;
};

// Writes a container at `path` and returns the resolved target. Entries go in this order:
// meta.json (meta.to_json(2)), manifest.json (manifest.to_json(2)), the chunks in the
// manifest's order, the sidecars in the order given; all stored, Zip64 where needed.
// Errors, in the order they are checked:
//   FileExistsError (the resolved path) when the target exists and !overwrite;
//   ValueError for an unsafe chunk name, one outside "chunks/", or one declared twice;
//   ValueError "chunks delivered to write_container do not match manifest. missing=[...]
//   extra=[...]" when the delivered names differ from the declared ones, or a chunk
//   delivered twice; ValueError for an unsafe sidecar name or one equal to a chunk entry
//   (nothing is written up to here); then, while writing, ValueError "sidecar name
//   conflicts with required entry: <name>", which leaves the ".part" file behind.
std::filesystem::path write_container(
    const std::filesystem::path& path, const Meta& meta, const Manifest& manifest,
    std::vector<NamedBytes> chunks,
    const std::optional<std::vector<NamedBytes>>& sidecars = std::nullopt, bool overwrite = true);

// Default bound on what extract_container writes: this many times the archive's own size
// (a container's entries are stored, so a real one writes about its own size), and never
// less than kExtractMinBytes.
inline constexpr uint64_t kExtractSizeFactor = 16;
inline constexpr uint64_t kExtractMinBytes = uint64_t{1} << 20;

// Unpacks every entry of the ZIP archive `src` into `dest` (default: `src` without its last
// suffix) and returns the resolved destination. Drive letters, leading "/" and "." / ".."
// components are dropped from entry names; a file is replaced by name (never written
// through), and a symbolic link met as a folder on the way is an OSError.
// `max_bytes` bounds the entries' sizes together (default: kExtractSizeFactor times the
// archive's size); an archive whose directory records more is a ValueError before anything
// is written, and no entry is read past its recorded size.
std::filesystem::path extract_container(
    const std::filesystem::path& src,
    const std::optional<std::filesystem::path>& dest = std::nullopt,
    std::optional<uint64_t> max_bytes = std::nullopt);

// Packs a folder laid out as extract_container leaves it (default output: the folder with
// its last suffix replaced by ".zema"): fresh meta and manifest from the parsed files, the
// manifest's chunks, every other top-level regular file as a sidecar in listing order.
// meta.json and manifest.json larger than kMaxRecordEntryBytes are refused unread.
std::filesystem::path package_folder(
    const std::filesystem::path& folder,
    const std::optional<std::filesystem::path>& output = std::nullopt, bool overwrite = true);

// Absolute, with symbolic links and "." / ".." resolved as far as the path exists, like
// Python's Path.resolve().
std::filesystem::path resolve_path(const std::filesystem::path& path);

// Throws ValueError unless `name` is a safe relative entry name: not empty, no NUL or "\",
// no leading "/", no drive letter, no empty, "." or ".." component. `what` names the kind
// of entry in the message ("chunk", "sidecar").
void check_entry_name(std::string_view name, std::string_view what);

}  // namespace zema::format
