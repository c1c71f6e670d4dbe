// The independent Bailing fixtures (../shared/fixtures/bailing/) through the
// exports: prompt logits, greedy continuations, the MTP block's first draft,
// MTP rounds and the snapshot case. Shared by the default suite (a few cases)
// and the long program (every case).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "bailing/eval.h"
#include "bailing/mtp_round.h"
#include "bailing/records.h"
#include "support/bailing_cases.h"
#include "support/forward_cases.h"
#include "support/scoped_env.h"
#include "support/test_paths.h"
#include "tembrisol.h"

namespace tembrisol::test {

// Absolute tolerance the fixture's README gives.
constexpr double kBailingFixtureTolerance = 1e-3;

inline std::string bailing_fixture_dir() {
  const std::string shared = shared_dir();
  return shared.empty() ? "" : shared + "/fixtures/bailing/";
}

struct BailingFixtureModel {
  TembrisolV2Model* model = nullptr;
  BailingCases cases;
  ~BailingFixtureModel() { tembrisol_v2_model_close(model); }
};

// Opens `<name>.gguf` and its cases; false, with the skip message in `why`
// (where the shared fixtures were looked for and how to point at them), when
// the fixture is absent.
inline bool open_bailing_fixture(const std::string& name, BailingFixtureModel& f, std::string* why) {
  const std::string dir = bailing_fixture_dir();
  if (dir.empty() || !std::filesystem::is_regular_file(dir + name + ".gguf")) {
    *why = shared_fixture_absent("fixtures/bailing/" + name + ".gguf");
    return false;
  }
  testing::internal::CaptureStderr();
  const int status = tembrisol_v2_model_open((dir + name + ".gguf").c_str(), &f.model);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0) << tembrisol_v2_last_error();
  f.cases = load_bailing_cases(dir + name + ".cases.jsonl");
  return status == 0;
}

// The TEMBRISOL_BAILING_GPU value the checks create their runtimes with:
// "0" (host) unless a BailingFixtureOnDevice is alive.
inline std::string& bailing_fixture_placement() {
  static std::string placement = "0";
  return placement;
}

// For its lifetime, the checks run on the device path as the CPU backend
// emulates it.
class BailingFixtureOnDevice {
 public:
  BailingFixtureOnDevice() {
    EXPECT_EQ(tembrisol_backend_select(1), 0);
    bailing_fixture_placement() = "1";
  }
  ~BailingFixtureOnDevice() {
    bailing_fixture_placement() = "0";
    tembrisol_backend_select(0);
  }
  BailingFixtureOnDevice(const BailingFixtureOnDevice&) = delete;
  BailingFixtureOnDevice& operator=(const BailingFixtureOnDevice&) = delete;
};

struct BailingHandle {
  BailingRuntime* rt = nullptr;
  explicit BailingHandle(const TembrisolV2Model* model, int capacity = 128, int slots = 2) {
    ScopedEnv placement("TEMBRISOL_BAILING_GPU", bailing_fixture_placement());
    testing::internal::CaptureStderr();
    EXPECT_EQ(tembrisol_v2_bailing_create_slots(model, capacity, slots, &rt), 0) << tembrisol_v2_last_error();
    testing::internal::GetCapturedStderr();
    int on_device = -1;
    EXPECT_EQ(tembrisol_v2_bailing_uses_gpu(rt, &on_device), 0);
    EXPECT_EQ(on_device, bailing_fixture_placement() == "1" ? 1 : 0);
  }
  ~BailingHandle() { tembrisol_v2_bailing_destroy(rt); }
};

inline double max_logit_difference(const std::vector<float>& a, const std::vector<float>& b) {
  double worst = 0.0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::fabs(double{a[i]} - b[i]));
  return worst;
}

inline std::vector<float> bailing_eval(BailingRuntime* rt, int slot, const std::vector<uint32_t>& tokens) {
  std::vector<float> logits(rt->model->config.vocab_size);
  EXPECT_EQ(tembrisol_v2_bailing_eval_slot(rt, slot, tokens.data(), static_cast<int>(tokens.size()), logits.data()), 0)
      << tembrisol_v2_last_error();
  return logits;
}

