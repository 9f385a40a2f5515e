// A dataset's quality metrics: the container's metrics.json when it has one, else one figure
// per band pooled from the quality records that encoding left in each chunk's metadata
// (extras "quality_metrics"). Only reads: no chunk is decoded and nothing is cached, so every
// call reads the container again. Safe from any thread that may read the container.
#pragma once

#include <optional>

#include "zema/base/json.h"
#include "zema/format/container.h"

namespace zema::dataset {

// The decoded metrics.json, unchanged and unchecked, when the container holds one (its
// JSON errors pass on, with no fall-back to the chunks). Otherwise the pooled result
// {"unit": "physical", "source", "bands": [{"band", "rmse", "mae", "max", "n_valid"[,
// "psnr"]}, ...]}, or nullopt when no chunk carries a record with bands.
//
// Pooling, per band: each chunk weighs by its record's "n_valid"; rmse is the root of the
// weighted mean of squared rmse, mae the weighted mean, max the largest (never below 0),
// n_valid the summed count; "psnr" = 20 log10(peak / rmse) where the upper end of the band's
// training data range (taken from the first recorded chunk that has one) and rmse are both
// positive. The band count and names come from the first recorded chunk and the metadata's
// bands ("B<n>" past them); "source" is the last recorded chunk's.
//
// A chunk that cannot be read or split is left out; when any is, one line says how many of
// the manifest's chunks were left out. A record without "n_valid", "bands", "rmse", "mae" or
// "max" is a KeyError, a non-numeric figure a TypeError, and a record with more bands than
// the first an IndexError, each naming the chunk.
std::optional<Json> metrics(const format::Container& container);

}  // namespace zema::dataset
