// The Bailing MoE v3 fixture cases (fixtures/bailing/*.cases.jsonl): prompt
// cases with their MTP first draft where given, and the snapshot case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/forward_cases.h"

namespace tembrisol::test {

struct BailingCase {
  ForwardCase forward;
  int mtp_first_draft = -1;  // -1: not given
  std::vector<IdLogit> mtp_first_draft_top8;
};

// Evaluate `ids[0, split)`, save, load elsewhere, evaluate the rest on both.
struct BailingSnapshotCase {
  std::string name;
  std::vector<uint32_t> ids;
  uint32_t split = 0;
  std::vector<IdLogit> top8_at_split, top8_at_end;
  std::vector<float> last_logits;
};

struct BailingCases {
  std::vector<BailingCase> prompts;
  std::vector<BailingSnapshotCase> snapshots;
};

// Throws std::runtime_error naming the file and line of a malformed case.
BailingCases load_bailing_cases(const std::string& path);

}  // namespace tembrisol::test
