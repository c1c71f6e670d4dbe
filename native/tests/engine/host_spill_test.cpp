// Host spill and restore: a spilled conversation comes back from host memory
// and continues exactly as a fresh run; the 256-token floor, refreshing and
// superseding entries (a longer spill that cannot be stored keeps the shorter
// entry), eviction by stamp within the budget, restore refusals, idle
// maintenance, and prefix donation between two free slots.
#include <gtest/gtest.h>

#include <vector>

#include "engine_test_util.h"
#include "runtime/engine/host_spill.h"
#include "runtime/engine/sequence_slots.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

std::vector<uint32_t> pseudo_prompt(size_t n, uint32_t salt) {
  std::vector<uint32_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint32_t>((i * 29 + salt * 13 + i / 7) % 96);
  return p;
}

uint32_t first_progress(const std::vector<EngineEvent>& events, uint64_t id) {
  for (const EngineEvent& e : events) {
    if (e.task_id == id && e.kind == TEMBRISOL_EVENT_PROGRESS) return e.value;
  }
  return UINT32_MAX;
}

RuntimeOptions spill_options(int32_t mib) {
  RuntimeOptions o = zero_options();
  o.prompt_cache_mib = mib;
  return o;
}

class HostSpill : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

TEST_F(HostSpill, SpilledConversationContinuesAsAFreshRun) {
  OwnedModel m(write_tiny_model(tiny_recurrent_model(), "spill_roundtrip.gguf"));
  const RuntimeOptions o = spill_options(64);
  EngineRun run(m.model, o);
  ASSERT_EQ(run.error(), "");
  const std::vector<uint32_t> a = pseudo_prompt(300, 1);
  const std::vector<uint32_t> first = run.generate(a, 4);
  ASSERT_EQ(first.size(), 4u);
  // Another conversation takes the only slot; the first goes to the host.
  const std::vector<uint32_t> b = pseudo_prompt(280, 2);
  const std::vector<uint32_t> second = run.generate(b, 2);
  ASSERT_EQ(run.rt().host_spill.size(), 1u);
  EXPECT_EQ(run.rt().host_spill[0].cached_tokens, 303u);
  EXPECT_EQ(run.rt().host_spill_used, run.rt().host_spill[0].bytes);

  // The first conversation continues: its entry beats the live slot, comes
  // back (the second conversation is spilled in its place) and the whole
  // cached prefix is reused.
  std::vector<uint32_t> c = a;
  c.insert(c.end(), first.begin(), first.end());
  for (uint32_t t : {7u, 61u, 19u}) c.push_back(t);
  const std::vector<uint32_t> continued = run.generate(c, 5);
  EXPECT_EQ(run.rt().counters.prompts.last_reused, 303u);
  ASSERT_EQ(run.rt().host_spill.size(), 1u);
  EXPECT_EQ(run.rt().host_spill[0].cached_tokens, 281u);
  EngineRun fresh(m.model, o);
  ASSERT_EQ(fresh.error(), "");
  EXPECT_EQ(continued, fresh.generate(c, 5));

  // Through engine admission: the second conversation's entry is restored
  // into the free slot (whose sequence goes to the host first).
  std::vector<uint32_t> d = b;
  d.insert(d.end(), second.begin(), second.end());
  d.push_back(5);
  const uint64_t id = run.submit(d, 3);
  const std::vector<EngineEvent> events = run.run();
  EXPECT_EQ(first_progress(events, id), 281u);
  EXPECT_EQ(tokens_of(events, id), fresh.generate(d, 3));
  ASSERT_EQ(run.rt().host_spill.size(), 1u);
  EXPECT_EQ(run.rt().host_spill[0].tokens.size(), 311u);
}

