// The prompt-begin hook: a calibration verdict is dropped once the window of
// tokens after it has passed (and kept before), and a model without
// recurrent state records no snapshot.
#include <gtest/gtest.h>

#include <vector>

#include "engine_test_util.h"
#include "runtime/engine/prompt_begin.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

TEST(PromptBegin, CalibrationVerdictHoldsForItsWindow) {
  BackendScope cpu(1);
  ScopedEnv window("TEMBRISOL_MTP_RECALIBRATE_TOKENS", std::nullopt);
  OwnedModel m(write_tiny_model(tiny_attention_model(), "prompt_begin.gguf"));
  EngineRun run(m.model);
  ASSERT_EQ(run.error(), "");
  NativeRuntime& rt = run.rt();
  EXPECT_EQ(rt.prefill.snapshot_bytes, 0u);
  const std::vector<uint32_t> prompt = {3, 4, 5};
  tv::MtpCalibration& c = rt.speculative.calibration;
  const auto verdict = [&](uint64_t since) {
    c.verdict_reached = 1;
    c.mtp_rejected = 1;
    c.verdict_printed = 1;
    c.last_verdict = 0;
    c.warmup_steps = 8;
    c.ordinary_samples = 5;
    c.tokens_since_verdict = since;
  };
  // Without MTP drafts the calibration is left alone.
  verdict(5000);
  tv::on_prompt_begin(rt, prompt.data(), prompt.size(), 7, 4, 1);
  EXPECT_EQ(c.verdict_reached, 1u);

  rt.options.mtp_drafts = 2;
  verdict(2047);
  tv::on_prompt_begin(rt, prompt.data(), prompt.size(), 7, 4, 1);
  EXPECT_EQ(c.verdict_reached, 1u);
  EXPECT_EQ(c.tokens_since_verdict, 2047u);
  verdict(2048);
  tv::on_prompt_begin(rt, prompt.data(), prompt.size(), 7, 4, 1);
  rt.options.mtp_drafts = 0;
  EXPECT_EQ(c.verdict_reached, 0u);
  EXPECT_EQ(c.mtp_rejected, 0u);
  EXPECT_EQ(c.warmup_steps, 0u);
  EXPECT_EQ(c.ordinary_samples, 0u);
  EXPECT_EQ(c.tokens_since_verdict, 0u);
  EXPECT_EQ(c.verdict_printed, 1u);  // a line comes only when the verdict changes
  for (const tv::PrefixSnapshot& s : rt.prefill.snapshots) EXPECT_FALSE(s.valid);
}

}  // namespace
}  // namespace tembrisol::test
