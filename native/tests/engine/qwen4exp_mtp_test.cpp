// The qwen4exp MTP draft head: its KV entries, drafted tokens and drafted
// streams against the reference head (two streams with per-layer
// embeddings, and a single stream), the KV step leaving the streams it read
// alone, the token-by-token commit of verified stream rows, and MTP rounds
// giving exactly the plain greedy tokens with fold and replay repairs of the
// DeltaNet and per-layer-embedding states.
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
#include "runtime/forward/qwen4exp_mtp.h"
#include "support/forward_cases.h"
#include "support/reference_forward.h"
#include "support/scoped_env.h"
#include "support/tiny_qwen4exp.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

class Qwen4expMtp : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
  // Prompts run partly as chunks of rows, partly through the decode.
  ScopedEnv rows_{"TEMBRISOL_PREFILL_ROWS", "4"};
};

struct HeadCase {
  const char* name;
  TinyQwen4expSpec spec;
};

std::vector<HeadCase> head_cases() {
  TinyQwen4expSpec two;
  two.mtp = true;
  TinyQwen4expSpec one;  // one stream: one join, one projection, one group
  one.mtp = true;
  one.streams = 1;
  one.ple_layers.clear();
  return {{"two streams with per-layer embeddings", two}, {"one stream", one}};
}

TEST_F(Qwen4expMtp, KvEntriesDraftsAndStreamsMatchTheReferenceHead) {
  for (const HeadCase& c : head_cases()) {
    SCOPED_TRACE(c.name);
    OwnedModel m(write_tiny_qwen4exp(c.spec, "qwen4exp_mtp_reference.gguf"));
    ASSERT_NE(m.model, nullptr);
    const ReferenceModel weights = load_reference_model(*m.model);
    ASSERT_TRUE(weights.has_mtp);
    EngineRun run(m.model, mtp_options(3));
    ASSERT_EQ(run.error(), "");
    NativeRuntime& rt = run.rt();
    const uint64_t wide = static_cast<uint64_t>(weights.hidden) * c.spec.streams;
    ASSERT_EQ(tv::mtp_row_width(rt), wide);

    const std::vector<uint32_t> prompt = prompt_of(11, c.spec.vocab);
    const std::vector<uint32_t> first = run.generate(prompt, 1);
    ASSERT_EQ(first.size(), 1u);

    ReferenceForward target(weights);
    ReferenceMtpHead head(weights);
    std::vector<float> previous;
    const uint32_t greedy = feed_reference_prompt(target, head, prompt, previous);
    ASSERT_EQ(previous.size(), wide);
    ASSERT_EQ(first[0], greedy);
    ASSERT_EQ(rt.speculative.mtp_position, prompt.size() - 1);
    ASSERT_EQ(rt.speculative.carry_valid, 1);
    // The carried row is the last prompt token's streams.
    EXPECT_LT(relative_difference(download(rt, tv::mtp_carry_row(rt), wide), previous), 1e-4);
    const HeadCache cache = head_cache(rt, rt.speculative.mtp_position);
    EXPECT_LT(relative_difference(cache.keys, head.keys()), 1e-4);
    EXPECT_LT(relative_difference(cache.values, head.values()), 1e-4);

    // Two chained drafts: the second starts from the head's own streams.
    uint32_t token = first[0];
    const float* hidden = tv::mtp_carry_row(rt);
    for (int step = 0; step < 2; ++step) {
      SCOPED_TRACE(step);
      const std::vector<float> logits = head.draft_step(token, previous);
      const uint32_t drafted = tv::qwen4exp_mtp_draft_step(rt, token, hidden);
      if (top_margin(logits) > 1e-3) {
        EXPECT_EQ(drafted, greedy_token(logits));
      }
      EXPECT_LT(relative_difference(download(rt, tv::mtp_draft_hidden(rt), wide), head.hidden()), 1e-4);
      EXPECT_EQ(rt.speculative.mtp_position, prompt.size() + step);
      token = greedy_token(logits);
      previous = head.hidden();
      hidden = tv::mtp_draft_hidden(rt);
    }
    const HeadCache after = head_cache(rt, rt.speculative.mtp_position);
    EXPECT_LT(relative_difference(after.keys, head.keys()), 1e-4);
    EXPECT_LT(relative_difference(after.values, head.values()), 1e-4);
    EXPECT_EQ(rt.counters.speculation.proposed, 2u);

    // The KV step reads the streams it is given and leaves them as they were.
    const std::vector<float> streams = download(rt, tv::mtp_draft_hidden(rt), wide);
    tv::mtp_draft_kv_step(rt, 5, tv::mtp_draft_hidden(rt));
    head.kv_step(5, previous);
    EXPECT_EQ(download(rt, tv::mtp_draft_hidden(rt), wide), streams);
    const HeadCache last = head_cache(rt, rt.speculative.mtp_position);
    EXPECT_LT(relative_difference(last.keys, head.keys()), 1e-4);
    EXPECT_LT(relative_difference(last.values, head.values()), 1e-4);
  }
}