// The prompt in one evaluation, then `steps` greedy tokens one per
// evaluation, then prompt and greedy tokens in one evaluation on slot 1.
inline void check_bailing_prompt_case(const TembrisolV2Model* model, const BailingCase& bc, size_t steps) {
  const ForwardCase& c = bc.forward;
  SCOPED_TRACE(c.name);
  BailingHandle h(model);
  std::vector<float> logits = bailing_eval(h.rt, 0, c.prompt_ids);
  if (!c.last_logits.empty()) {
    EXPECT_EQ(check_all_logits(logits, c.last_logits, kBailingFixtureTolerance), "");
  }
  EXPECT_EQ(check_top_logits(logits, c.top8, kBailingFixtureTolerance), "");
  steps = std::min(steps, c.greedy_ids.size());
  for (size_t k = 0; k < steps; ++k) {
    EXPECT_EQ(check_top_logits(logits, c.greedy_top8[k], kBailingFixtureTolerance), "") << "greedy step " << k;
    ASSERT_EQ(greedy_token(logits), c.greedy_ids[k]) << "greedy step " << k;
    logits = bailing_eval(h.rt, 0, {c.greedy_ids[k]});
  }
  if (steps >= 2) {
    std::vector<uint32_t> joined = c.prompt_ids;
    joined.insert(joined.end(), c.greedy_ids.begin(), c.greedy_ids.begin() + static_cast<long>(steps - 1));
    EXPECT_EQ(check_top_logits(bailing_eval(h.rt, 1, joined), c.greedy_top8[steps - 1], kBailingFixtureTolerance), "")
        << "prompt and greedy tokens in one evaluation";
  }
}

// The MTP block's first draft after the prompt, and greedy decoding by MTP
// rounds (drafts 1 to 8 in turn) reproducing the continuation.
inline void check_bailing_mtp_case(const TembrisolV2Model* model, const BailingCase& bc) {
  const ForwardCase& c = bc.forward;
  SCOPED_TRACE(c.name);
  BailingHandle h(model);
  BailingRuntime* rt = h.rt;
  ASSERT_TRUE(rt->has_nextn);
  bailing_eval(rt, 0, c.prompt_ids);
  if (bc.mtp_first_draft >= 0) {
    // Draft from slot 0's seed on a copy of its draft cache, so the rounds
    // below start from an empty one.
    v2::BailingSlot probe = rt->slots[0];
    std::vector<float> hidden(rt->geometry.hidden), logits(rt->model->config.vocab_size);
    v2::bailing_mtp_draft_block(*rt, probe, c.greedy_ids[0], probe.target_hidden.data(), hidden.data());
    v2::bailing_head_logits(*rt, hidden.data(), rt->nextn_head_norm, logits.data());
    EXPECT_EQ(check_top_logits(logits, bc.mtp_first_draft_top8, kBailingFixtureTolerance), "") << "first draft";
    EXPECT_EQ(greedy_token(logits), static_cast<uint32_t>(bc.mtp_first_draft));
  }
  std::vector<uint32_t> produced;
  uint32_t last = c.greedy_ids[0];
  int drafts = 1;
  while (produced.size() + 1 < c.greedy_ids.size()) {
    int32_t tokens[8];
    int count = 0;
    ASSERT_EQ(tembrisol_v2_bailing_mtp_round(rt, 0, static_cast<int>(last), drafts, tokens, &count), 0)
        << tembrisol_v2_last_error();
    for (int i = 0; i < count; ++i) produced.push_back(static_cast<uint32_t>(tokens[i]));
    last = produced.back();
    drafts = drafts % 8 + 1;
  }
  produced.resize(c.greedy_ids.size() - 1);
  EXPECT_EQ(produced, std::vector<uint32_t>(c.greedy_ids.begin() + 1, c.greedy_ids.end()));
}

// Evaluate to the split, save, load into slot 1, then the rest on both.
inline void check_bailing_snapshot_case(const TembrisolV2Model* model, const BailingSnapshotCase& s) {
  SCOPED_TRACE(s.name);
  BailingHandle h(model);
  const std::vector<uint32_t> head(s.ids.begin(), s.ids.begin() + s.split), tail(s.ids.begin() + s.split, s.ids.end());
  EXPECT_EQ(check_top_logits(bailing_eval(h.rt, 0, head), s.top8_at_split, kBailingFixtureTolerance), "");
  uint64_t size = 0;
  ASSERT_EQ(tembrisol_v2_bailing_cache_save(h.rt, nullptr, 0, &size), 0);
  std::vector<uint8_t> bytes(size);
  ASSERT_EQ(tembrisol_v2_bailing_cache_save(h.rt, bytes.data(), size, &size), 0) << tembrisol_v2_last_error();
  ASSERT_EQ(tembrisol_v2_bailing_cache_load_slot(h.rt, 1, bytes.data(), size), 0) << tembrisol_v2_last_error();
  const std::vector<float> resumed = bailing_eval(h.rt, 1, tail), continued = bailing_eval(h.rt, 0, tail);
  EXPECT_EQ(resumed, continued);
  EXPECT_EQ(check_all_logits(resumed, s.last_logits, kBailingFixtureTolerance), "");
  EXPECT_EQ(check_top_logits(resumed, s.top8_at_end, kBailingFixtureTolerance), "");
}

}  // namespace tembrisol::test