// With two slots the entry comes back into the free slot chosen least
// recently, which is not the active one.
TEST_F(HostSpill, RestoreIntoASlotThatIsNotActive) {
  OwnedModel m(write_tiny_model(tiny_attention_model(), "spill_two_slots.gguf"));
  RuntimeOptions o = spill_options(64);
  o.parallel = 2;
  EngineRun run(m.model, o);
  ASSERT_EQ(run.error(), "");
  std::vector<std::vector<uint32_t>> prompts;
  for (uint32_t i = 0; i < 3; ++i) prompts.push_back(pseudo_prompt(260, 20 + i));
  std::vector<std::vector<uint32_t>> outputs;
  for (const auto& p : prompts) {
    const uint64_t id = run.submit(p, 2);
    outputs.push_back(tokens_of(run.run(), id));
  }
  // The third prompt took the first one's slot and sent it to the host.
  ASSERT_EQ(run.rt().host_spill.size(), 1u);
  ASSERT_EQ(run.rt().host_spill[0].tokens.size(), 261u);
  const uint64_t active = run.rt().slots.active_slot;
  std::vector<uint32_t> next = prompts[0];
  next.insert(next.end(), outputs[0].begin(), outputs[0].end());
  next.push_back(9);
  const uint64_t id = run.submit(next, 3);
  const std::vector<EngineEvent> events = run.run();
  EXPECT_EQ(first_progress(events, id), 261u);
  EXPECT_NE(run.rt().slots.active_slot, active);
  EngineRun fresh(m.model);
  ASSERT_EQ(fresh.error(), "");
  EXPECT_EQ(tokens_of(events, id), fresh.generate(next, 3));
}

TEST_F(HostSpill, FloorRefreshAndSupersedingEntries) {
  OwnedModel m(write_tiny_model(tiny_attention_model(), "spill_rules.gguf"));
  EngineRun run(m.model, spill_options(64));
  ASSERT_EQ(run.error(), "");
  NativeRuntime& rt = run.rt();
  const std::vector<uint32_t> p = pseudo_prompt(300, 3);

  run.generate(std::vector<uint32_t>(p.begin(), p.begin() + 255), 1);
  ASSERT_EQ(rt.sequence.cached_tokens, 255u);
  tv::spill_slot_to_host(rt, 0);
  EXPECT_TRUE(rt.host_spill.empty());

  run.generate(std::vector<uint32_t>(p.begin(), p.begin() + 256), 1);
  ASSERT_EQ(rt.sequence.cached_tokens, 256u);
  tv::spill_slot_to_host(rt, 0);
  ASSERT_EQ(rt.host_spill.size(), 1u);
  const uint64_t stamp = rt.host_spill[0].stamp;
  const uint64_t short_bytes = rt.host_spill[0].bytes;
  tv::spill_slot_to_host(rt, 0);
  ASSERT_EQ(rt.host_spill.size(), 1u);
  EXPECT_GT(rt.host_spill[0].stamp, stamp);
  EXPECT_EQ(rt.host_spill_used, short_bytes);

  // The conversation goes on; a spill that does not fit the budget keeps
  // the shorter entry it would have replaced.
  run.generate(std::vector<uint32_t>(p.begin(), p.begin() + 290), 1);
  ASSERT_EQ(rt.sequence.cached_tokens, 290u);
  const uint64_t budget = rt.host_spill_budget;
  rt.host_spill_budget = short_bytes + 256;
  tv::spill_slot_to_host(rt, 0);
  ASSERT_EQ(rt.host_spill.size(), 1u);
  EXPECT_EQ(rt.host_spill[0].cached_tokens, 256u);
  EXPECT_EQ(rt.host_spill_used, short_bytes);

  // With room, the longer entry is stored and the shorter one dropped.
  rt.host_spill_budget = budget;
  tv::spill_slot_to_host(rt, 0);
  ASSERT_EQ(rt.host_spill.size(), 1u);
  EXPECT_EQ(rt.host_spill[0].cached_tokens, 290u);
  EXPECT_EQ(rt.host_spill_used, rt.host_spill[0].bytes);
  EXPECT_GT(rt.host_spill_used, short_bytes);

  // A restore into a slot too small for the entry refuses and keeps it.
  tv::SlotLayout& layout = rt.slots.slot_layouts.at(rt.slots.sequence_slots[0].layout);
  const uint64_t tokens = layout.tokens;
  layout.tokens = 289;
  EXPECT_FALSE(tv::restore_host_entry(rt, 0, 0));
  layout.tokens = tokens;
  EXPECT_EQ(rt.host_spill.size(), 1u);
}

