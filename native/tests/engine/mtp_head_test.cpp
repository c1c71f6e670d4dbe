// The MTP draft head: its KV entries and drafted tokens against the plain
// reference head (dense and expert FFN, host and device embedding tables, a
// rope width above the head width), the commit of verified rows (one entry,
// the batched pair, single entries), and MTP rounds through blocking
// generate and the engine giving exactly the plain greedy tokens on an
// attention model and a DeltaNet model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "mtp_test_util.h"
#include "runtime/engine/mtp_rounds.h"
#include "runtime/forward/mtp_draft.h"
#include "support/forward_cases.h"
#include "support/reference_forward.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

constexpr uint32_t kDrafts = 3;

TinyModelSpec with_head(TinyModelSpec spec) {
  spec.mtp = true;
  return spec;
}

class MtpHead : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
  // Prompts run partly as chunks of rows, partly through the decode.
  ScopedEnv rows_{"TEMBRISOL_PREFILL_ROWS", "4"};
};

struct HeadCase {
  const char* name;
  TinyModelSpec spec;
  std::optional<std::string> embed_host;  // TEMBRISOL_EMBED_HOST
  uint8_t host_table;                     // expected placement of the table
};

std::vector<HeadCase> head_cases() {
  TinyModelSpec moe = tiny_qwen35_moe();
  moe.layers = {TinyLayer::Attention, TinyLayer::Delta};
  moe.full_attention_interval = 0;
  moe.matrix_type = 8;
  TinyModelSpec whole_rope = tiny_attention_model();
  whole_rope.rope_dims = 32;  // the whole head width
  return {{"dense FFN, host table", with_head(tiny_attention_model()), std::nullopt, 1},
          {"expert FFN, device table", with_head(moe), std::nullopt, 0},
          {"rope over the whole head, device table", with_head(whole_rope), std::string("0"), 0}};
}

TEST_F(MtpHead, KvEntriesAndDraftsMatchTheReferenceHead) {
  for (const HeadCase& c : head_cases()) {
    SCOPED_TRACE(c.name);
    ScopedEnv host("TEMBRISOL_EMBED_HOST", c.embed_host);
    OwnedModel m(write_tiny_model(c.spec, "mtp_head_reference.gguf"));
    const ReferenceModel weights = load_reference_model(*m.model);
    ASSERT_TRUE(weights.has_mtp);
    EngineRun run(m.model, mtp_options(kDrafts));
    ASSERT_EQ(run.error(), "");
    NativeRuntime& rt = run.rt();
    ASSERT_EQ(rt.weights.embedding_on_host, c.host_table);

    const std::vector<uint32_t> prompt = prompt_of(11, c.spec.vocab);
    const std::vector<uint32_t> first = run.generate(prompt, 1);
    ASSERT_EQ(first.size(), 1u);

    // The reference: the target's hidden rows, and the head fed with every
    // prompt token after the first, paired with the row before it.
    ReferenceForward target(weights);
    ReferenceMtpHead head(weights);
    std::vector<float> previous;
    const uint32_t greedy = feed_reference_prompt(target, head, prompt, previous);
    ASSERT_EQ(first[0], greedy);
    ASSERT_EQ(rt.speculative.mtp_position, prompt.size() - 1);
    ASSERT_EQ(rt.speculative.carry_valid, 1);
    const HeadCache cache = head_cache(rt, rt.speculative.mtp_position);
    EXPECT_LT(relative_difference(cache.keys, head.keys()), 2e-3);
    EXPECT_LT(relative_difference(cache.values, head.values()), 2e-3);

    // Two chained drafts: the second starts from the head's own output.
    uint32_t token = first[0];
    const float* hidden = tv::mtp_carry_row(rt);
    for (int step = 0; step < 2; ++step) {
      SCOPED_TRACE(step);
      const std::vector<float> logits = head.draft_step(token, previous);
      const uint32_t drafted = tv::mtp_draft_step(rt, token, hidden);
      if (top_margin(logits) > 1e-3) {
        EXPECT_EQ(drafted, greedy_token(logits));
      }
      const std::vector<float> block = download(rt, tv::mtp_draft_hidden(rt), weights.hidden);
      EXPECT_LT(relative_difference(block, head.hidden()), 2e-3);
      EXPECT_EQ(rt.speculative.mtp_position, prompt.size() + step);
      token = greedy_token(logits);
      previous = head.hidden();
      hidden = tv::mtp_draft_hidden(rt);
    }
    const HeadCache after = head_cache(rt, rt.speculative.mtp_position);
    EXPECT_LT(relative_difference(after.keys, head.keys()), 2e-3);
    EXPECT_LT(relative_difference(after.values, head.values()), 2e-3);
  }
}

