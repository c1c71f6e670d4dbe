// The published Qwen3 tokenizer with ids from an independent reference
// tokenizer: every case must give exactly the reference ids and decode back
// to its text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/qwen3_fixture.h"
#include "tokenizer/bpe.h"
#include "tokenizer/text.h"

namespace tembrisol::v2 {
namespace {

TEST(Qwen3Fixture, EveryCaseMatchesTheReference) {
  test::Qwen3Fixture fixture;
  std::string why;
  if (!test::load_qwen3_fixture(fixture, &why)) GTEST_SKIP() << why;
  HfTokenizerData& data = fixture.tokenizer;
  EXPECT_EQ(data.tokens.size(), 151669u);
  EXPECT_EQ(data.merges.size(), 151387u);
  // The split pattern has letter-only words, as Qwen2's.
  EXPECT_EQ(data.pre_tokenizer_kind, "qwen2");

  VocabularyIndex vocab;
  vocab.tokens = std::move(data.tokens);
  vocab.merges = std::move(data.merges);
  vocab.token_types = std::move(data.token_types);
  vocab.pre_tokenizer_kind = "qwen2";  // the kind a GGUF of this tokenizer carries
  build_vocabulary_index(vocab);
  ASSERT_TRUE(vocab.bpe_pairs && vocab.bpe_pairs->usable);

  ASSERT_EQ(fixture.cases.size(), 157u);
  for (std::size_t k = 0; k < fixture.cases.size(); ++k) {
    const auto& [text, want] = fixture.cases[k];
    std::vector<uint32_t> got;
    encode_text(vocab, text, got);
    EXPECT_EQ(got, want) << "case " << k << ": " << text;
    std::string decoded;
    for (uint32_t id : got) decoded += token_text_to_bytes(vocabulary_token_text(vocab, id));
    EXPECT_EQ(decoded, text) << "case " << k;
  }
}

}  // namespace
}  // namespace tembrisol::v2
