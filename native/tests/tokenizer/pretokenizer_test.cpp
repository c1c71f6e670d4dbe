#include "tokenizer/pretokenizer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tembrisol::v2 {
namespace {

using Pieces = std::vector<std::string>;

struct SplitCase {
  const char* kind;
  std::string text;
  Pieces pieces;
};

TEST(PreTokenizer, SplitterExamples) {
  const SplitCase cases[] = {
      // Digit-run limits per kind.
      {"qwen35", "12 word", {"1", "2", " word"}},
      {"v2-avoziri", "12345", {"123", "45"}},
      {"llama-bpe", "12345", {"1", "2", "3", "4", "5"}},
      {"qwen2", "abc 42!", {"abc", " ", "4", "2", "!"}},
      // White-space runs: the last space goes with the next word.
      {"llama-bpe", "   word", {"  ", " word"}},
      {"llama-bpe", "a   ", {"a", "   "}},
      {"llama-bpe", "  \n   word", {"  \n", "  ", " word"}},
      {"llama-bpe", "a\r\n\r\nb", {"a", "\r\n\r\n", "b"}},
      {"llama-bpe", "x  1", {"x", " ", " ", "1"}},
      // Contractions in any ASCII case; a leading apostrophe as a prefix.
      {"llama-bpe", "he'Sx", {"he", "'S", "x"}},
      {"llama-bpe", "we'LL they're", {"we", "'LL", " they", "'re"}},
      {"llama-bpe", "'hello", {"'hello"}},
      // Punctuation takes one space before it and line ends after it.
      {"llama-bpe", "a ...\n\nb", {"a", " ...\n\n", "b"}},
      {"llama-bpe", "f(x);", {"f", "(x", ");"}},
      {"llama-bpe", "\x01\x7f" "a", {"\x01\x7f", "a"}},
      // Marks join words only with the marks option.
      {"qwen35", "e\xCC\x81te", {"e\xCC\x81te"}},
      {"llama-bpe", "e\xCC\x81te", {"e", "\xCC\x81te"}},
      // Joiners join words only for v2-avoziri.
      {"v2-avoziri", "a\xE2\x80\x8D" "b", {"a\xE2\x80\x8D" "b"}},
      {"qwen35", "a\xE2\x80\x8D" "b", {"a", "\xE2\x80\x8D" "b"}},
      // U+1680 is not white space for split_words.
      {"llama-bpe", "a\xE1\x9A\x80\xE1\x9A\x80" "b", {"a", "\xE1\x9A\x80\xE1\x9A\x80", "b"}},
      // llama4: camel case, capitals, contractions, line ends and solidi.
      {"llama4", "aaBbCc", {"aa", "Bb", "Cc"}},
      {"llama4", "HELLO world", {"HELLO", " world"}},
      {"llama4", "they're", {"they're"}},
      {"llama4", "x!!\n/\ny", {"x", "!!\n/\n", "y"}},
      {"llama4", "12345", {"123", "45"}},
      {"llama4", "a  !", {"a", " ", " !"}},
      // laguna: line-feed runs, one ASCII digit per piece, U+00A0 is a word
      // code point, the last of several U+3000 starts the next piece.
      {"laguna", "a\n\n12 b", {"a", "\n\n", "1", "2", " b"}},
      {"laguna", "a\xC2\xA0" "b", {"a\xC2\xA0" "b"}},
      {"laguna", "\xE3\x80\x80\xE3\x80\x80x", {"\xE3\x80\x80", "\xE3\x80\x80x"}},
      {"laguna", "it's ok\r\n", {"it", "'s", " ok", "\r", "\n"}},
      // joyai: Han and kana runs, digit groups, ASCII-lead words, U+1680.
      {"joyai-llm", "\xE4\xB8\xAD\xE6\x96\x87" "abc", {"\xE4\xB8\xAD\xE6\x96\x87", "abc"}},
      {"joyai-llm", "abc\xE3\x81\x82\xE3\x81\x84", {"abc", "\xE3\x81\x82\xE3\x81\x84"}},
      {"joyai-llm", "1234567", {"123", "456", "7"}},
      {"joyai-llm", "x.abc", {"x", ".abc"}},
      {"joyai-llm", "a\xE1\x9A\x80\xE1\x9A\x80" "b", {"a", "\xE1\x9A\x80", "\xE1\x9A\x80" "b"}},
      {"joyai-llm", "~x", {"~x"}},
      {"joyai-llm", "a !?\n", {"a", " !?\n"}},
      // No splitter: the whole text.
      {"", "Hello, world 123", {"Hello, world 123"}},
      {"QWEN2", "a b", {"a b"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(pretokenize_by_kind(c.kind, c.text), c.pieces) << "kind " << c.kind << " text \"" << c.text << "\"";
  }
}

TEST(PreTokenizer, LagunaCarriageReturnIsPlainWhiteSpace) {
  // The CR of "\r\n" stays in its segment; the LF run is its own piece.
  EXPECT_EQ(split_words_laguna("ok\r\n"), (Pieces{"ok", "\r", "\n"}));
}

const char* const kAllKinds[] = {"qwen35", "v2-avoziri", "llama-bpe", "qwen2", "bailingmoe2",
                                 "bailingmoe3", "llama4", "laguna", "joyai-llm", "other"};

TEST(PreTokenizer, EmptyTextGivesNoPieces) {
  for (const char* kind : kAllKinds) EXPECT_TRUE(pretokenize_by_kind(kind, "").empty()) << kind;
}

// Any bytes, valid UTF-8 or not: non-empty pieces that add up to the text.
TEST(PreTokenizer, PiecesCoverArbitraryBytes) {
  std::mt19937 rng(7);
  const std::string alphabet[] = {"a", "Z", "7", " ", "\n", "\r", "'", "s", "!", "/", "\t", "\xC3\xA9",
                                  "\xCC\x81", "\xE4\xB8\xAD", "\xE3\x80\x80", "\xF0\x9F\x98\x80",
                                  "\xE2\x80\x8D", "\x80", "\xFF", "\xE4", "\x00"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 40);
    for (int k = 0; k < len; ++k) text += alphabet[rng() % std::size(alphabet)];
    for (const char* kind : kAllKinds) {
      const Pieces pieces = pretokenize_by_kind(kind, text);
      std::string joined;
      for (const auto& p : pieces) {
        ASSERT_FALSE(p.empty()) << kind;
        joined += p;
      }
      ASSERT_EQ(joined, text) << kind;
    }
  }
}

// Long runs of one character must stay linear; a quadratic scan would take
// minutes here.
TEST(PreTokenizer, LongRunsOfOneCharacter) {
  const std::string spaces(100000, ' ');
  const std::string digits(100000, '7');
  const std::string letters(100000, 'x');
  for (const char* kind : kAllKinds) {
    for (const std::string* text : {&spaces, &digits, &letters}) {
      const Pieces pieces = pretokenize_by_kind(kind, *text + "y");
      std::size_t total = 0;
      for (const auto& p : pieces) total += p.size();
      EXPECT_EQ(total, text->size() + 1) << kind;
    }
  }
  EXPECT_EQ(pretokenize_by_kind("qwen2", spaces + "y").size(), 2u);
  EXPECT_EQ(pretokenize_by_kind("qwen2", digits).size(), 100000u);
  EXPECT_EQ(pretokenize_by_kind("llama4", digits).size(), 33334u);
}

TEST(PreTokenizer, SplitByCallbackKeepsUnmatchedStretches) {
  // Matches every "ab" pair; the rest stays in between.
  const SplitCallback ab = [](std::span<const uint32_t> cps, std::size_t i) -> std::size_t {
    return (i + 1 < cps.size() && cps[i] == 'a' && cps[i + 1] == 'b') ? 2 : 0;
  };
  EXPECT_EQ(split_by_callback({"xxabyabz", "ab", "q"}, ab), (Pieces{"xx", "ab", "y", "ab", "z", "ab", "q"}));
  EXPECT_TRUE(split_by_callback({}, ab).empty());
}

}  // namespace
}  // namespace tembrisol::v2
