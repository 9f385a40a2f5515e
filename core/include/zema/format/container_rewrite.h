// Rewriting a container to put in or take out one top-level sidecar, with nothing else
// changed: every other entry is copied as the bytes it occupies (local header, stored data,
// data descriptor; never inflated, never compressed again) in central-directory order, and its
// directory record as stored with only the local header's offset moved. Runs of entries that
// lie back to back go over in one copy, in the kernel where the file system allows it, so a
// rewrite costs about a copy of what it keeps. The new archive is written into the
// container's TemporarySibling (container_writer.h: "<container>.XXXXXX.part", held by this
// rewrite, with the container's permission bits), flushed and renamed over it, so a partly
// written container never stands at its path and no name a scan for "*.zema" finds is ever a
// partial file; on any failure the temporary file is removed and the container is untouched,
// and what a killed rewrite left is removed by the next write of the same container. The
// archive comment is not carried over; neither is leading data.
//
// Every entry the copy keeps must pass the ZIP layer's checks for a hostile archive
// (ZipReader: its own bytes, a local header that agrees, a stored size it really stores).
// Threads: one call per container at a time; nobody else may write the container meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "zema/base/bytes.h"

namespace zema::format {

struct RewriteOptions {
  // Moves the finished temporary file over the container; empty means the temporary's own
  // commit (flushed, renamed, the folder flushed). Whatever it throws passes on after the
  // temporary file is removed.
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

// Rewrites `path` without any entry named exactly `name` (full name, case-sensitive) and
// with `data` as a stored entry `name` after all others, timed now. Errors of opening
// (FileNotFoundError, BadZipFile, ...), of the copy and of the file system pass on.
void put_sidecar(const std::filesystem::path& path, std::string_view name, ByteView data,
                 const RewriteOptions& options = {});

// Rewrites `path` without any entry named exactly `name`; returns true. When there is none,
// returns false and writes nothing: the file and its time stay as they were.
bool remove_sidecar(const std::filesystem::path& path, std::string_view name,
                    const RewriteOptions& options = {});

// The pieces of the rewrite, for the tests.
namespace rewrite_detail {

// Copies up to `len` bytes at `offset` of the file `in` to `out` at its file position, in the
// kernel (copy_file_range) where the file systems allow it, else (or with `in_kernel` false)
// through a buffer. Returns the count copied, short only where `in` ends. OSError on failure,
// named after `what`.
uint64_t copy_file_bytes(int in, uint64_t offset, int out, uint64_t len, const std::string& what,
                         bool in_kernel = true);

// The central directory record `record` (as stored, one whole record) pointing at a local
// header at `offset`: the 32-bit field when it fits and the record has no Zip64 offset,
// else the Zip64 extra field's (added or grown when the record lacked one). BadZipFile for a
// record whose Zip64 field is short; ValueError when its extra field has no room.
std::string relocated_record(std::string record, uint64_t offset);

}  // namespace rewrite_detail

}  // namespace zema::format
