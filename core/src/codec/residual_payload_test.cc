/*
 * Exercises the residual payload code from both ends. Round trips write frame records, chunked
 * tails and framed payloads and read them back; main blocks, bitmaps and outlier lists are put
 * together byte by byte, partly through small helpers. The damaged inputs sit in one table of
 * closures, and a single parameterized test runs each and looks for part of the expected message.
 * The helpers let a test state a count that disagrees with the data, which is how several of those
 * faults are made.
 */
#include "zema/codec/residual_payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/base/le.h"
#include "zema/codec/xz.h"
#include "zema/format/zstd.h"

namespace zema::codec {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string i32s(std::initializer_list<int32_t> v) {
  std::string s;
  for (int32_t x : v) append_i32_le(s, x);
  return s;
}

std::string i16s(std::initializer_list<int16_t> v) {
  std::string s;
  for (int16_t x : v) append_i16_le(s, x);
  return s;
}

// A record from raw parts, so tests can damage any field.
std::string raw_record(float scale, const std::string& index_blob, uint32_t count,
                       const std::string& values_blob) {
  std::string r;
  append_f32_le(r, scale);
  append_u32_le(r, static_cast<uint32_t>(index_blob.size()));
  r += index_blob;
  // The count is the caller's claim and is not derived from the blobs, so a test can announce 3
  // outliers over an index of 2.
  append_u32_le(r, count);
  append_u32_le(r, static_cast<uint32_t>(values_blob.size()));
  return r + values_blob;
}

RecordDecoding how(uint64_t frame_values, bool lzma = true) {
  RecordDecoding h;
  h.lzma_values = lzma;
  h.frame_values = frame_values;
  return h;
}

// (element type, values codec): every record variant the reader accepts.
class FrameRecordRoundTrip
    : public ::testing::TestWithParam<std::tuple<ResidualElem, bool>> {};

TEST_P(FrameRecordRoundTrip, PositionsAndScaledValuesComeBack) {
  const auto [elem, lzma] = GetParam();
  // These are stored as the gaps 5, 4 and 31. The values all fit int8, so the same data serves
  // both element widths, and the scale 0.5 turns -3, 7, 100 into -1.5, 3.5, 50.
  const std::vector<int64_t> pos = {5, 9, 40};
  const std::vector<int16_t> vals = {-3, 7, 100};
  const std::string rec = write_frame_record(pos, vals, 0.5f, elem, lzma);
  RecordDecoding h = how(48, lzma);
  h.elem = elem;
  Outliers out;
  decode_frame_record(rec, h, out);
  EXPECT_EQ(out.positions, pos);
  EXPECT_THAT(out.values, ElementsAre(-1.5f, 3.5f, 50.0f));
}

INSTANTIATE_TEST_SUITE_P(Variants, FrameRecordRoundTrip,
                         ::testing::Combine(::testing::Values(ResidualElem::kInt8,
                                                              ResidualElem::kInt16),
                                            ::testing::Bool()));

TEST(FrameRecord, BandScalesReplaceTheRecordScale) {
  // The record's own scale of 9 must have no effect; if it were still applied, the first value
  // would come out as 18 instead of 2.
  const std::string rec = write_frame_record(std::vector<int64_t>{40, 42},
                                             std::vector<int16_t>{10, 10}, 9.0f,
                                             ResidualElem::kInt16);
  const std::vector<float> scales = {0.1f, 0.2f, 0.3f};
  RecordDecoding h = how(48);
  h.band_scales = scales;
  h.C = 3;
  Outliers out;
  decode_frame_record(rec, h, out);
  EXPECT_THAT(out.values, ElementsAre(10 * 0.2f, 10 * 0.1f));  // bands 1 and 0
}

TEST(FrameRecord, ACountOfZeroIsEmptyWhateverElseItHolds) {
  // Starts with one outlier so that the test also shows old contents being cleared.
  Outliers out{{1}, {1.0f}};
  decode_frame_record(empty_frame_record(), how(16), out);
  EXPECT_TRUE(out.positions.empty());
  // Neither blob is valid compressed data, so this passes only if decoding stops at the count.
  decode_frame_record(raw_record(2.0f, "junk", 0, "more junk"), how(16), out);
  EXPECT_TRUE(out.values.empty());
  // The bytes 00 00 80 3f are 1.0 in little-endian order, followed by three zero 32-bit fields.
  EXPECT_EQ(empty_frame_record(), std::string("\x00\x00\x80\x3f", 4) + std::string(12, '\0'));
}

TEST(ChunkedTail, RoundTripsShapeOffsetsAndRecords) {
  const CubeShape shape = checked_shape(3, 4, 4, 1, "test");
  const std::vector<std::string> recs = {
      empty_frame_record(),
      write_frame_record(std::vector<int64_t>{3}, std::vector<int16_t>{4}, 1.0f,
                         ResidualElem::kInt16),
      empty_frame_record()};
  const std::string tail = write_chunked_v1(shape, recs);
  ASSERT_EQ(tail[0], '\1');
  // read_chunked_v1 expects the shape at offset 0, so the leading byte is cut off.
  const ChunkedTail t = read_chunked_v1(std::string_view(tail).substr(1));
  EXPECT_EQ(t.shape, shape);
  EXPECT_THAT(t.offsets, ElementsAre(0u, 16u, 16u + recs[1].size(), 32u + recs[1].size()));
  EXPECT_EQ(t.records, recs[0] + recs[1] + recs[2]);
  // An empty main block still gets its 4-byte length, so the split must return an empty main and
  // the tail with its leading byte intact.
  const std::string payload = write_residual_payload("", tail);
  const ResidualParts parts = split_residual_payload(payload, true);
  EXPECT_TRUE(parts.main.empty());
  EXPECT_EQ(parts.tail, tail);
}

// (element type, codec): a main block of every readable kind.
class MainBlock : public ::testing::TestWithParam<std::tuple<ResidualElem, bool>> {};

TEST_P(MainBlock, DecodesTheElementsAfterTheHeader) {
  const auto [elem, lzma] = GetParam();
  std::string content(16, '\x7f');  // header words are not interpreted
  // 0x04 and 0xfa are the int8 values 4 and -6, which 0.5 scales to 2 and -3, so all three element
  // kinds share one expected result.
  if (elem == ResidualElem::kInt8) content += std::string("\x04\xfa", 2);
  if (elem == ResidualElem::kInt16) content += i16s({4, -6});
  if (elem == ResidualElem::kFloat16) content += std::string("\x00\x40\x00\xc2", 4);  // 2, -3
  const std::string block = lzma ? xz_compress(content) : format::fast_compress(content);
  std::vector<float> out(2);
  // The 9 would show up as 18 and -27 if half floats were scaled.
  decode_main_residuals(block, lzma, elem, elem == ResidualElem::kFloat16 ? 9.0f : 0.5f, out);
  // Integers are scaled by 0.5; half floats are not scaled at all.
  EXPECT_THAT(out, ElementsAre(2.0f, -3.0f));
}

INSTANTIATE_TEST_SUITE_P(Kinds, MainBlock,
                         ::testing::Combine(::testing::Values(ResidualElem::kInt8,
                                                              ResidualElem::kInt16,
                                                              ResidualElem::kFloat16),
                                            ::testing::Bool()));

std::string bitmap_tail(const std::string& bits, float scale, const std::string& values,
                        bool lzma) {
  std::string t("\x01", 1);
  // The shape 1 x 2 x 2 x 4 has 16 values, so a full bitmap is 2 bytes.
  t += i32s({1, 2, 2, 4});
  const std::string b = format::fast_compress(bits);
  append_u32_le(t, static_cast<uint32_t>(b.size()));
  t += b;
  append_f32_le(t, scale);
  const std::string v = lzma ? xz_compress(values) : format::fast_compress(values);
  append_u32_le(t, static_cast<uint32_t>(v.size()));
  return t + v;
}

TEST(BitmapTail, SetBitsTakeTheScaledValuesInOrder) {
  for (bool lzma : {false, true}) {
    // 0x80 sets the first bit and 0x01 the last of the second byte, giving positions 0 and 15; 10
    // and -4 times 0.25 are 2.5 and -1.
    const Outliers o = read_bitmap_v1(bitmap_tail("\x80\x01", 0.25f, i16s({10, -4}), lzma), lzma, 16);
    EXPECT_THAT(o.positions, ElementsAre(0, 15));
    EXPECT_THAT(o.values, ElementsAre(2.5f, -1.0f));
  }
}

TEST(OutlierList, ReadsPositionsAndSingleOrHalfValues) {
  std::string t;
  append_u32_le(t, 2);
  append_i64_le(t, 3);
  append_i64_le(t, 7);
  // Read in little-endian order these are 0x3f800000 and 0xc0000000, the single floats 1 and -2.
  const std::string single = t + std::string("\x00\x00\x80\x3f\x00\x00\x00\xc0", 8);
  const Outliers a = read_outlier_list(single, false);
  EXPECT_THAT(a.positions, ElementsAre(3, 7));
  EXPECT_THAT(a.values, ElementsAre(1.0f, -2.0f));
  const Outliers b = read_outlier_list(t + std::string("\x00\x3c\x00\xc0", 4), true);
  EXPECT_THAT(b.values, ElementsAre(1.0f, -2.0f));
}

TEST(OutlierList, ACountOfZeroReadsAsNoOutliers) {
  for (const bool half : {false, true}) {
    // Four zero bytes are a complete list: the position and value ranges are both empty and start
    // exactly at the end of the tail, which take accepts.
    const Outliers o = read_outlier_list(std::string(4, '\0'), half);
    EXPECT_TRUE(o.positions.empty());
    EXPECT_TRUE(o.values.empty());
  }
}

// Damaged payloads: each is refused with a ValueError whose message names the fault.
struct Damaged {
  // Shown through SCOPED_TRACE when a case fails, since the test itself is known only by its
  // index.
  const char* name;
  std::function<void()> decode;
  const char* message;
};

std::string chunked(std::initializer_list<int32_t> shape, uint32_t n,
                    std::initializer_list<uint64_t> offsets, const std::string& area) {
  // Starts at the shape, without the leading byte, as read_chunked_v1 expects. n is written as
  // given, independent of the number of offsets, so the two can disagree.
  std::string t = i32s(shape);
  append_u32_le(t, n);
  for (uint64_t o : offsets) append_u64_le(t, o);
  return t + area;
}

void decode_record(const std::string& rec, uint64_t frame_values = 48) {
  Outliers out;
  decode_frame_record(rec, how(frame_values), out);
}

std::string zstd_i32s(std::initializer_list<int32_t> v) { return format::fast_compress(i32s(v)); }
std::string xz_i16s(std::initializer_list<int16_t> v) { return xz_compress(i16s(v)); }

const std::vector<Damaged>& damaged_residuals() {
  // Being static inside the function, the table is built on first use. That lets
  // INSTANTIATE_TEST_SUITE_P ask for its size during static initialization, and keeps returned
  // references valid.
  static const std::vector<Damaged> cases = {
      {"FramedPayloadCut", [] { split_residual_payload("\x01\x00", true); }, "truncated"},
      {"MainLengthPastEnd", [] { split_residual_payload(std::string("\x09\0\0\0abc", 7), true); },
       "runs past"},
      {"MainBlockOneShort",
       [] {
         std::vector<float> out(3);
         // The block has 16 + 4 bytes and three int16 values would need 22, so the count falls one
         // short.
         decode_main_residuals(format::fast_compress(std::string(16, '\0') + i16s({1, 2})), false,
                               ResidualElem::kInt16, 1.0f, out);
       },
       "Residual size mismatch! Expected 3, got 2."},
      {"MainBlockOddBytes",
       [] {
         std::vector<float> out(1);
         // 19 - 16 leaves 3 bytes, which is no whole number of int16 values. It fits the 20-byte
         // buffer made for one output value plus the spare, so the check on odd sizes is what
         // fires.
         decode_main_residuals(xz_compress(std::string(19, '\0')), true, ResidualElem::kInt16,
                               1.0f, out);
       },
       "not whole 2-byte"},
      {"ChunkedCountMismatch", [] { read_chunked_v1(chunked({3, 4, 4, 1}, 3, {0, 0, 0}, "")); },
       "chunked_v1 offset count mismatch: expected 4, got 3"},
      {"ChunkedNegativeShape", [] { read_chunked_v1(chunked({1, -4, 4, 1}, 2, {0, 0}, "")); },
       "negative"},
      {"ChunkedShapeOverflows",
       [] { read_chunked_v1(chunked({0x7fffffff, 0x7fffffff, 0x7fffffff, 8}, 0, {}, "")); },
       "overflows"},
      {"ChunkedTableCut", [] { read_chunked_v1(chunked({2, 4, 4, 1}, 3, {0, 16}, "")); },
       "offset table truncated"},
      {"ChunkedOffsetsDecrease",
       [] { read_chunked_v1(chunked({2, 4, 4, 1}, 3, {0, 16, 8}, std::string(16, '\0'))); },
       "decrease"},
      {"ChunkedAreaCut",
       [] { read_chunked_v1(chunked({1, 4, 4, 1}, 2, {0, 64}, empty_frame_record())); },
       "past the 16-byte record area"},
      {"RecordShort", [] { decode_record(std::string(10, '\0')); }, "truncated"},
      {"RecordIndexPastEnd",
       [] {
         std::string r = raw_record(1.0f, zstd_i32s({1}), 1, xz_i16s({1}));
         // Cuts just after the two 4-byte fields, leaving one byte of an index blob whose length
         // says more.
         decode_record(r.substr(0, 9));
       },
       "truncated"},
      {"RecordValuesPastEnd",
       [] {
         std::string r = raw_record(1.0f, zstd_i32s({1}), 1, xz_i16s({1}));
         decode_record(r.substr(0, r.size() - 1));
       },
       "truncated"},
      {"CountAboveIndex", [] { decode_record(raw_record(1.0f, zstd_i32s({1, 2}), 3, xz_i16s({1, 2, 3}))); },
       "Outlier index blob holds 8 bytes once decompressed; 12 expected"},
      {"CountAboveValues", [] { decode_record(raw_record(1.0f, zstd_i32s({1, 2}), 2, xz_i16s({1}))); },
       "Outlier values blob"},
      {"CountPastFrame", [] { decode_record(raw_record(1.0f, "", 0xFFFFFFFF, ""), 48); },
       "in a frame of 48 values"},
      {"NegativeFirstDelta", [] { decode_record(raw_record(1.0f, zstd_i32s({-1}), 1, xz_i16s({1}))); },
       "delta -1 at entry 0"},
      {"ZeroDelta", [] { decode_record(raw_record(1.0f, zstd_i32s({4, 0}), 2, xz_i16s({1, 2}))); },
       "delta 0 at entry 1"},
      {"PositionPastFrame", [] { decode_record(raw_record(1.0f, zstd_i32s({40, 8}), 2, xz_i16s({1, 2}))); },
       "position 48 at entry 1"},
      {"ValuesNotXz", [] { decode_record(raw_record(1.0f, zstd_i32s({1}), 1, "xx")); },
       "Outlier values blob"},
      {"BitmapValueCountMismatch",
       [] { read_bitmap_v1(bitmap_tail("\x80\x01\x80", 1.0f, i16s({1, 2}), false), false, 16); },
       "holds 3 bytes once decompressed; its 16 bits need at most 2"},
      {"BitmapThreeBitsTwoValues",
       [] { read_bitmap_v1(bitmap_tail("\x80\x03", 1.0f, i16s({1, 2}), true), true, 16); },
       "Outlier bitmap / value count mismatch: 3 vs 2"},
      {"BitmapPastDense",
       [] { read_bitmap_v1(bitmap_tail(std::string("\x00\x01", 2), 1.0f, i16s({1}), false), false, 8); },
       "position 15"},
      {"ListCut",
       [] {
         std::string t;
         // 1000 positions need 8000 bytes, and 16 follow.
         append_u32_le(t, 1000);
         read_outlier_list(t + std::string(16, '\0'), false);
       },
       "Outlier list positions truncated"},
  };
  return cases;
}

class DamagedResidual : public ::testing::TestWithParam<size_t> {};

TEST_P(DamagedResidual, IsRefusedWithItsError) {
  const Damaged& c = damaged_residuals()[GetParam()];
  SCOPED_TRACE(c.name);
  EXPECT_THAT(testutil::message_of<ValueError>(c.decode), HasSubstr(c.message));
}

// The range follows the table's size, so a new case there runs without further changes.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedResidual,
                         ::testing::Range<size_t>(0, damaged_residuals().size()));

}  // namespace
}  // namespace zema::codec
