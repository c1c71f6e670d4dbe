/*
 * Exercises the JSON parser through parse_json and the json_* accessors: the tree shape, the exact
 * error text and byte offset for malformed input, the nesting limit, first-wins duplicate keys,
 * UTF-8 decoding of escapes, loose number shapes kept as text, independence from the C numeric
 * locale, fallbacks when an accessor meets the wrong kind, and the limit on the bytes read. Each
 * malformed case is expected as a std::runtime_error whose what() text is compared verbatim. The
 * last test parses thousands of randomly mutated documents from exact-size heap buffers, so an
 * overread shows up under a sanitizer build.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/test_paths.h"
#include "text/json.h"

using namespace tembrisol::v2;

namespace {

// Passes the string's size, so the parser gets an explicit length and does not need the NUL that
// std::string keeps.
JsonValue parse(const std::string& text) { return parse_json(text.data(), text.size()); }

// Returns the runtime_error message, or the sentinel "<no error>" when the parse succeeds, so a
// document that is wrongly accepted fails the comparison with a readable value; other exception
// types are not caught here.
std::string error_of(const std::string& text) {
  try {
    parse(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

// For example, nested_arrays(2, "1") gives "[[1]]", so levels is the count of enclosing
// containers.
std::string nested_arrays(int levels, const std::string& inner) {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

}  // namespace

TEST(Json, ParsesEveryKindIntoTheTree) {
  JsonValue v = parse(
      " {\"b\": [true, false, null, -2.5e1, \"x\\n\"], \"a\": {\"k\": {}}, \"c\": [] } ");
  ASSERT_EQ(v.kind, JsonKind::Object);
  // Members are ordered by key, not by document order.
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members.begin()->first, "a");
  const JsonValue& b = json_member(v, "b");
  ASSERT_EQ(json_size(b), 5u);
  EXPECT_EQ(json_element(b, 0).kind, JsonKind::Bool);
  EXPECT_EQ(json_element(b, 0).bool_value, 1);
  EXPECT_EQ(json_element(b, 1).bool_value, 0);
  EXPECT_EQ(json_element(b, 2).kind, JsonKind::Null);
  // The number is kept both as a double and as its source text, so -2.5e1 reads as -25.0 while
  // number_text stays "-2.5e1".
  EXPECT_EQ(json_number(json_element(b, 3), 0.0), -25.0);
  EXPECT_EQ(json_element(b, 3).number_text, "-2.5e1");
  EXPECT_EQ(json_element(b, 4).string_value, "x\n");
  // An empty {} is still an Object, which tells it apart from the Null that a missing member
  // yields.
  EXPECT_EQ(json_size(json_member(json_member(v, "a"), "k")), 0u);
  EXPECT_EQ(json_member(json_member(v, "a"), "k").kind, JsonKind::Object);
  EXPECT_EQ(json_size(json_member(v, "c")), 0u);
  EXPECT_TRUE(json_has_member(v, "c"));
  EXPECT_FALSE(json_has_member(v, "d"));
}

// Truncation is reported without a position, and every other fault names the zero-based byte where
// parsing stopped. For example, in "[1 2]" the '2' sits at byte 3, after '[', '1' and the space.
// "-e." is taken whole as a run of number bytes and is refused at its end, byte 3.
TEST(Json, FaultsReportTheirTextAndPosition) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "truncated JSON"},
      {" \t\r\n", "truncated JSON"},
      {"[", "truncated JSON"},
      {"[1", "truncated JSON"},
      {"[1,", "truncated JSON"},
      {"{", "truncated JSON"},
      {"{\"a\":1", "truncated JSON"},
      {"{\"a\"", "invalid JSON at byte 4: expected ':'"},
      {"{\"a\" 1}", "invalid JSON at byte 5: expected ':'"},
      {"[1 2]", "invalid JSON at byte 3: expected ',' or ']'"},
      {"[1,]", "invalid JSON at byte 3: expected a value"},
      {"{\"a\":1 \"b\":2}", "invalid JSON at byte 7: expected ',' or '}'"},
      {"{a:1}", "invalid JSON at byte 1: expected '\"'"},
      {"nul", "invalid JSON at byte 0: unknown literal"},
      {"[fals]", "invalid JSON at byte 1: unknown literal"},
      {"truex", "invalid JSON at byte 4: trailing content after the JSON document"},
      {"true  false", "invalid JSON at byte 6: trailing content after the JSON document"},
      {"-", "invalid JSON at byte 1: expected a value"},
      {"-e.", "invalid JSON at byte 3: expected a value"},
      {"x", "invalid JSON at byte 0: expected a value"},
      {"\"abc", "invalid JSON at byte 4: unterminated string"},
      {"\"ab\\", "invalid JSON at byte 4: unterminated escape"},
      {"\"a\\q\"", "invalid JSON at byte 4: unknown string escape"},
      {"\"\\u12\"", "invalid JSON at byte 3: truncated \\u escape"},
      {"\"\\u12x4\"", "invalid JSON at byte 6: bad hex digit in \\u escape"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.text), c.error) << "text: " << c.text;
  }
}

// Sixty-four enclosing containers around a value are allowed. With 65 '[' the '1' at byte 65 is
// refused, but an innermost empty array still passes because it holds no value.
TEST(Json, NestingLimitIsSixtyFourEnclosingContainers) {
  EXPECT_EQ(json_size(parse(nested_arrays(64, "1"))), 1u);
  EXPECT_NO_THROW(parse(nested_arrays(65, "")));  // an empty array at depth 64
  EXPECT_EQ(error_of(nested_arrays(65, "1")), "invalid JSON at byte 65: JSON nests too deeply");
  // The same limit holds for objects: the 1 is wrapped in 65 nested {"k": layers.
  std::string objects;
  for (int i = 0; i < 65; ++i) objects += "{\"k\":";
  objects += "1" + std::string(65, '}');
  EXPECT_NE(error_of(objects).find("JSON nests too deeply"), std::string::npos);
  // Far deeper input is refused at the limit rather than exhausting the stack.
  EXPECT_NE(error_of(std::string(100000, '[')).find("JSON nests too deeply"), std::string::npos);
}

TEST(Json, RepeatedKeyKeepsItsFirstValue) {
  JsonValue v = parse("{\"a\":1,\"a\":2}");
  EXPECT_EQ(json_size(v), 1u);
  EXPECT_EQ(json_uint(json_member(v, "a"), 0), 1u);
}

TEST(Json, StringEscapesDecodeToUtf8) {
  struct Case {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\u00E9\"", "\xC3\xA9"},
      {"\"\\u0041\"", "A"},
      {"\"\\u4e2d\"", "\xE4\xB8\xAD"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\ud83d\"", "\xEF\xBF\xBD"},
      {"\"\\ud83d\\u0041\"", "\xEF\xBF\xBD" "A"},
      {"\"\\ude00x\"", "\xEF\xBF\xBD" "x"},
      {"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", "\"/\\\b\f\n\r\t"},
      {"\"raw \x01\xff bytes\"", "raw \x01\xff bytes"},
  };
  for (const Case& c : cases) {
    JsonValue v = parse(c.text);
    ASSERT_EQ(v.kind, JsonKind::String) << c.text;
    EXPECT_EQ(v.string_value, c.bytes) << c.text;
  }
}

// Leading '+', a second '.' and '--' are all accepted as Number tokens, and number_text keeps
// every byte. number holds what a decimal conversion reads from the prefix, or 0.0 when nothing
// can be read. json_uint reads only the leading unsigned digits, so 1e3 gives 1 and 1.5 gives 1,
// and it falls back to 99 for a minus sign. The largest uint64 value comes back exactly.
TEST(Json, NumbersKeepTheirTextAndLooseShapes) {
  struct Case {
    const char* text;
    double number;
    uint64_t uint_value;  // json_uint with fallback 99
  } cases[] = {
      {"1e3", 1000.0, 1},
      {"1.5", 1.5, 1},
      {"+7", 7.0, 7},
      {"-3", -3.0, 99},
      {"1.2.3", 1.2, 1},
      {"--5", 0.0, 99},
      {"0", 0.0, 0},
      {"18446744073709551615", 18446744073709551615.0, std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    JsonValue v = parse(c.text);
    ASSERT_EQ(v.kind, JsonKind::Number) << c.text;
    EXPECT_EQ(v.number_text, c.text);
    EXPECT_EQ(v.number, c.number) << c.text;
    EXPECT_EQ(json_uint(v, 99), c.uint_value) << c.text;
  }
  // A number is the longest run of number bytes; the rest is trailing.
  EXPECT_NE(error_of("12a").find("trailing content"), std::string::npos);
}

namespace {

// Switches LC_NUMERIC to a locale whose decimal point is a comma: an installed
// one, or else a tiny one compiled with localedef into a temporary folder.
bool switch_to_comma_locale() {
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
    if (std::setlocale(LC_NUMERIC, name)) return true;
  }
  // When no installed locale works, a minimal LC_NUMERIC definition with ',' as the decimal point
  // is compiled with localedef. Its exit status is ignored because the later setlocale call is the
  // real check.
  std::string dir = tembrisol::test::temp_dir();
  std::string src = dir + "/comma.src";
  FILE* f = std::fopen(src.c_str(), "w");
  if (!f) return false;
  std::fputs("LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3\nEND LC_NUMERIC\n", f);
  std::fclose(f);
  std::string cmd = "localedef -c -i '" + src + "' -f UTF-8 '" + dir +
                    "/xx_XX.UTF-8' >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
  // LOCPATH points the locale loader at the temporary folder. It is removed once setlocale has
  // loaded the locale.
  setenv("LOCPATH", dir.c_str(), 1);
  bool ok = std::setlocale(LC_NUMERIC, "xx_XX.UTF-8") != nullptr;
  unsetenv("LOCPATH");
  return ok;
}

}  // namespace

TEST(Json, NumbersIgnoreTheProcessLocale) {
  // GTEST_SKIP returns from the test, so the C locale is put back first.
  if (!switch_to_comma_locale()) {
    std::setlocale(LC_NUMERIC, "C");
    GTEST_SKIP() << "no locale with a decimal comma could be set up";
  }
  // strtod stops at the '.' under a decimal-comma locale, which gives 2.0 and proves the locale is
  // active. The parser must still produce 2.5.
  ASSERT_EQ(std::strtod("2.5", nullptr), 2.0);  // the locale really is in force
  JsonValue v = parse("[2.5, -1.25e2]");
  // The C locale is restored right after parsing, before the checks, so the tests that follow run
  // under it.
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(v.elements[0].number, 2.5);
  EXPECT_EQ(v.elements[1].number, -125.0);
}

// The accessors do not throw on a wrong kind or a missing index. json_member and json_element
// yield a Null, json_size yields 0, and json_number and json_uint return their fallback. Index 1
// of a one-element array counts as missing.
TEST(Json, AccessorsFallBackOnWrongKinds) {
  JsonValue arr = parse("[1]");
  JsonValue str = parse("\"7\"");
  EXPECT_EQ(json_member(arr, "a").kind, JsonKind::Null);
  EXPECT_EQ(json_size(json_member(arr, "a")), 0u);
  EXPECT_EQ(json_element(arr, 1).kind, JsonKind::Null);
  EXPECT_EQ(json_element(str, 0).kind, JsonKind::Null);
  EXPECT_EQ(json_size(str), 0u);
  EXPECT_EQ(json_number(str, 4.5), 4.5);
  EXPECT_EQ(json_uint(str, 3), 3u);
  EXPECT_FALSE(json_has_member(arr, "a"));
}

TEST(Json, ReadsOnlyTheGivenBytes) {
  // No NUL terminator is needed and bytes past the length are not read.
  const char text[] = {'[', '1', ']', 'x'};
  EXPECT_EQ(json_size(parse_json(text, 3)), 1u);
  // A length of 2 cuts "12345" down to the number "12". The remaining digits are never seen, so
  // they are not reported as trailing content.
  EXPECT_EQ(parse_json("12345", 2).number_text, "12");
}

// Each of 5000 rounds applies one to three edits to a valid document that uses every value kind:
// it replaces a byte with one from a JSON-flavoured alphabet, deletes a byte, or truncates.
// Parsing only has to return or throw runtime_error.
TEST(Json, MutatedDocumentsNeverCrash) {
  const std::string good =
      "{\"a\": [1, -2.5e3, true, null, \"x\\u00e9\\ud83d\\ude00\"], \"b\": {\"c\": [[], {}]}}";
  // A fixed-seed xorshift generator makes the mutations the same on every run.
  uint32_t x = 2463534242u;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  const char alphabet[] = "{}[],:\"\\u0123456789abcdefE+-. \tnulltruefalse";
  int parsed = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string text = good;
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = next() % text.size();
      switch (next() % 3) {
        // sizeof alphabet - 1 leaves the terminating NUL out of the choices.
        case 0: text[at] = alphabet[next() % (sizeof alphabet - 1)]; break;
        case 1: text.erase(at, 1); break;
        default: text.resize(at); break;
      }
      // Truncating at 0 can empty the text. Replacing it with "[" keeps the size above zero, so
      // the next next() % text.size() never divides by zero.
      if (text.empty()) text = "[";
    }
    // Parse from an exact-size heap copy so that an overread is caught by the
    // sanitizer build.
    std::unique_ptr<char[]> exact(new char[text.size()]);
    std::memcpy(exact.get(), text.data(), text.size());
    try {
      parse_json(exact.get(), text.size());
      ++parsed;
    } catch (const std::runtime_error&) {
    }
  }
  // At least some mutated documents must still parse, so the run covers success paths as well as
  // errors.
  EXPECT_GT(parsed, 0);
}
