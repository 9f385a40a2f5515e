// A dataset's frame export: the file names, "<prefix>_<tag>.tif" per frame, the tag being
// the frame's calendar date in its own time zone ("%Y-%m-%d") or, without stored times, its
// index as at least four digits (frames that share a date get "_1", "_2", ... in frame
// order, so no export overwrites another); and the no-data value each file declares.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

// The no-data value a decoded frame written as `out_dtype` declares, the frame made ready for
// it in place; the file writes NaN pixels as that value. Float types declare the dataset's
// own `nodata` (none when it has none) and leave the frame alone. An integer type declares
// the dataset's value when the type holds it exactly. Otherwise (NaN, none, a fraction or a
// value out of range) it reserves its largest value when unsigned and its smallest when
// signed: pixels equal to the dataset's value become NaN, and valid values are clipped short
// of the reserved one, so that it marks exactly the no-data pixels. Names that are no pixel
// type are left to the writer's error.
std::optional<double> prepare_frame_export(std::span<float> frame, std::optional<double> nodata,
                                           const std::string& out_dtype);

}  // namespace zema::dataset
