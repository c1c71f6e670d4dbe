// The text exports over opened GGUF models: argument and buffer handling on
// a tiny vocabulary, and the Qwen3 vocabulary through a GGUF giving the same
// ids as encoding with the tokenizer.json tables directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/qwen3_fixture.h"
#include "support/test_paths.h"
#include "tembrisol.h"
#include "tokenizer/text.h"

namespace tembrisol::v2 {
namespace {

using Ids = std::vector<uint32_t>;

// Closes the model when the holder leaves scope, so a failed ASSERT does not leave it open.
struct OpenedModel {
  TembrisolV2Model* model = nullptr;
  ~OpenedModel() { tembrisol_v2_model_close(model); }
};

// Writes a GGUF with the qwen3 architecture keys and the tokenizer arrays under the temp
// directory, named after the caller, and returns its path.
std::string write_model(const std::string& name, const std::vector<std::string>& tokens,
                        const std::vector<std::string>& merges, const std::vector<int32_t>& types,
                        const std::string& pre) {
  test::GgufWriter w;
  w.str("general.architecture", "qwen3")
      .u32("qwen3.block_count", 1)
      .u32("qwen3.embedding_length", 64)
      .u32("qwen3.attention.head_count", 4)
      .u32("qwen3.attention.head_count_kv", 2)
      .strs("tokenizer.ggml.tokens", tokens)
      .strs("tokenizer.ggml.merges", merges)
      .i32s("tokenizer.ggml.token_type", types)
      .str("tokenizer.ggml.pre", pre);
  const std::string path = test::temp_dir() + "/" + name + ".gguf";
  w.write(path);
  return path;
}

// Printable ASCII characters (ids 0..93), the space character, " a" and two
// control tokens.
class TextExports : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> tokens;
    // Characters 33..126 give ids 0..93, so id_of maps a character by subtracting 33.
    for (char c = 33; c < 127; ++c) tokens.emplace_back(1, c);
    // "\xC4\xA0" is U+0120, the stored text for a space byte; the one merge joins it with "a" into
    // id 95.
    tokens.push_back("\xC4\xA0");      // 94
    tokens.push_back("\xC4\xA0" "a");  // 95
    tokens.push_back("<|end|>");       // 96
    tokens.push_back("<think>");       // 97
    std::vector<int32_t> types(tokens.size(), 1);
    // Type 3 marks the control token and type 4 the user-defined one.
    types[96] = 3;
    types[97] = 4;
    const std::string path = write_model("tiny", tokens, {"\xC4\xA0 a"}, types, "qwen2");
    ASSERT_EQ(tembrisol_v2_model_open(path.c_str(), &opened_.model), 0) << tembrisol_v2_last_error();
  }
  const TembrisolV2Model* model() const { return opened_.model; }
  OpenedModel opened_;
};

// For example 'b' (98) gives 65 and '!' (33) gives 0.
uint32_t id_of(char c) { return static_cast<uint32_t>(c - 33); }

TEST_F(TextExports, TokenizeReportsTheCountBeforeRefusingASmallBuffer) {
  // Encodes as 'b', then " a" merged into 95, then "<|end|>" as the whole id 96, then '!'.
  const char* text = "b a<|end|>!";
  const Ids want = {id_of('b'), 95, 96, id_of('!')};
  uint64_t count = 99;
  // Even when the buffer is refused, count carries the number needed, so a caller can size it and
  // call again.
  EXPECT_EQ(tembrisol_v2_tokenize(model(), text, nullptr, 0, &count), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "token output buffer is too small: the text gives 4 tokens, the buffer holds 0");
  EXPECT_EQ(count, want.size());

  Ids ids(want.size(), 12345);
  count = 0;
  EXPECT_EQ(tembrisol_v2_tokenize(model(), text, ids.data(), want.size() - 1, &count), -1);
  EXPECT_EQ(count, want.size());
  EXPECT_EQ(ids, Ids(want.size(), 12345));  // nothing written on failure

  EXPECT_EQ(tembrisol_v2_tokenize(model(), text, ids.data(), ids.size(), &count), 0);
  EXPECT_EQ(ids, want);

  // An empty text has no ids, and still needs an array.
  EXPECT_EQ(tembrisol_v2_tokenize(model(), "", ids.data(), ids.size(), &count), 0);
  EXPECT_EQ(count, 0u);
  // An empty text still needs a non-null array.
  EXPECT_EQ(tembrisol_v2_tokenize(model(), "", nullptr, 0, &count), -1);
}

