/*
 * Checks JSON reading and writing, and the Python-style text helpers around them, against fixed
 * expected texts. Tables of cases feed the parameterized tests: a row's text goes through
 * parse_json, then usually through dump_json, and the result is compared as text, bits or error
 * message. The plain tests cover what a table row can't show well, such as number kinds, key
 * order, nesting depth and random doubles. Several checks need both directions to agree, so a
 * failure there can come from the reader or the writer. The tests share only constant data and can
 * run in any order.
 */
#include "zema/base/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "zema/base/error.h"

// Expected texts below come from CPython 3.11's json module and float repr.

namespace zema {
namespace {

// The input is given as the raw bits of the double, so a row doesn't depend on how the compiler
// reads a decimal literal, and 0.0 and -0.0 stay distinct.
struct FloatCase {
  uint64_t bits;
  const char* repr;
};

// Rows run under the suite name Python/FloatReprTest, while the plain TESTs below that use the
// same name run as FloatReprTest. A test filter has to allow for both.
class FloatReprTest : public ::testing::TestWithParam<FloatCase> {};

// Goes both ways for each row: bits to text through both formatters, then text back to bits
// through the parser. For finite values float_repr and json_float_text must agree.
TEST_P(FloatReprTest, MatchesPythonAndRoundTrips) {
  const double v = std::bit_cast<double>(GetParam().bits);
  EXPECT_EQ(float_repr(v), GetParam().repr);
  EXPECT_EQ(json_float_text(v), GetParam().repr);
  const Json back = parse_json(GetParam().repr);
  // Needed before the bit comparison: get<double>() would also convert an integer, so text that
  // lost its ".0" could otherwise pass unnoticed.
  ASSERT_TRUE(back.is_number_float());
  // Compares bits because == treats -0.0 and 0.0 as equal and would miss a lost sign.
  EXPECT_EQ(std::bit_cast<uint64_t>(back.get<double>()), GetParam().bits);
}

// The rows include both sides of each switch in notation. 9999999999999998.0 is written out, and
// the next double up is 1e+16; 0.0001 is written out, and the next double down is
// 9.999999999999999e-05. Others are the smallest subnormal (5e-324), the smallest normal and the
// largest finite double, both zeros, and a spread of magnitudes and signs that need up to 17
// digits.
INSTANTIATE_TEST_SUITE_P(
    Python, FloatReprTest,
    ::testing::Values(
        FloatCase{0x3fb999999999999aull, "0.1"}, FloatCase{0x4341c37937e08000ull, "1e+16"},
        FloatCase{0x3ee4f8b588e368f1ull, "1e-05"}, FloatCase{0x419d6f3454000000ull, "123456789.0"},
        FloatCase{0x0000000000000001ull, "5e-324"},
        FloatCase{0x7fefffffffffffffull, "1.7976931348623157e+308"},
        FloatCase{0x8000000000000000ull, "-0.0"}, FloatCase{0x0000000000000000ull, "0.0"},
        FloatCase{0x4480f0cf064dd592ull, "1e+22"}, FloatCase{0x3f1a36e2eb1c432dull, "0.0001"},
        FloatCase{0x434aa535d3d0c000ull, "1.5e+16"},
        FloatCase{0x4341c37937e07fffull, "9999999999999998.0"},
        FloatCase{0x430c6bf526340000ull, "1000000000000000.0"},
        FloatCase{0x3f202e4b6ce5dc68ull, "0.00012345"}, FloatCase{0x3ff0000000000000ull, "1.0"},
        FloatCase{0xc004000000000000ull, "-2.5"}, FloatCase{0x4059000000000000ull, "100.0"},
        FloatCase{0x0010000000000000ull, "2.2250738585072014e-308"},
        FloatCase{0x3fd5555555555555ull, "0.3333333333333333"},
        FloatCase{0x43e56a95319d63e1ull, "1.2345678901234567e+19"},
        FloatCase{0x3f1a36e2eb1c432dull, "0.0001"},
        FloatCase{0x3f1a36e2eb1c432cull, "9.999999999999999e-05"},
        FloatCase{0xf2a74de452e6b438ull, "-1.989032661366619e+244"},
        FloatCase{0x6513270e269e0d37ull, "7.761117632285041e+178"},
        FloatCase{0x0c5c7fd0a6a3a450ull, "3.980498358697587e-249"},
        FloatCase{0xd23f0824128b2f33ull, "-1.5432835417340557e+88"},
        FloatCase{0x1818e811892f902bull, "1.3647584518757569e-192"},
        FloatCase{0x9531985d5d9dc9f8ull, "-1.3701135617873088e-206"},
        FloatCase{0xe8e25d940ed90475ull, "-1.7160537630466207e+197"},
        FloatCase{0x36f675cc81e74ef5ull, "6.294675241195386e-44"},
        FloatCase{0x1600a35a099950d8ull, "1.0613447212142254e-202"},
        FloatCase{0x6b0d549b6f03675aull, "4.708325160387546e+207"},
        FloatCase{0x3d9c172411e20b8full, "6.387016158513563e-12"},
        FloatCase{0x8d116ece1738f7d9ull, "-9.973130378568733e-246"},
        FloatCase{0x0f21ddb66cad4a26ull, "8.779753225680271e-236"},
        FloatCase{0x90c192cfd3ac94afull, "-5.795503248498993e-228"},
        FloatCase{0xf28c105d1fb17c23ull, "-5.988180159386011e+243"},
        FloatCase{0xa170b33839263059ull, "-1.306052388527796e-147"},
        FloatCase{0x41bcea06c1ee48e9ull, "485099201.9308"},
        FloatCase{0x4184be9ff56803d1ull, "43504638.67578853"},
        FloatCase{0x438c4cd2eca665beull, "2.5490458064222406e+17"},
        FloatCase{0x415f7bc460000000ull, "8253201.5"},
        FloatCase{0x40a782bf389fda92ull, "3009.373478885108"},
        FloatCase{0x4171dff5f575d29cull, "18743135.341265306"},
        FloatCase{0x0000000000000000ull, "0.0"},
        FloatCase{0x3efc99922d4a44acull, "2.7274977429107727e-05"},
        FloatCase{0x416886cf7d14ff70ull, "12859003.908813208"},
        FloatCase{0xc10f673125109071ull, "-257254.143098"},
        FloatCase{0xc01c8f0a7b45f5cfull, "-7.139688421387702"},
        FloatCase{0x405b62562d120c9full, "109.53650976908328"}));

// This is where the two formatters part: float_repr uses Python's own words, json_float_text the
// words that parse_json reads back.
TEST(FloatReprTest, NonFiniteWords) {
  const double inf = HUGE_VAL;
  EXPECT_EQ(float_repr(std::nan("")), "nan");
  EXPECT_EQ(float_repr(inf), "inf");
  EXPECT_EQ(float_repr(-inf), "-inf");
  EXPECT_EQ(json_float_text(std::nan("")), "NaN");
  EXPECT_EQ(json_float_text(inf), "Infinity");
  EXPECT_EQ(json_float_text(-inf), "-Infinity");
}

TEST(FloatReprTest, RandomBitPatternsRoundTrip) {
  // The fixed seed gives the same sequence on each run, so a failure can be reproduced.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    const uint64_t bits = rng();
    const double v = std::bit_cast<double>(bits);
    // A pattern whose exponent bits are all ones is an infinity or a NaN, about one in 2048.
    // float_repr writes those as inf or nan, which parse_json refuses, so they can't make the
    // round trip.
    if (!std::isfinite(v)) continue;
    const std::string text = float_repr(v);
    // ASSERT stops at the first mismatch instead of printing thousands, and the text shows which
    // value failed.
    ASSERT_EQ(std::bit_cast<uint64_t>(parse_json(text).get<double>()), bits) << text;
  }
}

// The values of the dump cases, as read first.
constexpr const char* kDumpSources[] = {
    R"({"a": [1, 2.5, {"b": null, "c": [true, false]}], "e": {}, "f": [], "g": "x", "h": [[]], "i": -7})",
    R"({"b": 1, "a": {"z": [1e+16, 1e-05, -0.0], "y": NaN}, "é": Infinity, "Z": -Infinity, "aa": 18446744073709551615, "": -9223372036854775808})",
    R"(["\u00e9", "\u65e5\u672c", "\ud83d\ude00", "\u0000\u0001\u001f\u007f", "\"\\\n\r\t\b\f/", "\u2028", "a\udbff\udfffb", {"\u043a\u043b\u044e\u0447": "\u0437\u043d\u0430\u0447\u0435\u043d\u0438\u0435"}])",
    "[]",
    "{}",
    R"("plain")",
    R"([[[1]], {"k": {"k": {}}}])",
};

