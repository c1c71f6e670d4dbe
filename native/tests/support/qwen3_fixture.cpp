/*
 * Loads the Qwen3 tokenizer fixture from the shared folder: tokenizer.json is parsed into
 * out.tokenizer, and each non-empty line of cases.jsonl becomes a text with its expected ids.
 */
#include "support/qwen3_fixture.h"

#include <fstream>
#include <sstream>

#include "support/test_paths.h"
#include "text/json.h"

namespace tembrisol::test {

bool load_qwen3_fixture(Qwen3Fixture& out, std::string* why) {
  const std::string shared = shared_dir();
  // Reports by returning false with a reason instead of throwing, so a test can skip; why must be
  // non-null on these paths.
  if (shared.empty()) {
    *why = "shared folder not found; set TEMBRISOL_SHARED_DIR to run the Qwen3 fixture";
    return false;
  }
  const std::string folder = shared + "/fixtures/tokenizers/qwen3/";
  std::ifstream json_file(folder + "tokenizer.json", std::ios::binary);
  std::ifstream cases(folder + "cases.jsonl", std::ios::binary);
  // Both files are opened before anything is parsed, so a missing file leaves out untouched.
  if (!json_file || !cases) {
    *why = "missing " + folder + "tokenizer.json or cases.jsonl";
    return false;
  }
  std::ostringstream text;
  text << json_file.rdbuf();
  const std::string json = text.str();
  out.tokenizer = v2::read_hf_tokenizer_json(v2::parse_json(json.data(), json.size()), 0);
  std::string line;
  while (std::getline(cases, line)) {
    // Blank lines, such as a trailing newline, are skipped; cases are appended, so any entries
    // already in out.cases stay.
    if (line.empty()) continue;
    const v2::JsonValue c = v2::parse_json(line.data(), line.size());
    std::vector<uint32_t> ids;
    for (const v2::JsonValue& id : v2::json_member(c, "ids").elements) {
      ids.push_back(static_cast<uint32_t>(v2::json_uint(id, 0)));
    }
    out.cases.emplace_back(v2::json_member(c, "text").string_value, std::move(ids));
  }
  return true;
}

}  // namespace tembrisol::test