// Committing k verified rows rewinds the head to the round's start plus one
// and rewrites entries start + 1 .. start + k - 1 from the verified rows (one
// entry for k = 2, a batched pair for k = 3, eight single entries for k = 9):
// entry `start` and everything past the kept rows keep their bytes, and the
// last row becomes the carried one.
TEST_F(MtpHead, CommitsRewriteTheKeptEntries) {
  const TinyModelSpec spec = with_head(tiny_attention_model());
  OwnedModel m(write_tiny_model(spec, "mtp_head_commit.gguf"));
  const ReferenceModel weights = load_reference_model(*m.model);
  const uint64_t h = weights.hidden;
  const std::vector<uint32_t> prompt = prompt_of(6, spec.vocab);
  for (const uint32_t kept : {2u, 3u, 9u}) {
    SCOPED_TRACE(kept);
    EngineRun run(m.model, mtp_options(8));
    ASSERT_EQ(run.error(), "");
    NativeRuntime& rt = run.rt();
    ASSERT_EQ(run.generate(prompt, 1).size(), 1u);
    // A round's first draft step writes entry `start`; here it is made up.
    const uint64_t start = rt.speculative.mtp_position;
    ASSERT_EQ(tv::mtp_draft_step(rt, 1, tv::mtp_carry_row(rt)) < spec.vocab, true);
    ASSERT_EQ(rt.speculative.mtp_position, start + 1);

    CommitCheck c;
    ASSERT_NO_FATAL_FAILURE(commit_made_up_rows(rt, weights, start, kept, h, spec.vocab, c));
    EXPECT_EQ(rt.speculative.mtp_position, start + kept);
    EXPECT_LT(relative_difference(part_of(c.after.keys, c.first, c.last), part_of(c.want_keys, c.first, c.last)), 2e-3);
    EXPECT_LT(relative_difference(part_of(c.after.values, c.first, c.last), part_of(c.want_values, c.first, c.last)), 2e-3);
    EXPECT_EQ(part_of(c.after.keys, 0, c.first), part_of(c.before.keys, 0, c.first));
    EXPECT_EQ(part_of(c.after.values, 0, c.first), part_of(c.before.values, 0, c.first));
    EXPECT_EQ(part_of(c.after.keys, c.last, c.end), part_of(c.before.keys, c.last, c.end));
    EXPECT_EQ(part_of(c.after.values, c.last, c.end), part_of(c.before.values, c.last, c.end));
    EXPECT_EQ(download(rt, tv::mtp_carry_row(rt), h),
              std::vector<float>(c.rows.end() - static_cast<long>(h), c.rows.end()));
  }
}

struct RoundCase {
  const char* name;
  TinyModelSpec spec;
};

// A small vocabulary (and weights of seed 2) make the random head right
// often enough that rounds both accept and reject drafts.
std::vector<RoundCase> round_cases() {
  TinyModelSpec dense = tiny_attention_model();
  TinyModelSpec delta = tiny_recurrent_model();
  for (TinyModelSpec* s : {&dense, &delta}) {
    s->vocab = 8;
    s->seed = 2;
    s->mtp = true;
  }
  return {{"dense attention", dense}, {"deltanet", delta}};
}

std::vector<uint32_t> plain_greedy(const TembrisolV2Model* model, const std::vector<uint32_t>& prompt, uint64_t n) {
  EngineRun run(model, mtp_options(0));
  EXPECT_EQ(run.error(), "");
  return run.generate(prompt, n);
}

