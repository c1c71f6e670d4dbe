// The reading of a switch that is off by default and on when set, and of a
// numeric variable by the whole-number rule.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "support/scoped_env.h"

namespace {

// Each case sets TEMBRISOL_TEST_SWITCH through ScopedEnv, with nullopt leaving it unset, and
// checks env_switch_set. The cases expect the switch to be off only when the value starts with the
// character '0', so "00" and "0x1" are off. They expect it on for a set but empty value and for "
// 0", whose leading space makes the first character not '0'.
TEST(EnvironmentSwitch, SetIsOnUnlessTheValueStartsWithZero) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"1", true}, {"yes", true}, {"", true},    {"2", true},
      {"0", false},          {"00", false}, {"0x1", false}, {" 0", true},
  };
  for (const Case& c : cases) {
    // The ScopedEnv lives for one loop iteration only, so each case reads just the value it names.
    const tembrisol::test::ScopedEnv env("TEMBRISOL_TEST_SWITCH", c.value);
    // The streamed label quotes the value, or says "(unset)" for nullopt, so a failing case can be
    // told apart from the empty string.
    EXPECT_EQ(tembrisol::v2::env_switch_set("TEMBRISOL_TEST_SWITCH"), c.on) << (c.value ? '"' + *c.value + '"' : "(unset)");
  }
}

namespace tv = tembrisol::v2;

