// The Qwen3 tokenizer fixture of the shared folder: tokenizer.json read by
// the library's reader, and the reference cases (text and ids).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tokenizer/hf_tokenizer_json.h"

namespace tembrisol::test {

struct Qwen3Fixture {
  v2::HfTokenizerData tokenizer;
  std::vector<std::pair<std::string, std::vector<uint32_t>>> cases;
};

// False, with the reason in *why, when the shared folder or its files are
// missing (tests then skip).
bool load_qwen3_fixture(Qwen3Fixture& out, std::string* why);

}  // namespace tembrisol::test