TEST_F(MtpHead, RoundsKeepGreedyOutputOfGenerateAndEngine) {
  ScopedEnv adaptive("TEMBRISOL_MTP_ADAPTIVE", "0");
  const uint64_t n = 40;
  for (const RoundCase& c : round_cases()) {
    SCOPED_TRACE(c.name);
    OwnedModel m(write_tiny_model(c.spec, "mtp_head_rounds.gguf"));
    const std::vector<uint32_t> prompt = prompt_of(9, c.spec.vocab);
    const std::vector<uint32_t> plain = plain_greedy(m.model, prompt, n);
    ASSERT_EQ(plain.size(), n);
    {
      EngineRun run(m.model, mtp_options(kDrafts));
      ASSERT_EQ(run.error(), "");
      EXPECT_EQ(run.generate(prompt, n), plain);
      const auto& s = run.rt().counters.speculation;
      EXPECT_GT(s.accepted, 0u) << "no draft was accepted";
      EXPECT_GT(s.rejected_rounds, 0u) << "no round exercised the repair";
      EXPECT_EQ(s.lookup_rounds, 0u);
      EXPECT_EQ(run.rt().sequence.cached_tokens, prompt.size() + n - 1);
    }
    {
      EngineRun run(m.model, mtp_options(kDrafts));
      ASSERT_EQ(run.error(), "");
      const uint64_t id = run.submit(prompt, n);
      ASSERT_NE(id, 0u);
      EXPECT_EQ(tokens_of(run.run(), id), plain);
      EXPECT_EQ(run.task_error(id), "");
      EXPECT_GT(run.rt().counters.speculation.proposed, 0u);
    }
  }
}

// A task whose tokens are drawn (a repetition penalty at temperature 0)
// samples the emitted rows of each round in order: the same tokens as
// without drafts.
TEST_F(MtpHead, SampledTaskKeepsItsTokens) {
  ScopedEnv adaptive("TEMBRISOL_MTP_ADAPTIVE", "0");
  const RoundCase c = round_cases()[1];
  OwnedModel m(write_tiny_model(c.spec, "mtp_head_sampled.gguf"));
  const std::vector<uint32_t> prompt = prompt_of(9, c.spec.vocab);
  const auto sampled = [&](uint32_t drafts) {
    EngineRun run(m.model, mtp_options(drafts));
    EXPECT_EQ(run.error(), "");
    const uint64_t id = run.submit_grammar(prompt, 24, 0.0f, 0, 1.0f, 0.0f, 1.3f, 0.0f, 0.0f, 64, 7, nullptr);
    EXPECT_NE(id, 0u);
    const std::vector<uint32_t> tokens = tokens_of(run.run(), id);
    EXPECT_EQ(run.task_error(id), "");
    return std::make_pair(tokens, run.rt().counters.speculation.accepted);
  };
  const auto plain = sampled(0);
  const auto drafted = sampled(kDrafts);
  ASSERT_EQ(plain.first.size(), 24u);
  EXPECT_EQ(drafted.first, plain.first);
  EXPECT_GT(drafted.second, 0u);
}

// A round whose head entries would pass the context starts the head over at
// position 0; the round's tokens are the target's as always.
TEST_F(MtpHead, RoundPastTheContextRestartsTheHead) {
  const TinyModelSpec spec = with_head(tiny_attention_model());
  OwnedModel m(write_tiny_model(spec, "mtp_head_wrap.gguf"));
  const std::vector<uint32_t> prompt = prompt_of(9, spec.vocab);
  const std::vector<uint32_t> plain = plain_greedy(m.model, prompt, 5);
  EngineRun run(m.model, mtp_options(kDrafts));
  ASSERT_EQ(run.error(), "");
  NativeRuntime& rt = run.rt();
  ASSERT_EQ(run.generate(prompt, 1), std::vector<uint32_t>{plain[0]});
  rt.speculative.mtp_position = rt.options.context - 4;  // 4 verifier rows + 1 do not fit
  uint32_t out[tv::kMaxVerifyRows] = {};
  const uint32_t emitted = tv::run_speculative_round(rt, plain[0], 3, out, nullptr, nullptr);
  ASSERT_GE(emitted, 1u);
  EXPECT_EQ(rt.speculative.mtp_position, emitted);
  EXPECT_EQ(std::vector<uint32_t>(out, out + emitted), std::vector<uint32_t>(plain.begin() + 1, plain.begin() + 1 + emitted));
}

}  // namespace
}  // namespace tembrisol::test
