#include <gtest/gtest.h>

#include "tokenizer/vocabulary.h"

using namespace tembrisol::v2;

TEST(VocabularyIndex, BuildsRanksIdsAndControlTokens) {
  VocabularyIndex v;
  v.tokens = {"a", "b", "<|im_start|>", "<|im", "", "x", "", "<s>", "", "x"};
  v.token_types = {1, 1, 3, 3, 3, 1, 1, 3};  // shorter than tokens: ids 8, 9 are not typed
  v.merges = {"a b", "ab c", "a b"};
  build_vocabulary_index(v);

  // A merge rule listed twice takes its later rank.
  EXPECT_EQ(v.merge_ranks.at("a b"), 2);
  EXPECT_EQ(v.merge_ranks.at("ab c"), 1);
  // A text at two ids maps to the lower id; empty texts are indexed too.
  EXPECT_EQ(v.token_ids.at("x"), 5u);
  EXPECT_EQ(v.token_ids.at(""), 4u);
  EXPECT_EQ(v.token_ids.size(), 7u);

  // Empty control texts are not listed; longest text first.
  ASSERT_EQ(v.control_tokens.size(), 3u);
  EXPECT_EQ(v.control_tokens[0].text, "<|im_start|>");
  EXPECT_EQ(v.control_tokens[0].id, 2);
  EXPECT_EQ(v.control_tokens[1].text, "<|im");
  EXPECT_EQ(v.control_tokens[2].text, "<s>");
  EXPECT_EQ(v.control_tokens[2].id, 7);

  // Rebuilding after a change starts afresh.
  v.tokens.resize(2);
  v.merges.clear();
  build_vocabulary_index(v);
  EXPECT_TRUE(v.merge_ranks.empty());
  EXPECT_EQ(v.token_ids.size(), 2u);
  EXPECT_TRUE(v.control_tokens.empty());
}

TEST(VocabularyIndex, TokenTextPastTheListIsEmpty) {
  VocabularyIndex v;
  v.tokens = {"a", "b"};
  EXPECT_EQ(vocabulary_token_text(v, 1), "b");
  EXPECT_EQ(vocabulary_token_text(v, 2), "");
  EXPECT_EQ(vocabulary_token_text(v, UINT64_MAX), "");
}

TEST(VocabularyIndex, UserDefinedTokensAreMatchedVerbatim) {
  VocabularyIndex v;
  v.tokens = {"a", "<think>", "<|endoftext|>", "<unused>"};
  v.token_types = {1, 4, 3, 5};
  build_vocabulary_index(v);
  ASSERT_EQ(v.control_tokens.size(), 2u);
  EXPECT_EQ(v.control_tokens[0].id, 2);
  EXPECT_EQ(v.control_tokens[1].id, 1);
}
