// Bailing MTP rounds: the draft count, a rejected first draft rolled back
// (KDA replayed from the captured projections), a round whose drafts all
// agree, and greedy decoding by rounds equal to plain greedy decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bailing_test_support.h"
#include "support/forward_cases.h"
#include "support/tiny_model.h"
#include "tembrisol.h"

namespace tv2 = tembrisol::v2;
using namespace tembrisol::test;

namespace {

// Returns "<succeeded>" for a zero status, so comparing an expected refusal text against it fails
// visibly if the call unexpectedly succeeds; otherwise it returns the runtime's last error text.
std::string error_of(int status) { return status == 0 ? "<succeeded>" : tembrisol_v2_last_error(); }

// Bundles the opened model with the runtime built over it, so a test can hold both for its whole
// length.
struct Fixture {
  std::unique_ptr<TembrisolV2Model> model;
  BailingRuntimePtr rt;
};

// Opens a freshly written tiny Bailing file and builds a host runtime of capacity 64 with `slots`
// slots (two by default).
Fixture make(const TinyBailingSpec& spec, const std::string& file, uint32_t slots = 2) {
  Fixture f;
  // Opening prints a summary line to stderr; it is captured and dropped here to keep it out of the
  // test output.
  testing::internal::CaptureStderr();
  f.model = open_bailing(write_tiny_bailing(spec, file));
  testing::internal::GetCapturedStderr();
  f.rt = host_runtime(*f.model, 64, slots);
  return f;
}

// Sets mtp so the written file also holds the draft block, which every MTP round needs.
TinyBailingSpec with_draft_block() {
  TinyBailingSpec spec;
  spec.mtp = true;
  return spec;
}

// The tokens one MTP round emits, with the count the round reported.
struct Round {
  std::vector<int32_t> tokens;
  int count = 0;
};

// Runs one round into a buffer of eight entries, which is the largest count the draft-count test
// lets a round report. Afterwards the buffer is cut to the reported count, so tokens.back() is the
// last token the round emitted.
Round round(BailingRuntime* rt, int slot, uint32_t last, int drafts) {
  Round r;
  // Unwritten entries stay -1, so a token written past the reported count would not be mistaken
  // for 0.
  r.tokens.assign(8, -1);
  EXPECT_EQ(tembrisol_v2_bailing_mtp_round(rt, slot, static_cast<int>(last), drafts, r.tokens.data(), &r.count), 0)
      << tembrisol_v2_last_error();
  // Drops the unwritten tail; the callers read tokens.back() or compare the whole vector.
  r.tokens.resize(static_cast<size_t>(r.count));
  return r;
}

// Greedy continuation by one-token evaluations after a prompt.
std::vector<uint32_t> plain_greedy(BailingRuntime* rt, int slot, const std::vector<uint32_t>& prompt, size_t steps) {
  // 96 entries is the tiny model's vocabulary size, as the out-of-vocabulary refusal below states.
  std::vector<float> logits(96);
  EXPECT_EQ(tembrisol_v2_bailing_eval_slot(rt, slot, prompt.data(), static_cast<int>(prompt.size()), logits.data()), 0);
  std::vector<uint32_t> out;
  while (out.size() < steps) {
    const uint32_t next = greedy_token(logits);
    out.push_back(next);
    EXPECT_EQ(tembrisol_v2_bailing_eval_slot(rt, slot, &next, 1, logits.data()), 0);
  }
  return out;
}

}  // namespace

