// Planned prefix snapshots of recurrent state: where a prompt's prefill takes
// them, and a later prompt that shares only a planned prefix continues from
// the restored snapshot exactly as a fresh run does.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine_test_util.h"
#include "runtime/engine/prefix_reuse.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

uint32_t first_progress(const std::vector<EngineEvent>& events, uint64_t id) {
  for (const EngineEvent& e : events) {
    if (e.task_id == id && e.kind == TEMBRISOL_EVENT_PROGRESS) return e.value;
  }
  return UINT32_MAX;
}

std::vector<uint32_t> pseudo_prompt(size_t n, uint32_t salt) {
  std::vector<uint32_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint32_t>((i * 37 + salt * 11 + 5) % 96);
  return p;
}

class PrefixSnapshots : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

TEST_F(PrefixSnapshots, PlanSpreadsPositionsOnChunkBoundaries) {
  OwnedModel m(write_tiny_model(tiny_recurrent_model(), "snapshot_plan.gguf"));
  RuntimeOptions o = zero_options();
  o.snapshot_interval = 1024;
  o.snapshots = 4;
  EngineRun run(m.model, o);
  ASSERT_EQ(run.error(), "");
  NativeRuntime& rt = run.rt();
  ASSERT_NE(rt.prefill.snapshot_bytes, 0u);
  ASSERT_EQ(rt.prefill.snapshots.size(), 4u);
  rt.prefill.prefill_rows = 512;
  const std::vector<uint32_t> prompt = pseudo_prompt(10000, 1);
  tv::PrefillProgress progress;
  ASSERT_EQ(tv::begin_prompt_with_prefix(rt, prompt.data(), prompt.size(), progress, false), 0);
  EXPECT_EQ(progress.reused, 0u);
  EXPECT_EQ(progress.snapshot_positions, (std::vector<uint64_t>{1024, 3584, 6656}));
  EXPECT_EQ(progress.next_snapshot, 0u);
  EXPECT_EQ(progress.final_position, 9999u);
  EXPECT_EQ(progress.final_snapshot, 3u);

  // Without an interval nothing is planned.
  rt.prefill.snapshot_interval = 0;
  ASSERT_EQ(tv::begin_prompt_with_prefix(rt, prompt.data(), prompt.size(), progress, false), 0);
  EXPECT_TRUE(progress.snapshot_positions.empty());
  EXPECT_EQ(progress.final_position, 0u);
}

TEST_F(PrefixSnapshots, PromptSharingAPlannedPrefixContinuesAsAFreshRun) {
  OwnedModel m(write_tiny_model(tiny_recurrent_model(), "snapshot_reuse.gguf"));
  RuntimeOptions o = zero_options();
  o.snapshot_interval = 8;
  o.snapshots = 4;
  EngineRun run(m.model, o);
  ASSERT_EQ(run.error(), "");
  const std::vector<uint32_t> a = pseudo_prompt(30, 2);
  uint64_t id = run.submit(a, 3);
  ASSERT_EQ(tokens_of(run.run(), id).size(), 3u);
  // Thirty tokens give planned positions 8, 10 and 20, and the final
  // snapshot one token short of the prompt.
  std::vector<uint64_t> covered;
  for (const tv::PrefixSnapshot& s : run.rt().prefill.snapshots) {
    if (s.valid) covered.push_back(s.tokens.size());
  }
  std::sort(covered.begin(), covered.end());
  EXPECT_EQ(covered, (std::vector<uint64_t>{8, 10, 20, 29}));

  // The next prompt leaves the first one after 23 tokens: the recurrent
  // state comes back from the snapshot at 20.
  std::vector<uint32_t> b(a.begin(), a.begin() + 23);
  for (uint32_t t : {90u, 4u, 61u, 33u, 7u}) b.push_back(t);
  id = run.submit(b, 6);
  const std::vector<EngineEvent> events = run.run();
  EXPECT_EQ(first_progress(events, id), 20u);
  EngineRun fresh(m.model, o);
  ASSERT_EQ(fresh.error(), "");
  const std::vector<uint32_t> expected = fresh.generate(b, 6);
  EXPECT_EQ(tokens_of(events, id), expected);
}

}  // namespace
}  // namespace tembrisol::test
