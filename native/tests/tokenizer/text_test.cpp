#include "tokenizer/text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tembrisol::v2 {
namespace {

using Ids = std::vector<uint32_t>;

// Every printable ASCII character is a token of its own, plus a few merged
// tokens and control tokens.
VocabularyIndex make_vocab(const std::string& kind) {
  VocabularyIndex v;
  for (char c = 33; c < 127; ++c) v.tokens.emplace_back(1, c);  // ids 0..93
  v.tokens.push_back("\xC4\xA0");                                // 94: space
  v.tokens.push_back("\xC4\xA0" "a");                            // 95
  v.tokens.push_back("<|im|>");                                  // 96
  v.tokens.push_back("<|im|>x");                                 // 97
  v.tokens.push_back("<think>");                                 // 98
  v.merges = {"\xC4\xA0 a"};
  v.token_types.assign(v.tokens.size(), 1);
  v.token_types[96] = 3;
  v.token_types[97] = 3;
  v.token_types[98] = 4;
  v.pre_tokenizer_kind = kind;
  build_vocabulary_index(v);
  return v;
}

uint32_t id_of(char c) { return static_cast<uint32_t>(c - 33); }

Ids encode(const VocabularyIndex& v, const std::string& text) {
  Ids ids;
  encode_text(v, text, ids);
  return ids;
}

TEST(EncodeText, ControlTokens) {
  const VocabularyIndex v = make_vocab("qwen2");
  EXPECT_EQ(encode(v, "<|im|>"), (Ids{96}));
  // The longer of two control tokens that share a prefix is matched.
  EXPECT_EQ(encode(v, "<|im|>x"), (Ids{97}));
  // The text on each side is pre-tokenized and encoded on its own.
  EXPECT_EQ(encode(v, "b<|im|> a"), (Ids{id_of('b'), 96, 95}));
  // User-defined tokens are matched verbatim too.
  EXPECT_EQ(encode(v, "<think>b"), (Ids{98, id_of('b')}));
  EXPECT_TRUE(encode(v, "").empty());
}

TEST(EncodeText, NoSplitterMeansNoControlTokens) {
  const VocabularyIndex v = make_vocab("unknown-kind");
  const Ids ids = encode(v, "<|im|>");
  EXPECT_EQ(ids, (Ids{id_of('<'), id_of('|'), id_of('i'), id_of('m'), id_of('|'), id_of('>')}));
  // The whole text is one pre-token: no piece boundary stops a merge.
  EXPECT_EQ(encode(v, "b a"), (Ids{id_of('b'), 95}));
}

TEST(EncodeText, ByteWithoutTokenGivesIdZero) {
  const VocabularyIndex v = make_vocab("qwen2");
  EXPECT_EQ(encode(v, "a\xFF"), (Ids{id_of('a'), 0}));
  // Invalid UTF-8 and embedded control text mixed: nothing is lost.
  EXPECT_EQ(encode(v, "\x80<|im|>\xC3"), (Ids{0, 96, 0}));
}

TEST(EncodeText, LongRunsStayLinear) {
  const VocabularyIndex v = make_vocab("qwen2");
  EXPECT_EQ(encode(v, std::string(100000, ' ')).size(), 100000u);
  EXPECT_EQ(encode(v, std::string(100000, '9')).size(), 100000u);
  EXPECT_EQ(encode(v, std::string(100000, '<')).size(), 100000u);
}

}  // namespace
}  // namespace tembrisol::v2

namespace tembrisol::v2 {
namespace {

// Many threads may tokenize with one vocabulary at once; each has its own
// scratch.
TEST(EncodeText, ThreadsShareOneVocabulary) {
  const VocabularyIndex v = make_vocab("qwen2");
  const std::string text = "b a<|im|> c\n\n  d <think>" + std::string(500, 'e') + " a!";
  const Ids want = encode(v, text);
  std::vector<Ids> results(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) results[t] = encode(v, text);
    });
  }
  for (auto& th : threads) th.join();
  for (const Ids& r : results) EXPECT_EQ(r, want);
}

}  // namespace
}  // namespace tembrisol::v2
