/*
 * Pins down how text and JSON values turn into 64-bit integers and doubles, with Python's int()
 * and float() as the yardstick. One table of texts drives two parameterized tests, so a row states
 * both readings of the same text, the float one down to its bits. The plain-decimal parser is then
 * compared with the float reading which that table fixes. The JSON tests cover truncation, the
 * edges of the 64-bit range and the exact error messages.
 */
#include "zema/base/number_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema {
namespace {

using testutil::message_of;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr IntTextFault kNone = IntTextFault::kNone;
constexpr IntTextFault kMalformed = IntTextFault::kMalformed;
constexpr IntTextFault kOutOfRange = IntTextFault::kOutOfRange;

// Digits past where a naive parser stops looking decide these roundings.
const std::string kLongFraction = "0." + std::string(800, '1');
// 2e-308 lies below the smallest normal double, about 2.225e-308, so this one is rounded at the
// reduced precision of subnormals. The last 1 is far too small to move the result off 2e-308.
const std::string kLongSubnormal = "2." + std::string(760, '0') + "1e-308";
// 2^53 + 1 and a little: just above the tie between 2^53 and 2^53 + 2.
const std::string kJustAboveHalfway = "9007199254740993." + std::string(800, '0') + "1";

// One text with both expected readings, which are independent: "1e3" is malformed as an integer
// but 1000.0 as a float, and "99999999999999999999" is out of range as an integer but 1e+20 as a
// float.
struct TextCase {
  std::string text;
  IntTextFault int_fault;  // kOutOfRange: int() gives an integer beyond 64 bits
  // Compared only when int_fault is kNone; rows with a fault carry 0 as a filler.
  int64_t int_value;
  bool float_ok;
  // Ignored when float_ok is false. A NaN here accepts any NaN.
  double float_value;
};

class PythonOracle : public testing::TestWithParam<TextCase> {};

TEST_P(PythonOracle, IntOfTextMatchesPythonInt) {
  const TextCase& c = GetParam();
  const IntText got = int_of_text(c.text);
  EXPECT_EQ(got.fault, c.int_fault);
  // After an expected fault the value is not looked at, so these tests promise nothing about what
  // it holds then.
  if (c.int_fault == kNone) EXPECT_EQ(got.value, c.int_value);
}

TEST_P(PythonOracle, FloatOfTextMatchesPythonFloat) {
  const TextCase& c = GetParam();
  const std::optional<double> got = float_of_text(c.text);
  // An ASSERT, not an EXPECT: on a mismatch the test must stop here, since the code below
  // dereferences got and relies on float_value being meaningful.
  ASSERT_EQ(got.has_value(), c.float_ok);
  if (!got) return;
  // NaN needs its own branch because its sign and payload are not part of the expectation: "-nan"
  // is listed with the same kNaN as "nan".
  if (std::isnan(c.float_value)) {
    EXPECT_TRUE(std::isnan(*got));
  } else {  // bit for bit: the sign of a zero counts, and so does the last place
    // Comparing with == would let 0.0 pass for -0.0, and the rows "-0" and "-1e-999" expect the
    // negative zero.
    EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(c.float_value)) << *got;
  }
}

