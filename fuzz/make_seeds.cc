// Writes the seed corpus of every fuzz target into <out>/<target>/, each seed made by the
// project's own writers (records' to_json, the chunk writer, fast_compress, write_container,
// the mask and residual payload writers, the overview encoder, the configuration's field
// table and HiGLASS layout), so fuzzing starts from what real containers, input folders and
// configurations hold.
// Usage: make_seeds <out>.
#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/src/format/raw_zip_test_util.h"
#include "zema/base/json.h"
#include "zema/codec/mask_payload.h"
#include "zema/codec/residual_payload.h"
#include "zema/format/chunk_io.h"
#include "zema/format/constants.h"
#include "zema/format/container_writer.h"
#include "zema/format/manifest.h"
#include "zema/format/meta.h"
#include "zema/format/zstd.h"
#include "zema/io/overview_tif.h"
#include "zema/plan/front_end.h"

namespace fs = std::filesystem;
using namespace zema;
using namespace zema::format;

namespace {

void put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Meta cube_meta() {
  return Meta::from_json(R"({"format": "zema", "version": "0.9.0", "shape": [4, 16, 16, 2],
      "axes": ["time", "y", "x", "band"], "dtype": "float32",
      "crs": "EPSG:32633", "transform": [10.0, 0.0, 500000.0, 0.0, -10.0, 4200000.0],
      "missing_fill": NaN, "use_log": false, "extras": {"note": "caf\u00e9", "n": [1, 2.5]}})");
}

ChunkMeta chunk_meta(bool residuals) {
  ChunkMeta m;
  m.model_config = parse_json(R"({"type": "ZEMANetwork", "xy_hash_size": 14, "n_output_dims": 2,
      "block_size": [1, 1], "temporal_mode": "hash3d"})");
  m.quantization_info = QuantizationInfo::from_dict(
      parse_json(R"({"mode": "int8_per_tensor", "sizes": [8, 4], "scales": [12.5, 3.0]})"));
  m.train_data_range = parse_json("[[0.0, 1.0], [-1.0, 2.0]]");
  m.train_time_range = TrainTimeRange{"2020-01-01T00:00:00", "2020-12-31T00:00:00", 4};
  m.has_residuals = residuals;
  if (residuals) m.residual_info = ResidualInfo::from_dict(parse_json(R"({"count": 3})"));
  return m;
}

// A packed mask of `frames` frames of H x W pixels, frame f marking the pixels whose index
// is 1 mod (f + 2), and frames of odd f left without no-data pixels.
std::vector<uint8_t> packed_mask(int64_t frames, int64_t H, int64_t W) {
  const uint64_t B = codec::packed_frame_bytes(H, W);
  std::vector<uint8_t> out(frames * B);
  for (int64_t f = 0; f < frames; ++f) {
    std::vector<uint8_t> bits(H * W);
    if (f % 2 == 0) {
      for (size_t i = 0; i < bits.size(); ++i) bits[i] = i % (f + 2) == 1;
    }
    codec::pack_bits_msb(bits, std::span(out).subspan(f * B, B));
  }
  return out;
}

// A residual payload as the packaging writes it: an empty main block and a chunked_v1 tail
// of a cube (2, 8, 8, 2), frame 0 with three outliers and frame 1 without any.
std::string residual_payload(bool lzma_values, codec::ResidualElem elem) {
  const std::vector<int64_t> positions = {0, 5, 127};
  const std::vector<int16_t> values = {3, -7, 100};
  const std::vector<std::string> records = {
      codec::write_frame_record(positions, values, 0.5f, elem, lzma_values),
      codec::empty_frame_record()};
  return codec::write_residual_payload("", codec::write_chunked_v1({2, 8, 8, 2}, records));
}