// One call of dump_json: which source to parse, the options to write it with, and the exact text
// wanted.
struct DumpCase {
  int source;  // index into kDumpSources
  // With nullopt the whole value goes on one line. 0 is different: it still breaks lines, but adds
  // no leading blanks.
  std::optional<int> indent;
  bool ensure_ascii;
  bool sort_keys;
  const char* item_separator;  // "" for the default
  // An empty string keeps the default here too. A separator containing '=' also turns off the
  // read-back check in the test below.
  const char* key_separator;
  const char* expected;
};

class DumpJsonTest : public ::testing::TestWithParam<DumpCase> {};

// Parses the source, writes it with the row's options and compares the full text, so key order,
// blanks and escapes all count.
TEST_P(DumpJsonTest, MatchesPythonDumps) {
  const DumpCase& c = GetParam();
  JsonWriteOptions o;
  o.indent = c.indent;
  o.ensure_ascii = c.ensure_ascii;
  o.sort_keys = c.sort_keys;
  // An option is set only when the row names one, because the default depends on the indent: ", "
  // on one line, but a bare "," before a line break. The row with indent 3 sets ", " itself and so
  // expects a blank at the end of those lines.
  if (*c.item_separator) o.item_separator = c.item_separator;
  if (*c.key_separator) o.key_separator = c.key_separator;
  const Json value = parse_json(kDumpSources[c.source]);
  const std::string text = dump_json(value, o);
  EXPECT_EQ(text, c.expected);
  // What we write reads back to the same value (compared as text: NaN != NaN).
  if (std::string_view(c.key_separator).find('=') == std::string_view::npos) {
    // Writing again with the same options must give the same text, which also shows that reading
    // keeps the key order. Output with " = " between key and value is not JSON and could not be
    // parsed, hence the condition.
    EXPECT_EQ(dump_json(parse_json(text), o), text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Python, DumpJsonTest,
    ::testing::Values(
        DumpCase{
            0, std::nullopt, true, false, "", "",
            R"({"a": [1, 2.5, {"b": null, "c": [true, false]}], "e": {}, "f": [], "g": "x", "h": [[]], "i": -7})"},
        DumpCase{0, 0, true, false, "", "",
                 R"({
"a": [
1,
2.5,
{
"b": null,
"c": [
true,
false
]
}
],
"e": {},
"f": [],
"g": "x",
"h": [
[]
],
"i": -7
})"},
        DumpCase{0, 2, true, false, "", "",
                 R"({
  "a": [
    1,
    2.5,
    {
      "b": null,
      "c": [
        true,
        false
      ]
    }
  ],
  "e": {},
  "f": [],
  "g": "x",
  "h": [
    []
  ],
  "i": -7
})"},
        DumpCase{0, 4, true, false, "", "",
                 R"({
    "a": [
        1,
        2.5,
        {
            "b": null,
            "c": [
                true,
                false
            ]
        }
    ],
    "e": {},
    "f": [],
    "g": "x",
    "h": [
        []
    ],
    "i": -7
})"},
        DumpCase{
            0, std::nullopt, false, false, "", "",
            R"({"a": [1, 2.5, {"b": null, "c": [true, false]}], "e": {}, "f": [], "g": "x", "h": [[]], "i": -7})"},
        DumpCase{0, 2, false, false, "", "",
                 R"({
  "a": [
    1,
    2.5,
    {
      "b": null,
      "c": [
        true,
        false
      ]
    }
  ],
  "e": {},
  "f": [],
  "g": "x",
  "h": [
    []
  ],
  "i": -7
})"},
        DumpCase{
            0, std::nullopt, true, true, "", "",
            R"({"a": [1, 2.5, {"b": null, "c": [true, false]}], "e": {}, "f": [], "g": "x", "h": [[]], "i": -7})"},
        DumpCase{0, 1, false, true, "", "",
                 R"({
 "a": [
  1,
  2.5,
  {
   "b": null,
   "c": [
    true,
    false
   ]
  }
 ],
 "e": {},
 "f": [],
 "g": "x",
 "h": [
  []
 ],
 "i": -7
})"},
        DumpCase{
            0, std::nullopt, true, false, ",", ":",
            R"({"a":[1,2.5,{"b":null,"c":[true,false]}],"e":{},"f":[],"g":"x","h":[[]],"i":-7})"},
        DumpCase{0, 3, true, false, ", ", " = ",
                 R"({
   "a" = [
      1, 
      2.5, 
      {
         "b" = null, 
         "c" = [
            true, 
            false
         ]
      }
   ], 
   "e" = {}, 
   "f" = [], 
   "g" = "x", 
   "h" = [
      []
   ], 
   "i" = -7
})"},
        DumpCase{
            1, std::nullopt, true, false, "", "",
            R"({"b": 1, "a": {"z": [1e+16, 1e-05, -0.0], "y": NaN}, "\u00e9": Infinity, "Z": -Infinity, "aa": 18446744073709551615, "": -9223372036854775808})"},
        DumpCase{1, 2, true, false, "", "",
                 R"({
  "b": 1,
  "a": {
    "z": [
      1e+16,
      1e-05,
      -0.0
    ],
    "y": NaN
  },
  "\u00e9": Infinity,
  "Z": -Infinity,
  "aa": 18446744073709551615,
  "": -9223372036854775808
})"},
        DumpCase{
            1, std::nullopt, false, false, "", "",
            R"({"b": 1, "a": {"z": [1e+16, 1e-05, -0.0], "y": NaN}, "é": Infinity, "Z": -Infinity, "aa": 18446744073709551615, "": -9223372036854775808})"},
        DumpCase{
            1, std::nullopt, true, true, "", "",
            R"({"": -9223372036854775808, "Z": -Infinity, "a": {"y": NaN, "z": [1e+16, 1e-05, -0.0]}, "aa": 18446744073709551615, "b": 1, "\u00e9": Infinity})"},
        DumpCase{1, 1, false, true, "", "",
                 R"({
 "": -9223372036854775808,
 "Z": -Infinity,
 "a": {
  "y": NaN,
  "z": [
   1e+16,
   1e-05,
   -0.0
  ]
 },
 "aa": 18446744073709551615,
 "b": 1,
 "é": Infinity
})"},
        DumpCase{
            2, std::nullopt, true, false, "", "",
            R"(["\u00e9", "\u65e5\u672c", "\ud83d\ude00", "\u0000\u0001\u001f\u007f", "\"\\\n\r\t\b\f/", "\u2028", "a\udbff\udfffb", {"\u043a\u043b\u044e\u0447": "\u0437\u043d\u0430\u0447\u0435\u043d\u0438\u0435"}])"},
        DumpCase{2, std::nullopt, false, false, "", "",
                 "[\"é\", \"日本\", \"😀\", \"\\u0000\\u0001\\u001f\x7f\", "
                 "\"\\\"\\\\\\n\\r\\t\\b\\f/\", \"\xe2\x80\xa8\", \"a\xf4\x8f\xbf\xbf"
                 "b\", {\"ключ\": \"значение\"}]"},
        DumpCase{2, 2, false, false, "", "",
                 "[\n  \"é\",\n  \"日本\",\n  \"😀\",\n  \"\\u0000\\u0001\\u001f\x7f\",\n  "
                 "\"\\\"\\\\\\n\\r\\t\\b\\f/\",\n  \"\xe2\x80\xa8\",\n  \"a\xf4\x8f\xbf\xbf"
                 "b\",\n  {\n    \"ключ\": \"значение\"\n  }\n]"},
        DumpCase{3, std::nullopt, true, false, "", "", "[]"},
        DumpCase{3, 0, true, false, "", "", "[]"}, DumpCase{3, 2, true, false, "", "", "[]"},
        DumpCase{4, std::nullopt, true, false, "", "", "{}"},
        DumpCase{4, 0, true, false, "", "", "{}"}, DumpCase{4, 2, true, false, "", "", "{}"},
        DumpCase{5, std::nullopt, true, false, "", "", R"("plain")"},
        DumpCase{5, 2, true, false, "", "", R"("plain")"},
        DumpCase{6, std::nullopt, true, false, "", "", R"([[[1]], {"k": {"k": {}}}])"},
        DumpCase{6, 0, true, false, "", "",
                 R"([
[
[
1
]
],
{
"k": {
"k": {}
}
}
])"},
        DumpCase{6, 2, true, false, "", "",
                 R"([
  [
    [
      1
    ]
  ],
  {
    "k": {
      "k": {}
    }
  }
])"}));