// Produced by Python 3.11's int(text) and float(text) over these texts: an int() outside
// 64 bits is kOutOfRange, a ValueError kMalformed / false; floats are float()'s repr.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Texts, PythonOracle,
    testing::Values(
        TextCase{"1_000", kNone, 1000, true, 1000.0},
        TextCase{"_1", kMalformed, 0, false, 0.0},
        TextCase{"1__0", kMalformed, 0, false, 0.0},
        TextCase{"1_", kMalformed, 0, false, 0.0},
        TextCase{" 12 ", kNone, 12, true, 12.0},
        TextCase{"\x09-17\x0a", kNone, -17, true, -17.0},
        TextCase{"+5", kNone, 5, true, 5.0},
        TextCase{"-0", kNone, 0, true, -0.0},
        TextCase{"00012", kNone, 12, true, 12.0},
        TextCase{"0_0", kNone, 0, true, 0.0},
        TextCase{"0x10", kMalformed, 0, false, 0.0},
        TextCase{"1e3", kMalformed, 0, true, 1000.0},
        TextCase{"1E+5", kMalformed, 0, true, 100000.0},
        TextCase{"1e1_0", kMalformed, 0, true, 10000000000.0},
        TextCase{"1_0e1", kMalformed, 0, true, 100.0},
        TextCase{"1._5", kMalformed, 0, false, 0.0},
        TextCase{"1_.5", kMalformed, 0, false, 0.0},
        TextCase{"1.5_", kMalformed, 0, false, 0.0},
        TextCase{"-_1", kMalformed, 0, false, 0.0},
        TextCase{"nan(1)", kMalformed, 0, false, 0.0},
        TextCase{"nan", kMalformed, 0, true, kNaN},
        TextCase{"-nan", kMalformed, 0, true, kNaN},
        TextCase{"+NaN", kMalformed, 0, true, kNaN},
        TextCase{"-inf", kMalformed, 0, true, -kInf},
        TextCase{"Infinity", kMalformed, 0, true, kInf},
        TextCase{"iNfInItY", kMalformed, 0, true, kInf},
        TextCase{"infinit", kMalformed, 0, false, 0.0},
        TextCase{"inf_", kMalformed, 0, false, 0.0},
        TextCase{"1e999", kMalformed, 0, true, kInf},
        TextCase{"-1e999", kMalformed, 0, true, -kInf},
        TextCase{"1e-999", kMalformed, 0, true, 0.0},
        TextCase{"-1e-999", kMalformed, 0, true, -0.0},
        TextCase{"4.9e-324", kMalformed, 0, true, 5e-324},
        TextCase{"2e-324", kMalformed, 0, true, 0.0},
        TextCase{"3e-324", kMalformed, 0, true, 5e-324},
        TextCase{"1.7976931348623157e308", kMalformed, 0, true, 1.7976931348623157e+308},
        TextCase{"1.7976931348623159e308", kMalformed, 0, true, kInf},
        TextCase{"0e99999999999999999999", kMalformed, 0, true, 0.0},
        TextCase{"0.1", kMalformed, 0, true, 0.1},
        TextCase{"0.30000000000000004", kMalformed, 0, true, 0.30000000000000004},
        TextCase{"9007199254740993", kNone, 9007199254740993, true, 9007199254740992.0},
        TextCase{"1_0.5", kMalformed, 0, true, 10.5},
        TextCase{"1.", kMalformed, 0, true, 1.0},
        TextCase{".5", kMalformed, 0, true, 0.5},
        TextCase{".", kMalformed, 0, false, 0.0},
        TextCase{"e5", kMalformed, 0, false, 0.0},
        TextCase{"1e", kMalformed, 0, false, 0.0},
        TextCase{"", kMalformed, 0, false, 0.0},
        TextCase{" ", kMalformed, 0, false, 0.0},
        TextCase{"+", kMalformed, 0, false, 0.0},
        TextCase{"-", kMalformed, 0, false, 0.0},
        TextCase{"+-1", kMalformed, 0, false, 0.0},
        TextCase{"- 1", kMalformed, 0, false, 0.0},
        TextCase{"1 2", kMalformed, 0, false, 0.0},
        TextCase{"12abc", kMalformed, 0, false, 0.0},
        TextCase{"9223372036854775807", kNone, INT64_MAX, true, 9.223372036854776e+18},
        TextCase{"9223372036854775808", kOutOfRange, 0, true, 9.223372036854776e+18},
        TextCase{"-9223372036854775808", kNone, INT64_MIN, true, -9.223372036854776e+18},
        TextCase{"-9223372036854775809", kOutOfRange, 0, true, -9.223372036854776e+18},
        TextCase{"99999999999999999999", kOutOfRange, 0, true, 1e+20},
        TextCase{"1000000000000000000000000000000", kOutOfRange, 0, true, 1e+30},
        TextCase{kLongFraction, kMalformed, 0, true, 0.1111111111111111},
        TextCase{kLongSubnormal, kMalformed, 0, true, 2e-308},
        TextCase{kJustAboveHalfway, kMalformed, 0, true, 9007199254740994.0},
        TextCase{"\xd9\xa1\xd9\xa2", kNone, 12, true, 12.0},  // Arabic-Indic digits
        TextCase{"\xd9\xa1.\xd9\xa5", kMalformed, 0, true, 1.5},
        TextCase{"\xd9\xa1_\xd9\xa2", kNone, 12, true, 12.0},
        TextCase{"\xef\xbc\x91\xef\xbc\x92", kNone, 12, true, 12.0},  // fullwidth digits
        // No-break space before, ideographic space after.
        TextCase{"\xc2\xa0" "12\xe3\x80\x80", kNone, 12, true, 12.0},
        TextCase{"\xc2\x85" "12", kNone, 12, true, 12.0},  // next line, U+0085
        TextCase{"1\xc2\xa0" "2", kMalformed, 0, false, 0.0},
        // A separator str.isspace() knows, but ASCII, so not stripped.
        TextCase{"\x1c" "12", kMalformed, 0, false, 0.0},
        TextCase{std::string("1\x00", 2), kMalformed, 0, false, 0.0},
        TextCase{"\xc2\xbd", kMalformed, 0, false, 0.0},  // one half: numeric, not a digit
        TextCase{"\x7f" "1", kMalformed, 0, false, 0.0}));