TEST_F(TextExports, Pretokenize) {
  // Pieces "ab", " ", " cd", "!": their starts, then the text length.
  const std::vector<uint64_t> want = {0, 2, 3, 6, 7};
  uint64_t count = 0;
  // Unlike tokenize, a null buffer of size 0 only queries the count and returns 0.
  EXPECT_EQ(tembrisol_v2_pretokenize(model(), "ab  cd!", nullptr, 0, &count), 0);
  EXPECT_EQ(count, want.size());
  std::vector<uint64_t> offsets(want.size(), 7777);
  EXPECT_EQ(tembrisol_v2_pretokenize(model(), "ab  cd!", offsets.data(), want.size() - 1, &count), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "pretokenize output buffer is too small: the text gives 5 offsets, the buffer holds 4");
  EXPECT_EQ(count, want.size());
  EXPECT_EQ(offsets, std::vector<uint64_t>(want.size(), 7777));
  EXPECT_EQ(tembrisol_v2_pretokenize(model(), "ab  cd!", offsets.data(), offsets.size(), &count), 0);
  EXPECT_EQ(offsets, want);

  uint64_t empty[1] = {99};
  // The empty text has no pieces, so the only offset is the length 0.
  EXPECT_EQ(tembrisol_v2_pretokenize(model(), "", empty, 1, &count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(empty[0], 0u);
}

TEST_F(TextExports, TokenId) {
  uint32_t id = 0;
  // The lookup matches the stored text exactly.
  EXPECT_EQ(tembrisol_v2_token_id(model(), "\xC4\xA0" "a", &id), 0);
  EXPECT_EQ(id, 95u);
  EXPECT_EQ(tembrisol_v2_token_id(model(), " a", &id), -1);  // stored texts use U+0120
  EXPECT_STREQ(tembrisol_v2_last_error(), "token text is not in the GGUF vocabulary: \" a\"");
}

TEST_F(TextExports, NullArguments) {
  uint64_t count = 0;
  uint32_t id = 0;
  // Each null argument is named in the last error.
  EXPECT_EQ(tembrisol_v2_tokenize(nullptr, "a", nullptr, 0, &count), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid tokenize arguments: the model is null");
  EXPECT_EQ(tembrisol_v2_tokenize(model(), "a", nullptr, 0, nullptr), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid tokenize arguments: count is null");
  EXPECT_EQ(tembrisol_v2_pretokenize(model(), nullptr, nullptr, 0, &count), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid pretokenize arguments: the text is null");
  EXPECT_EQ(tembrisol_v2_token_id(model(), "a", nullptr), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid token lookup arguments: id is null");
  EXPECT_EQ(tembrisol_v2_token_id(nullptr, "a", &id), -1);
}

// A GGUF carrying the Qwen3 vocabulary (kind "qwen2") tokenizes every
// fixture text exactly as the tables read from tokenizer.json do.
TEST(TextExportsQwen3, GgufMatchesTheTokenizerJsonTables) {
  test::Qwen3Fixture fixture;
  std::string why;
  if (!test::load_qwen3_fixture(fixture, &why)) GTEST_SKIP() << why;
  const HfTokenizerData& data = fixture.tokenizer;

  // The tables are copied rather than moved because the same data also goes into the GGUF below.
  VocabularyIndex unit;
  unit.tokens = data.tokens;
  unit.merges = data.merges;
  unit.token_types = data.token_types;
  unit.pre_tokenizer_kind = "qwen2";
  build_vocabulary_index(unit);

  const std::string path = write_model("qwen3-vocab", data.tokens, data.merges, data.token_types, "qwen2");
  OpenedModel opened;
  ASSERT_EQ(tembrisol_v2_model_open(path.c_str(), &opened.model), 0) << tembrisol_v2_last_error();

  // The direct tables are checked against the reference ids. The GGUF path then does a count query
  // followed by a sized call.
  for (const auto& [text, reference] : fixture.cases) {
    Ids want;
    encode_text(unit, text, want);
    EXPECT_EQ(want, reference) << text;
    uint64_t count = 0;
    // The return is ignored here: a non-empty text refuses the empty buffer but still reports
    // count.
    tembrisol_v2_tokenize(opened.model, text.c_str(), nullptr, 0, &count);
    ASSERT_EQ(count, want.size()) << text;
    Ids got(count);
    ASSERT_EQ(tembrisol_v2_tokenize(opened.model, text.c_str(), got.data(), got.size(), &count), 0) << text;
    EXPECT_EQ(got, want) << text;
  }
}

}  // namespace
}  // namespace tembrisol::v2