// Checks the refusals in the order the round checks them, then how the draft request maps to
// drafts proposed.
TEST(BailingMtp, RefusalsAndTheDraftCount) {
  Fixture f = make(with_draft_block(), "mtp_count.gguf");
  BailingRuntime* rt = f.rt.get();
  int available = 0;
  // The spec includes the draft block, so MTP is reported as available.
  ASSERT_EQ(tembrisol_v2_bailing_mtp_available(rt, &available), 0);
  EXPECT_EQ(available, 1);
  int32_t tokens[8];
  int count = 0;
  // No eval has run yet, so the round is refused because the draft has no target hidden to start
  // from.
  EXPECT_EQ(error_of(tembrisol_v2_bailing_mtp_round(rt, 0, 1, 2, tokens, &count)),
            "bailing MTP needs a host-path eval first to seed the draft's target hidden");
  const std::vector<uint32_t> prompt = {4, 8, 15, 16, 23};
  std::vector<float> logits(96);
  // After this slotless eval, rounds on slot 0 are accepted, so it seeds slot 0.
  ASSERT_EQ(tembrisol_v2_bailing_eval(rt, prompt.data(), 5, logits.data()), 0);
  // 96 equals the vocabulary size, so valid ids are 0..95 and 96 is the first one refused.
  EXPECT_EQ(error_of(tembrisol_v2_bailing_mtp_round(rt, 0, 96, 2, tokens, &count)),
            "token id is outside the vocabulary: last_token 96 is not below the vocabulary size 96");
  // With 2 slots, the valid indices are 0 and 1.
  EXPECT_EQ(error_of(tembrisol_v2_bailing_mtp_round(rt, 3, 1, 2, tokens, &count)),
            "bailing slot 3 is out of range; this runtime has 2 slots");

  uint64_t drafted = 0, accepted = 0, rejected = 0;
  uint32_t last = greedy_token(logits);
  // A request of 0 drafts still proposes 1, and a request of 20 proposes 8, so requests are held
  // to 1..8. The count a round emits stays between 1 and that number.
  for (int drafts : {0, 20}) {
    const uint64_t before = rt->mtp_proposed;
    const Round r = round(rt, 0, last, drafts);
    EXPECT_EQ(rt->mtp_proposed - before, drafts == 0 ? 1u : 8u) << drafts;
    EXPECT_GE(r.count, 1);
    EXPECT_LE(r.count, drafts == 0 ? 1 : 8);
    // Each round continues from the last token the previous round emitted.
    last = static_cast<uint32_t>(r.tokens.back());
  }
  ASSERT_EQ(tembrisol_v2_bailing_mtp_stats(rt, &drafted, &accepted, &rejected), 0);
  // 9 drafted is 1 from the first round plus 8 from the second.
  EXPECT_EQ(drafted, 9u);
}

TEST(BailingMtp, RejectedFirstDraftReplaysToAFreshEvaluation) {
  Fixture f = make(with_draft_block(), "mtp_reject.gguf");
  BailingRuntime* rt = f.rt.get();
  const std::vector<uint32_t> prompt = {4, 8, 15, 16, 23, 42};
  std::vector<float> logits(96);
  // The slotless eval seeds slot 0 with the six prompt tokens.
  ASSERT_EQ(tembrisol_v2_bailing_eval(rt, prompt.data(), 6, logits.data()), 0);
  const uint32_t last = greedy_token(logits);
  const uint64_t accepted = rt->mtp_accepted;
  // Asks for 4 drafts; the assertions below rely on the first draft being rejected.
  const Round r = round(rt, 0, last, 4);
  // Random drafts of a random model: the first one disagrees.
  ASSERT_EQ(rt->mtp_accepted, accepted);
  // When the first draft is rejected, the round emits only one token.
  ASSERT_EQ(r.count, 1);
  EXPECT_EQ(rt->mtp_rejected_rounds, 1u);
  const tv2::BailingSlot& s = rt->slots[0];
  // 7 is the 6 prompt tokens plus `last`. Nothing the rejected drafts added remains in the slot.
  EXPECT_EQ(s.token_count, 7u);
  // The same as evaluating the prompt and the last token afresh.
  std::vector<uint32_t> full = prompt;
  full.push_back(last);
  // Slot 1 evaluates the same seven tokens from scratch, as the reference.
  ASSERT_EQ(tembrisol_v2_bailing_eval_slot(rt, 1, full.data(), 7, logits.data()), 0);
  const tv2::BailingSlot& fresh = rt->slots[1];
  // MLA layers are checked only for their length of 7. KDA layers must match the fresh evaluation
  // in both state and value window within 1e-5, which shows the replay rebuilt them.
  for (size_t l = 0; l < rt->layers.size(); ++l) {
    if (rt->layers[l].is_mla) {
      EXPECT_EQ(s.caches[l].length, 7u) << l;
      continue;
    }
    EXPECT_LT(max_difference(s.caches[l].state, fresh.caches[l].state), 1e-5) << l;
    EXPECT_LT(max_difference(s.caches[l].value_window, fresh.caches[l].value_window), 1e-5) << l;
  }
  // The target hidden gets a looser bound, 1e-4, than the cache states.
  EXPECT_LT(max_difference(s.target_hidden, fresh.target_hidden), 1e-4);
  // The one emitted token is the main model's greedy pick after the seven tokens.
  EXPECT_EQ(static_cast<uint32_t>(r.tokens[0]), greedy_token(logits));
}

