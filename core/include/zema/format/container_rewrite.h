// Rewriting a container to put in or take out one top-level sidecar, with nothing else
// changed: every other entry is copied as its raw stored bytes (never inflated, never
// compressed again) with its name, time, method, comment, extra fields and attributes, in
// central-directory order. The new archive is written into a temporary file created
// exclusively beside the container (a generated name ending in ".zema", the container's
// permission bits) and then renamed over it, so a partly written container never stands at
// its path; on any failure the temporary file is removed and the container is untouched.
// The archive comment is not carried over.
//
// Every entry the copy keeps must pass the ZIP layer's checks for a hostile archive
// (ZipReader: its own bytes, a local header that agrees, a stored size it really stores).
// Threads: one call per container at a time; nobody else may write the container meanwhile.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "zema/base/bytes.h"

namespace zema::format {

struct RewriteOptions {
  // Moves the finished temporary file over the container; empty means rename(2). Whatever
  // it throws passes on after the temporary file is removed.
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

}  // namespace zema::format
