/*
 * Packs one chunk into a single binary and takes it apart again: metadata JSON, weights and mask,
 * each behind a 32-bit little-endian length, then residuals that run to the end. Writing turns the
 * metadata into JSON, checks that the lengths fit and appends the sections in that order. Reading
 * first walks the lengths against the size of the binary, and slices and parses only after that
 * walk succeeds. Metadata records are checked as they are built, so their accessors convert values
 * without looking at the types again. Chunk file names are also formed here, from grid indices and
 * axis names.
 */
#include "zema/format/chunk_io.h"

#include <fmt/format.h>

#include <limits>

#include "zema/base/error.h"
#include "zema/format/constants.h"

namespace zema::format {
namespace {

// Largest length that four bytes can state, 4294967295.
constexpr uint64_t kMaxSection = std::numeric_limits<uint32_t>::max();

// Python's dict and list comparison: object keys in any order, 1 == 1.0.
bool json_equal(const Json& a, const Json& b) {
  // Equal sizes plus finding each key of a in b is enough, since keys are unique; the recursion
  // lets nested objects differ in key order too.
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto it = b.find(key);
      if (it == b.end() || !json_equal(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  // Scalars end up here, and so do values of different kinds, such as an object against a list.
  return a == b;
}

// Two absent values are equal, and an absent one never equals a present one. The has_value
// comparison must come first, because it guarantees that b can be dereferenced whenever a can.
template <class T>
bool optional_equal(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// The caller must have checked that four bytes exist at offset. Going through unsigned char keeps
// bytes above 0x7F from being sign-extended; the bytes 01 02 00 00 read as 1 + 2 * 256 = 513.
uint32_t load_le32(ByteView blob, uint64_t offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data() + offset);
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Writes just the low 32 bits of v, so larger sizes must be turned away by check_fits beforehand.
void append_le32(std::string& out, uint64_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// For a binary that stops before or inside a length field; check_section_length covers a length
// that is present but too large.
[[noreturn]] void truncated_length(const char* what, uint64_t offset, uint64_t size) {
  throw ValueError(fmt::format(
      "Damaged chunk binary: {} needs 4 bytes at offset {}, but the binary has only {} bytes.",
      what, offset, size));
}

// A section of exactly kMaxSection bytes still passes. The residuals need no such check, as no
// length is stored for them.
void check_fits(const char* section, size_t size) {
  if (size > kMaxSection) {
    throw ValueError(fmt::format(
        "Chunk {} section of {} bytes exceeds the {} bytes that its 32-bit length can state; "
        "split the data into smaller chunks.",
        section, size, kMaxSection));
  }
}

[[noreturn]] void bad_key(const char* record, const std::string& key, const char* expected,
                          const Json& got) {
  throw ValueError(
      fmt::format("{}: '{}' must be {}, got {}.", record, key, expected, dump_json(got)));
}

// Treats an absent key and a JSON null alike, as nullptr. The pointer refers into obj, so it must
// not outlive obj or a change to it.
const Json* member(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Converts without checking the elements; from_dict has already refused lists holding anything but
// integers.
std::optional<std::vector<int64_t>> int_list(const Json& rec, const char* key) {
  const Json* v = member(rec, key);
  if (v == nullptr) return std::nullopt;
  std::vector<int64_t> out;
  for (const Json& e : *v) out.push_back(e.get<int64_t>());
  return out;
}

}  // namespace

// ---- QuantizationInfo, ResidualInfo ----

QuantizationInfo QuantizationInfo::from_dict(Json record) {
  // Checks each key that an accessor converts, and does so before the record is stored, so a bad
  // record never becomes an object. Unknown keys are neither refused nor dropped: the whole record
  // is kept and written back by to_dict.
  constexpr const char* kWhat = "quantization info";
  if (!record.is_object()) bad_key(kWhat, "(record)", "a dictionary", record);
  if (const Json* v = member(record, "mode"); v && !v->is_string()) {
    bad_key(kWhat, "mode", "a text", *v);
  }
  if (const Json* v = member(record, "sizes")) {
    bool ok = v->is_array();
    // The loop stops at the first bad element, and testing is_number_integer first means that get
    // is never asked to convert text. The error shows the whole list.
    for (size_t i = 0; ok && i < v->size(); ++i) {
      ok = (*v)[i].is_number_integer() && (*v)[i].get<int64_t>() >= 0;
    }
    if (!ok) bad_key(kWhat, "sizes", "a list of non-negative integers", *v);
  }
  if (const Json* v = member(record, "decoder_size");
      v && !(v->is_number_integer() && v->get<int64_t>() >= 0)) {
    bad_key(kWhat, "decoder_size", "a non-negative integer", *v);
  }
  if (const Json* v = member(record, "scale"); v && !v->is_number()) {
    bad_key(kWhat, "scale", "a number", *v);
  }
  if (const Json* v = member(record, "scales")) {
    bool ok = v->is_array();
    for (size_t i = 0; ok && i < v->size(); ++i) ok = (*v)[i].is_number();
    if (!ok) bad_key(kWhat, "scales", "a list of numbers", *v);
  }
  QuantizationInfo info;
  info.record_ = std::move(record);
  return info;
}

std::string QuantizationInfo::mode() const {
  const Json* v = member(record_, "mode");
  // An absent or null mode means "float16"; the record itself is not altered, so the default is
  // not written back.
  return v ? v->get<std::string>() : "float16";
}

std::optional<std::vector<int64_t>> QuantizationInfo::sizes() const {
  return int_list(record_, "sizes");
}

std::optional<int64_t> QuantizationInfo::decoder_size() const {
  const Json* v = member(record_, "decoder_size");
  return v ? std::optional<int64_t>(v->get<int64_t>()) : std::nullopt;
}

std::optional<double> QuantizationInfo::scale() const {
  const Json* v = member(record_, "scale");
  // An integer scale passes the check too and is read as a double, for example 2 as 2.0.
  return v ? std::optional<double>(v->get<double>()) : std::nullopt;
}

std::optional<std::vector<double>> QuantizationInfo::scales() const {
  const Json* v = member(record_, "scales");
  if (v == nullptr) return std::nullopt;
  std::vector<double> out;
  for (const Json& e : *v) out.push_back(e.get<double>());
  return out;
}

bool QuantizationInfo::operator==(const QuantizationInfo& other) const {
  // Compares entire records, unknown keys included. {"mode": null} differs from {} here, although
  // mode() gives "float16" for both.
  return json_equal(record_, other.record_);
}

ResidualInfo ResidualInfo::from_dict(Json record) {
  // Just the outer shape is checked; the contents are carried along as they come.
  if (!record.is_object()) bad_key("residual info", "(record)", "a dictionary", record);
  ResidualInfo info;
  info.record_ = std::move(record);
  return info;
}

bool ResidualInfo::operator==(const ResidualInfo& other) const {
  return json_equal(record_, other.record_);
}

// ---- ChunkMeta ----

Json ChunkMeta::to_json() const {
  // Absent optional fields leave their key out and do not write null, while model_config,
  // has_residuals and extras are always written.
  Json out = Json::object();
  out["model_config"] = model_config;
  if (quantization_info) out["quantization_info"] = quantization_info->to_dict();
  if (train_data_range) out["train_data_range"] = *train_data_range;
  if (train_time_range) {
    out["train_time_range"] = Json{{"start", train_time_range->start},
                                   {"end", train_time_range->end},
                                   {"n_frames", train_time_range->n_frames}};
  }
  out["has_residuals"] = has_residuals;
  if (residual_info) out["residual_info"] = residual_info->to_dict();
  out["extras"] = extras;
  return out;
}

ChunkMeta ChunkMeta::from_json(const Json& value) {
  // Keys read through member count null as absent and leave the default in place. A present value
  // of the wrong kind raises and is not skipped.
  constexpr const char* kWhat = "chunk-meta JSON";
  if (!value.is_object()) bad_key(kWhat, "(top level)", "an object", value);
  ChunkMeta meta;
  if (const Json* v = member(value, "model_config")) {
    if (!v->is_object()) bad_key(kWhat, "model_config", "an object", *v);
    meta.model_config = *v;
  }
  if (const Json* v = member(value, "quantization_info")) {
    meta.quantization_info = QuantizationInfo::from_dict(*v);
  }
  if (const Json* v = member(value, "train_data_range")) {
    if (!v->is_array()) bad_key(kWhat, "train_data_range", "a list", *v);
    meta.train_data_range = *v;
  }
  if (const Json* v = member(value, "train_time_range")) {
    // A value that is no object makes start null, so it falls into the same error as an object
    // without the texts. A missing n_frames is accepted and becomes 0.
    const Json* start = v->is_object() ? member(*v, "start") : nullptr;
    const Json* end = v->is_object() ? member(*v, "end") : nullptr;
    const Json* n = v->is_object() ? member(*v, "n_frames") : nullptr;
    if (!start || !start->is_string() || !end || !end->is_string() ||
        (n && !n->is_number_integer())) {
      bad_key(kWhat, "train_time_range",
              "an object with texts 'start', 'end' and integer 'n_frames'", *v);
    }
    meta.train_time_range = TrainTimeRange{start->get<std::string>(), end->get<std::string>(),
                                           n ? n->get<int64_t>() : 0};
  }
  // Same truth rule as Container::peek_chunk_flags, so both report one flag.
  if (const auto it = value.find("has_residuals"); it != value.end()) {
    meta.has_residuals = json_truthy(*it);
  }
  if (const Json* v = member(value, "residual_info")) {
    meta.residual_info = ResidualInfo::from_dict(*v);
  }
  if (const Json* v = member(value, "extras")) {
    if (!v->is_object()) bad_key(kWhat, "extras", "an object", *v);
    meta.extras = *v;
  }
  return meta;
}

bool ChunkMeta::operator==(const ChunkMeta& other) const {
  // train_data_range is raw JSON, so it goes through json_equal and not optional_equal, which
  // would apply the JSON type's own ==.
  return json_equal(model_config, other.model_config) &&
         optional_equal(quantization_info, other.quantization_info) &&
         train_data_range.has_value() == other.train_data_range.has_value() &&
         (!train_data_range || json_equal(*train_data_range, *other.train_data_range)) &&
         optional_equal(train_time_range, other.train_time_range) &&
         has_residuals == other.has_residuals &&
         optional_equal(residual_info, other.residual_info) && json_equal(extras, other.extras);
}

// ---- framing ----

void check_section_length(const char* what, uint64_t len, uint64_t available) {
  // A section that ends exactly at the end of the binary is valid. Callers pass the bytes left
  // after the length field, not the total size.
  if (len > available) {
    throw ValueError(
        fmt::format("Damaged chunk binary: {} is {} bytes, but only {} bytes follow it.", what, len,
                    available));
  }
}

// Reads the three lengths without touching the sections. Each check must come before the next
// subtraction, since these are unsigned and would wrap. Example: meta_len 2, w_len 4 and mask_len
// 2 in 20 bytes give w_at = 6, mask_at = 6 + 4 + 4 = 14 and rest = 6, of which 2 follow the
// length, just enough for the mask.
ChunkHead parse_chunk_head(ByteView blob) {
  const uint64_t size = blob.size();
  ChunkHead head;
  if (size < 4) truncated_length("meta_len", 0, size);
  head.meta_len = load_le32(blob, 0);
  check_section_length("meta_len", head.meta_len, size - 4);
  // Widened to 64 bits so that a length near 4 GiB cannot wrap the offset.
  const uint64_t w_at = 4 + uint64_t{head.meta_len};
  if (size - w_at < 4) truncated_length("w_len", w_at, size);
  head.w_len = load_le32(blob, w_at);
  check_section_length("w_len", head.w_len, size - w_at - 4);
  const uint64_t mask_at = w_at + 4 + head.w_len;
  const uint64_t rest = size - mask_at;
  if (rest == 0) return head;  // ends after the weights: no mask
  // One to three left-over bytes cannot hold a length and are an error here, unlike an end right
  // after the weights.
  if (rest < 4) truncated_length("mask_len", mask_at, size);
  head.mask_len = load_le32(blob, mask_at);
  check_section_length("mask_len", head.mask_len, rest - 4);
  // Bytes past the mask are not an error: they are the residuals.
  return head;
}

std::string write_chunk_bytes(const ChunkMeta& meta, ByteView weights, ByteView mask,
                              ByteView residuals) {
  const std::string meta_text = dump_json(meta.to_json());
  // Checking before anything is appended means that an oversized section fails without building a
  // partial binary.
  check_fits("metadata", meta_text.size());
  check_fits("weights", weights.size());
  check_fits("mask", mask.size());
  std::string out;
  // The 12 is the three 4-byte length fields.
  out.reserve(12 + meta_text.size() + weights.size() + mask.size() + residuals.size());
  append_le32(out, meta_text.size());
  out += meta_text;
  append_le32(out, weights.size());
  out += weights;
  append_le32(out, mask.size());
  out += mask;
  // Without a length of their own, residuals must stay last. The has_residuals flag is written as
  // meta gives it and is not derived from these bytes.
  out += residuals;
  return out;
}

ChunkSections read_chunk_bytes(ByteView blob) {
  const ChunkHead head = parse_chunk_head(blob);
  const Json meta = parse_json(blob.substr(ChunkHead::meta_offset(), head.meta_len));
  // ChunkMeta::from_json would refuse this as well; testing here lets the message speak of a
  // damaged binary.
  if (!meta.is_object()) {
    throw ValueError(fmt::format("Damaged chunk binary: the chunk-meta JSON is {}, not an object.",
                                 meta.type_name()));
  }
  ChunkSections out;
  out.chunk_meta = ChunkMeta::from_json(meta);
  // Copies the bytes, so the result does not depend on blob staying alive.
  out.weights_bytes = std::string(blob.substr(head.weights_offset(), head.w_len));
  const uint64_t mask_at = head.mask_offset();
  // mask_at lies behind the mask length, so for a binary ending after the weights it is four past
  // the end, where substr would throw. Equality is fine and gives an empty mask and empty
  // residuals.
  if (mask_at <= blob.size()) {  // else the binary ends after the weights
    out.mask_bytes = std::string(blob.substr(mask_at, head.mask_len));
    out.residual_bytes = std::string(blob.substr(mask_at + head.mask_len));
  }
  return out;
}

std::string encode_chunk_filename(const std::vector<int64_t>& index,
                                  const std::vector<std::string>& axes) {
  // Axes and indices are paired by position, so the counts must agree; with none of either the
  // name would have no index part.
  if (index.size() != axes.size() || index.empty()) {
    throw ValueError(fmt::format(
        "encode_chunk_filename needs one index per axis and at least one axis, got {} indices "
        "for {} axes.",
        index.size(), axes.size()));
  }
  std::string name = fmt::format("{}/", kChunkDir);
  for (size_t i = 0; i < axes.size(); ++i) {
    // The name uses the first character of the axis, which an empty name lacks.
    if (axes[i].empty()) throw ValueError("encode_chunk_filename got an empty axis name.");
    if (index[i] < 0) {
      throw ValueError(fmt::format("encode_chunk_filename got the negative index {} for axis '{}'.",
                                   index[i], axes[i]));
    }
    if (i > 0) name += '_';
    // Four digits are a minimum, not a limit: 3 becomes 0003, while 10001 keeps its five digits.
    // For axes time and y with indices 3 and 12 the result is t0003_y0012 between folder and
    // suffix.
    name += fmt::format("{}{:04d}", axes[i][0], index[i]);
  }
  name += kChunkSuffix;
  return name;
}

}  // namespace zema::format
