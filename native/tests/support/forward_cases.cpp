/*
 * Reads forward-pass cases, one JSON object per line, and checks a model's logits against them.
 * run_forward_case feeds the prompt token by token through the caller's step function. It then
 * checks the last logits (optionally the full vector, always the top-8 list) and greedily decodes,
 * checking the listed ids and the chosen token at each step. Each check returns its mismatches as
 * text, and an empty string means a pass. Ties between equal logits are settled by
 * v2::logit_ranks_above.
 */
#include "support/forward_cases.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "quant/logit_order.h"
#include "text/json.h"

namespace tembrisol::test {
namespace {

using v2::JsonKind;
using v2::JsonValue;

}  // namespace

std::vector<uint32_t> case_token_ids(const JsonValue& v) {
  if (v.kind != JsonKind::Array) throw std::runtime_error("expected an array of ids");
  std::vector<uint32_t> out;
  for (const JsonValue& e : v.elements) {
    // Negative ids are rejected; a fractional id is truncated by the cast.
    if (e.kind != JsonKind::Number || e.number < 0) throw std::runtime_error("expected a token id");
    out.push_back(static_cast<uint32_t>(e.number));
  }
  return out;
}

std::vector<IdLogit> case_id_logits(const JsonValue& v) {
  if (v.kind != JsonKind::Array) throw std::runtime_error("expected an array of [id, logit] pairs");
  std::vector<IdLogit> out;
  for (const JsonValue& e : v.elements) {
    if (e.kind != JsonKind::Array || e.elements.size() != 2 || e.elements[0].kind != JsonKind::Number ||
        e.elements[1].kind != JsonKind::Number) {
      throw std::runtime_error("expected an [id, logit] pair");
    }
    // Ids here get no sign check before the cast.
    out.push_back({static_cast<uint32_t>(e.elements[0].number), e.elements[1].number});
  }
  return out;
}

namespace {

// Formats up to three numbers into a 160-byte buffer; snprintf truncates longer text and ignores
// unused arguments.
std::string format(const char* pattern, double a, double b, double c) {
  char text[160];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

}  // namespace

// Starts from id 0 and replaces best whenever logit_ranks_above ranks a later id higher. Empty
// logits give 0.
uint32_t greedy_token(const std::vector<float>& logits) {
  uint32_t best = 0;
  for (uint32_t id = 1; id < logits.size(); ++id) {
    if (v2::logit_ranks_above(logits[id], id, logits[best], best)) best = id;
  }
  return best;
}

ForwardCase parse_forward_case(const v2::JsonValue& doc) {
  ForwardCase c;
  c.name = v2::json_member(doc, "name").string_value;
  c.prompt_ids = case_token_ids(v2::json_member(doc, "prompt_ids"));
  c.top8 = case_id_logits(v2::json_member(doc, "top8"));
  c.top1_margin = v2::json_number(v2::json_member(doc, "top1_margin"), 0.0);
  c.greedy_ids = case_token_ids(v2::json_member(doc, "greedy_ids"));
  const JsonValue& steps = v2::json_member(doc, "greedy_top8");
  for (const JsonValue& s : steps.elements) c.greedy_top8.push_back(case_id_logits(s));
  if (v2::json_has_member(doc, "last_logits")) {
    for (const JsonValue& v : v2::json_member(doc, "last_logits").elements) {
      c.last_logits.push_back(static_cast<float>(v.number));
    }
  }
  // The prompt and top8 must be non-empty, and greedy_top8 must have one list per greedy id, since
  // run_forward_case indexes both with the same step.
  if (c.prompt_ids.empty() || c.top8.empty() || c.greedy_top8.size() != c.greedy_ids.size()) {
    throw std::runtime_error("incomplete case");
  }
  return c;
}

std::vector<ForwardCase> load_forward_cases(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<ForwardCase> cases;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Lines of only spaces, tabs or CR are skipped.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      cases.push_back(parse_forward_case(v2::parse_json(line.data(), line.size())));
    } catch (const std::exception& e) {
      // Rethrows with the path and the 1-based line number.
      throw std::runtime_error(path + " line " + std::to_string(number) + ": " + e.what());
    }
  }
  return cases;
}

