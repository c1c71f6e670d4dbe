// The published Qwen3 tokenizer with ids from an independent reference
// tokenizer: every case must give exactly the reference ids and decode back
// to its text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/json.h"
#include "support/test_paths.h"
#include "tokenizer/bpe.h"
#include "tokenizer/hf_tokenizer_json.h"
#include "tokenizer/text.h"

namespace tembrisol::v2 {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Qwen3Fixture, EveryCaseMatchesTheReference) {
  const std::string shared = test::shared_dir();
  if (shared.empty()) GTEST_SKIP() << "shared folder not found; set TEMBRISOL_SHARED_DIR to run the Qwen3 fixture";
  const std::string folder = shared + "/fixtures/tokenizers/qwen3/";
  const std::string json = read_file(folder + "tokenizer.json");
  ASSERT_FALSE(json.empty()) << folder << "tokenizer.json";

  HfTokenizerData data = read_hf_tokenizer_json(parse_json(json.data(), json.size()), 0);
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

  std::ifstream cases(folder + "cases.jsonl");
  std::string line;
  int count = 0;
  while (std::getline(cases, line)) {
    if (line.empty()) continue;
    const JsonValue c = parse_json(line.data(), line.size());
    const std::string& text = json_member(c, "text").string_value;
    std::vector<uint32_t> want;
    for (const JsonValue& id : json_member(c, "ids").elements) want.push_back(static_cast<uint32_t>(json_uint(id, 0)));
    std::vector<uint32_t> got;
    encode_text(vocab, text, got);
    EXPECT_EQ(got, want) << "case " << count << ": " << text;
    std::string decoded;
    for (uint32_t id : got) decoded += token_text_to_bytes(vocabulary_token_text(vocab, id));
    EXPECT_EQ(decoded, text) << "case " << count;
    ++count;
  }
  EXPECT_EQ(count, 157);
}

}  // namespace
}  // namespace tembrisol::v2