// clang-format on

TEST(NumberText, BytesThatAreNotUtf8AreNoNumber) {
  // An environment value may hold any bytes; Python would see lone surrogates there.
  for (const char* text : {"1\xff", "\xff", "1\xd9", "\xc0\xb1", "\xed\xa0\x80"}) {
    // The samples break UTF-8 in different ways: \xff occurs in no sequence, \xd9 lacks its second
    // byte, \xc0\xb1 is an overlong form of the digit 1, and \xed\xa0\x80 encodes a surrogate. A
    // lenient decoder could take the overlong form for a number.
    EXPECT_EQ(int_of_text(text).fault, kMalformed) << text;
    EXPECT_FALSE(float_of_text(text)) << text;
  }
}

// Holds decimal_to_double to a narrower grammar than float_of_text, but to the same rounding where
// both take the text.
TEST(DecimalToDouble, TakesOnlyPlainDecimalsAndRoundsLikeFloat) {
  for (const char* text : {"0.1", "-1e400", "1e-400", "-0", "123456789012345678901234567890"}) {
    // The dereference needs float_of_text to accept each text in this list, so add only valid
    // numbers. Comparing bits keeps the sign of "-0", and the exponents of 400 check that overflow
    // gives an infinity and underflow a zero instead of an error.
    EXPECT_EQ(std::bit_cast<uint64_t>(decimal_to_double(text)),
              std::bit_cast<uint64_t>(*float_of_text(text)))
        << text;
  }
  // The signed, padded, underscored, nan and inf forms are fine for Python's float() and still
  // must throw here. The empty text, the lone sign and the bare exponent are numbers to neither.
  for (const char* text : {"+1", " 1", "1_0", "nan", "inf", "0x1p3", "", "-", "1e"}) {
    EXPECT_THROW(decimal_to_double(text), ValueError) << text;
  }
}

// ---- JSON values ----

constexpr IntWording kWording{"int() needs a number, not ", "{} is beyond 64 bits",
                              "float {} is beyond 64 bits"};

// A JSON value that converts without error, with its integer; inputs that must throw are in
// IntOfJsonErrors.
struct JsonIntCase {
  Json in;
  int64_t out;
};

class IntOfJson : public testing::TestWithParam<JsonIntCase> {};

TEST_P(IntOfJson, ConvertsAsPythonInt) {
  EXPECT_EQ(int_of_json(GetParam().in, kWording), GetParam().out);
}

