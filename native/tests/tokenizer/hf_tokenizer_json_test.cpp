/*
 * Tests the reader that turns a parsed tokenizer.json into token texts, token types, merge strings
 * and a pre-tokenizer kind. Each case parses text with parse_json, hands the tree to
 * read_hf_tokenizer_json with a minimum vocabulary size, and checks the fields or the
 * runtime_error message. Two further checks cover pulling the split regex out of a pre_tokenizer
 * object and mapping that regex to a kind name. The last test feeds every prefix of one file to
 * both steps.
 */
#include "tokenizer/hf_tokenizer_json.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tembrisol::v2 {
namespace {

JsonValue parse(const std::string& text) { return parse_json(text.data(), text.size()); }

// Returns the message of a runtime_error thrown while parsing or reading, or "no error" when the
// reader returns; any other exception type escapes and fails the test.
std::string error_of(const std::string& json, int32_t minimum = 0) {
  try {
    read_hf_tokenizer_json(parse(json), minimum);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(HfTokenizerJson, ReadsVocabAddedTokensAndMerges) {
  const HfTokenizerData d = read_hf_tokenizer_json(parse(R"({
    "added_tokens": [
      {"id": 6, "content": "<|end|>", "special": true},
      {"id": 1, "content": "<think>", "special": false},
      {"id": 8, "special": true}
    ],
    "model": {"type": "BPE",
      "vocab": {"a": 0, "b": 1, "ab": 2, "c": 3, "dup": 3, "neg": -4},
      "merges": ["a b", ["ab", "c"], [7, "c"]]}
  })"),
                                                   10);
  // The largest added id (8) gives 9 tokens; the configured size 10 wins.
  ASSERT_EQ(d.tokens.size(), 10u);
  // Ids are 0..8 from the vocab and added tokens, and the minimum of 10 pads to slot 9.
  ASSERT_EQ(d.token_types.size(), 10u);
  EXPECT_EQ(d.tokens[0], "neg");  // a negative id reads as 0; "neg" sorts after "a"
  EXPECT_EQ(d.tokens[1], "<think>");  // an added token overwrites the vocab text
  EXPECT_EQ(d.tokens[2], "ab");
  EXPECT_EQ(d.tokens[3], "dup");  // of two keys with one id the later wins
  EXPECT_EQ(d.tokens[6], "<|end|>");
  // Id 8 is an added token with no content key, so its slot stays empty but still takes type 3
  // below.
  EXPECT_EQ(d.tokens[8], "");     // no content
  // No vocab entry or added token names id 9; the slot exists only because of the minimum size.
  EXPECT_EQ(d.tokens[9], "");
  EXPECT_EQ(d.token_types[1], 4);  // added, not special: user-defined
  EXPECT_EQ(d.token_types[6], 3);
  EXPECT_EQ(d.token_types[8], 3);
  // Type 1 is what an id gets when no added token marks it, whether or not the vocab fills it.
  EXPECT_EQ(d.token_types[9], 1);
  // A string merge is kept as written and a two-item array is joined with one space; the number 7
  // turns into an empty text, giving " c".
  EXPECT_EQ(d.merges, (std::vector<std::string>{"a b", "ab c", " c"}));
  // Without a pre_tokenizer key the kind is empty.
  EXPECT_EQ(d.pre_tokenizer_kind, "");
}

TEST(HfTokenizerJson, Faults) {
  EXPECT_EQ(error_of(R"({"model": {"type": "WordPiece"}})"),
            "unsupported HF tokenizer model \"WordPiece\" (only byte-level BPE is supported)");
  // A missing type and a root that is not an object both report the model name as empty.
  EXPECT_EQ(error_of(R"({"model": {}})"), "unsupported HF tokenizer model \"\" (only byte-level BPE is supported)");
  EXPECT_EQ(error_of("[]"), "unsupported HF tokenizer model \"\" (only byte-level BPE is supported)");
  // A merge array must have exactly two items; a bare number or a non-empty object of merges is
  // refused.
  EXPECT_EQ(error_of(R"({"model": {"type": "BPE", "merges": [["a", "b", "c"]]}})"),
            "unrecognised merge entry in tokenizer.json");
  EXPECT_EQ(error_of(R"({"model": {"type": "BPE", "merges": [3]}})"), "unrecognised merge entry in tokenizer.json");
  EXPECT_EQ(error_of(R"({"model": {"type": "BPE", "merges": {"a": "b"}}})"),
            "unrecognised merge entry in tokenizer.json");
  // Empty merges and vocab of the wrong kind are accepted and simply add nothing.
  EXPECT_EQ(error_of(R"({"model": {"type": "BPE", "merges": {}, "vocab": []}})"), "no error");
  // A damaged id must not size the token list.
  EXPECT_EQ(error_of(R"({"model": {"type": "BPE", "vocab": {"a": 4000000000}}})"),
            "token id 4000000000 in tokenizer.json is out of range");
  // Added-token ids are range-checked like vocab ids before they can size the lists.
  EXPECT_EQ(error_of(R"({"model": {"type": "BPE"}, "added_tokens": [{"id": 20000000}]})"),
            "token id 20000000 in tokenizer.json is out of range");
  // The caller's minimum size is checked as well.
  EXPECT_EQ(error_of(R"({"model": {"type": "BPE"}})", 2000000000), "vocabulary size 2000000000 is out of range");
}

TEST(HfTokenizerJson, PatternAndKind) {
  struct Case {
    const char* pre_tokenizer;
    const char* pattern;
    const char* kind;
  };
  // Each row lists the pre_tokenizer JSON, the regex expected from it and the kind expected from
  // that regex. The regex comes from pattern.Regex on the object itself or inside pretokenizers,
  // where an empty Regex is skipped (llama-bpe row). A regex with no known kind, or a null
  // pre_tokenizer, gives an empty kind.
  const Case cases[] = {
      // Qwen2/Qwen3 words are letters only; Qwen3.5 words take marks too.
      {R"j({"type": "Split", "pattern": {"Regex": "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}"}})j",
       R"j((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N})j", "qwen2"},
      {R"j({"pattern": {"Regex": "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[\\p{L}\\p{M}]+|\\p{N}{1,3}"}})j",
       R"j((?i:'s|'t|'re|'ve|'m|'ll|'d)|[\p{L}\p{M}]+|\p{N}{1,3})j", "qwen35"},
      {R"j({"type": "Sequence", "pretokenizers": [{"type": "ByteLevel"},
          {"type": "Split", "pattern": {"Regex": "'(?i:[sdmt]|ll|ve|re)|\\p{N}{1,3}"}}]})j",
       R"j('(?i:[sdmt]|ll|ve|re)|\p{N}{1,3})j", "llama4"},
      {R"j({"pretokenizers": [{"pattern": {"Regex": ""}}, {"pattern": {"Regex": "'(?i:[sdmt]|ll|ve|re)|\\p{N}"}}]})j",
       R"j('(?i:[sdmt]|ll|ve|re)|\p{N})j", "llama-bpe"},
      // A pattern given as a plain string is not used.
      {R"j({"pattern": "(?i:'s|'t|'re|'ve|'m|'ll|'d)"})j", "", ""},
      {R"j({"pattern": {"Regex": "\\s+"}})j", R"j(\s+)j", ""},
      {"null", "", ""},
  };
  for (const Case& c : cases) {
    const JsonValue pre = parse(c.pre_tokenizer);
    EXPECT_EQ(hf_pretokenizer_pattern(pre), c.pattern) << c.pre_tokenizer;
    // The kind is worked out from the extracted regex, so a bad extraction shows up in both
    // checks.
    EXPECT_EQ(pretokenizer_from_regex(hf_pretokenizer_pattern(pre)), c.kind) << c.pre_tokenizer;
  }
}

