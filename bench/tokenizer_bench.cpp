// Tokenizing 1 MB of mixed prose and code with the Qwen3 vocabulary (the
// tokenizer.json of the shared fixtures; TEMBRISOL_SHARED_DIR or ../shared
// beside the source tree).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "text/json.h"
#include "tokenizer/hf_tokenizer_json.h"
#include "tokenizer/pretokenizer.h"
#include "tokenizer/text.h"

namespace {

using namespace tembrisol::v2;

// A non-empty TEMBRISOL_SHARED_DIR wins; an unset or empty one falls back to a folder named shared
// beside the source tree, the parent of TEMBRISOL_SOURCE_DIR joined with shared.
std::string shared_dir() {
  if (const char* env = std::getenv("TEMBRISOL_SHARED_DIR"); env && *env) return env;
  return (std::filesystem::path(TEMBRISOL_SOURCE_DIR).parent_path() / "shared").string();
}

// Reads, parses and indexes the tokenizer file once, on the first call, in a function-local static
// whose initialization the language makes thread-safe. A missing file gives nullptr, and that null
// is kept as well, so later calls return it without looking for the file again.
const VocabularyIndex* qwen3_vocabulary() {
  static const std::unique_ptr<VocabularyIndex> vocab = []() -> std::unique_ptr<VocabularyIndex> {
    std::ifstream in(shared_dir() + "/fixtures/tokenizers/qwen3/tokenizer.json", std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream text;
    text << in.rdbuf();
    const std::string json = text.str();
    HfTokenizerData data = read_hf_tokenizer_json(parse_json(json.data(), json.size()), 0);
    // The parsed tokens, merges and types are moved into the index and the pre-tokenizer kind is
    // set before build_vocabulary_index runs over them.
    auto v = std::make_unique<VocabularyIndex>();
    v->tokens = std::move(data.tokens);
    v->merges = std::move(data.merges);
    v->token_types = std::move(data.token_types);
    v->pre_tokenizer_kind = "qwen2";
    build_vocabulary_index(*v);
    return v;
  }();
  return vocab.get();
}

// About 1 MB: English prose, C++ and Python source, a little accented, Cyrillic
// and Han text, numbers and white-space runs, varied by a counter.
const std::string& mixed_text() {
  // Built once and shared, so both benchmarks split the same bytes.
  static const std::string text = [] {
    const char* const parts[] = {
        "The committee met again on Tuesday, and after three hours of discussion it decided that nothing "
        "would change until the spring. \"We can't rush this,\" said the chair; others weren't so sure.\n\n",
        "static int tokenize_chunk(const char* text, size_t length, uint32_t* ids) {\n"
        "    for (size_t i = 0; i < length; ++i) {\n"
        "        if (text[i] == '\\n') { ids[i] = 198; continue; }\n"
        "        ids[i] = lookup(text + i, length - i);\n    }\n    return 0;\n}\n\n",
        "def merge_ranks(pairs: list[tuple[str, str]]) -> dict[str, int]:\n"
        "    \"\"\"Rank every merge rule by its position.\"\"\"\n"
        "    return {f\"{a} {b}\": r for r, (a, b) in enumerate(pairs)}\n\n",
        "Le café était fermé, alors nous sommes allés à la bibliothèque. Москва — столица России. "
        "東京は日本の首都です。北京是中国的首都。\n",
        "Results: 3.14159, 2,718 and 1e-9 (n = 42); see https://example.org/path?q=1&r=2 for details.\n",
        "    \t  indented line with trailing spaces   \n",
    };
    std::string out;
    int counter = 0;
    // Each round appends the six parts and a numbered Section line, so the rounds differ; once the
    // size reaches 1,048,576 bytes the resize cuts it to exactly that, so bytes per second divide
    // by a fixed size.
    while (out.size() < (1u << 20)) {
      for (const char* part : parts) out += part;
      out += "Section " + std::to_string(++counter) + ".\n";
    }
    out.resize(1u << 20);
    return out;
  }();
  return text;
}

void BM_TokenizeQwen3(benchmark::State& state) {
  const VocabularyIndex* vocab = qwen3_vocabulary();
  // Without the fixture the run is skipped with an error instead of timing nothing.
  if (vocab == nullptr) {
    state.SkipWithError("Qwen3 tokenizer.json not found; set TEMBRISOL_SHARED_DIR");
    return;
  }
  const std::string& text = mixed_text();
  std::vector<uint32_t> ids;
  for (auto _ : state) {
    // Cleared each pass so ids holds one encoding only; its capacity stays, so passes after the
    // first need not grow it. The tokens counter below therefore reports the last pass's count.
    ids.clear();
    encode_text(*vocab, text, ids);
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["tokens"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_TokenizeQwen3)->Unit(benchmark::kMillisecond);

// Pre-tokenizing alone, to separate splitting from merging.
void BM_PretokenizeQwen2(benchmark::State& state) {
  const std::string& text = mixed_text();
  std::vector<uint64_t> bounds;
  for (auto _ : state) {
    // Uses no vocabulary, so this benchmark runs even when the tokenizer file is missing.
    pretokenize_bounds(PreTokenizerSplitter::kLlamaBpe, text, bounds);
    benchmark::DoNotOptimize(bounds.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PretokenizeQwen2)->Unit(benchmark::kMillisecond);

}  // namespace
