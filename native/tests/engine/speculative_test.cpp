// Speculative decoding: the prompt-lookup search, the recurrent-state copies
// around a verify pass, rounds through the engine and blocking generate
// (greedy output equal to plain decoding, token for token), and the MTP
// calibration state machine on injected timings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "runtime/engine/lookup_drafter.h"
#include "runtime/engine/mtp_rounds.h"
#include "runtime/engine/mtp_snapshots.h"
#include "runtime/engine/prefill_driver.h"
#include "runtime/forward/rows_forward.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

TEST(LookupDrafter, SearchCases) {
  enum : uint32_t { A = 1, B, C, D, E, X };
  struct Case {
    const char* name;
    std::vector<uint32_t> history;  // live tokens, then the next token
    uint32_t wanted, n_min, n_max;
    std::vector<uint32_t> drafts;
    uint64_t match;
  };
  const Case cases[] = {
      {"history too short for n_min", {A, B, C, D}, 3, 4, 32, {}, 0},
      {"next token never seen", {A, B, C, D, X, A, B, C, D, E}, 3, 4, 32, {}, 0},
      {"longest match, limit by wanted", {A, B, C, D, E, A, B, C, D}, 3, 2, 32, {E, A, B}, 4},
      {"match of m allows m - 1 drafts", {A, B, C, D, E, A, B, C, D}, 7, 2, 32, {E, A, B}, 4},
      {"run of x drafts x itself", {X, X, X, X, X, X}, 5, 4, 32, {X}, 5},
      {"wanted 0", {A, B, C, D, E, A, B, C, D}, 0, 2, 32, {}, 0},
      // Two equal matches: the most recent wins, and the copy stops at the
      // end of the history.
      {"most recent of equal matches", {A, B, C, A, B, D, X, A, B}, 4, 2, 32, {D}, 2},
      {"copy ends with the history", {A, B, C, A, B, C, A, B, C}, 4, 2, 32, {A, B, C}, 6},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> out(8, 0xFFFF);
    uint64_t match = 99;
    const uint32_t n = tv::lookup_history_drafts(c.history, c.wanted, c.n_min, c.n_max, out.data(), match);
    out.resize(n);
    EXPECT_EQ(out, c.drafts) << c.name;
    EXPECT_EQ(match, c.match) << c.name;
  }
}

// A repetitive prompt: a "line" of tokens repeated with small changes.
std::vector<uint32_t> repetitive_prompt() {
  std::vector<uint32_t> p;
  for (uint32_t line = 0; line < 4; ++line) {
    for (uint32_t t : {11u, 23u, 35u, 47u, 59u, 71u}) p.push_back(t);
    p.push_back(80 + line);
  }
  for (uint32_t t : {11u, 23u, 35u}) p.push_back(t);
  return p;
}

std::vector<float> download(NativeRuntime& rt, uint64_t offset, uint64_t bytes) {
  std::vector<float> host(bytes / 4);
  const uint8_t* base = static_cast<const uint8_t*>(rt.slots.slot_state);
  EXPECT_EQ(tembrisol_gpu_download(host.data(), base + offset, bytes, rt.streams.main_stream), 0);
  EXPECT_EQ(tembrisol_gpu_stream_sync(rt.streams.main_stream), 0);
  return host;
}

