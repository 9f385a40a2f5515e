// The file names of a dataset's frame export: "<prefix>_<tag>.tif" per frame, the tag being
// the frame's calendar date in its own time zone ("%Y-%m-%d") or, without stored times, its
// index as at least four digits. Frames that share a date get "_1", "_2", ... in frame order,
// so no export overwrites another. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zema/dataset/time_rules.h"

namespace zema::dataset {

// ValueError for a prefix holding a path separator or being "." or "..": the names must stay
// inside the export folder.
void check_name_prefix(const std::string& prefix);

// One name per frame 0 .. n_frames - 1; `timestamps` empty means no stored times.
std::vector<std::string> frame_export_names(const std::string& prefix,
                                            const std::vector<ZonedTime>& timestamps,
                                            int64_t n_frames);

}  // namespace zema::dataset