// Committing k verified stream rows rewinds the head to the round's start
// plus one and rewrites entries start + 1 .. start + k - 1 one token at a
// time (three rows too: there is no batched pair on qwen4exp); the last
// stream row becomes the carried one.
TEST_F(Qwen4expMtp, CommitRewritesTheKeptEntriesFromStreamRows) {
  TinyQwen4expSpec spec;
  spec.mtp = true;
  OwnedModel m(write_tiny_qwen4exp(spec, "qwen4exp_mtp_commit.gguf"));
  const ReferenceModel weights = load_reference_model(*m.model);
  const uint64_t wide = static_cast<uint64_t>(weights.hidden) * spec.streams;
  const std::vector<uint32_t> prompt = prompt_of(6, spec.vocab);
  for (const uint32_t kept : {3u, 9u}) {
    SCOPED_TRACE(kept);
    EngineRun run(m.model, mtp_options(8));
    ASSERT_EQ(run.error(), "");
    NativeRuntime& rt = run.rt();
    ASSERT_EQ(run.generate(prompt, 1).size(), 1u);
    const uint64_t start = rt.speculative.mtp_position;
    ASSERT_LT(tv::qwen4exp_mtp_draft_step(rt, 1, tv::mtp_carry_row(rt)), spec.vocab);

    CommitCheck c;
    ASSERT_NO_FATAL_FAILURE(commit_made_up_rows(rt, weights, start, kept, wide, spec.vocab, c));
    EXPECT_EQ(rt.speculative.mtp_position, start + kept);
    EXPECT_LT(relative_difference(part_of(c.after.keys, c.first, c.last), part_of(c.want_keys, c.first, c.last)), 1e-4);
    EXPECT_LT(relative_difference(part_of(c.after.values, c.first, c.last), part_of(c.want_values, c.first, c.last)), 1e-4);
    EXPECT_EQ(part_of(c.after.keys, 0, c.first), part_of(c.before.keys, 0, c.first));
    EXPECT_EQ(part_of(c.after.keys, c.last, c.end), part_of(c.before.keys, c.last, c.end));
    EXPECT_EQ(download(rt, tv::mtp_carry_row(rt), wide),
              std::vector<float>(c.rows.end() - static_cast<long>(wide), c.rows.end()));
  }
}

struct RoundCase {
  const char* name;
  TinyQwen4expSpec spec;
  uint32_t drafts;
  bool sparse;  // TEMBRISOL_QSA
};

// A small vocabulary makes the random head right often enough that rounds
// both accept and reject. With per-layer embeddings or sparse attention a
// rejection is repaired by replay (verifier rows past the rejection write
// index keys over entries of the open block that stay: sparse attention
// went wrong without the restore); without them the DeltaNet states fold
// (three drafts, checked against a replay) or replay (eight drafts: nine
// verifier rows).
std::vector<RoundCase> round_cases() {
  TinyQwen4expSpec ple;
  ple.mtp = true;
  ple.vocab = 8;
  ple.ple_eos = 7;
  ple.seed = 2;
  TinyQwen4expSpec plain = ple;
  plain.ple_layers.clear();
  return {{"per-layer embeddings, sparse attention", ple, 3, true},
          {"sparse attention", plain, 3, true},
          {"fold", plain, 3, false},
          {"eight drafts, replay", plain, 8, false}};
}