std::string check_top_logits(const std::vector<float>& logits, const std::vector<IdLogit>& expected,
                             double tolerance) {
  std::ostringstream out;
  for (const IdLogit& e : expected) {
    if (e.id >= logits.size()) {
      out << " id " << e.id << " is past the " << logits.size() << " logits;";
      continue;
    }
    if (std::fabs(logits[e.id] - e.logit) > tolerance) {
      // Ids are passed as doubles because format only takes doubles.
      out << format(" id %.0f: %.6f, expected %.6f;", e.id, logits[e.id], e.logit);
    }
  }
  if (expected.empty()) return out.str();
  // Any unlisted id above the last listed logit plus tolerance is reported. With a last logit of
  // 3.0 and tolerance 0.01, an unlisted 3.02 is flagged.
  const double floor = expected.back().logit + tolerance;
  for (uint32_t id = 0; id < logits.size(); ++id) {
    const bool listed = std::any_of(expected.begin(), expected.end(), [id](const IdLogit& e) { return e.id == id; });
    if (!listed && logits[id] > floor) {
      out << format(" id %.0f: %.6f is above the listed %.6f;", id, logits[id], expected.back().logit);
    }
  }
  const uint32_t best = greedy_token(logits);
  // The argmax must be the first listed id.
  if (best != expected.front().id) {
    out << " argmax " << best << ", expected " << expected.front().id << ";";
  }
  return out.str();
}

std::string check_all_logits(const std::vector<float>& logits, const std::vector<float>& expected, double tolerance) {
  if (logits.size() != expected.size()) {
    return " " + std::to_string(logits.size()) + " logits, expected " + std::to_string(expected.size()) + ";";
  }
  std::ostringstream out;
  int shown = 0;
  double worst = 0.0;
  for (size_t i = 0; i < logits.size(); ++i) {
    const double diff = std::fabs(double(logits[i]) - expected[i]);
    worst = std::max(worst, diff);
    // shown counts every failure, but only the first four are printed; worst still covers all ids.
    if (diff > tolerance && shown++ < 4) out << format(" id %.0f: %.6f, expected %.6f;", double(i), logits[i], expected[i]);
  }
  if (shown > 0) out << format(" largest difference %.3g;", worst, 0, 0);
  return out.str();
}

std::string run_forward_case(const ForwardCase& c, const ForwardStep& step, double tolerance, int greedy_steps) {
  std::vector<float> logits;
  // Only the logits after the last prompt token are kept.
  for (uint32_t token : c.prompt_ids) logits = step(token);
  std::string found;
  if (!c.last_logits.empty()) found += check_all_logits(logits, c.last_logits, tolerance);
  found += check_top_logits(logits, c.top8, tolerance);
  if (!found.empty()) return c.name + " at the last prompt position:" + found;
  // A negative greedy_steps checks every recorded step.
  const size_t steps = greedy_steps < 0 ? c.greedy_ids.size()
                                        : std::min(c.greedy_ids.size(), static_cast<size_t>(greedy_steps));
  for (size_t k = 0; k < steps; ++k) {
    found = check_top_logits(logits, c.greedy_top8[k], tolerance);
    const uint32_t token = greedy_token(logits);
    if (token != c.greedy_ids[k]) {
      found += " greedy token " + std::to_string(token) + ", expected " + std::to_string(c.greedy_ids[k]) + ";";
    }
    if (!found.empty()) return c.name + " greedy step " + std::to_string(k) + ":" + found;
    // step is not called after the last checked step, so a case costs the prompt length plus steps
    // - 1 calls.
    if (k + 1 < steps) logits = step(token);
  }
  return "";
}

}  // namespace tembrisol::test