TEST(HfTokenizerJson, MergesAsArraysOrStringsAgree) {
  const HfTokenizerData a = read_hf_tokenizer_json(parse(R"({"model": {"type": "BPE", "merges": ["x y", "xy z"]}})"), 0);
  const HfTokenizerData b =
      read_hf_tokenizer_json(parse(R"({"model": {"type": "BPE", "merges": [["x", "y"], ["xy", "z"]]}})"), 0);
  EXPECT_EQ(a.merges, b.merges);
  // With no vocab, no added tokens and a minimum of 0, the token list is empty.
  EXPECT_TRUE(a.tokens.empty());
}

}  // namespace
}  // namespace tembrisol::v2

namespace tembrisol::v2 {
namespace {

// Every cut of a small tokenizer.json either fails to parse, fails to read
// with one of the reader's texts, or reads: never anything worse.
TEST(HfTokenizerJson, TruncatedFilesFailCleanly) {
  const std::string json = R"({"added_tokens": [{"id": 3, "content": "<|e|>", "special": true}],
    "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": [["a", "b"]]},
    "pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Split",
      "pattern": {"Regex": "(?i:'s|'t|'re|'ve|'m|'ll|'d)|\\p{L}+"}}]}})";
  // Cut 0 is the empty text, and the full length is left to the check below.
  for (std::size_t cut = 0; cut < json.size(); ++cut) {
    try {
      const JsonValue root = parse_json(json.data(), cut);
      read_hf_tokenizer_json(root, 0);
    } catch (const std::runtime_error&) {
    }
  }
  // Ids 0..2 come from the vocab and 3 from the added token, giving 4 tokens. The letters-only
  // word regex maps to "qwen2".
  const HfTokenizerData d = read_hf_tokenizer_json(parse_json(json.data(), json.size()), 0);
  EXPECT_EQ(d.tokens.size(), 4u);
  EXPECT_EQ(d.pre_tokenizer_kind, "qwen2");
}

}  // namespace
}  // namespace tembrisol::v2
