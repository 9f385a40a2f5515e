/*
 * Checks each environment reader against a real variable, covering unset, empty, padded, valid and
 * malformed values. The fixture sets one shared variable and clears it after each test, so the
 * tests can begin with the unset case. Exact message checks pin the wording of the ValueError,
 * while lists of bad inputs check only that it is thrown.
 */
#include "zema/base/env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "zema/base/error.h"

namespace zema {
namespace {

constexpr const char* kVar = "ZEMAKIT_TEST_SETTING";

class EnvTest : public ::testing::Test {
 protected:
  // Runs after a failed test too, so no value leaks into the next one.
  void TearDown() override { unsetenv(kVar); }
  // The final 1 lets a later call within a test replace the earlier value.
  void set(const char* value) { setenv(kVar, value, 1); }

  // The ValueError text of `f`, or "" when it does not throw.
  template <class F>
  std::string error_of(F f) {
    try {
      f();
    } catch (const ValueError& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(EnvTest, TextIsNulloptWhenUnsetOrEmpty) {
  EXPECT_EQ(env_text(kVar), std::nullopt);
  set("");
  EXPECT_EQ(env_text(kVar), std::nullopt);
  set(" Off ");
  EXPECT_EQ(env_text(kVar), " Off ");  // raw: callers with their own rules strip themselves
}

TEST_F(EnvTest, WordsAreStrippedAndLowerCased) {
  EXPECT_EQ(env_word(kVar), std::nullopt);
  set(" \t");
  EXPECT_EQ(env_word(kVar), "");
  set(" Off\n");
  EXPECT_EQ(env_word(kVar), "off");
}

TEST_F(EnvTest, Integers) {
  EXPECT_EQ(env_int(kVar, 3), 3);
  for (auto [text, value] : {std::pair{"16", 16}, {" 8\t", 8}, {"-3", -3}, {"+7", 7}, {"0", 0}}) {
    set(text);
    EXPECT_EQ(env_int(kVar, 3), value) << text;
  }
  set("9223372036854775807");
  // The largest accepted value; it must not trip the range check.
  EXPECT_EQ(env_int(kVar, 0), INT64_MAX);
}

TEST_F(EnvTest, MalformedIntegersNameVariableAndValue) {
  set("abc");
  EXPECT_EQ(error_of([] { env_int(kVar, 1); }),
            "ZEMAKIT_TEST_SETTING must be an integer, got 'abc'");
  // Empty and blank texts are errors here, not requests for the fallback.
  for (const char* bad : {"", "  ", "2.5", "1e3", "12abc", "+-1", "0x10", "--1"}) {
    set(bad);
    EXPECT_THROW(env_int(kVar, 1), ValueError) << bad;
  }
  set("99999999999999999999");
  EXPECT_EQ(error_of([] { env_int(kVar, 1); }),
            "ZEMAKIT_TEST_SETTING must be an integer within the 64-bit range, got "
            "'99999999999999999999'");
}

TEST_F(EnvTest, Reals) {
  EXPECT_EQ(env_real(kVar, 0.75), 0.75);
  // 1e400 overflows double and is accepted as infinity instead of refused.
  for (auto [text, value] : {std::pair{"0.333", 0.333}, {" 2048 ", 2048.0}, {"1e-3", 1e-3},
                             {"+.5", 0.5}, {"-inf", -HUGE_VAL}, {"1e400", HUGE_VAL}}) {
    set(text);
    EXPECT_EQ(env_real(kVar, 0.0), value) << text;
  }
  set("NaN");
  // NaN never equals itself, so EXPECT_EQ cannot check it.
  EXPECT_TRUE(std::isnan(env_real(kVar, 0.0)));
  set("x1");
  EXPECT_EQ(error_of([] { env_real(kVar, 1.0); }),
            "ZEMAKIT_TEST_SETTING must be a number, got 'x1'");
  for (const char* bad : {"", "1,5", "nan(1)", "1e", "0x1p3", "inf inity"}) {
    set(bad);
    EXPECT_THROW(env_real(kVar, 1.0), ValueError) << bad;
  }
}

TEST_F(EnvTest, Flags) {
  EXPECT_TRUE(env_flag(kVar, true));
  EXPECT_FALSE(env_flag(kVar, false));
  // The fallback is the opposite of the expected result, so a word that was ignored would fail the
  // check.
  for (const char* on : {"1", "true", "YES", " On "}) {
    set(on);
    EXPECT_TRUE(env_flag(kVar, false)) << on;
  }
  for (const char* off : {"0", "False", "no", "\tOFF"}) {
    set(off);
    EXPECT_FALSE(env_flag(kVar, true)) << off;
  }
  set(" ");
  // A true fallback shows that blank text falls back and is not read as off.
  EXPECT_TRUE(env_flag(kVar, true));
  set("enabled");
  EXPECT_EQ(error_of([] { env_flag(kVar, false); }),
            "ZEMAKIT_TEST_SETTING must be one of 1, true, yes, on, 0, false, no, off, got "
            "'enabled'");
}

}  // namespace
}  // namespace zema