// An indent of -1 still breaks lines and adds no blanks, unlike nullopt, which keeps everything on
// one line.
TEST(DumpJsonTest, NegativeIndentActsAsZero) {
  JsonWriteOptions o;
  o.indent = -1;
  EXPECT_EQ(dump_json(parse_json("[1, [], {}]"), o), "[\n1,\n[],\n{}\n]");
}

// These values are built in code because parse_json would reject such bytes before a Json existed.
// The writer therefore has to check its strings itself.
TEST(DumpJsonTest, RefusesWhatPythonStrCannotHold) {
  EXPECT_THROW(dump_json(Json("ab\xff")), ValueError);
  // 0xC3 opens a two-byte sequence that never ends. Putting it in a key shows that keys are
  // checked as well as values.
  EXPECT_THROW(dump_json(Json::object({{"\xc3", 1}})), ValueError);
  JsonWriteOptions raw;
  raw.ensure_ascii = false;
  // These three bytes would encode the surrogate U+D800, which UTF-8 does not allow. The check
  // must hold even when text is written raw, with no escaping step to notice the fault.
  EXPECT_THROW(dump_json(Json::array({"\xed\xa0\x80"}), raw), ValueError);
  // Binary data has no JSON form at all, so the fault lies in the type, not the value, and a
  // different exception is expected.
  EXPECT_THROW(dump_json(Json::binary({1, 2})), TypeError);
}

