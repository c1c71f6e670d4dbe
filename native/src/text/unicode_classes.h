// Unicode general-category classes, the class tests the pre-tokenizers use,
// and the lenient UTF-8 decoder shared by the tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tembrisol::v2 {

// One row of the class table: the range runs from `first` to the next row's
// first code point.
struct UnicodeCategoryRange {
  uint32_t first;
  uint32_t cls;
};

// Class bits, one per General_Category major class (Unicode 15.1).
inline constexpr uint32_t kClassUnassigned = 1;   // Cn
inline constexpr uint32_t kClassNumber = 2;       // Nd, Nl, No
inline constexpr uint32_t kClassLetter = 4;       // Lu, Ll, Lt, Lm, Lo
inline constexpr uint32_t kClassSeparator = 8;    // Zs, Zl, Zp
inline constexpr uint32_t kClassMark = 16;        // Mn, Mc, Me
inline constexpr uint32_t kClassPunctuation = 32; // P*
inline constexpr uint32_t kClassSymbol = 64;      // S*
inline constexpr uint32_t kClassOther = 128;      // Cc, Cf, Cs, Co

inline constexpr std::size_t kUnicodeCategoryRangeCount = 2273;
extern const UnicodeCategoryRange kUnicodeCategoryRanges[kUnicodeCategoryRangeCount];

// The 25 code points of the Unicode White_Space property, ascending.
inline constexpr std::size_t kWhiteSpaceCodePointCount = 25;
extern const uint32_t kWhiteSpaceCodePoints[kWhiteSpaceCodePointCount];

// Class bit of a code point (0 at and above U+110000).
uint32_t unicode_class(uint32_t cp) noexcept;

bool is_unicode_letter(uint32_t cp) noexcept;
bool is_unicode_number(uint32_t cp) noexcept;
bool is_unicode_mark(uint32_t cp) noexcept;
// ASCII punctuation and symbols without the tilde; classes P and S above.
bool is_punct_or_symbol(uint32_t cp) noexcept;
// White_Space without U+1680.
bool is_white_space(uint32_t cp) noexcept;
bool in_white_space_table(uint32_t cp) noexcept;
// Word test of the laguna splitter; needs no class table.
bool is_word_code_point(uint32_t cp) noexcept;

// Code points of a text and the byte offset where each starts, plus one
// closing offset equal to the text length.
struct DecodedText {
  std::vector<uint32_t> code_points;
  std::vector<uint64_t> offsets;
};

// Lenient UTF-8: nothing is rejected, a sequence cut short by the end of the
// text is read byte by byte, and continuation bytes are not checked.
DecodedText utf8_code_points(std::string_view text);
void utf8_code_points(std::string_view text, DecodedText& out);

// Length in bytes of the code point that starts at text[pos] under the
// lenient rule, and its value.
inline std::size_t utf8_lenient_next(std::string_view text, std::size_t pos, uint32_t& cp) noexcept {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t len;
  uint32_t value;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if (lead < 0xE0) {
    len = 2;
    value = lead & 0x1F;
  } else if (lead < 0xF0) {
    len = 3;
    value = lead & 0x0F;
  } else {
    len = 4;
    value = lead & 0x07;
  }
  if (text.size() - pos < len) {
    cp = lead;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    value = (value << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  }
  cp = value;
  return len;
}

// The same division as one string per code point.
std::vector<std::string> utf8_characters(std::string_view text);

// Appends a code point as UTF-8 (1 to 4 bytes).
void append_utf8(std::string& out, uint32_t cp);

}  // namespace tembrisol::v2
