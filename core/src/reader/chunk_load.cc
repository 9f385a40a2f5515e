/*
 * Loads one chunk into a reader: metadata becomes geometry, compressed weights become a model, and
 * the optional mask and residual sections become corrections. The order matters, because geometry
 * sets the limits for decoding the corrections, and the model is built only after they have
 * decoded. Alongside the reader's state, a result record collects the configuration, rebuilt times
 * and memory estimate for the caller. A separate helper reads the first chunk and its metadata
 * from a container.
 */
#include "zema/reader/chunk_load.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/codec/weights.h"
#include "zema/engine/upload.h"
#include "zema/format/container.h"
#include "zema/format/zstd.h"
#include "zema/reader/chunk_corrections.h"
#include "zema/codec/packed_weights.h"

namespace zema::reader {
namespace {

// Python's truth value of a JSON value.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The frame times of a metadata record without any, or nullopt after printing why not.
std::optional<std::vector<double>> rebuilt_times(const Json& meta) {
  // Times that are present and not empty win, and nullopt then means there is nothing to replace.
  // An empty list counts as missing and is rebuilt.
  if (auto it = meta.find("t_norms"); it != meta.end() && truthy(*it)) return std::nullopt;
  try {
    return rebuild_t_norms(meta);
  } catch (const Error& e) {
    // A failed rebuild is only a warning, so the chunk still loads; a missing t_norms becomes a
    // KeyError when something asks the geometry for it.
    print_line(std::string("Warning: Failed to reconstruct t_norms dynamically: ") + e.what());
    return std::nullopt;
  }
}

std::shared_ptr<const std::string> decompress_weights(const format::ChunkSections& s) {
  // The size is worked out first because the decompressor writes into a buffer that already has
  // its full length.
  const uint64_t n = weights_payload_size(s.weights_bytes, s.chunk_meta.model_config);
  auto raw = std::make_shared<std::string>(n, '\0');
  format::fast_decompress_into(s.weights_bytes, *raw);
  return raw;
}

// The callback of a shared pool: packed weights as they are, float32 ones decoded afresh
// from the payload, so the reader keeps no float32 copy of its own.
engine::WeightSource reload_source(const engine::WeightsPtr& w,
                                   std::shared_ptr<const std::string> raw, Json q_info) {
  // The closure holds a reference to the packed weights, so they live as long as the callback
  // does. The other branch holds the raw payload instead and pays for a decode on each call.
  if (w->packed()) return [w] { return w; };
  return [raw = std::move(raw), q = std::move(q_info)] {
    return engine::float32_weights(codec::decode_weights_from_raw(*raw, q));
  };
}

}  // namespace

engine::WeightsPtr load_weights(std::shared_ptr<const std::string> raw, const Json& q_info,
                                bool quantized) {
  if (quantized) {
    try {
      // raw is passed as a shared pointer and not moved, because the fallback below still needs
      // it.
      auto packed = std::make_shared<const PackedWeights>(packed_weights(raw, q_info));
      const ByteView bytes = packed->raw;
      // The bytes are a view into packed->raw, so packed is handed over as the last argument and
      // captured by the decoder as well, keeping the storage alive.
      return engine::packed_host_weights(
          bytes, packed->recipe, packed->count,
          [packed] { return engine::float32_weights(packed->decode()); }, packed);
    } catch (const ValueError&) {
      // A payload the recipe cannot describe is decoded on the host instead.
    }
  }
  return engine::float32_weights(codec::decode_weights_from_raw(*raw, q_info));
}

std::shared_ptr<FieldSource> set_up_model(ChunkReader& reader, const Json& model_config,
                                          const Json& dataset_meta,
                                          const engine::WeightsPtr& weights,
                                          const engine::WeightSource& reload,
                                          ModelBuilder& builder) {
  const bool native = reader.backend() == Backend::kNative;
  const Json config = native ? native_model_config(model_config, dataset_meta) : model_config;
  std::shared_ptr<FieldSource> source =
      builder.build(reader.backend(), config, reader.device(), weights, reload);
  // The native source reports the device it really uses. Storing it here matters to load_chunk,
  // which reads reader.device() afterwards for the memory estimate.
  if (native) reader.set_device(source->device());
  reader.set_model(source);
  return source;
}

void load_chunk(ChunkReader& reader, const LoadRequest& request, ModelBuilder& builder,
                LoadResult& out) {
  const format::ChunkSections& s = *request.sections;
  const format::ChunkMeta& cm = s.chunk_meta;
  reader.begin_load();

  out.model_config = reader_model_config(cm.model_config, cm.extras);
  Json meta = request.dataset_meta;
  out.t_norms = rebuilt_times(meta);
  // Written into the local copy so that both the geometry and the model builder see the rebuilt
  // times; the request itself stays unchanged.
  if (out.t_norms) meta["t_norms"] = *out.t_norms;
  reader.set_geometry(parse_chunk_geometry(meta, out.model_config));
  const ChunkGeometry& g = reader.geometry();
  out.has_residuals = cm.has_residuals;
  reader.set_has_residuals(cm.has_residuals);
  out.residual_info = cm.residual_info ? cm.residual_info->to_dict() : Json(nullptr);
  out.quantization_info = cm.quantization_info ? cm.quantization_info->to_dict() : Json::object();
  auto mode = out.quantization_info.find("mode");
  out.quant_mode = mode != out.quantization_info.end() ? *mode : Json("float16");

  std::shared_ptr<const std::string> raw = request.prepared_raw;
  engine::WeightsPtr weights = request.prepared_weights;
  // Prepared weights skip decompression entirely. When they are absent, any prepared_raw is
  // replaced by the freshly decompressed payload.
  if (!weights) {
    raw = decompress_weights(s);
    weights = load_weights(raw, out.quantization_info, request.gpu_quantized_upload);
  }
  // Prepared weights may come without their raw payload; an empty string lets the size below read
  // as 0 and keeps the pointer valid.
  if (!raw) raw = std::make_shared<const std::string>();
  const uint64_t weight_bytes = weights->float32_bytes();

  // Every load starts from empty corrections, bounded by the chunk's own extent.
  auto corrections = std::make_shared<ChunkCorrections>();
  if (g.has_shape) {
    // The limits go in before either section is decoded, so that decoding is already bounded by
    // the chunk's shape.
    corrections->mask().set_chunk_dims(MaskState::ChunkDims{g.frames, g.height, g.width});
    corrections->set_chunk_frames(g.frames);
  }
  reader.set_corrections(corrections);
  if (!s.mask_bytes.empty()) {
    try {
      corrections->mask().decode(std::make_shared<const std::string>(s.mask_bytes), "0.9");
    } catch (const Error& e) {
      std::throw_with_nested(DecompressionError(std::string("Failed to load mask: ") + e.what()));
    }
  }
  if (cm.has_residuals) {
    try {
      // Thrown inside the try so that a flagged but empty section reaches the caller as the same
      // DecompressionError as a corrupt one.
      if (s.residual_bytes.empty()) throw ValueError("Residual payload is missing");
      std::optional<std::array<int64_t, 4>> shape;
      if (g.has_shape) shape = std::array<int64_t, 4>{g.frames, g.height, g.width, g.shape_bands};
      corrections->residuals().decode(s.residual_bytes, out.residual_info, "0.9", shape);
    } catch (const Error& e) {
      // The corrections object already belongs to the reader, so partly decoded residuals are
      // dropped before the error leaves.
      corrections->residuals().clear();
      std::throw_with_nested(
          DecompressionError(std::string("Failed to load residuals: ") + e.what()));
    }
  }

  // Stays empty unless a shared pool was requested on the native backend, the one case where a
  // reload callback is passed to the builder.
  engine::WeightSource reload;
  if (request.shared_pool && reader.backend() == Backend::kNative) {
    reload = reload_source(weights, raw, out.quantization_info);
  }
  const bool packed = weights->packed();
  const std::shared_ptr<FieldSource> source =
      set_up_model(reader, out.model_config, meta, weights, reload, builder);

  WeightResidence residence;
  residence.backend = reader.backend();
  residence.device = reader.device();
  // Taken from the built source and not from the request, since asking for a shared pool does not
  // mean the source uses one.
  residence.shared_pool = source->uses_shared_wgpu_pool();
  residence.packed = packed;
  residence.raw_bytes = raw->size();
  residence.weight_bytes = weight_bytes;
  out.resident_bytes = resident_bytes(residence, s.mask_bytes.size(), s.residual_bytes.size());
  reader.set_resident_bytes(out.resident_bytes);
}

ContainerChunk read_first_chunk(const std::string& path) {
  std::error_code ec;
  // With the error_code overload a path that cannot be examined does not throw a filesystem error;
  // it is reported as not found.
  if (!std::filesystem::exists(path, ec)) throw FileNotFoundError("Model file not found: " + path);
  const std::unique_ptr<format::Container> c = format::Container::open(path);
  const auto& chunks = c->manifest()->chunks;
  if (chunks.empty()) throw ValueError(path + ": container has no chunks");
  ContainerChunk out;
  out.meta = c->meta();
  out.entry = chunks.front();
  // A negative overlap in the manifest is treated as no overlap.
  out.overlap = std::max<int64_t>(c->manifest()->overlap, 0);
  out.t_overlap = std::max<int64_t>(c->manifest()->t_overlap, 0);
  out.sections = format::read_chunk_bytes(c->read_chunk(out.entry.file));
  return out;
}

}  // namespace zema::reader
