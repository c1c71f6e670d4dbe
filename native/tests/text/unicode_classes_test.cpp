/*
 * Checks the Unicode category table, the predicates built on it, and the lenient UTF-8 decoder.
 * The table is a list of range starts, each row giving the class up to the next start, and it ends
 * with a class-0 row at 0x110000. One test compares the table row for row with the shared data
 * file, and it is skipped when that folder is not found. The other tests probe single code points,
 * the white-space subset, the word-character rule, and how malformed UTF-8 is split so that each
 * byte belongs to exactly one character.
 */
#include "text/unicode_classes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_paths.h"

namespace tembrisol::v2 {
namespace {

// Starts must rise strictly so that each code point falls in exactly one row. Neighbouring rows
// must differ in class, so every row marks a real change of class.
TEST(UnicodeClasses, TableIsWellFormed) {
  const auto* rows = kUnicodeCategoryRanges;
  EXPECT_EQ(rows[0].first, 0u);
  EXPECT_EQ(rows[kUnicodeCategoryRangeCount - 1].first, 0x110000u);
  EXPECT_EQ(rows[kUnicodeCategoryRangeCount - 1].cls, 0u);
  for (std::size_t k = 1; k < kUnicodeCategoryRangeCount; ++k) {
    ASSERT_LT(rows[k - 1].first, rows[k].first) << k;
    ASSERT_NE(rows[k - 1].cls, rows[k].cls) << k;
  }
}

// The checked-in table must equal the shared class list row for row.
TEST(UnicodeClasses, TableMatchesSharedData) {
  const std::string shared = test::shared_dir();
  if (shared.empty()) GTEST_SKIP() << "shared folder not found; set TEMBRISOL_SHARED_DIR";
  std::ifstream in(shared + "/data/unicode-15.1-classes.txt");
  ASSERT_TRUE(in) << "missing data/unicode-15.1-classes.txt";
  std::vector<UnicodeCategoryRange> rows;
  std::string line;
  while (std::getline(in, line)) {
    // Each data line holds a hexadecimal first code point and then a decimal class. Blank lines
    // and '#' lines are skipped.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string first;
    uint32_t cls = 0;
    fields >> first >> cls;
    rows.push_back({static_cast<uint32_t>(std::stoul(first, nullptr, 16)), cls});
  }
  ASSERT_EQ(rows.size(), kUnicodeCategoryRangeCount);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    ASSERT_EQ(rows[k].first, kUnicodeCategoryRanges[k].first) << k;
    ASSERT_EQ(rows[k].cls, kUnicodeCategoryRanges[k].cls) << k;
  }
}

// Surrogates such as 0xD800 and private-use points such as 0xE000 both map to Other, while an
// unassigned point like 0x0378 has its own class.
TEST(UnicodeClasses, ClassOfCodePoints) {
  struct Case {
    uint32_t cp;
    uint32_t cls;
  };
  const Case cases[] = {
      {'A', kClassLetter},        {'0', kClassNumber},       {' ', kClassSeparator},
      {'!', kClassPunctuation},   {'+', kClassSymbol},       {0x00, kClassOther},
      {0x0301, kClassMark},       {0x00A0, kClassSeparator}, {0x4E00, kClassLetter},
      {0x00B2, kClassNumber},     {0x2167, kClassNumber},    {0x1F600, kClassSymbol},
      {0x0378, kClassUnassigned}, {0xE000, kClassOther},     {0xD800, kClassOther},
      {0x2FFC, kClassSymbol},     // new in 15.1
      {0x1C89, kClassUnassigned}, // first assigned in 16.0
      {0x10FFFF, kClassUnassigned},
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_class(c.cp), c.cls) << std::hex << c.cp;
}

TEST(UnicodeClasses, ClassTests) {
  EXPECT_TRUE(is_unicode_letter('z'));
  EXPECT_TRUE(is_unicode_letter(0x00E9));
  EXPECT_FALSE(is_unicode_letter(0x0301));
  EXPECT_TRUE(is_unicode_mark(0x0301));
  EXPECT_FALSE(is_unicode_mark('a'));
  EXPECT_TRUE(is_unicode_number(0x0663));  // Arabic-Indic three
  EXPECT_TRUE(is_punct_or_symbol('!'));
  EXPECT_TRUE(is_punct_or_symbol('}'));
  EXPECT_FALSE(is_punct_or_symbol('~'));
  EXPECT_FALSE(is_punct_or_symbol(0x7F));
  EXPECT_TRUE(is_punct_or_symbol(0x2014));  // em dash
  EXPECT_TRUE(is_punct_or_symbol(0x20AC));  // euro sign
}

// A scan of every code point up to 0x10FFFF shows that is_white_space accepts exactly 24 points,
// all of them also in the table. U+1680 is in the table but rejected, and U+200B is in neither.
TEST(UnicodeClasses, WhiteSpaceExcludesOghamSpaceMark) {
  int count = 0;
  for (uint32_t cp = 0; cp < 0x110000; ++cp) {
    if (is_white_space(cp)) {
      ++count;
      EXPECT_TRUE(in_white_space_table(cp)) << std::hex << cp;
    }
  }
  EXPECT_EQ(count, 24);
  EXPECT_FALSE(is_white_space(0x1680));
  EXPECT_TRUE(in_white_space_table(0x1680));
  EXPECT_FALSE(in_white_space_table(0x200B));
}

// The word rule is not just letters: ASCII digits and '_' are out, but 0x0661 and the no-break
// space 0x00A0 are in. Among full-width forms 0xFF21 counts and 0xFF01 does not.
TEST(UnicodeClasses, WordCodePoint) {
  EXPECT_TRUE(is_word_code_point('a'));
  EXPECT_FALSE(is_word_code_point('1'));
  EXPECT_FALSE(is_word_code_point('_'));
  EXPECT_TRUE(is_word_code_point(0x00A0));
  EXPECT_TRUE(is_word_code_point(0x0661));
  EXPECT_FALSE(is_word_code_point(0x2014));
  EXPECT_FALSE(is_word_code_point(0x3000));
  EXPECT_TRUE(is_word_code_point(0x3040));
  EXPECT_FALSE(is_word_code_point(0xE000));
  EXPECT_FALSE(is_word_code_point(0xFE0F));
  EXPECT_FALSE(is_word_code_point(0xFF01));
  EXPECT_TRUE(is_word_code_point(0xFF21));
  EXPECT_FALSE(is_word_code_point(0x1F600));
}

// offsets has one entry per code point plus the end, so code point i spans offsets[i] to
// offsets[i+1]. The length comes from the lead byte, and the payload bits are joined without
// checks. For example, C3 28 gives 0x03<<6 | 0x28 = 0xE8, and four FF bytes give 0x1FFFFF.
// utf8_characters must split the text the same way and rejoin to the input.
TEST(Utf8Lenient, DecodesEveryByteOnce) {
  struct Case {
    std::string text;
    std::vector<uint32_t> cps;
    std::vector<uint64_t> offsets;
  };
  const Case cases[] = {
      {"", {}, {0}},
      {"a\xC3\xA9", {'a', 0xE9}, {0, 1, 3}},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", {0x4E2D, 0x1F600}, {0, 3, 7}},
      // Cut short at the end: each byte stands alone.
      {"x\xE2\x82", {'x', 0xE2, 0x82}, {0, 1, 2, 3}},
      {"\xC3", {0xC3}, {0, 1}},
      // Continuation bytes are not checked, and a stray one leads two bytes.
      {"\xC3\x28", {0xE8}, {0, 2}},
      {"\x80" "ab", {0x21, 'b'}, {0, 2, 3}},
      {"\xFF\xFF\xFF\xFF", {0x1FFFFF}, {0, 4}},
  };
  for (const Case& c : cases) {
    const DecodedText d = utf8_code_points(c.text);
    EXPECT_EQ(d.code_points, c.cps);
    EXPECT_EQ(d.offsets, c.offsets);
    const std::vector<std::string> chars = utf8_characters(c.text);
    ASSERT_EQ(chars.size(), c.cps.size());
    std::string joined;
    for (const auto& ch : chars) joined += ch;
    EXPECT_EQ(joined, c.text);
  }
}

}  // namespace
}  // namespace tembrisol::v2
