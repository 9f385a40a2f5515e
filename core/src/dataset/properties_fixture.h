// Small containers for the dataset tests: a Meta from JSON text, chunk binaries from a chunk
// meta, and a container written from both into a temporary folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zema/format/chunk_io.h"
#include "zema/format/container.h"
#include "zema/format/container_writer.h"
#include "zema/format/manifest.h"
#include "zema/format/meta.h"

namespace zema::dataset::testfix {

inline format::Meta meta_of(std::string_view extra_keys = {}) {
  std::string text =
      R"({"format": "zema", "version": "0.9.0", "shape": [3, 40, 50, 2],
          "axes": ["time", "y", "x", "band"], "dtype": "float32")";
  if (!extra_keys.empty()) text += ", " + std::string(extra_keys);
  return format::Meta::from_json(text + "}");
}

// A chunk binary whose meta holds `chunk_meta` (JSON text); `residuals` fills that section.
inline std::string chunk_blob(std::string_view chunk_meta, std::string_view residuals = {}) {
  const auto cm = format::ChunkMeta::from_json(parse_json(chunk_meta));
  return format::write_chunk_bytes(cm, "weights", "", residuals);
}

struct Sidecar {
  std::string name, data;
};

// Writes a container at `path` whose chunks are `blobs`, one grid cell each along x, named
// chunks/c<i>.zemac, with `manifest` as the base (its chunks replaced).
inline std::unique_ptr<format::Container> write_fixture(const std::filesystem::path& path,
                                                        const format::Meta& meta,
                                                        const std::vector<std::string>& blobs,
                                                        const std::vector<Sidecar>& sidecars = {},
                                                        format::Manifest manifest = {}) {
  std::vector<format::NamedBytes> chunks;
  manifest.chunks.clear();
  for (size_t i = 0; i < blobs.size(); ++i) {
    const std::string file = "chunks/c" + std::to_string(i) + ".zemac";
    manifest.chunks.push_back(format::ChunkEntry{
        {0, 0, static_cast<int64_t>(i)}, {}, file, static_cast<int64_t>(blobs[i].size())});
    chunks.push_back({file, ByteView(blobs[i])});
  }
  std::vector<format::NamedBytes> side;
  for (const auto& s : sidecars) side.push_back({s.name, ByteView(s.data)});
  format::write_container(path, meta, manifest, std::move(chunks), side);
  return format::Container::open(path, path.string());
}

}  // namespace zema::dataset::testfix
