// The forward fixtures of the shared folder (fixtures/forward), as the
// reference tests open them.
#pragma once

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/test_paths.h"

namespace tembrisol::test {

// "" when the shared folder is absent.
inline std::string forward_dir() {
  const std::string shared = shared_dir();
  return shared.empty() ? "" : shared + "/fixtures/forward/";
}

struct FixtureModel {
  const char* model;           // file or checkpoint folder under fixtures/forward
  const char* cases;           // its cases file
  std::vector<size_t> quick;   // case indices the default suite runs
};

// Short prompts (1, 5, 17 tokens, the first two carrying all logits) and one
// of 64 tokens, each with its 24 greedy steps; Gemma 4 adds the 130-token
// prompt, the shortest that outgrows its 128-token window.
inline const std::vector<FixtureModel>& forward_fixtures() {
  static const std::vector<FixtureModel> all = {
      {"qwen35-dense.gguf", "qwen35-dense.cases.jsonl", {0, 2, 3, 4}},
      {"qwen35-moe.gguf", "qwen35-moe.cases.jsonl", {0, 2, 3, 4}},
      {"qwen4exp-tiny.gguf", "qwen4exp-tiny.cases.jsonl", {0, 2, 3, 4}},
      {"gemma4-tiny.gguf", "gemma4-tiny.cases.jsonl", {0, 2, 3, 4, 6}},
      {"gemma4-tiny-q4_0.gguf", "gemma4-tiny.cases.jsonl", {0, 6}},
      {"qwen35-dense", "qwen35-dense.cases.jsonl", {0, 2, 3, 4}},
  };
  return all;
}

// Test names carry the value printed by this.
inline void PrintTo(const FixtureModel& f, std::ostream* out) { *out << f.model; }

inline std::string fixture_test_name(const FixtureModel& f) {
  std::string name = f.model;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// A checkpoint folder is imported with its weights kept as F32, into a pack
// cache of the test's own.
struct F32ImportEnv {
  std::string cache = temp_dir();
  ScopedEnv quant{"TEMBRISOL_HF_QUANT", std::string("F32")};
  ScopedEnv where{"TEMBRISOL_HF_CACHE", cache};
  ScopedEnv imatrix{"TEMBRISOL_HF_IMATRIX", std::nullopt};
};

}  // namespace tembrisol::test