TEST_F(Qwen4expMtp, RoundsKeepGreedyOutput) {
  ScopedEnv adaptive("TEMBRISOL_MTP_ADAPTIVE", "0");
  ScopedEnv check("TEMBRISOL_MTP_FOLD_CHECK", "1");
  const uint64_t n = 40;
  for (const RoundCase& c : round_cases()) {
    SCOPED_TRACE(c.name);
    ScopedEnv qsa("TEMBRISOL_QSA", c.sparse ? std::optional<std::string>("1") : std::nullopt);
    OwnedModel m(write_tiny_qwen4exp(c.spec, "qwen4exp_mtp_rounds.gguf"));
    ASSERT_NE(m.model, nullptr);
    const std::vector<uint32_t> prompt = prompt_of(9, c.spec.vocab);
    std::vector<uint32_t> plain;
    {
      EngineRun run(m.model, mtp_options(0));
      ASSERT_EQ(run.error(), "");
      plain = run.generate(prompt, n);
      ASSERT_EQ(plain.size(), n);
    }
    {
      EngineRun run(m.model, mtp_options(c.drafts));
      ASSERT_EQ(run.error(), "");
      EXPECT_EQ(run.generate(prompt, n), plain);
      const auto& s = run.rt().counters.speculation;
      EXPECT_GT(s.accepted, 0u) << "no draft was accepted";
      EXPECT_GT(s.rejected_rounds, 0u) << "no round exercised the repair";
      EXPECT_EQ(run.rt().sequence.cached_tokens, prompt.size() + n - 1);
    }
    {
      EngineRun run(m.model, mtp_options(c.drafts));
      ASSERT_EQ(run.error(), "");
      const uint64_t id = run.submit(prompt, n);
      ASSERT_NE(id, 0u);
      EXPECT_EQ(tokens_of(run.run(), id), plain);
      EXPECT_EQ(run.task_error(id), "");
    }
  }
}

// A task whose tokens are drawn (a repetition penalty at temperature 0)
// samples the emitted rows of each round from the output mixer's rows, and
// the commit reads the stream rows handed over beside them: the same tokens
// as without drafts, and head entries computed from the right streams.
TEST_F(Qwen4expMtp, SampledTaskKeepsItsTokens) {
  ScopedEnv adaptive("TEMBRISOL_MTP_ADAPTIVE", "0");
  const RoundCase c = round_cases()[2];
  OwnedModel m(write_tiny_qwen4exp(c.spec, "qwen4exp_mtp_sampled.gguf"));
  const std::vector<uint32_t> prompt = prompt_of(9, c.spec.vocab);
  const auto sampled = [&](uint32_t drafts) {
    EngineRun run(m.model, mtp_options(drafts));
    EXPECT_EQ(run.error(), "");
    const uint64_t id = run.submit_grammar(prompt, 24, 0.0f, 0, 1.0f, 0.0f, 1.3f, 0.0f, 0.0f, 64, 7, nullptr);
    EXPECT_NE(id, 0u);
    const std::vector<uint32_t> tokens = tokens_of(run.run(), id);
    EXPECT_EQ(run.task_error(id), "");
    if (drafts != 0) {
      // The head's entries were rewritten from the handed-over stream rows:
      // they equal the reference head fed with the target's streams.
      const ReferenceModel weights = load_reference_model(*m.model);
      ReferenceForward target(weights);
      ReferenceMtpHead head(weights);
      std::vector<uint32_t> cached = prompt;
      cached.insert(cached.end(), tokens.begin(), tokens.end() - 1);
      std::vector<float> previous;
      for (size_t i = 0; i < cached.size(); ++i) {
        if (i > 0) head.kv_step(cached[i], previous);
        target.step(cached[i]);
        previous = target.last_hidden();
      }
      NativeRuntime& rt = run.rt();
      EXPECT_EQ(rt.speculative.mtp_position, cached.size() - 1);
      const HeadCache cache = head_cache(rt, rt.speculative.mtp_position);
      EXPECT_LT(relative_difference(cache.keys, head.keys()), 1e-4);
      EXPECT_LT(relative_difference(cache.values, head.values()), 1e-4);
    }
    return std::make_pair(tokens, run.rt().counters.speculation.accepted);
  };
  const auto plain = sampled(0);
  const auto drafted = sampled(3);
  ASSERT_EQ(plain.first.size(), 24u);
  EXPECT_EQ(drafted.first, plain.first);
  EXPECT_GT(drafted.second, 0u);
}

}  // namespace
}  // namespace tembrisol::test