// The cases expect whole_number to accept leading blanks and one sign, and to refuse any trailing
// character, a trailing space included, as well as hex, exponents and a doubled sign. Too large a
// magnitude saturates: positive text gives LLONG_MAX and negative text gives -LLONG_MAX rather
// than LLONG_MIN.
TEST(EnvironmentNumbers, WholeNumbersOnly) {
  struct Case {
    const char* text;
    std::optional<long long> value;
  };
  const Case cases[] = {
      {"0", 0},       {"17", 17},      {" 4", 4},       {"\t+4", 4},  {"-3", -3},
      {"-0", 0},      {"007", 7},      {"4x", std::nullopt},          {"4 ", std::nullopt},
      {"", std::nullopt},              {" ", std::nullopt},           {"abc", std::nullopt},
      {"1e3", std::nullopt},           {"0x10", std::nullopt},        {"--1", std::nullopt},
      {"99999999999999999999", LLONG_MAX},                            {"-99999999999999999999", -LLONG_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(tv::whole_number(c.text), c.value) << '"' << c.text << '"';
}

// The rule every numeric variable is read by: values in range are taken as
// they are and owe nothing; any other value owes one line that names the
// variable and its value and says what is used instead.
TEST(EnvironmentNumbers, ValuesNotTakenAreNamedWithWhatIsUsed) {
  // With clamp set, an out-of-range whole number is pulled to the nearer bound and still gets a
  // notice, as with "17" to 16 and "-5" to 1. Text that is not a whole number gives no value and
  // names the otherwise text.
  const tv::WholeRule threads{.first = 1, .last = 16, .clamp = true, .otherwise = "the default 4"};
  // Without clamp, an out-of-range number is refused rather than pulled in. The want text reads
  // "from 0 to", so first defaults to 0, and "2147483648" is refused for being INT_MAX plus one.
  const tv::WholeRule budget{.last = INT_MAX, .otherwise = "the default 2000"};
  // The step makes in-range but off-step values fail. "100" lies between 32 and 128 but is not a
  // multiple of 32, while "160" is a multiple but above 128. Both get the want text in place of
  // the range wording.
  const tv::WholeRule block{
      .first = 32, .last = 128, .otherwise = "the block the width picks", .want = "32, 64, 96 or 128", .step = 32};
  struct Case {
    const tv::WholeRule* rule;
    const char* text;
    std::optional<long long> value;
    const char* notice;  // after "[tembrisol] NAME=\"text\" "
  };
  // An unset variable (null text) yields no value and no notice at all, unlike the empty string
  // further down.
  const Case cases[] = {
      {&threads, nullptr, std::nullopt, nullptr},
      {&threads, "1", 1, nullptr},
      {&threads, "16", 16, nullptr},
      {&threads, "17", 16, "is more than 16; uses 16"},
      {&threads, "99999999999999999999", 16, "is more than 16; uses 16"},
      {&threads, "0", 1, "is less than 1; uses 1"},
      {&threads, "-5", 1, "is less than 1; uses 1"},
      {&threads, "many", std::nullopt, "ignored (want a whole number from 1 to 16); uses the default 4"},
      {&threads, "4x", std::nullopt, "ignored (want a whole number from 1 to 16); uses the default 4"},
      {&threads, "", std::nullopt, "ignored (want a whole number from 1 to 16); uses the default 4"},
      {&budget, "0", 0, nullptr},
      {&budget, "-1", std::nullopt, "ignored (want a whole number from 0 to 2147483647); uses the default 2000"},
      {&budget, "2147483648", std::nullopt,
       "ignored (want a whole number from 0 to 2147483647); uses the default 2000"},
      {&block, "96", 96, nullptr},
      {&block, "100", std::nullopt, "ignored (want 32, 64, 96 or 128); uses the block the width picks"},
      {&block, "160", std::nullopt, "ignored (want 32, 64, 96 or 128); uses the block the width picks"},
  };
  for (const Case& c : cases) {
    const tv::WholeSetting got = tv::whole_setting("TEMBRISOL_TEST_NUMBER", c.text, *c.rule);
    const std::string label = c.text != nullptr ? std::string("\"") + c.text + "\"" : "(unset)";
    EXPECT_EQ(got.value, c.value) << label;
    // Only values not taken as given owe a notice, built as the prefix, the quoted value and the
    // case's text, ending in a newline.
    const std::string notice =
        c.notice == nullptr ? "" : "[tembrisol] TEMBRISOL_TEST_NUMBER=" + label + " " + c.notice + "\n";
    EXPECT_EQ(got.notice, notice) << label;
  }
  // A rule with only otherwise set has no upper bound, so the want text changes to "of 0 or more".
  const tv::WholeRule open{.otherwise = "no cap"};
  EXPECT_EQ(tv::whole_setting("TEMBRISOL_TEST_NUMBER", "-1", open).notice,
            "[tembrisol] TEMBRISOL_TEST_NUMBER=\"-1\" ignored (want a whole number of 0 or more); uses no cap\n");
}

// A notice is printed once: the same variable and value read again prints
// nothing, another value of it prints its own line.
TEST(EnvironmentNumbers, EachNoticeIsPrintedOnce) {
  // Without clamp, both the word "nine" and the out-of-range "-9" are ignored rather than pulled
  // to a bound.
  const tv::WholeRule rule{.first = 1, .last = 8, .otherwise = "the default 2"};
  // Everything written to stderr until GetCapturedStderr is collected, so the check below sees
  // every notice the reads printed.
  testing::internal::CaptureStderr();
  // The same variable and value are read three times, yet the expected capture holds the "nine"
  // line once.
  for (int i = 0; i < 3; ++i) {
    const tembrisol::test::ScopedEnv env("TEMBRISOL_TEST_ONCE", std::string("nine"));
    EXPECT_EQ(tv::env_whole("TEMBRISOL_TEST_ONCE", rule), std::nullopt);
  }
  // A new value of the same variable counts as a new notice and prints its own line.
  const tembrisol::test::ScopedEnv env("TEMBRISOL_TEST_ONCE", std::string("-9"));
  EXPECT_EQ(tv::env_whole("TEMBRISOL_TEST_ONCE", rule), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tembrisol] TEMBRISOL_TEST_ONCE=\"nine\" ignored (want a whole number from 1 to 8); uses the default 2\n"
            "[tembrisol] TEMBRISOL_TEST_ONCE=\"-9\" ignored (want a whole number from 1 to 8); uses the default 2\n");
}

}  // namespace