// `mib` MiB of zero bytes as a raw deflate stream, and their CRC-32: one fully flushed block
// of 1 MiB repeated (a full flush resets the compressor, so the blocks are the same bytes).
std::string deflated_zeros(int mib, uint32_t& crc) {
  const std::string zeros(size_t{1} << 20, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string block(deflateBound(&z, zeros.size()) + 64, '\0'), end(64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(block.data());
  z.avail_out = static_cast<uInt>(block.size());
  deflate(&z, Z_FULL_FLUSH);
  block.resize(block.size() - z.avail_out);
  z.next_out = reinterpret_cast<Bytef*>(end.data());
  z.avail_out = static_cast<uInt>(end.size());
  deflate(&z, Z_FINISH);
  end.resize(end.size() - z.avail_out);
  deflateEnd(&z);
  std::string out;
  uLong sum = crc32(0, nullptr, 0);
  for (int i = 0; i < mib; ++i) {
    out += block;
    sum = crc32(sum, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  }
  crc = static_cast<uint32_t>(sum);
  return out + end;
}

std::string as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A planner configuration as ZEMAConfig.to_dict lays it out: every entry of the field table
// at its default, the two required paths, and a small model's sizes.
Json planner_config() {
  Json c = Json::object();
  for (const plan::ConfigField& f : plan::config_fields()) {
    if (f.section.empty()) continue;
    Json& section = c[std::string(f.section)];
    if (f.fallback) section[std::string(f.key)] = *f.fallback;
  }
  c["paths"]["input_path"] = "/data/frames";
  c["paths"]["output_model"] = "/data/frames.zema";
  c["data"]["n_bands"] = 2;
  const Json sizes = parse_json(R"({"xy_hash_size": 12, "xy_base_resolution": 8,
      "xy_n_levels": 4, "xy_per_level_scale": 1.5, "xy_features_per_level": 2,
      "t_hash_size": 12, "t_base_resolution": 4, "t_n_levels": 3, "t_per_level_scale": 1.5,
      "t_features_per_level": 2, "spatial_scale": 1.0, "decoder_hidden": 16,
      "n_hidden_layers": 2, "epochs": 100})");
  for (const auto& [k, v] : sizes.items()) c["train"][k] = v;
  return c;
}

// A probe input: the byte count of the names, the names one per line, the file's bytes.
std::string probe_input(const std::string& names, const std::string& bytes) {
  return std::string(1, static_cast<char>(names.size())) + names + bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seeds <out>\n";
    return 2;
  }
  const fs::path out = argv[1];

  // Two tiled chunks and a missing cell, each chunk a real binary with compressed weights.
  std::vector<ChunkEntry> entries;
  std::vector<std::string> blobs;
  for (int64_t t = 0; t < 2; ++t) {
    const std::string weights = fast_compress(std::string(64, static_cast<char>('a' + t)));
    const std::string mask = t == 0 ? std::string("\x00\xff\x0f", 3) : std::string("\x01\x03", 2);
    blobs.push_back(write_chunk_bytes(chunk_meta(t == 1), weights, mask, t == 1 ? "res" : ""));
    const std::string file = encode_chunk_filename({t, 0, 0}, {"time", "y", "x"});
    entries.push_back(ChunkEntry{{t, 0, 0},
                                 {{"time", 2 * t, 2 * t + 2}, {"y", 0, 16}, {"x", 0, 16}},
                                 file,
                                 static_cast<int64_t>(blobs.back().size())});
  }
  Manifest manifest = Manifest::build(
      {{"time", {3, true, 2}}, {"y", {1, true, 16}}, {"x", {1, true, 16}}}, entries);
  manifest.overlap = 2;
  const Meta meta = cube_meta();

  const std::vector<std::string> texts = {meta.to_json(2), meta.to_json(std::nullopt),
                                          manifest.to_json(2), manifest.to_json(std::nullopt),
                                          dump_json(chunk_meta(true).to_json())};
  for (size_t i = 0; i < texts.size(); ++i) {
    put(out / "json", "seed" + std::to_string(i), texts[i]);
    put(out / "records", "seed" + std::to_string(i), texts[i]);
  }
  put(out / "json", "values",
      dump_json(parse_json(
          R"([NaN, -Infinity, 1e-7, 12345678901234567890, "\ud83d\ude00", {"a": {"b": []}}])")));

  // Collection files as the collection writes them (indent 2), and one member spaced and
  // ordered otherwise, which the one-pass reader also takes.
  Json members = Json::array();
  for (int i = 0; i < 3; ++i) {
    members.push_back(parse_json(
        "{\"id\": \"m" + std::to_string(i) + "\", \"href\": \"" +
        (i == 2 ? std::string("/data/m2.zema") : "sub/m" + std::to_string(i) + ".zema") +
        "\", \"bbox\": [" + std::to_string(i) + ".0, 0.0, " + std::to_string(i + 1) +
        ".5, 1e3], \"shape\": [4, 16, 16, 2], \"size_bytes\": 1234, "
        "\"modified_ns\": 1700000000123456789}"));
  }
  Json collection = parse_json(R"({"format": "zema_collection", "version": "1.0",
      "crs": "EPSG:32633", "resolution": [30.0, 30.0], "bands": ["red", "nir"],
      "timestamps": ["2020-01-01T00:00:00", "2020-01-08T00:00:00"],
      "bounds": [0.0, 0.0, 3.5, 1000.0]})");
  collection["members"] = members;
  JsonWriteOptions indented;
  indented.indent = 2;
  indented.ensure_ascii = false;
  put(out / "collection", "written", dump_json(collection, indented));
  put(out / "collection", "compact", dump_json(collection));
  put(out / "collection", "reordered",
      R"({ "members" : [ {"shape":[1],"bbox":[1,2,3,4],"href":"a.zema","id":"a"} ],
          "version":"1.2", "format":"zema_collection", "crs":null, "resolution":null })");

  const std::vector<std::string> payloads = {"", "abc", std::string(100000, '\0'), texts[2]};
  for (size_t i = 0; i < payloads.size(); ++i) {
    put(out / "zstd", "seed" + std::to_string(i), fast_compress(payloads[i]));
  }

  for (size_t i = 0; i < blobs.size(); ++i)
    put(out / "chunk", "seed" + std::to_string(i), blobs[i]);
  put(out / "chunk", "bare", write_chunk_bytes(ChunkMeta{}, "", "", ""));

  const fs::path tmp = out / "tmp";
  fs::create_directories(tmp);
  std::vector<NamedBytes> chunks;
  for (size_t i = 0; i < blobs.size(); ++i) chunks.push_back({entries[i].file, blobs[i]});
  write_container(tmp / "cube.zema", meta, manifest, chunks,
                  std::vector<NamedBytes>{{"metrics.json", R"({"psnr": 41.5})"}});
  put(out / "container", "cube", slurp(tmp / "cube.zema"));
  write_container(tmp / "empty.zema", meta, Manifest{}, {});
  put(out / "container", "empty", slurp(tmp / "empty.zema"));
  fs::remove_all(tmp);
  // A sidecar whose 600 MB of zeros are deflated into 600 KB: read_sidecar must refuse it
  // from its directory record, before the fuzzer's 512 MB allocation limit is reached.
  {
    uint32_t crc = 0;
    const std::string bomb = deflated_zeros(600, crc);
    put(out / "container", "sidecar_bomb",
        testing::raw_zip({{std::string(kMetaFilename), meta.to_json(2)},
                          {std::string(kManifestFilename), Manifest{}.to_json(2)},
                          {"overview.tif", bomb, 8, uint32_t{600} << 20, std::nullopt, crc}}));
  }

  // fuzz_mask tries whole inputs against chunks of 4 x 16 x 16 and 1 x 3 x 5 pixels; after
  // the prefix \x04\x0f\x0f the rest goes to a chunk of 4 x 16 x 16 as version 0.5.
  const std::string dynamic = codec::write_mask_v05(1, 4, 16, 16, packed_mask(4, 16, 16));
  put(out / "mask", "dynamic", dynamic);
  put(out / "mask", "static", codec::write_mask_v05(0, 1, 3, 5, packed_mask(1, 3, 5)));
  std::string v04(dynamic.substr(0, codec::kMaskHeaderBytes));
  v04 += as_text(packed_mask(4, 16, 16));
  put(out / "mask", "v04", fast_compress(v04));
  put(out / "mask", "shaped", std::string("\x04\x0f\x0f", 3) + dynamic);

  // fuzz_residual's first fixed case (XZ int16 values) and its second (Zstandard int8); after
  // the prefix \x41\x09\x07\x07 the rest is read as the first case again.
  const std::string residual = residual_payload(true, codec::ResidualElem::kInt16);
  put(out / "residual", "chunked", residual);
  put(out / "residual", "chunked_int8", residual_payload(false, codec::ResidualElem::kInt8));
  put(out / "residual", "shaped", std::string("\x41\x09\x07\x07", 4) + residual);

  // Overview sidecars as the baking writes them: georeferenced with a frame item, and bare;
  // one band and several, a few strips.
  for (const auto& [h, w, c] : {std::array<int64_t, 3>{24, 17, 3}, {5, 9, 1}}) {
    std::vector<float> hwc(static_cast<size_t>(h * w * c));
    for (size_t i = 0; i < hwc.size(); ++i) hwc[i] = static_cast<float>(i % 13) * 0.25f - 1.0f;
    io::OverviewTifOptions with;
    with.transform = std::array<double, 6>{10.0, 0.0, 500000.0, 0.0, -10.0, 4200000.0};
    with.t_idx = 2;
    const std::string name = std::to_string(h) + "x" + std::to_string(w) + "x" + std::to_string(c);
    put(out / "overview", name, io::encode_overview_tif(hwc, h, w, c, with));
    put(out / "overview", name + "_bare", io::encode_overview_tif(hwc, h, w, c, {}));
  }

  // Input folders of GeoTIFF frames: dated, partly dated, undated, with files the scan skips.
  {
    std::vector<float> hwc(6 * 5 * 2, 0.5f);
    io::OverviewTifOptions geo;
    geo.transform = std::array<double, 6>{30.0, 0.0, 500000.0, 0.0, -30.0, 4100000.0};
    const std::string tif = io::encode_overview_tif(hwc, 6, 5, 2, geo);
    put(out / "probe", "dated",
        probe_input("frame_20200101.tif\nframe_20200109.tif\nframe_2020-01-17.TIFF", tif));
    put(out / "probe", "partly_dated", probe_input("b.tif\nA_2021_03_04.tif\nnotes.txt", tif));
    put(out / "probe", "undated", probe_input("", io::encode_overview_tif(hwc, 6, 5, 2, {})));
  }

  // Configurations: the table's defaults, a tiled HiGLASS one, and one with its layout given.
  {
    const Json base = planner_config();
    put(out / "config", "defaults", dump_json(base, indented));
    Json higlass = base;
    higlass["data"]["dataset_mode"] = "higlass";
    higlass["data"]["tile_name"] = "h12v04";
    higlass["data"]["data_scale"] = Json::array({0.1, 0.01});
    higlass["tiled"]["enabled"] = true;
    higlass["tiled"]["xy_tile_size"] = 256;
    higlass["tiled"]["overlap"] = 8;
    higlass["train"]["block_size"] = 2;
    put(out / "config", "higlass", dump_json(higlass));
    Json laid = base;
    laid["data"]["dataset_mode"] = "higlass_lai_fpar";
    laid["data"]["layout"] = *plan::higlass_layout("higlass_lai_fpar", "h08v05", std::nullopt, 0.1);
    put(out / "config", "layout", dump_json(laid));
  }

  // Chunk lists with the meta.json they belong to: the tiled manifest above (time chunks,
  // overlap 2), a 2 x 2 grid of a 20 x 24 cube with a halo in space and time, and one whose
  // entries leave the time axis out.
  {
    put(out / "chunklist", "tiled", meta.to_json(std::nullopt) + '\0' + manifest.to_json(2));
    const Meta cube = Meta::from_json(R"({"format": "zema", "version": "0.9.0",
        "shape": [6, 20, 24, 3], "axes": ["time", "y", "x", "band"], "dtype": "float32",
        "transform": [30.0, 0.0, 500000.0, 0.0, -30.0, 4100000.0],
        "time": {"values": ["2020-01-01 00:00:00", "2020-01-09 00:00:00",
                            "2020-01-17 00:00:00", "2020-01-25 00:00:00",
                            "2020-02-02 00:00:00", "2020-02-10 00:00:00"],
                 "global_start": "2020-01-01 00:00:00", "global_end": "2020-02-10 00:00:00"}})");
    std::vector<ChunkEntry> grid, untimed;
    for (int64_t t = 0; t < 2; ++t) {
      for (int64_t y = 0; y < 2; ++y) {
        for (int64_t x = 0; x < 2; ++x) {
          const std::string file = encode_chunk_filename({t, y, x}, {"time", "y", "x"});
          grid.push_back(ChunkEntry{{t, y, x},
                                    {{"time", 3 * t, 3 * t + 3},
                                     {"y", 10 * y, 10 * y + 10},
                                     {"x", 12 * x, 12 * x + 12}},
                                    file,
                                    1000});
          if (t == 0) {
            untimed.push_back(ChunkEntry{{0, y, x},
                                         {{"y", 10 * y, 10 * y + 10}, {"x", 12 * x, 12 * x + 12}},
                                         file,
                                         1000});
          }
        }
      }
    }
    Manifest halo = Manifest::build(
        {{"time", {2, true, 3}}, {"y", {2, true, 10}}, {"x", {2, true, 12}}}, grid);
    halo.overlap = 3;
    halo.t_overlap = 1;
    put(out / "chunklist", "halo", cube.to_json(std::nullopt) + '\0' + halo.to_json(std::nullopt));
    Manifest flat = Manifest::build({{"y", {2, true, 10}}, {"x", {2, true, 12}}}, untimed);
    flat.overlap = 2;
    put(out / "chunklist", "untimed", cube.to_json(2) + '\0' + flat.to_json(2));
  }
  return 0;
}