TEST(BailingMtp, AllDraftsAccepted) {
  // With an all-zero head every logit ties, so the main model and the draft
  // block both pick token 0 everywhere: every draft agrees.
  TinyBailingSpec spec = with_draft_block();
  // The default head is left out and replaced by a zero head of hidden × vocab F32 words (4 bytes
  // each, type 0).
  spec.omit.insert("output.weight");
  GgufWriter w = tiny_bailing_writer(spec);
  w.tensor("output.weight", {spec.hidden, spec.vocab}, 0, std::vector<uint8_t>(spec.hidden * spec.vocab * 4, 0));
  const std::string path = temp_dir() + "/mtp_zero_head.gguf";
  w.write(path);
  testing::internal::CaptureStderr();
  auto model = open_bailing(path);
  testing::internal::GetCapturedStderr();
  // Builds a single slot of capacity 64.
  BailingRuntimePtr rt = host_runtime(*model, 64, 1);
  const std::vector<uint32_t> prompt = {4, 8, 15};
  std::vector<float> logits(96);
  ASSERT_EQ(tembrisol_v2_bailing_eval(rt.get(), prompt.data(), 3, logits.data()), 0);
  // Starts from token 0, which is the tied pick, and asks for 5 drafts.
  const Round r = round(rt.get(), 0, 0, 5);
  EXPECT_EQ(r.tokens, (std::vector<int32_t>(5, 0)));
  // 8 is the 3 prompt tokens plus this round's `last` plus 4 of the 5 emitted tokens; the fifth
  // becomes the next round's `last`.
  EXPECT_EQ(rt->slots[0].token_count, 8u);
  EXPECT_EQ(rt->mtp_accepted, 5u);
  EXPECT_EQ(rt->mtp_rejected_rounds, 0u);
  // The next round starts where this one stopped.
  EXPECT_EQ(round(rt.get(), 0, 0, 3).count, 3);
  // 11 = 8 + 3, the same bookkeeping as the first round.
  EXPECT_EQ(rt->slots[0].token_count, 11u);
}

// Slot 0 produces the reference by one-token evaluations. Slot 1 gets the same prompt and then
// advances only by MTP rounds.
TEST(BailingMtp, GreedyByRoundsEqualsPlainGreedy) {
  Fixture f = make(with_draft_block(), "mtp_greedy.gguf");
  BailingRuntime* rt = f.rt.get();
  const std::vector<uint32_t> prompt = {7, 1, 60, 33, 2};
  const std::vector<uint32_t> plain = plain_greedy(rt, 0, prompt, 16);
  std::vector<float> logits(96);
  ASSERT_EQ(tembrisol_v2_bailing_eval_slot(rt, 1, prompt.data(), 5, logits.data()), 0);
  // The first token comes from the prompt's logits, exactly as plain_greedy's first pick does.
  std::vector<uint32_t> by_rounds = {greedy_token(logits)};
  int drafts = 1;
  while (by_rounds.size() < plain.size()) {
    const Round r = round(rt, 1, by_rounds.back(), drafts);
    for (int32_t t : r.tokens) by_rounds.push_back(static_cast<uint32_t>(t));
    // Cycles the draft request through 1, 2, ..., 8 and then back to 1 (8 % 8 + 1 = 1), so every
    // request size is exercised.
    drafts = drafts % 8 + 1;
  }
  // The last round can pass 16 tokens, so the extra tokens are dropped before comparing.
  by_rounds.resize(plain.size());
  EXPECT_EQ(by_rounds, plain);
}
