// Per-family pre-tokenizers: hand-written scanners over code points that cut
// text into the pieces byte-pair encoding works on. BPE never merges across
// a piece boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tembrisol::v2 {

// The splitter a pre-tokenizer kind name selects.
enum class PreTokenizerSplitter {
  kNone,       // whole text as one piece
  kQwen35,     // split_words: marks on, digits 1
  kV2Avoziri,  // split_words: marks on, digits 3, joiners
  kLlamaBpe,   // split_words: marks off, digits 1 ("llama-bpe", "qwen2", "bailingmoe2", "bailingmoe3")
  kLlama4,     // split_words_llama4, digits 3
  kLaguna,     // split_words_laguna
  kJoyai,      // split_words_joyai
};

// Kind names are compared byte for byte; any other name selects kNone.
PreTokenizerSplitter splitter_for_kind(std::string_view kind) noexcept;

// Cuts text with a splitter. `bounds` receives the byte offset where every
// piece starts followed by the text length, so piece k is
// [bounds[k], bounds[k + 1]); an empty text gives {0}.
void pretokenize_bounds(PreTokenizerSplitter splitter, std::string_view text, std::vector<uint64_t>& bounds);

std::vector<std::string> pretokenize_by_kind(std::string_view kind, std::string_view text);

std::vector<std::string> split_words(std::string_view text, bool marks, int digit_run_limit, bool joiners);
std::vector<std::string> split_words_llama4(std::string_view text, int digit_run_limit);
std::vector<std::string> split_words_laguna(std::string_view text);
std::vector<std::string> split_words_joyai(std::string_view text);

// Callback of split_by_callback: the code points of one piece and a
// position; returns the length in code points of a match there, 0 for none.
using SplitCallback = std::function<std::size_t(std::span<const uint32_t>, std::size_t)>;

std::vector<std::string> split_by_callback(const std::vector<std::string>& pieces, const SplitCallback& callback);

// The two matchers of split_words_joyai.
std::size_t match_cjk_run(std::span<const uint32_t> cps, std::size_t i) noexcept;
std::size_t match_joyai_rule(std::span<const uint32_t> cps, std::size_t i) noexcept;

}  // namespace tembrisol::v2
