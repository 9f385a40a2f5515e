/*
 * Turns the encoder's results into bytes and records for storage: compressed weights, packed
 * no-data masks, sparse residual corrections and a one-chunk manifest. On the residual path,
 * native_band_scales settles whether values are stored in whole band steps, then
 * build_residual_save derives a selection threshold, runs the correction pass, packs its findings
 * and describes them in a Json record. fold_quantization_errors later adds the packing's rounding
 * errors to the metrics. Counts and shapes that do not fit raise ValueError. No state is kept
 * between calls; the two write functions at the end put finished bytes on disk.
 */
#include "zema/encoder/package/packaging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/codec/mask_payload.h"
#include "zema/format/chunk_io.h"
#include "zema/format/container_writer.h"
#include "zema/format/zstd.h"

namespace zema::encoder {
namespace fs = std::filesystem;
namespace {

// Python's list repr of floats: "[0.0001, 0.5]".
std::string float_list(std::span<const double> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += float_repr(values[i]);
  }
  return out + "]";
}

// numpy's reshape error.
[[noreturn]] void refuse_reshape(size_t size, int64_t n, int64_t h, int64_t w) {
  throw ValueError(
      fmt::format("cannot reshape array of size {} into shape ({},{},{})", size, n, h, w));
}

// Pixel validity of N x H x W pixels from `valid`, 1 = valid.
std::vector<uint8_t> pixel_validity(const ValidityFlags& valid, int64_t N, int64_t H, int64_t W) {
  const auto n = static_cast<size_t>(N), h = static_cast<size_t>(H), w = static_cast<size_t>(W);
  // Flags that already stand one per pixel are copied as they are, whatever block size is recorded
  // next to them. Their count must equal N * H * W.
  if (valid.per_pixel || (valid.block_h == 1 && valid.block_w == 1)) {
    if (valid.flags.size() != n * h * w) refuse_reshape(valid.flags.size(), N, H, W);
    return {valid.flags.begin(), valid.flags.end()};
  }
  // Has to come before the casts and divisions below: a zero block size would divide by zero and a
  // negative one would become a huge unsigned number.
  if (valid.block_h < 1 || valid.block_w < 1) {
    throw ValueError(
        fmt::format("Block size {} x {} must be positive", valid.block_h, valid.block_w));
  }
  const auto bh = static_cast<size_t>(valid.block_h), bw = static_cast<size_t>(valid.block_w);
  // Rounds up, so a partial block at the bottom or right edge has its own flag. 5 x 3 pixels in 2
  // x 2 blocks give hb = (5 + 1) / 2 = 3 and wb = (3 + 1) / 2 = 2, hence 6 flags per frame.
  const size_t hb = (h + bh - 1) / bh, wb = (w + bw - 1) / bw;
  if (valid.flags.size() != n * hb * wb) {
    refuse_reshape(valid.flags.size(), N, static_cast<int64_t>(hb), static_cast<int64_t>(wb));
  }
  std::vector<uint8_t> out(n * h * w);
  for (size_t t = 0; t < n; ++t) {
    for (size_t y = 0; y < h; ++y) {
      // Start of the block row that covers pixel row y of frame t. With hb = 3, wb = 2 and bh = 2,
      // row y = 4 of frame 0 reads from flag (0 * 3 + 2) * 2 = 4. Since the loops stop at h and w,
      // the overhang of edge blocks is cropped.
      const uint8_t* row = valid.flags.data() + (t * hb + y / bh) * wb;
      uint8_t* dst = out.data() + (t * h + y) * w;
      for (size_t x = 0; x < w; ++x) dst[x] = row[x / bw];
    }
  }
  return out;
}

// One threshold per band from one value or C; ValueError for another count.
std::vector<double> per_band_thresholds(std::span<const double> thresholds, size_t C) {
  std::vector<double> thr(thresholds.begin(), thresholds.end());
  // A single value is spread before the count is checked, so it fits whatever the number of bands.
  // The error message quotes the count as it was passed in.
  if (thr.size() == 1) thr.assign(C, thr[0]);
  if (thr.size() != C) {
    throw ValueError(
        fmt::format("residual threshold has {} values for {} bands", thresholds.size(), C));
  }
  return thr;
}

// Removes `path` when an error leaves it behind; release() keeps it.
void write_all(int fd, ByteView bytes, const std::string& path) {
  size_t done = 0;
  // write() may accept fewer bytes than it was offered, so the loop continues from `done` until
  // the view is used up. An empty view makes no system call.
  while (done < bytes.size()) {
    const ssize_t r = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (r < 0) {
      // A signal that arrives before anything was written is no failure: the same range is offered
      // again.
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    done += static_cast<size_t>(r);
  }
}

}  // namespace

// Divides by 1024 twice and keeps two decimals: 1572864 bytes give "1.50", and sizes under about 5
// KB show as "0.00".
std::string mebibytes(uint64_t bytes) {
  return fmt::format("{:.2f}", static_cast<double>(bytes) / 1024.0 / 1024.0);
}

// ---- weights ----

WeightsPayload build_weights_payload(std::span<const codec::NamedWeights> components, int64_t bits,
                                     std::string_view bits_text) {
  // The quantizer decides the grids, the raw bytes and the record; the code below prints what it
  // chose and compresses the result. The `bits_text` argument is used in the printed lines alone.
  codec::QuantizedWeights q = codec::quantize_weights(components, bits);
  for (const codec::ComponentStats& g : q.grids) {
    print_line(fmt::format("   - {}:   {:>9} params, |max|={:.4g}, int{} scale={:.4g}", g.name,
                           g.count, g.max_abs, bits_text, g.scale));
  }
  // The decoder is reported as float16 at two bytes per parameter, so 2048 parameters print as 4.0
  // KB. Other bit widths skip this line.
  if (bits == 8 || bits == 16) {
    print_line(fmt::format("   - {}: {:>9} params, |max|={:.4g}, stored as float16 ({:.1f} KB)",
                           q.decoder.name, q.decoder.count, q.decoder.max_abs,
                           static_cast<double>(2 * q.decoder.count) / 1024.0));
  }
  // The record is moved out of `q` here, which is why the mode printed next is read from `out`.
  WeightsPayload out{format::fast_compress(q.raw), std::move(q.record)};
  print_line(fmt::format(" -> Weights Ready: {} MB ({})", mebibytes(out.payload.size()),
                         out.record["mode"].get<std::string>()));
  return out;
}

// Lists which model members are stored and under which names, in storage order. Disabling the
// temporal part wins over `latent_time`; otherwise the latter chooses the code and time pair in
// place of phenology. The spatial encoder comes first and the decoder last in all modes.
std::vector<WeightMember> default_weight_members(bool disable_temporal, bool latent_time) {
  std::vector<WeightMember> members = {{"enc_spatial", "spatial"}};
  if (!disable_temporal && latent_time) {
    members.push_back({"enc_code", "code"});
    members.push_back({"enc_time", "time"});
  } else if (!disable_temporal) {
    members.push_back({"enc_phenology", "phenology"});
  }
  members.push_back({"decoder", "decoder"});
  return members;
}

// ---- mask ----

std::string build_mask_payload(MaskMode mode, const std::optional<ValidityFlags>& valid, int64_t N,
                               int64_t H, int64_t W) {
  // Without a mode or without flags there is nothing to store, so the shape is not even checked.
  if (mode == MaskMode::kNone || !valid) {
    print_line(" -> Mask (Real): None");
    return {};
  }
  // pixel_validity casts the sizes to size_t, where -1 would turn into an enormous count, so
  // negative sizes are refused first.
  if (N < 0 || H < 0 || W < 0) {
    throw ValueError(fmt::format("Mask shape ({}, {}, {}) is negative", N, H, W));
  }
  std::vector<uint8_t> pixels = pixel_validity(*valid, N, H, W);
  const size_t plane = static_cast<size_t>(H) * static_cast<size_t>(W);
  std::string payload;
  if (mode == MaskMode::kStatic) {
    // No data in a pixel of the static plane only when it has none in every frame.
    std::vector<uint8_t> nodata(plane, 1);
    // Each plane starts as all no-data and a single valid frame clears the pixel. Frames {0, 1, 0}
    // and {1, 1, 0} leave {0, 0, 1}. With N = 0 nothing is cleared and the plane stays all
    // no-data.
    for (size_t t = 0; t < static_cast<size_t>(N); ++t) {
      const uint8_t* f = pixels.data() + t * plane;
      for (size_t i = 0; i < plane; ++i) nodata[i] &= static_cast<uint8_t>(f[i] == 0);
    }
    print_line(" -> Mask (Real): Static");
    payload = codec::write_mask_planes(codec::MaskType::kStatic, 1, H, W, nodata);
  } else {
    // Reverses the meaning in place: the input marks valid pixels with nonzero, the stored planes
    // mark missing ones with 1.
    for (uint8_t& p : pixels) p = static_cast<uint8_t>(p == 0);
    print_line(" -> Mask (Real): Dynamic");
    payload = codec::write_mask_planes(codec::MaskType::kDynamic, N, H, W, pixels);
  }
  print_line(fmt::format(" -> Mask Packed: {} MB ({} frames)", mebibytes(payload.size()),
                         mode == MaskMode::kStatic ? 1 : N));
  return payload;
}

// ---- residuals ----

std::optional<std::vector<double>> native_band_scales(std::span<const double> band_scales,
                                                      int64_t C) {
  std::vector<double> scales(band_scales.begin(), band_scales.end());
  // One step is shared by all bands; after that the count has to match C exactly. An unusable set
  // gives nullopt, not an error, so the caller can fall back to the per-frame mode.
  if (scales.size() == 1 && C > 1) scales.assign(static_cast<size_t>(C), scales[0]);
  if (static_cast<int64_t>(scales.size()) != C) return std::nullopt;
  for (double s : scales) {
    // Written as a negated comparison so that NaN is turned down together with zero and negative
    // steps.
    if (!(s > 0.0)) return std::nullopt;
  }
  return scales;
}

// Native steps need recorded scales, an integer source and blocks of one slot. If one of these is
// absent the answer is nullopt before the scales themselves are looked at.
std::optional<std::vector<double>> native_band_scales(const ValueModeFacts& facts, int64_t C) {
  if (!facts.band_scales || facts.source != SourceType::kInteger || facts.block_slots != 1) {
    return std::nullopt;
  }
  return native_band_scales(*facts.band_scales, C);
}

// Without an explicit rule, room for rounding is reserved.
std::vector<double> native_selection_threshold(std::span<const double> thresholds,
                                               std::span<const double> band_scales) {
  return native_selection_threshold(thresholds, band_scales, NativeSelection::kReserveRounding);
}

// Lowers each band's threshold by half its step, the most that rounding to whole steps can add.
// Thresholds {1.0, 1.5} with steps {0.5, 2.0} become {0.75, 0.5}. A threshold that is not finite,
// or not above half the step, raises ValueError.
std::vector<double> native_selection_threshold(std::span<const double> thresholds,
                                               std::span<const double> band_scales,
                                               NativeSelection rule) {
  const size_t C = band_scales.size();
  std::vector<double> thr = per_band_thresholds(thresholds, C);
  // Returns ahead of the half-step check and the printed line, so small thresholds pass through
  // unchanged. The count check has already run.
  if (rule == NativeSelection::kAsGiven) return thr;
  std::vector<double> sel(C);
  for (size_t c = 0; c < C; ++c) {
    const double half = 0.5 * band_scales[c];
    // At or below half a step every value would be selected: rounding to whole steps alone
    // errs by up to that much.
    if (!std::isfinite(thr[c]) || !(thr[c] > half)) {
      throw ValueError(fmt::format(
          "residual threshold {} of band {} would select every value: it must be a finite "
          "number above half the band's digital-number step ({})",
          float_repr(thr[c]), c, float_repr(half)));
    }
    sel[c] = std::max(thr[c] - half, 0.0);
  }
  print_line(fmt::format(" -> Residual selection threshold: {} (reserves native-DN rounding error)",
                         float_list(sel)));
  return sel;
}

// Counts the corrections whose own storage error exceeds the threshold of their band, prints one
// warning if there are some, and returns the count. `packed.errors[i]` must belong to
// `positions[i]`, so both have to keep the order used for packing.
int64_t warn_coarse_corrections(const codec::PackedOutliers& packed,
                                std::span<const int64_t> positions,
                                std::span<const double> thresholds, int64_t C) {
  // C is the divisor of the band lookup below, so zero has to be stopped here.
  if (C < 1) throw ValueError(fmt::format("band count {} must be positive", C));
  const std::vector<double> thr = per_band_thresholds(thresholds, static_cast<size_t>(C));
  if (packed.errors.size() != positions.size()) {
    throw ValueError(fmt::format("{} quantisation errors were given for {} corrections",
                                 packed.errors.size(), positions.size()));
  }
  int64_t coarse = 0;
  for (size_t i = 0; i < positions.size(); ++i) {
    // The band is the fastest-running axis of a flat position: with C = 2, position 3 is band 1.
    const auto band = static_cast<size_t>(positions[i] % C);
    // An error equal to the threshold is still within it and is not counted.
    if (std::abs(packed.errors[i]) > thr[band]) ++coarse;
  }
  if (coarse > 0) {
    print_line(
        fmt::format(" -> Warning: {} of {} residual corrections are stored more coarsely than the "
                    "threshold; those values stay off by more than it",
                    coarse, positions.size()));
  }
  return coarse;
}

// Packs the corrections and reports the sizes. Empty `band_scales` select the per-frame scale.
// Values beyond the integer range are clipped by the packer, which is reported as a warning and
// does not stop the encoding.
codec::PackedOutliers build_residual_payload(std::span<const int64_t> positions,
                                             std::span<const float> values,
                                             const codec::CubeShape& shape,
                                             std::span<const double> band_scales) {
  codec::PackedOutliers p = codec::pack_outliers(positions, values, shape, band_scales);
  if (p.count == 0) {
    print_line(
        fmt::format(" -> Residuals Packed: {} MB (0 outliers)", mebibytes(p.payload.size())));
    return p;
  }
  const char* dtype = p.elem == codec::ResidualElem::kInt8 ? "int8" : "int16";
  if (p.clipped > 0) {
    print_line(fmt::format(
        " -> Warning: {} of {} residual corrections exceed the {} range and were clipped; "
        "those values stay corrected only in part",
        p.clipped, p.count, dtype));
  }
  print_line(
      fmt::format(" -> Residuals Packed: {} MB (delta-pos {} MB + {} vals {} MB for {} "
                  "outliers)",
                  mebibytes(p.payload.size()), mebibytes(p.position_bytes), dtype,
                  mebibytes(p.value_bytes), p.count));
  return p;
}

// Builds the record that describes a packed payload. `band_scales` must be the same optional the
// payload was packed with, since it alone decides between "native" and "perframe_int16"; without
// it the field is written as null.
Json residual_info(const codec::PackedOutliers& packed,
                   const std::optional<std::vector<double>>& band_scales, const Json& threshold,
                   const Json& scale) {
  Json info = Json::object();
  info["dtype"] = packed.elem == codec::ResidualElem::kInt8 ? "int8" : "int16";
  info["value_mode"] = band_scales ? "native" : "perframe_int16";
  info["band_scales"] = band_scales ? Json(*band_scales) : Json();
  info["threshold"] = threshold;
  info["scale"] = scale;
  info["main_codec"] = "zstd";
  info["outlier_layout"] = codec::kChunkedV1;
  info["outlier_count"] = packed.count;
  // With no corrections there is no scale to report, so a neutral 1.0 is recorded.
  info["outlier_value_scale"] = packed.count == 0 ? 1.0 : packed.value_scale;
  info["outlier_vals_codec"] = "lzma";
  return info;
}

// Runs the whole residual step. Layout and thresholds are checked before `pass.run`, so input that
// cannot be stored fails before the pass does its work. Without band scales the pass receives
// nullopt and chooses with no native threshold.
ResidualSave build_residual_save(const ResidualSaveInputs& in, CorrectionPass& pass) {
  codec::check_outlier_layout(in.shape);
  std::optional<std::vector<double>> selection;
  if (in.band_scales) {
    print_line(fmt::format(" -> Residual value mode: native DN (per-band scale={})",
                           json_repr(Json(*in.band_scales))));
    selection = native_selection_threshold(in.thresholds, *in.band_scales);
  }
  print_line(" -> Computing Residuals for Ultra version (sparse)...");
  const CorrectionPass::Corrections found = pass.run(selection);
  ResidualSave out;
  const std::vector<double> scales = in.band_scales.value_or(std::vector<double>{});
  // The pass wraps the packing in its own call. The callback fills `out.packed` by reference and
  // reads `found`, so it has to have run by the time pack() returns: the record below is built
  // from its result.
  pass.pack([&] {
    out.packed = build_residual_payload(found.positions, found.values, in.shape, scales);
  });
  out.info = residual_info(out.packed, in.band_scales, in.threshold_record, in.scale_record);
  return out;
}

BandFigures fold_quantization_error(const BandFigures& band, int64_t n_valid,
                                    const codec::PackedOutliers& packed, size_t c) {
  const auto n = static_cast<double>(n_valid);
  BandFigures out;
  out.rmse = std::sqrt((band.rmse * band.rmse * n + packed.sq_error[c]) / n);
  out.mae = (band.mae * n + packed.abs_error[c]) / n;
  // The larger maximum wins; a band without one stays without one.
  if (band.max) out.max = packed.max_error[c] > *band.max ? packed.max_error[c] : *band.max;
  return out;
}

namespace {

// The number at `key` of a metrics record object.
double record_number(const Json& object, const char* key) {
  // A value that is no object takes the end iterator, so it ends in the same ValueError as a
  // missing key.
  const auto it = object.is_object() ? object.find(key) : object.end();
  if (it == object.end() || !it->is_number()) {
    throw ValueError(fmt::format(
        "the residual metrics record has no number at \"{}\"; it must be the record the "
        "residual pass made",
        key));
  }
  return it->get<double>();
}

}  // namespace

std::vector<BandFigures> fold_quantization_errors(const Json& record,
                                                  const codec::PackedOutliers& packed) {
  // Tested before the record is read, so with zero corrections even a malformed record is
  // accepted.
  if (record.is_null() || packed.count == 0) return {};
  // Python's int(): a fractional count is truncated.
  const auto n_valid = static_cast<int64_t>(record_number(record, "n_valid"));
  // Keeps the division in fold_quantization_error away from zero. A count of 0.9 is truncated to 0
  // and returns here too.
  if (n_valid <= 0) return {};
  const auto bands = record.find("bands");
  if (bands == record.end() || !bands->is_array()) {
    throw ValueError(
        "the residual metrics record has no list at \"bands\"; it must be the record the "
        "residual pass made");
  }
  std::vector<BandFigures> out;
  // Stops at the shorter of the two lists, so the result can have fewer entries than the record
  // has bands.
  for (size_t c = 0; c < bands->size() && c < packed.sq_error.size(); ++c) {
    const Json& band = (*bands)[c];
    BandFigures in;
    in.rmse = record_number(band, "rmse");
    in.mae = record_number(band, "mae");
    // The maximum is optional, unlike rmse and mae: if it is missing or not a number, the figure
    // stays empty.
    if (const auto max = band.find("max"); max != band.end() && max->is_number()) {
      in.max = max->get<double>();
    }
    out.push_back(fold_quantization_error(in, n_valid, packed, c));
  }
  return out;
}

// ---- containers and blobs ----

void warn_unusable_transform(std::string_view shown, std::string_view reason) {
  print_line(fmt::format(
      "Warning: the dataset's transform {} is not a geotransform ({}); the container is "
      "saved without one.",
      shown, reason));
}

// Not asked for and not built both count as kNotAsked, whatever the outlier count. After that,
// only a positive count gives something to store.
RectifiedChunk rectified_chunk(bool save_residuals, bool built, int64_t outliers) {
  if (!save_residuals || !built) return RectifiedChunk::kNotAsked;
  return outliers > 0 ? RectifiedChunk::kStore : RectifiedChunk::kNothingToStore;
}

std::string rectified_name(std::string_view target) {
  std::string base(target);
  // Shorter names cannot hold the suffix, and the subtraction below would wrap around for them.
  if (base.size() >= 5) {
    std::string tail = base.substr(base.size() - 5);
    // tolower() is undefined for negative values, hence the unsigned char parameter. Lowering a
    // copy of the tail lets "cube.ZEMA" lose its suffix while the rest of the name keeps its case.
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (tail == ".zema") base.resize(base.size() - 5);
  }
  return base + "-rectified.zema";
}

// Describes a container whose one chunk spans the full length of the three axes: bounds run from 0
// to T, H and W, and the id is 0 on each axis. The file name is encoded from that same id.
format::Manifest single_chunk_manifest(int64_t T, int64_t H, int64_t W, int64_t blob_bytes) {
  std::vector<std::pair<std::string, format::AxisChunking>> grid = {
      {"time", {1, true, T}}, {"y", {1, true, H}}, {"x", {1, true, W}}};
  format::ChunkEntry entry;
  entry.id = {0, 0, 0};
  entry.bounds = {{"time", 0, T}, {"y", 0, H}, {"x", 0, W}};
  entry.file = format::encode_chunk_filename({0, 0, 0}, {"time", "y", "x"});
  entry.size_bytes = blob_bytes;
  return format::Manifest::build(std::move(grid), {std::move(entry)});
}

void write_single_chunk_container(const fs::path& path, const format::Meta& meta, ByteView blob) {
  const format::Manifest manifest = single_chunk_manifest(
      meta.n_frames(), meta.height(), meta.width(), static_cast<int64_t>(blob.size()));
  // The bytes are filed under the name taken from the manifest entry, so entry and stored chunk
  // agree. An existing target is refused, as overwriting is off.
  std::vector<format::NamedBytes> chunks = {{manifest.chunks[0].file, blob}};
  format::write_container(format::resolve_path(path), meta, manifest, std::move(chunks),
                          std::nullopt, /*overwrite=*/false);
}

void write_chunk_blob(const fs::path& path, ByteView blob) {
  // A bare file name has an empty parent path; made absolute, it yields a real directory to
  // create.
  const fs::path target = fs::absolute(path);
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw_os_error(ec.value(), parent.string());

  // The bytes go to a temporary file next to the target and commit() puts it in place after the
  // last one is written. If write_all throws, commit() is not reached and the old target stays as
  // it was.
  format::TemporarySibling part(target);
  write_all(part.fd(), blob, part.path().string());
  part.commit(/*overwrite=*/true);
}

}  // namespace zema::encoder
