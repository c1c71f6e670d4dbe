/*
 * Reads a JSON-lines fixture with one case per non-blank line. A line that carries snapshot_ids
 * becomes a snapshot case. Any other line becomes a prompt case, parsed by parse_forward_case,
 * with an MTP first draft where the line gives one. Any error while reading a line is rethrown
 * with the file path and line number in front.
 */
#include "support/bailing_cases.h"

#include <fstream>
#include <stdexcept>

#include "text/json.h"

namespace tembrisol::test {

namespace {

// Each element is converted with json_number, with 0.0 passed as the fallback.
std::vector<float> floats_of(const v2::JsonValue& v) {
  std::vector<float> out;
  for (const v2::JsonValue& e : v.elements) out.push_back(static_cast<float>(v2::json_number(e, 0.0)));
  return out;
}

}  // namespace

BailingCases load_bailing_cases(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  BailingCases cases;
  std::string line;
  // number counts every line read, blank ones included, so error messages match the file's own
  // 1-based line numbers.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      const v2::JsonValue doc = v2::parse_json(line.data(), line.size());
      if (v2::json_has_member(doc, "snapshot_ids")) {
        BailingSnapshotCase s;
        s.name = v2::json_member(doc, "name").string_value;
        s.ids = case_token_ids(v2::json_member(doc, "snapshot_ids"));
        s.split = static_cast<uint32_t>(v2::json_uint(v2::json_member(doc, "split"), 0));
        s.top8_at_split = case_id_logits(v2::json_member(doc, "top8_at_split"));
        s.top8_at_end = case_id_logits(v2::json_member(doc, "top8_at_end"));
        s.last_logits = floats_of(v2::json_member(doc, "last_logits"));
        // split must leave at least one id on each side. For example, with 5 ids, splits 1 to 4
        // are accepted, while 0 and 5 are rejected.
        if (s.split == 0 || s.split >= s.ids.size()) throw std::runtime_error("snapshot split outside the ids");
        cases.snapshots.push_back(std::move(s));
        continue;
      }
      BailingCase c;
      c.forward = parse_forward_case(doc);
      // A prompt case without this member keeps mtp_first_draft at -1 and an empty top-8 list.
      if (v2::json_has_member(doc, "mtp_first_draft")) {
        c.mtp_first_draft = static_cast<int>(v2::json_uint(v2::json_member(doc, "mtp_first_draft"), 0));
        c.mtp_first_draft_top8 = case_id_logits(v2::json_member(doc, "mtp_first_draft_top8"));
      }
      cases.prompts.push_back(std::move(c));
    } catch (const std::exception& e) {
      throw std::runtime_error(path + " line " + std::to_string(number) + ": " + e.what());
    }
  }
  return cases;
}

}  // namespace tembrisol::test