// A bad input and the full message it must produce, position included. The text is a C string, so
// a row can't hold a NUL byte.
struct ErrorCase {
  const char* text;
  const char* message;
};

class ParseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Both the exception type and the whole message matter: changing one word or one position in an
// error breaks a row here.
TEST_P(ParseErrorTest, ValueErrorWithPythonWording) {
  try {
    parse_json(GetParam().text);
    // Reached only when the text was accepted. FAIL records the failure and returns; an exception
    // of another type is not caught here, and the test framework reports it.
    FAIL() << "parsed " << GetParam().text;
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Python, ParseErrorTest,
    ::testing::Values(
        ErrorCase{"", "Expecting value: line 1 column 1 (char 0)"},
        ErrorCase{" ", "Expecting value: line 1 column 2 (char 1)"},
        ErrorCase{"[", "Expecting value: line 1 column 2 (char 1)"},
        ErrorCase{"[1,", "Expecting value: line 1 column 4 (char 3)"},
        ErrorCase{"[1,]", "Expecting value: line 1 column 4 (char 3)"},
        ErrorCase{"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
        ErrorCase{"{",
                  "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        ErrorCase{R"({"a")", "Expecting ':' delimiter: line 1 column 5 (char 4)"},
        ErrorCase{R"({"a":)", "Expecting value: line 1 column 6 (char 5)"},
        ErrorCase{R"({"a":1,})",
                  "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
        ErrorCase{R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
        ErrorCase{"{1:2}",
                  "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        ErrorCase{R"({"a":1 "b":2})", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
        ErrorCase{"1 2", "Extra data: line 1 column 3 (char 2)"},
        ErrorCase{"01", "Extra data: line 1 column 2 (char 1)"},
        ErrorCase{"1.", "Extra data: line 1 column 2 (char 1)"},
        ErrorCase{"1e", "Extra data: line 1 column 2 (char 1)"},
        ErrorCase{"-", "Expecting value: line 1 column 1 (char 0)"},
        ErrorCase{"-NaN", "Expecting value: line 1 column 1 (char 0)"},
        ErrorCase{"nan", "Expecting value: line 1 column 1 (char 0)"},
        ErrorCase{"infinity", "Expecting value: line 1 column 1 (char 0)"},
        ErrorCase{"tru", "Expecting value: line 1 column 1 (char 0)"},
        ErrorCase{R"("abc)", "Unterminated string starting at: line 1 column 1 (char 0)"},
        ErrorCase{R"("a\)", "Unterminated string starting at: line 1 column 1 (char 0)"},
        ErrorCase{R"("a\x")", R"(Invalid \escape: line 1 column 3 (char 2))"},
        ErrorCase{R"("\u12")", R"(Invalid \uXXXX escape: line 1 column 3 (char 2))"},
        ErrorCase{R"("\u12)", R"(Invalid \uXXXX escape: line 1 column 3 (char 2))"},
        ErrorCase{R"("\u12g4")", R"(Invalid \uXXXX escape: line 1 column 3 (char 2))"},
        ErrorCase{R"("\ud800\u12")", R"(Invalid \uXXXX escape: line 1 column 9 (char 8))"},
        ErrorCase{R"("\ud800\udc0g")", R"(Invalid \uXXXX escape: line 1 column 9 (char 8))"},
        ErrorCase{"\"a\nb\"", "Invalid control character at: line 1 column 3 (char 2)"},
        ErrorCase{"\"\t\"", "Invalid control character at: line 1 column 2 (char 1)"},
        ErrorCase{"\xef\xbb\xbf"
                  "1",
                  "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
        ErrorCase{"[1,\n 2,\n x]", "Expecting value: line 3 column 2 (char 9)"},
        ErrorCase{R"("é" x)", "Extra data: line 1 column 5 (char 4)"},
        ErrorCase{"  \n  \t", "Expecting value: line 2 column 4 (char 6)"},
        ErrorCase{"[] ]", "Extra data: line 1 column 4 (char 3)"},
        ErrorCase{"\x0c"
                  "1",
                  "Expecting value: line 1 column 1 (char 0)"},
        ErrorCase{"[1]\n\n x", "Extra data: line 3 column 2 (char 6)"},
        ErrorCase{"é", "Expecting value: line 1 column 1 (char 0)"},
        ErrorCase{R"({"é": [1, 2] , "日本": tru})", "Expecting value: line 1 column 22 (char 21)"},
        ErrorCase{"\"\xff\"",
                  "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"},
        ErrorCase{"\xff", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
        ErrorCase{"\"\xc3\"",
                  "'utf-8' codec can't decode byte 0xc3 in position 1: invalid continuation byte"},
        ErrorCase{"\"\xe2\x82\"",
                  "'utf-8' codec can't decode bytes in position 1-2: invalid continuation byte"},
        ErrorCase{"\"\xed\xa0\x80\"",
                  "'utf-8' codec can't decode byte 0xed in position 1: invalid continuation byte"},
        ErrorCase{"\"\xc0\x80\"",
                  "'utf-8' codec can't decode byte 0xc0 in position 1: invalid start byte"},
        ErrorCase{"\"\xf4\x90\x80\x80\"",
                  "'utf-8' codec can't decode byte 0xf4 in position 1: invalid continuation byte"},
        ErrorCase{"\"\xf5\"",
                  "'utf-8' codec can't decode byte 0xf5 in position 1: invalid start byte"},
        ErrorCase{"\"\xe0\x80\x80\"",
                  "'utf-8' codec can't decode byte 0xe0 in position 1: invalid continuation byte"},
        ErrorCase{"ab\xc3",
                  "'utf-8' codec can't decode byte 0xc3 in position 2: unexpected end of data"},
        ErrorCase{"ab\xf0\x9f\x98",
                  "'utf-8' codec can't decode bytes in position 2-4: unexpected end of data"},
        ErrorCase{"\xc2\x80\x80",
                  "'utf-8' codec can't decode byte 0x80 in position 2: invalid start byte"},
        // Faults after long ASCII runs and after valid sequences keep their positions.
        ErrorCase{"\"abcdefghij\xc3\xa9klmnopqrs\xff\"",
                  "'utf-8' codec can't decode byte 0xff in position 22: invalid start byte"},
        ErrorCase{"[\"0123456789abcdef\", \"\xe2\x82\xac\", \"0123456789\xe2\x82",
                  "'utf-8' codec can't decode bytes in position 39-40: unexpected end of data"}));

// An accepted text and what it looks like after being read and written again with default options.
struct LoadCase {
  const char* text;
  const char* dumped;  // json.dumps(json.loads(text))
};

class ParseJsonTest : public ::testing::TestWithParam<LoadCase> {};

// Uses the writer to show what was read, so an escape or number form in the expected text is the
// writer's choice, not a copy of the input.
TEST_P(ParseJsonTest, ReadsWhatPythonReads) {
  EXPECT_EQ(dump_json(parse_json(GetParam().text)), GetParam().dumped);
}

// Rows where the output differs from the input show the rules. The integer -0 loses its sign while
// -0.0 and -1e-400 keep it; 1e400 becomes Infinity and 1e-400 becomes 0.0. 2.4703282292062328e-324
// lies just above half of the smallest subnormal and so rounds up to 5e-324, not down to zero. A
// repeated key keeps its first place and takes its last value.
INSTANTIATE_TEST_SUITE_P(
    Python, ParseJsonTest,
    ::testing::Values(
        LoadCase{R"("\ud800\udc00")", R"("\ud800\udc00")"},
        LoadCase{R"("\ud83d\ude00 \u00e9\u00E9")", R"("\ud83d\ude00 \u00e9\u00e9")"},
        LoadCase{R"("\/\"\\\b\f\n\r\t")", R"("/\"\\\b\f\n\r\t")"},
        LoadCase{"\"a\x7f"
                 "b\"",
                 R"("a\u007fb")"},
        LoadCase{" \t\n\r[1, -0, -0.0, 1E+2, 1e-400, -1e-400, 12.5e-1]\r\n",
                 "[1, 0, -0.0, 100.0, 0.0, -0.0, 1.25]"},
        LoadCase{R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
        LoadCase{"[NaN, Infinity, -Infinity]", "[NaN, Infinity, -Infinity]"},
        LoadCase{"[9223372036854775807, -9223372036854775808, 18446744073709551615]",
                 "[9223372036854775807, -9223372036854775808, 18446744073709551615]"},
        LoadCase{R"("日本😀")", R"("\u65e5\u672c\ud83d\ude00")"},
        LoadCase{R"({"": {"": []}})", R"({"": {"": []}})"},
        LoadCase{"[1e400, -1e400, 0.1, 1.7976931348623157e308, 5e-324, 2.4703282292062328e-324]",
                 "[Infinity, -Infinity, 0.1, 1.7976931348623157e+308, 5e-324, 5e-324]"}));

// Text output can't show which number type was stored, so the types are checked directly. A point
// or an exponent makes a float even when the value is whole, as in 1.0 and 1e2.
TEST(ParseJsonTest, NumberKinds) {
  const Json v = parse_json("[-0, 7, 18446744073709551615, 1.0, 1e2, -9223372036854775808]");
  EXPECT_TRUE(v[0].is_number_integer());
  EXPECT_EQ(v[0].get<int64_t>(), 0);
  EXPECT_TRUE(v[1].is_number_integer());
  // 2^64 - 1 doesn't fit in int64_t, so it has to be kept as unsigned.
  EXPECT_TRUE(v[2].is_number_unsigned());
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(v[4].is_number_float());
  EXPECT_EQ(v[5].get<int64_t>(), INT64_MIN);
  EXPECT_TRUE(std::isnan(parse_json("NaN").get<double>()));
  // signbit is needed since -0.0 == 0.0 would hold for either sign.
  EXPECT_TRUE(std::signbit(parse_json("-0.0").get<double>()));
}

// Python's integers have no upper size, so this is a deliberate difference. The two inputs are
// 2^64 and -2^63 - 1, each one step past the last value accepted in the tests above. An error is
// wanted because falling back to a double would silently change the digits.
TEST(ParseJsonTest, IntegersBeyond64BitsAreRefusedNotRounded) {
  EXPECT_THROW(parse_json("18446744073709551616"), ValueError);
  EXPECT_THROW(parse_json("[-9223372036854775809]"), ValueError);
}

// Half of a surrogate pair has no UTF-8 form, and strings are held as UTF-8, so U+FFFD (bytes ef
// bf bd) takes its place.
TEST(ParseJsonTest, LoneSurrogateEscapesReadAsReplacementCharacter) {
  EXPECT_EQ(parse_json(R"("\ud800")").get<std::string>(), "\xef\xbf\xbd");
  // A low half with no high half before it, and two high halves in a row, give one replacement
  // each. The expected literal is split before "b" because b is a hex digit and would otherwise be
  // read as part of \xbd.
  EXPECT_EQ(parse_json(R"("a\udc00b\ud800\ud800")").get<std::string>(),
            "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd");
  // The character after the lone half must survive: looking ahead for a second escape may not
  // swallow the x.
  EXPECT_EQ(dump_json(parse_json(R"("\ud800x")")), R"("\ufffdx")");
}

TEST(ParseJsonTest, DuplicateKeysKeepFirstPositionLastValue) {
  // Enough keys to pass from the linear scan to the hashed index.
  std::string text = "{";
  // Writes k0 to k39 in order, each with its own number as value. The trailing comma is completed
  // by the text added after the loop.
  for (int i = 0; i < 40; ++i) {
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  }
  // Repeats a key from the middle, the first and the last of the run, changing the value's type
  // each time, then adds one key that is really new.
  text += "\"k3\": \"late\", \"k0\": [], \"k39\": null, \"new\": 1}";
  const Json v = parse_json(text);
  // 40 distinct keys plus "new"; the three repeats must add nothing. ASSERT, because the lookups
  // below make no sense on a wrong object.
  ASSERT_EQ(v.size(), 41u);
  auto it = v.begin();
  // k0 was repeated near the end of the text but must still come first, now with the empty array
  // as its value.
  EXPECT_EQ(it.key(), "k0");
  EXPECT_EQ(*it, Json::array());
  EXPECT_EQ(v["k3"], "late");
  EXPECT_TRUE(v["k39"].is_null());
  EXPECT_EQ((--v.end()).key(), "new");

  // The same rule with only a few keys: b stays ahead of a and ends up with 3.
  const Json small = parse_json(R"({"b": 1, "a": 2, "b": 3})");
  EXPECT_EQ(dump_json(small), R"({"b": 3, "a": 2})");
}

// Enough keys that comparing each new one with all earlier ones would take billions of steps, so a
// slow key lookup shows up as a slow test.
TEST(ParseJsonTest, LargeObjectsAndArrays) {
  std::string text = "{";
  for (int i = 0; i < 100000; ++i) {
    text += "\"" + std::to_string(i) + "\": [" + std::to_string(i) + "],";
  }
  // Repeats the very first key after 99999 others, so the size stays 100000 and the first entry
  // changes from [0] to -1.
  text += "\"0\": -1}";
  const Json v = parse_json(text);
  EXPECT_EQ(v.size(), 100000u);
  EXPECT_EQ(v.begin().value(), -1);
  EXPECT_EQ(v["99999"][0], 99999);
}

// Reader and writer share one limit: 1000 nested levels work, and one more is a RuntimeError, not
// a ValueError, since the text itself is well formed.
TEST(JsonDepthTest, ThousandLevelsAndNoMore) {
  const auto nested = [](int n, char open, char close) {
    return std::string(n, open) + std::string(n, close);
  };
  const Json deep = parse_json(nested(1000, '[', ']'));
  EXPECT_EQ(dump_json(deep), nested(1000, '[', ']'));
  EXPECT_THROW(parse_json(nested(1001, '[', ']')), RuntimeError);
  // Far past the limit the answer must still be an exception; recursing without a bound could
  // exhaust the stack and end the process.
  EXPECT_THROW(parse_json(nested(100000, '[', ']')), RuntimeError);
  std::string objects;
  // The objects are never closed, so the depth error has to come while descending. A parser that
  // read on to the end would report a missing value as ValueError instead.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_THROW(parse_json(objects), RuntimeError);

  Json deeper = deep;
  // Wraps the 1000 parsed levels in one more array. The extra level is added in code because
  // parse_json refuses to produce 1001, and the writer's own check needs such a value.
  deeper = Json::array({deeper});
  EXPECT_THROW(dump_json(deeper), RuntimeError);
}

TEST(JsonTruthyTest, PythonTruthValues) {
  // Zero of any kind, -0.0 included, is false, as are null and the empty string, array and object.
  for (const char* falsy : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(json_truthy(parse_json(falsy))) << falsy;
  }
  // NaN is true because it is not equal to zero. "0", [0] and the object with an empty key are
  // true because only emptiness counts, not what is inside.
  for (const char* truthy : {"true", "-1", "18446744073709551615", "0.5", "NaN", "\"0\"", "[0]",
                             "{\"\": null}"}) {
    EXPECT_TRUE(json_truthy(parse_json(truthy))) << truthy;
  }
}

// Python's repr and str of json.loads(text), from Python itself.
TEST(JsonReprTest, PythonReprAndStr) {
  struct Case {
    const char* json;
    const char* repr;
    const char* str;
  };
  // repr and str differ only for a string at the top level, which str leaves unquoted; strings
  // inside a list or dict keep their quotes in both. Quotes are single unless the text contains
  // one, as in "it's", which switches to double quotes.
  const Case cases[] = {
      {"null", "None", "None"},
      {"true", "True", "True"},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
      {"1e16", "1e+16", "1e+16"},
      {"NaN", "nan", "nan"},
      {R"("int8")", "'int8'", "int8"},
      {R"("it's")", R"("it's")", "it's"},
      {R"([1, "a", null, ["b"]])", "[1, 'a', None, ['b']]", "[1, 'a', None, ['b']]"},
      {R"({"k": "v", "n": {"x": false}})", "{'k': 'v', 'n': {'x': False}}",
       "{'k': 'v', 'n': {'x': False}}"},
  };
  for (const Case& c : cases) {
    const Json value = parse_json(c.json);
    EXPECT_EQ(json_repr(value), c.repr) << c.json;
    EXPECT_EQ(json_str(value), c.str) << c.json;
  }
}

}  // namespace
}  // namespace zema
