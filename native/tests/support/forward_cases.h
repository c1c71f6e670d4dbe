// The forward-pass reference cases of the shared fixtures
// (forward/*.cases.jsonl: prompts, top logits, greedy continuations) and the
// checks a test runs a forward pass through: any function that takes one token
// and returns the next token's logits can be held against a case.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "text/json.h"

namespace tembrisol::test {

struct IdLogit {
  uint32_t id = 0;
  double logit = 0.0;
};

struct ForwardCase {
  std::string name;
  std::vector<uint32_t> prompt_ids;
  std::vector<IdLogit> top8;  // at the last prompt position, largest first
  double top1_margin = 0.0;
  std::vector<uint32_t> greedy_ids;
  std::vector<std::vector<IdLogit>> greedy_top8;  // step k: logits the k-th greedy id came from
  std::vector<float> last_logits;                 // empty when the case has none
};

// Argmax of the logits in the library's logit order (equal values to the
// lowest id, -0 as +0, NaN below every number).
uint32_t greedy_token(const std::vector<float>& logits);

// Pieces of a case object, for case files of other shapes: an array of token
// ids, and an array of [id, logit] pairs. Throw std::runtime_error.
std::vector<uint32_t> case_token_ids(const v2::JsonValue& value);
std::vector<IdLogit> case_id_logits(const v2::JsonValue& value);

// One case from its JSON object; throws std::runtime_error on a missing or
// malformed member.
ForwardCase parse_forward_case(const v2::JsonValue& doc);

// Reads a cases file, one JSON object per line. Throws std::runtime_error
// naming the file and line of a malformed case.
std::vector<ForwardCase> load_forward_cases(const std::string& path);

// "" when the logits agree with an expected top list: each listed id's logit
// within `tolerance`, no other id above the last listed logit by more than
// `tolerance`, and the argmax the listed first id. Otherwise what differs.
std::string check_top_logits(const std::vector<float>& logits, const std::vector<IdLogit>& expected,
                             double tolerance);

// "" when every logit is within `tolerance` of the expected one.
std::string check_all_logits(const std::vector<float>& logits, const std::vector<float>& expected, double tolerance);

// Takes one token at the next position, returns the logits that follow it.
using ForwardStep = std::function<std::vector<float>(uint32_t token)>;

// Feeds the prompt one token at a time, checks the last position against the
// case (all logits where given, and the top list), then continues greedily
// for `greedy_steps` tokens (all of the case's when negative), checking each
// step's logits and token. The step must start from an empty sequence.
// Returns "" or the first differences, prefixed with the case name and step.
std::string run_forward_case(const ForwardCase& c, const ForwardStep& step, double tolerance, int greedy_steps = -1);

}  // namespace tembrisol::test