TEST_F(HostSpill, EvictionTakesTheOldestStampWithinTheBudget) {
  OwnedModel m(write_tiny_model(tiny_attention_model(), "spill_evict.gguf"));
  EngineRun run(m.model, spill_options(64));
  ASSERT_EQ(run.error(), "");
  NativeRuntime& rt = run.rt();
  std::vector<std::vector<uint32_t>> prompts;
  for (uint32_t i = 0; i < 4; ++i) prompts.push_back(pseudo_prompt(260, 10 + i));
  run.generate(prompts[0], 1);
  run.generate(prompts[1], 1);  // spills the first
  ASSERT_EQ(rt.host_spill.size(), 1u);
  const uint64_t entry = rt.host_spill[0].bytes;
  rt.host_spill_budget = entry * 2 + entry / 2;
  run.generate(prompts[2], 1);  // spills the second
  ASSERT_EQ(rt.host_spill.size(), 2u);
  // The first entry was used more recently than the second.
  rt.host_spill[0].stamp = ++rt.host_spill_clock;
  run.generate(prompts[3], 1);  // spills the third, evicting the second
  ASSERT_EQ(rt.host_spill.size(), 2u);
  EXPECT_EQ(rt.host_spill[0].tokens, prompts[0]);
  EXPECT_EQ(rt.host_spill[1].tokens, prompts[2]);
  EXPECT_LE(rt.host_spill_used, rt.host_spill_budget);

  // A spill larger than the whole budget stores nothing.
  rt.host_spill_budget = entry / 2;
  tv::spill_slot_to_host(rt, 0);
  EXPECT_EQ(rt.host_spill.size(), 2u);
}

TEST_F(HostSpill, IdleMaintenanceSpillsFreeSlotsOnly) {
  OwnedModel m(write_tiny_model(tiny_attention_model(), "spill_idle.gguf"));
  RuntimeOptions o = spill_options(64);
  o.parallel = 2;
  EngineRun run(m.model, o);
  ASSERT_EQ(run.error(), "");
  uint64_t id = run.submit(pseudo_prompt(270, 4), 1);
  ASSERT_NE(id, 0u);
  run.run();
  // A task waiting in the engine keeps maintenance away.
  id = run.submit({1, 2, 3}, 2);
  run.step();
  ASSERT_EQ(tembrisol_v2_qwen_engine_idle_maintenance(run.runtime()), 0);
  EXPECT_TRUE(run.rt().host_spill.empty());
  run.run();
  ASSERT_EQ(tembrisol_v2_qwen_engine_idle_maintenance(run.runtime()), 0);
  ASSERT_EQ(run.rt().host_spill.size(), 1u);
  EXPECT_EQ(run.rt().host_spill[0].cached_tokens, 270u);
  EXPECT_NE(tembrisol_v2_qwen_engine_idle_maintenance(nullptr), 0);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid native Qwen runtime handle");
}

TEST_F(HostSpill, SharedPrefixIsDonatedToAnotherFreeSlot) {
  ScopedEnv bar("TEMBRISOL_PREFIX_BAR", std::string("8"));
  OwnedModel m(write_tiny_model(tiny_attention_model(), "spill_donate.gguf"));
  RuntimeOptions o = zero_options();
  o.parallel = 2;
  const std::vector<uint32_t> a = pseudo_prompt(40, 5);
  std::vector<uint32_t> b(a.begin(), a.begin() + 20);
  for (uint32_t t : {3u, 77u, 12u}) b.push_back(t);
  EngineRun fresh(m.model, o);
  ASSERT_EQ(fresh.error(), "");
  const std::vector<uint32_t> expected = fresh.generate(b, 4);
  {
    EngineRun run(m.model, o);
    ASSERT_EQ(run.error(), "");
    run.submit(a, 2);
    run.run();
    const uint64_t held = run.rt().sequence.cached_tokens;
    const uint64_t id = run.submit(b, 4);
    const std::vector<EngineEvent> events = run.run();
    EXPECT_EQ(first_progress(events, id), 20u);
    EXPECT_EQ(tokens_of(events, id), expected);
    EXPECT_EQ(run.rt().counters.prompts.donations, 1u);
    EXPECT_EQ(run.rt().counters.prompts.donated_tokens, 20u);
    // The longer sequence stays whole in its slot.
    EXPECT_EQ(run.rt().slots.sequence_slots[0].cached_tokens, held);
  }
  {
    ScopedEnv off("TEMBRISOL_PREFIX_DONATE", std::string("0"));
    EngineRun run(m.model, o);
    ASSERT_EQ(run.error(), "");
    run.submit(a, 2);
    run.run();
    const uint64_t id = run.submit(b, 4);
    const std::vector<EngineEvent> events = run.run();
    EXPECT_EQ(first_progress(events, id), 20u);
    EXPECT_EQ(tokens_of(events, id), expected);
    EXPECT_EQ(run.rt().counters.prompts.donations, 0u);
  }
}

}  // namespace
}  // namespace tembrisol::test
