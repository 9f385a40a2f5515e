// A dataset's two summary texts: the one-line representation and the multi-line info()
// summary of its container. Values appear in Python's forms: texts plain or quoted as
// repr() quotes them, floats as repr() writes them, None for absent values. Both build their
// text afresh on every call and print nothing. Safe from any thread that may read the
// container.
#pragma once

#include <filesystem>
#include <string>

#include "zema/format/container.h"
#include "zema/format/manifest.h"
#include "zema/format/meta.h"

namespace zema::dataset {

// Open: "ZEMADataset('<file name>': shape=(T, H, W, C), chunks=<n>, crs=<crs quoted>)".
// Closed: "ZEMADataset(<closed: '<path>'>)". Reads nothing from the file.
std::string dataset_repr(const std::string& path, bool closed, const format::Meta& meta,
                         const format::Manifest& manifest);

// The summary of the container open at `path`: file, size and format, shape and type,
// georeferencing, time axis and sensors, bands, chunking, the first chunk's quantisation and
// model configuration, missing chunks and sidecars. Lines joined by "\n", none trailing.
// Stats `path` (its OSError passes on) and reads the first chunk whole; a first chunk that
// cannot be read only leaves its two lines out.
std::string dataset_info(const std::filesystem::path& path, const format::Container& container);

}  // namespace zema::dataset