// Fractions are cut toward zero, so -2.9 gives -2 and not -3. The range edges are exact: -2^63 is
// itself a double and fits, while 9223372036854774784 is 2^63 - 1024, the largest double below
// 2^63. Text follows the same rules as int_of_text, with spaces and underscores allowed.
INSTANTIATE_TEST_SUITE_P(Values, IntOfJson,
                         testing::Values(JsonIntCase{true, 1}, JsonIntCase{false, 0},
                                         JsonIntCase{-7, -7},
                                         JsonIntCase{uint64_t{INT64_MAX}, INT64_MAX},
                                         JsonIntCase{2.9, 2}, JsonIntCase{-2.9, -2},
                                         JsonIntCase{-0.0, 0},
                                         JsonIntCase{-9223372036854775808.0, INT64_MIN},
                                         JsonIntCase{9223372036854774784.0, 9223372036854774784},
                                         JsonIntCase{" 1_000 ", 1000}));

// Bad literals, NaN and infinities get Python's own messages; range and type errors are built from
// the wording the caller passes in.
TEST(IntOfJsonErrors, PythonsMessagesAndTheCallersOwn) {
  auto value_error = [](const Json& v) {
    return message_of<ValueError>([&] { int_of_json(v, kWording); });
  };
  EXPECT_EQ(value_error(Json("1e3")), "invalid literal for int() with base 10: '1e3'");
  EXPECT_EQ(value_error(Json(kNaN)), "cannot convert float NaN to integer");
  // Infinity is told apart from a finite float that is merely too large, and the message drops its
  // sign.
  EXPECT_EQ(value_error(Json(-kInf)), "cannot convert float infinity to integer");
  // The number is quoted without the white space around it.
  EXPECT_EQ(value_error(Json(" 99999999999999999999\n")), "99999999999999999999 is beyond 64 bits");
  // 2^63 is one more than INT64_MAX, so it is the first unsigned value that must be refused.
  EXPECT_EQ(value_error(Json(uint64_t{1} << 63)), "9223372036854775808 is beyond 64 bits");
  // Floats use the third wording, with the value written as Python's repr would. This is the first
  // double past the range, next after the 9223372036854774784.0 accepted above.
  EXPECT_EQ(value_error(Json(9223372036854775808.0)),
            "float 9.223372036854776e+18 is beyond 64 bits");
  EXPECT_EQ(value_error(Json(-1e300)), "float -1e+300 is beyond 64 bits");
  // The type name, in quotes, is appended to the first wording, and null goes by its Python name.
  EXPECT_EQ(message_of<TypeError>([] { int_of_json(Json(), kWording); }),
            "int() needs a number, not 'NoneType'");
  EXPECT_THROW(int_of_json(Json::array(), kWording), TypeError);
  EXPECT_THROW(int_of_json(Json::object(), kWording), TypeError);
}

TEST(FloatOfJson, ConvertsAsPythonFloat) {
  EXPECT_EQ(float_of_json(Json(true)), 1.0);
  EXPECT_EQ(float_of_json(Json(-3)), -3.0);
  // UINT64_MAX is 2^64 - 1, which a double cannot hold, so it rounds up to 2^64. Reading it as a
  // signed value would give -1.0.
  EXPECT_EQ(float_of_json(Json(UINT64_MAX)), 18446744073709551616.0);
  EXPECT_EQ(float_of_json(Json(9007199254740993)), 9007199254740992.0);  // ties to even
  EXPECT_EQ(float_of_json(Json(0.25)), 0.25);
  // Text too large for a double becomes infinity, not an error, unlike the range errors of
  // int_of_json.
  EXPECT_EQ(float_of_json(Json("1e999")), kInf);
  EXPECT_EQ(message_of<ValueError>([] { float_of_json(Json("nan(1)")); }),
            "could not convert string to float: 'nan(1)'");
  EXPECT_EQ(message_of<TypeError>([] { float_of_json(Json::array({1})); }),
            "float() argument must be a string or a real number, not 'list'");
  EXPECT_THROW(float_of_json(Json()), TypeError);
}

}  // namespace
}  // namespace zema
