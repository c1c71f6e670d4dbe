/*
 * Answers the character-class questions of the pre-tokenizers and converts between UTF-8 and code
 * points. The class tests answer ASCII from fixed ranges and send everything else to
 * unicode_class. That function binary-searches a sorted range table in which each row covers code
 * points up to the next row's start. The whitespace and word tests use only fixed values. Decoding
 * steps through the text with utf8_lenient_next, and append_utf8 writes code points back out.
 */
#include "text/unicode_classes.h"

#include <algorithm>

namespace tembrisol::v2 {

const uint32_t kWhiteSpaceCodePoints[kWhiteSpaceCodePointCount] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

uint32_t unicode_class(uint32_t cp) noexcept {
  const auto* begin = kUnicodeCategoryRanges;
  const auto* end = kUnicodeCategoryRanges + kUnicodeCategoryRangeCount;
  // upper_bound finds the first row that starts above cp, so the row before it is the one covering
  // cp. With rows starting at 100 and 200, code points 150 and 199 land on the 100 row, and 200
  // lands on the 200 row.
  const auto* it = std::upper_bound(begin, end, cp, [](uint32_t value, const UnicodeCategoryRange& row) {
    return value < row.first;
  });
  // The first row starts at 0, so `it` is never `begin`.
  return (it - 1)->cls;
}

bool is_unicode_letter(uint32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  return unicode_class(cp) == kClassLetter;
}

bool is_unicode_number(uint32_t cp) noexcept {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return unicode_class(cp) == kClassNumber;
}

bool is_unicode_mark(uint32_t cp) noexcept {
  if (cp < 0x80) return false;
  return unicode_class(cp) == kClassMark;
}

bool is_punct_or_symbol(uint32_t cp) noexcept {
  if (cp < 0x80) {
    return (cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) ||
           (cp >= 123 && cp <= 125);
  }
  const uint32_t cls = unicode_class(cp);
  return cls == kClassPunctuation || cls == kClassSymbol;
}

bool is_white_space(uint32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20;
  if (cp < 0x2000) return cp == 0x85 || cp == 0xA0;
  // From U+2000 on, only U+2000 to U+200A and five single code points count as whitespace.
  return (cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool in_white_space_table(uint32_t cp) noexcept {
  // This needs the table in ascending order, which its listing keeps; unlike is_white_space, it
  // includes U+1680.
  return std::binary_search(kWhiteSpaceCodePoints, kWhiteSpaceCodePoints + kWhiteSpaceCodePointCount, cp);
}

bool is_word_code_point(uint32_t cp) noexcept {
  // In ASCII, only letters count as word code points, so digits, spaces and punctuation do not.
  // Above ASCII, everything counts except the listed blocks and all code points from U+1F000 up.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  if (cp >= 0x1F000) return false;
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;
  if (cp >= 0x3000 && cp <= 0x303F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFE00 && cp <= 0xFE0F) return false;
  if (cp >= 0xFF00 && cp <= 0xFF0F) return false;
  return true;
}

void utf8_code_points(std::string_view text, DecodedText& out) {
  out.code_points.clear();
  out.offsets.clear();
  // Every code point takes at least one byte, so text.size() entries are always enough. For
  // example, "aé" (bytes 61 C3 A9) gives code points 0x61 and 0xE9 with offsets 0, 1 and 3.
  out.code_points.reserve(text.size());
  out.offsets.reserve(text.size() + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    uint32_t cp;
    const std::size_t len = utf8_lenient_next(text, pos, cp);
    out.code_points.push_back(cp);
    out.offsets.push_back(pos);
    pos += len;
  }
  out.offsets.push_back(text.size());
}

DecodedText utf8_code_points(std::string_view text) {
  DecodedText out;
  utf8_code_points(text, out);
  return out;
}

std::vector<std::string> utf8_characters(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    uint32_t cp;
    const std::size_t len = utf8_lenient_next(text, pos, cp);
    out.emplace_back(text.substr(pos, len));
    pos += len;
  }
  return out;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // Code points from U+10000 up take four bytes: U+1F600 gives F0 9F 98 80, while U+00E9 in the
    // two-byte branch gives C3 A9.
    out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace tembrisol::v2
