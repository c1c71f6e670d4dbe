// The two independent Bailing checkpoints (unbounded and bounded KDA gate):
// a few prompt cases, one MTP case and the snapshot case by default; every
// case in the long program (fixture_long_cases.cpp).
#include <gtest/gtest.h>

#include "bailing_fixture_checks.h"

using namespace tembrisol::test;

namespace {

const char* const kFixtures[] = {"bailing-tiny", "bailing-tiny-safe-gate"};

}  // namespace

TEST(BailingFixture, ShortCases) {
  for (const char* name : kFixtures) {
    BailingFixtureModel f;
    std::string why;
    if (!open_bailing_fixture(name, f, &why)) GTEST_SKIP() << why;
    ASSERT_EQ(f.cases.prompts.size(), 10u);
    for (size_t i = 0; i < 3; ++i) check_bailing_prompt_case(f.model, f.cases.prompts[i], 3);
    check_bailing_mtp_case(f.model, f.cases.prompts[1]);
    ASSERT_EQ(f.cases.snapshots.size(), 1u);
    check_bailing_snapshot_case(f.model, f.cases.snapshots[0]);
  }
}

TEST(BailingFixture, ShortCasesOnTheEmulatedDevice) {
  // Prompts go through the host rows (the experts are F16: no tiled
  // prefill), single tokens through the device decode, the cache moving
  // between the two.
  BailingFixtureOnDevice device;
  for (const char* name : kFixtures) {
    BailingFixtureModel f;
    std::string why;
    if (!open_bailing_fixture(name, f, &why)) GTEST_SKIP() << why;
    for (size_t i = 0; i < 3; ++i) check_bailing_prompt_case(f.model, f.cases.prompts[i], 3);
    check_bailing_mtp_case(f.model, f.cases.prompts[1]);
    check_bailing_snapshot_case(f.model, f.cases.snapshots[0]);
  }
}

TEST(BailingFixture, TheBoundedGateFileNeedsTheBoundedGate) {
  // Run with the unbounded gate, the bounded-gate checkpoint's logits are
  // far off: the file's kda.safe_gate key decides the arithmetic.
  BailingFixtureModel f;
  std::string why;
  if (!open_bailing_fixture("bailing-tiny-safe-gate", f, &why)) GTEST_SKIP() << why;
  ASSERT_EQ(f.model->config.kda_safe_gate, 1);
  const ForwardCase& c = f.cases.prompts[2].forward;
  BailingHandle h(f.model);
  h.rt->geometry.kda_safe_gate = 0;
  const std::vector<float> logits = bailing_eval(h.rt, 0, c.prompt_ids);
  EXPECT_GT(max_logit_difference(logits, c.last_logits), 100 * kBailingFixtureTolerance);
}
