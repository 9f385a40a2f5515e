// Pieces that window reads and pixel series share inside libzema: range arithmetic that cannot
// overflow, band selections, and the hold on a chunk's decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "zema/dataset/stitch.h"

namespace zema::dataset::detail {

// a + b and a - b, saturated at the int64 range: halos and offsets may be anything.
int64_t sat_add(int64_t a, int64_t b);
int64_t sat_sub(int64_t a, int64_t b);

// The caller's band positions resolved against the dataset's `n_bands`: a negative one counts
// from the end, so it is selected and flagged as the band it names; one outside
// [-n_bands, n_bands) is IndexError worded as numpy's for the result's band `axis`. An empty
// list stays empty (a result without bands); none selects every band.
std::optional<std::vector<int64_t>> band_selection(std::optional<std::vector<int64_t>> bands,
                                                   int64_t n_bands, int axis);
// The band positions a result holds: `bands`, or 0 .. n_bands - 1.
std::vector<int64_t> band_list(const std::optional<std::vector<int64_t>>& bands, int64_t n_bands);
// `bands` as columns of a part with `chunk_bands` bands (negative from the end); IndexError
// worded as numpy's for the part's band `axis`.
std::vector<size_t> band_columns(const std::vector<int64_t>& bands, int64_t chunk_bands, int axis);

std::string chunk_label(const format::ChunkEntry& entry);

// The entry's decoder from the dataset's acquisition; RuntimeError when it yields none.
DecoderHold hold_decoder(const StitchSource& ds, const format::ChunkEntry& entry);

// The decodes of one read, job by job. On the caller's thread and in job order each job's
// decoder is held and `plan` makes its checks and returns the bytes its run keeps until
// `finish` (0 when the run keeps nothing); then `run` decodes, and `finish` (which may be
// empty) follows each run in job order, after the job's hold is released. Jobs go in batches
// of up to StitchSource::max_holds holds and about kBatchBytes kept bytes; the runs of a batch
// go concurrently when `side_by_side` holds and every decoder of the batch
// runs_concurrently(), else one after the
// other. After a batch's finishes, `batch_done` (which may be empty) gets the batch's jobs
// [begin, end). The first failure in job order passes on; the holds are released either way.
struct DecodeJobs {
  size_t count = 0;
  std::function<const format::ChunkEntry&(size_t)> entry;
  std::function<size_t(size_t, ChunkDecode&)> plan;
  std::function<void(size_t, ChunkDecode&)> run;
  std::function<void(size_t)> finish;
  std::function<void(size_t, size_t)> batch_done;
  bool side_by_side = true;  // false: runs one after the other (work too small to share)
};
inline constexpr size_t kBatchBytes = size_t{1} << 30;
void run_decodes(const StitchSource& ds, const DecodeJobs& jobs);

// The product of `dims` as an element count; ValueError when a float32 array of it could not
// exist.
size_t checked_size(std::initializer_list<int64_t> dims);

}  // namespace zema::dataset::detail
