// The reader dataset metadata of one chunk: the mapping a reader keeps as `dataset_meta`,
// built from the container's Meta, the chunk's ChunkMeta and its manifest ChunkEntry, in the
// chunk's own frame (row 0, column 0 and frame 0 are the chunk region's first, after the
// overlaps are added). Stateless; safe from any thread.
#pragma once

#include <cstdint>

#include "zema/base/json.h"
#include "zema/format/chunk_io.h"
#include "zema/format/manifest.h"
#include "zema/format/meta.h"

namespace zema::reader {

// The 18 keys in their fixed order: "shape", "height", "width", "n_bands", "timestamps",
// "global_start_date", "global_end_date", "crs", "transform", "trans_matrix",
// "scale_factor", "data_range", "use_log", "block_size", "norm_mode", "local_xyz_params",
// "local_planar_params", "bounds". `overlap` pixels widen every spatial side and `t_overlap`
// frames both temporal sides, clipped to the container; 0 or less adds nothing.
// Throws the Meta accessors' errors (a container without "y" or "x" axis).
Json build_legacy_dataset_meta(const format::Meta& outer_meta, const format::ChunkMeta& chunk_meta,
                               const format::ChunkEntry& chunk_entry, int64_t overlap = 0,
                               int64_t t_overlap = 0);

}  // namespace zema::reader
