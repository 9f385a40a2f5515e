// The load of one chunk into a ChunkReader, whole: model configuration, frame times,
// weights (decompressed against the model's bound, then packed or decoded), mask and
// residuals, decoder set-up through a ModelBuilder, and the memory estimate. The decoder is
// the one thing a load cannot make by itself, since its classes belong to the caller (the
// native adapter with its engine classes, or the torch network); every other step is here.
// A load is not transactional: a step that throws leaves what the earlier steps set, in the
// reader and in the LoadResult, and the caller discards the reader.
// Runs on the loading thread without the GIL; ModelBuilder implementations take it if they
// need it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zema/base/json.h"
#include "zema/engine/device.h"
#include "zema/format/chunk_io.h"
#include "zema/format/manifest.h"
#include "zema/format/meta.h"
#include "zema/reader/chunk_reader.h"

namespace zema::reader {

// Builds a loaded chunk's decoder and hands it the weights.
class ModelBuilder {
 public:
  virtual ~ModelBuilder() = default;

  // `config` is the native configuration on the native back end (the reader's model
  // configuration with the metadata's norm mode), the reader's model configuration on the
  // torch one. `reload`, set only with a shared WGPU pool, gives the weights again whenever
  // the pool must upload them, so the decoder keeps none of its own. The returned source's
  // device() names the device that took the chunk. Errors end the load as they are.
  virtual std::shared_ptr<FieldSource> build(Backend backend, const Json& config,
                                             const std::string& device,
                                             const engine::WeightsPtr& weights,
                                             const engine::WeightSource& reload) = 0;
};

struct LoadRequest {
  // The parsed chunk binary. REQUIRES: not null; it outlives the call.
  const format::ChunkSections* sections = nullptr;
  // The reader dataset metadata: the keys parse_chunk_geometry and rebuild_t_norms read.
  Json dataset_meta = Json::object();
  // Both set, or neither: the decompressed weights payload and the weights loaded from it,
  // prepared ahead of the load. Nothing is then decompressed or decoded.
  std::shared_ptr<const std::string> prepared_raw;
  engine::WeightsPtr prepared_weights;
  // Keep weights the GPU recipe can describe in their encoded form ("native_wgpu").
  bool gpu_quantized_upload = false;
  // The native decoder shares a WGPU decoder pool: it gets a reload source.
  bool shared_pool = false;
};

// What the load found, filled step by step (so it also tells how far a failed load got).
struct LoadResult {
  Json model_config;                           // the reader's copy, with "spatial_dims"
  std::optional<std::vector<double>> t_norms;  // rebuilt: the caller stores them in its metadata
  bool has_residuals = false;
  Json residual_info;                          // null when the chunk records none
  Json quantization_info = Json::object();
  Json quant_mode;                             // "mode" of the quantisation info, else "float16"
  uint64_t resident_bytes = 0;                 // also handed to the reader
};

// The weights of a decompressed payload: packed, sharing `raw`, when `quantized` and the GPU
// recipe can describe them, else the float32 vector. Errors of the CPU decode propagate;
// a KeyError or TypeError of the recipe builder too.
engine::WeightsPtr load_weights(std::shared_ptr<const std::string> raw, const Json& q_info,
                                bool quantized);

// Loads the chunk of `request` into `reader`, replacing what it held. Prints "Warning:
// Failed to reconstruct t_norms dynamically: ..." and goes on when the times cannot be
// rebuilt. Throws DecompressionError "Failed to load mask: ..." or "Failed to load
// residuals: ..." with the cause nested (std::throw_with_nested; the residual state is then
// cleared), the ValueError of weights_payload_size, and whatever parsing, decoding and the
// builder throw.
void load_chunk(ChunkReader& reader, const LoadRequest& request, ModelBuilder& builder,
                LoadResult& out);

// The model set-up alone (load_chunk's last steps but the estimate), for weights the caller
// already holds. Returns the source, which the reader now queries.
std::shared_ptr<FieldSource> set_up_model(ChunkReader& reader, const Json& model_config,
                                          const Json& dataset_meta,
                                          const engine::WeightsPtr& weights,
                                          const engine::WeightSource& reload,
                                          ModelBuilder& builder);

// The first chunk of a container file, as `load` takes it.
struct ContainerChunk {
  std::shared_ptr<format::Meta> meta;  // the container's meta.json
  format::ChunkEntry entry;            // the first manifest entry
  format::ChunkSections sections;      // its chunk binary, parsed
  // The manifest's halo, 0 when it has none or a negative one: a tiled chunk stores its core
  // widened by these, and its mask and residuals cover that wider region.
  int64_t overlap = 0, t_overlap = 0;
};
// Opens the container at `path`, reads and parses the first chunk of its manifest and closes
// the container again. Throws FileNotFoundError "Model file not found: <path>" when nothing
// is at `path`, ValueError "<path>: container has no chunks", and the container's and the
// chunk parser's errors.
ContainerChunk read_first_chunk(const std::string& path);

}  // namespace zema::reader