// Every recurrent state of the live slot, as bytes.
std::vector<float> recurrent_state(NativeRuntime& rt) {
  std::vector<float> all;
  for (const tv::DeviceSpan& span : tv::kv_state_spans(rt, 0, false)) {
    const std::vector<float> part = download(rt, span.offset, span.bytes);
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

class Speculative : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

TEST_F(Speculative, StateSnapshotRestoresRecurrentStateBitForBit) {
  ScopedEnv drafts("TEMBRISOL_LOOKUP_DRAFTS", "3");
  OwnedModel m(write_tiny_model(tiny_recurrent_model(), "spec_snapshot.gguf"));
  EngineRun run(m.model);
  ASSERT_EQ(run.error(), "");
  NativeRuntime& rt = run.rt();
  ASSERT_NE(rt.slots.speculative.state_copy_bytes, 0u);
  const std::vector<uint32_t> prompt = repetitive_prompt();
  ASSERT_EQ(run.generate(prompt, 2).size(), 2u);
  const std::vector<float> before = recurrent_state(rt);
  ASSERT_FALSE(before.empty());
  tv::mtp_state_snapshot(rt, tv::StateSnapshot::Save);
  const uint32_t rows[3] = {5, 6, 7};
  tv::rows_forward(rt, rows, 3);
  ASSERT_FALSE(same_bits(recurrent_state(rt), before)) << "the rows did not move the state";
  tv::mtp_state_snapshot(rt, tv::StateSnapshot::Restore);
  EXPECT_TRUE(same_bits(recurrent_state(rt), before));
}

TEST_F(Speculative, StateSnapshotOfAnAttentionOnlyModelIsANoOp) {
  ScopedEnv drafts("TEMBRISOL_LOOKUP_DRAFTS", "3");
  OwnedModel m(write_tiny_model(tiny_attention_model(), "spec_snapshot_attention.gguf"));
  EngineRun run(m.model);
  ASSERT_EQ(run.error(), "");
  tv::mtp_state_snapshot(run.rt(), tv::StateSnapshot::Save);
  tv::mtp_state_snapshot(run.rt(), tv::StateSnapshot::Restore);
}

struct ModelCase {
  const char* name;
  TinyModelSpec spec;
  const char* file;
  const char* ngram_min;  // the delta model repeats little: single tokens draft
};

std::vector<ModelCase> model_cases() {
  return {{"dense attention", tiny_attention_model(), "spec_equal_dense.gguf", "2"},
          {"deltanet", tiny_recurrent_model(), "spec_equal_delta.gguf", "1"}};
}

// Plain greedy tokens of the prompt, by blocking generate without drafts.
std::vector<uint32_t> plain_tokens(const TembrisolV2Model* model, const std::vector<uint32_t>& prompt, uint64_t n) {
  ScopedEnv off("TEMBRISOL_LOOKUP_DRAFTS", std::nullopt);
  EngineRun run(model);
  EXPECT_EQ(run.error(), "");
  return run.generate(prompt, n);
}

TEST_F(Speculative, LookupRoundsKeepGreedyOutputOfGenerateAndEngine) {
  const std::vector<uint32_t> prompt = repetitive_prompt();
  const uint64_t n = 40;
  for (const ModelCase& c : model_cases()) {
    SCOPED_TRACE(c.name);
    OwnedModel m(write_tiny_model(c.spec, c.file));
    const std::vector<uint32_t> plain = plain_tokens(m.model, prompt, n);
    ASSERT_EQ(plain.size(), n);

    ScopedEnv drafts("TEMBRISOL_LOOKUP_DRAFTS", "5");
    ScopedEnv ngram("TEMBRISOL_LOOKUP_NGRAM_MIN", c.ngram_min);
    {
      EngineRun run(m.model);
      ASSERT_EQ(run.error(), "");
      EXPECT_EQ(run.generate(prompt, n), plain);
      const auto& s = run.rt().counters.speculation;
      EXPECT_GT(s.lookup_rounds, 0u);
      EXPECT_GT(s.rejected_rounds, 0u) << "no round exercised the repair";
      EXPECT_EQ(run.rt().sequence.cached_tokens, prompt.size() + n - 1);
    }
    {
      EngineRun run(m.model);
      ASSERT_EQ(run.error(), "");
      const uint64_t id = run.submit(prompt, n);
      ASSERT_NE(id, 0u);
      EXPECT_EQ(tokens_of(run.run(), id), plain);
      EXPECT_GT(run.rt().counters.speculation.lookup_rounds, 0u);
    }
  }
}

// Rounds with drafts taken from the plain continuation, then a wrong one:
// the kept rows and the repaired state continue exactly as plain decoding,
// with and without folding asked for.
TEST_F(Speculative, RejectedDraftLeavesTheStateOfTheKeptRows) {
  const std::vector<uint32_t> prompt = repetitive_prompt();
  for (const ModelCase& c : model_cases()) {
    for (const char* fold : {"1", "0"}) {
      SCOPED_TRACE(std::string(c.name) + " fold " + fold);
      ScopedEnv fold_switch("TEMBRISOL_MTP_FOLD", fold);
      OwnedModel m(write_tiny_model(c.spec, c.file));
      const std::vector<uint32_t> plain = plain_tokens(m.model, prompt, 16);
      ASSERT_EQ(plain.size(), 16u);
      ScopedEnv drafts("TEMBRISOL_LOOKUP_DRAFTS", "7");
      EngineRun run(m.model);
      ASSERT_EQ(run.error(), "");
      NativeRuntime& rt = run.rt();
      ASSERT_EQ(run.generate(prompt, 1), std::vector<uint32_t>{plain[0]});
      std::vector<uint32_t> got{plain[0]};
      uint32_t out[tv::kMaxVerifyRows] = {};
      const uint32_t first[3] = {plain[1], plain[2], (plain[3] + 1) % 96};
      const uint32_t emitted = tv::run_speculative_round(rt, plain[0], 3, out, nullptr, first);
      ASSERT_EQ(emitted, 3u);
      got.insert(got.end(), out, out + emitted);
      const uint32_t second[4] = {plain[4], plain[5], plain[6], plain[7]};
      ASSERT_EQ(tv::run_speculative_round(rt, got.back(), 4, out, nullptr, second), 5u);
      got.insert(got.end(), out, out + 5);
      EXPECT_EQ(rt.sequence.cached_tokens, prompt.size() + 8);
      EXPECT_EQ(rt.counters.speculation.rejected_rounds, 1u);
      EXPECT_EQ(rt.counters.speculation.accepted, 6u);
      while (got.size() < plain.size()) {
        uint32_t next = 0;
        std::string error;
        ASSERT_EQ(tv::decode_guarded(rt, got.back(), next, error), 0) << error;
        got.push_back(next);
      }
      EXPECT_EQ(got, plain);
    }
  }
}

// A task whose tokens are drawn (a repetition penalty at temperature 0)
// samples each emitted row of a round in order: the same tokens as without
// drafts.
TEST_F(Speculative, SampledTaskKeepsItsTokens) {
  const std::vector<uint32_t> prompt = repetitive_prompt();
  OwnedModel m(write_tiny_model(tiny_recurrent_model(), "spec_sampled.gguf"));
  const auto sampled = [&](const char* drafts) {
    ScopedEnv env("TEMBRISOL_LOOKUP_DRAFTS", drafts == nullptr ? std::nullopt : std::optional<std::string>(drafts));
    ScopedEnv ngram("TEMBRISOL_LOOKUP_NGRAM_MIN", "1");
    EngineRun run(m.model);
    EXPECT_EQ(run.error(), "");
    const uint64_t id = run.submit_grammar(prompt, 24, 0.0f, 0, 1.0f, 0.0f, 1.3f, 0.0f, 0.0f, 64, 7, nullptr);
    EXPECT_NE(id, 0u);
    const std::vector<uint32_t> tokens = tokens_of(run.run(), id);
    EXPECT_EQ(run.task_error(id), "");
    return std::make_pair(tokens, run.rt().counters.speculation.lookup_rounds);
  };
  const auto plain = sampled(nullptr);
  const auto drafted = sampled("4");
  ASSERT_EQ(plain.first.size(), 24u);
  EXPECT_EQ(drafted.first, plain.first);
  EXPECT_GT(drafted.second, 0u);
}

TEST_F(Speculative, RoundCountsAndClamps) {
  ScopedEnv drafts("TEMBRISOL_LOOKUP_DRAFTS", "5");
  OwnedModel m(write_tiny_model(tiny_attention_model(), "spec_round.gguf"));
  EngineRun run(m.model);
  ASSERT_EQ(run.error(), "");
  NativeRuntime& rt = run.rt();
  const std::vector<uint32_t> prompt = repetitive_prompt();
  ASSERT_EQ(run.generate(prompt, 1).size(), 1u);
  const uint64_t cached = rt.sequence.cached_tokens;
  const uint32_t last = rt.sequence.last_token;
  // Drafts the target never produces after the first row: row 0 is kept,
  // with the target's own token, and one row enters the cache.
  uint32_t out[tv::kMaxVerifyRows] = {};
  const uint32_t never[8] = {95, 95, 95, 95, 95, 95, 95, 95};
  const uint64_t proposed = rt.counters.speculation.proposed;
  EXPECT_EQ(tv::run_speculative_round(rt, last, 0, out, nullptr, never), 1u);  // 0 asks for one draft
  EXPECT_EQ(rt.counters.speculation.proposed, proposed + 1);
  EXPECT_EQ(rt.sequence.cached_tokens, cached + 1);
  EXPECT_EQ(rt.sequence.slot_tokens.back(), last);
  EXPECT_EQ(rt.sequence.last_token, out[0]);
  // Twelve clamps to eight drafts; drafts that are the target's own
  // continuation are all kept, and the bonus token follows.
  std::vector<uint32_t> greedy;
  {
    ScopedEnv off("TEMBRISOL_LOOKUP_DRAFTS", std::nullopt);
    EngineRun plain(m.model);
    std::vector<uint32_t> p = prompt;
    p.push_back(rt.sequence.slot_tokens.back());
    greedy = plain.generate(p, 10);
  }
  ASSERT_EQ(greedy[0], out[0]);
  const uint32_t own[8] = {greedy[1], greedy[2], greedy[3], greedy[4], greedy[5], greedy[6], greedy[7], greedy[8]};
  uint32_t all[tv::kMaxVerifyRows] = {};
  EXPECT_EQ(tv::run_speculative_round(rt, greedy[0], 12, all, nullptr, own), 9u);
  EXPECT_EQ(std::vector<uint32_t>(all, all + 9), std::vector<uint32_t>(greedy.begin() + 1, greedy.end()));
  EXPECT_EQ(rt.sequence.cached_tokens, cached + 1 + 9);
  EXPECT_EQ(rt.sequence.last_token, greedy[9]);
}

TEST(MtpCalibration, VerdictIsStrictAtEightyPercent) {
  ScopedEnv adaptive("TEMBRISOL_MTP_ADAPTIVE", std::nullopt);
  // Per-token costs 79 and 80 us of speculation against 100 us ordinary.
  for (const uint64_t speculative_us : {79ull, 80ull}) {
    NativeRuntime rt;
    rt.options.mtp_drafts = 3;
    std::vector<bool> schedule;
    // Eight untimed warm-up steps, then alternation until 8 ordinary
    // samples and 4 rounds exist.
    for (int step = 0; step < 40 && !rt.speculative.calibration.verdict_reached; ++step) {
      const bool speculate = tv::mtp_enabled_this_step(rt);
      schedule.push_back(speculate);
      if (speculate) {
        tv::record_speculative_round(rt, 2 * speculative_us * 1000, 2);
      } else {
        tv::record_ordinary_decode(rt, 100 * 1000);
      }
    }
    const std::vector<bool> expected = {false, false, false, false, false, false, false, false,  // warm-up
                                        false, true,  false, true,  false, true,  false, true,   // alternate
                                        false, false, false, false};                              // fill ordinary
    EXPECT_EQ(schedule, expected) << speculative_us;
    const tv::MtpCalibration& c = rt.speculative.calibration;
    EXPECT_TRUE(c.verdict_reached);
    EXPECT_EQ(c.mtp_rejected, speculative_us == 80 ? 1 : 0) << speculative_us;
    EXPECT_EQ(tv::mtp_enabled_this_step(rt), speculative_us == 79);
    // After the verdict, emitted tokens count toward the recalibration window.
    tv::record_ordinary_decode(rt, 1);
    EXPECT_EQ(c.tokens_since_verdict, 1u);
  }
}

TEST(MtpCalibration, OneDraftNeverSpeculatesUnlessAdaptiveIsOff) {
  NativeRuntime rt;
  rt.options.mtp_drafts = 1;
  {
    ScopedEnv adaptive("TEMBRISOL_MTP_ADAPTIVE", std::nullopt);
    for (int i = 0; i < 30; ++i) {
      EXPECT_FALSE(tv::mtp_enabled_this_step(rt));
      tv::record_ordinary_decode(rt, 1000);
    }
  }
  ScopedEnv adaptive("TEMBRISOL_MTP_ADAPTIVE", "0");
  EXPECT_TRUE(tv::mtp_enabled_this_step(rt));
  // Frozen: nothing is booked.
  const tv::MtpCalibration before = rt.speculative.calibration;
  tv::record_speculative_round(rt, 5, 2);
  EXPECT_EQ(rt.speculative.calibration.speculative_rounds, before.speculative_rounds);
  // Lookup drafting alone never calibrates.
  NativeRuntime lookup;
  lookup.lookup.drafts = 3;
  EXPECT_TRUE(tv::mtp_enabled_this_step(lookup));
}

}  // namespace
}  // namespace tembrisol::test
