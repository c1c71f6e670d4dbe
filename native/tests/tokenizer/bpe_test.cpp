#include "tokenizer/bpe.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace tembrisol::v2 {
namespace {

TEST(ByteLevelAlphabet, MapsEveryByteToOneCodePoint) {
  const auto& table = byte_to_unicode_table();
  EXPECT_EQ(table[' '], 0x120);
  EXPECT_EQ(table['\n'], 0x10A);
  EXPECT_EQ(table['a'], 'a');
  EXPECT_EQ(table[0], 256);
  EXPECT_EQ(table[127], 0x121);
  EXPECT_EQ(table[173], 323);
  EXPECT_EQ(table[255], 255);
  std::set<int32_t> seen(table.begin(), table.end());
  EXPECT_EQ(seen.size(), 256u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(unicode_to_byte(static_cast<uint32_t>(table[b])), b);
  EXPECT_EQ(unicode_to_byte(0x2581), -1);
  EXPECT_EQ(unicode_to_byte(324), -1);
}

TEST(ByteLevelAlphabet, TextConversions) {
  EXPECT_EQ(bytes_to_unicode_text(" a\xff"), "\xC4\xA0" "a" "\xC3\xBF");
  EXPECT_EQ(bytes_to_unicode_text("ab\0cd"), "ab");  // up to the first NUL
  EXPECT_EQ(token_text_to_bytes("\xC4\xA0hello"), " hello");
  EXPECT_EQ(token_text_to_bytes("\xC4\x8A"), "\n");
  EXPECT_EQ(token_text_to_bytes("<|im_end|>"), "<|im_end|>");
  // A text outside the alphabet is copied as its own bytes.
  EXPECT_EQ(token_text_to_bytes("\xE2\x96\x81x"), "\xE2\x96\x81x");
  // "<|" ... "|>" texts are kept only when longer than 3 bytes.
  EXPECT_EQ(token_text_to_bytes("<|\xC4\xA0|>"), "<|\xC4\xA0|>");
  for (int b = 0; b < 256; ++b) {
    const std::string raw(1, static_cast<char>(b));
    EXPECT_EQ(token_text_to_bytes(bytes_to_unicode_text(std::string_view(raw))), raw) << b;
  }
}

// A small vocabulary: the alphabet characters it needs plus merged tokens.
struct TinyVocab {
  VocabularyIndex vocab;

  TinyVocab(std::vector<std::string> toks, std::vector<std::string> rules) {
    vocab.tokens = std::move(toks);
    vocab.merges = std::move(rules);
    build_vocabulary_index(vocab);
  }
  const BpeMergeTable& pairs() const { return *vocab.bpe_pairs; }
  // use_pairs false encodes by the rule texts alone.
  std::vector<uint32_t> encode(std::string_view piece, bool use_pairs = true) const {
    VocabularyIndex copy;
    const VocabularyIndex* v = &vocab;
    if (!use_pairs) {
      copy = vocab;
      copy.bpe_pairs.reset();
      v = &copy;
    }
    std::vector<uint32_t> out;
    bpe_encode_piece(*v, piece, out);
    return out;
  }
};

TEST(BytePairEncoding, MergesByRankThenLeftmost) {
  //                 0    1    2    3       4     5     6      7
  const TinyVocab v({"?", "a", "b", "c", "\xC4\xA0", "ab", "bc", "abc", "aa", "\xC4\xA0" "a"},
                    {"b c", "a b", "ab c", "a a", "\xC4\xA0 a"});
  EXPECT_TRUE(v.pairs().usable);
  for (bool use_pairs : {true, false}) {
    // "b c" has the lower rank, so "ab c" never forms.
    EXPECT_EQ(v.encode("abc", use_pairs), (std::vector<uint32_t>{1, 6})) << use_pairs;
    EXPECT_EQ(v.encode("ab", use_pairs), (std::vector<uint32_t>{5}));
    // Overlapping equal ranks merge the left pair first.
    EXPECT_EQ(v.encode("aaa", use_pairs), (std::vector<uint32_t>{8, 1}));
    // A space reaches the vocabulary as U+0120.
    EXPECT_EQ(v.encode(" a", use_pairs), (std::vector<uint32_t>{9}));
    // No ranked pair: one id per character; an unknown character is id 0.
    EXPECT_EQ(v.encode("cb", use_pairs), (std::vector<uint32_t>{3, 2}));
    EXPECT_EQ(v.encode("zab", use_pairs), (std::vector<uint32_t>{0, 5}));
    EXPECT_TRUE(v.encode("", use_pairs).empty());
  }
}

TEST(BytePairEncoding, MergeIntoUnknownSymbolGivesIdZero) {
  // "x y" merges into "xy", which is no token: the id table refuses the
  // vocabulary and the rule texts decide.
  const TinyVocab v({"?", "x", "y", "z"}, {"x y"});
  EXPECT_FALSE(v.pairs().usable);
  EXPECT_EQ(v.encode("xyz"), (std::vector<uint32_t>{0, 3}));
}

TEST(BytePairEncoding, IdTableAgreesWithRuleTexts) {
  std::vector<std::string> tokens = {"a", "b", "c", "\xC4\xA0"};
  std::vector<std::string> merges;
  std::mt19937 rng(3);
  // Random merges over growing symbols, each result a token.
  for (int k = 0; k < 60; ++k) {
    const std::string& l = tokens[rng() % tokens.size()];
    const std::string& r = tokens[rng() % tokens.size()];
    const std::string rule = l + " " + r;
    merges.push_back(rule);
    if (std::find(tokens.begin(), tokens.end(), l + r) == tokens.end()) tokens.push_back(l + r);
  }
  merges.push_back(merges[5]);  // a rule listed twice ranks at its last place
  const TinyVocab v(tokens, merges);
  ASSERT_TRUE(v.pairs().usable);
  for (int round = 0; round < 500; ++round) {
    std::string piece;
    const int len = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) piece += "abc "[rng() % 4];
    ASSERT_EQ(v.encode(piece, true), v.encode(piece, false)) << piece;
  }
}

TEST(BytePairEncoding, LongPieceStaysFast) {
  const TinyVocab v({"\xC4\xA0", "\xC4\xA0\xC4\xA0", "\xC4\xA0\xC4\xA0\xC4\xA0\xC4\xA0"},
                    {"\xC4\xA0 \xC4\xA0", "\xC4\xA0\xC4\xA0 \xC4\xA0\xC4\xA0"});
  const std::vector<uint32_t> ids = v.encode(std::string(100001, ' '));
  ASSERT_EQ(ids.size(), 25001u);
  EXPECT_EQ(ids.back(), 0u);
  EXPECT_EQ(ids.front(), 2u);
}

}  // namespace
}  // namespace tembrisol::v2
