// Repair of a rejected speculative round on DeltaNet models: folding the
// kept rows into the restored state leaves the state a replay of those rows
// leaves; the fold check compares the two and reports a divergence; the
// choice between fold and replay (at most 7 drafts fold, 8 replay, models
// without recurrent layers need neither).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "runtime/engine/mtp_fold.h"
#include "runtime/engine/mtp_rounds.h"
#include "runtime/engine/mtp_snapshots.h"
#include "runtime/engine/prefill_driver.h"
#include "runtime/forward/rows_forward.h"
#include "runtime/slot_layouts.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

std::vector<uint32_t> prompt_tokens() { return {11, 23, 35, 47, 59, 71, 80, 11, 23, 35, 47, 59}; }

// Every non-KV state of the live slot (conv and recurrent), as read back.
std::vector<float> live_state(NativeRuntime& rt) {
  std::vector<float> all;
  const uint8_t* base = static_cast<const uint8_t*>(rt.slots.slot_state);
  for (const tv::DeviceSpan& span : tv::kv_state_spans(rt, 0, false)) {
    std::vector<float> part(span.bytes / 4);
    EXPECT_EQ(tembrisol_gpu_download(part.data(), base + span.offset, span.bytes, rt.streams.main_stream), 0);
    EXPECT_EQ(tembrisol_gpu_stream_sync(rt.streams.main_stream), 0);
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Largest absolute difference, as a share of the larger state's largest
// magnitude (at least 1).
double relative_difference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  double diff = 0.0, scale = 1.0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = std::max(diff, std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i])));
    scale = std::max({scale, std::fabs(static_cast<double>(a[i])), std::fabs(static_cast<double>(b[i]))});
  }
  return diff / scale;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

struct Geometry {
  const char* name;
  TinyModelSpec spec;
  const char* file;
  // F32 projections compute each row alike whatever the row count, so the
  // fold's inputs (projected with all verifier rows) equal the replay's
  // (projected with the kept rows) bit for bit. Q8_0 projections take pair,
  // triple or single-row kernels by row count, which round differently.
  bool exact;
};

// Head width 32 runs the row-by-row recurrence and a width-4 convolution;
// head width 128 the on-chip chunk recurrence and, at width 9, the
// one-thread-per-channel convolution.
std::vector<Geometry> geometries() {
  std::vector<Geometry> all;
  for (uint32_t type : {0u, 8u}) {
    TinyModelSpec narrow = tiny_recurrent_model();
    narrow.matrix_type = type;
    TinyModelSpec wide = narrow;
    wide.delta_head_dim = 128;
    wide.conv_kernel = 9;
    const bool f32 = type == 0;
    all.push_back({f32 ? "f32, head width 32" : "q8_0, head width 32", narrow,
                   f32 ? "fold_f32_d32.gguf" : "fold_q8_d32.gguf", f32});
    all.push_back({f32 ? "f32, head width 128, conv 9" : "q8_0, head width 128, conv 9", wide,
                   f32 ? "fold_f32_d128.gguf" : "fold_q8_d128.gguf", f32});
  }
  return all;
}

std::vector<uint32_t> plain_tokens(const TembrisolV2Model* model, uint64_t n) {
  ScopedEnv off("TEMBRISOL_LOOKUP_DRAFTS", std::nullopt);
  EngineRun run(model);
  EXPECT_EQ(run.error(), "");
  return run.generate(prompt_tokens(), n);
}

// `n` drafts after plain[0] that follow the plain continuation for `b`
// drafts and then go wrong (b = n: all right).
std::vector<uint32_t> drafts_rejected_at(const std::vector<uint32_t>& plain, uint32_t n, uint32_t b, uint32_t vocab) {
  std::vector<uint32_t> d(plain.begin() + 1, plain.begin() + 1 + n);
  if (b < n) d[b] = (plain[b + 1] + 1) % vocab;
  return d;
}

// What one round left behind.
struct RoundResult {
  std::vector<float> state;
  uint8_t fold_chosen = 0;
  uint64_t rows_passes = 0;
  std::vector<uint32_t> tokens;  // plain[0], the emitted tokens, then plain decoding
};

RoundResult run_round(const TembrisolV2Model* model, const std::vector<uint32_t>& plain, const std::vector<uint32_t>& drafts,
                      size_t total) {
  ScopedEnv lookup("TEMBRISOL_LOOKUP_DRAFTS", "7");
  EngineRun run(model);
  EXPECT_EQ(run.error(), "");
  NativeRuntime& rt = run.rt();
  RoundResult r;
  r.tokens = run.generate(prompt_tokens(), 1);
  const uint64_t passes = rt.counters.prefill.rows_forward;
  uint32_t out[tv::kMaxVerifyRows] = {};
  const uint32_t emitted =
      tv::run_speculative_round(rt, plain[0], static_cast<uint32_t>(drafts.size()), out, nullptr, drafts.data());
  r.rows_passes = rt.counters.prefill.rows_forward - passes;
  r.fold_chosen = rt.speculative.fold_chosen;
  r.state = live_state(rt);
  r.tokens.insert(r.tokens.end(), out, out + emitted);
  while (r.tokens.size() < total) {
    uint32_t next = 0;
    std::string error;
    EXPECT_EQ(tv::decode_guarded(rt, r.tokens.back(), next, error), 0) << error;
    if (!error.empty()) break;
    r.tokens.push_back(next);
  }
  return r;
}

class MtpFold : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

// k = 1..7 kept rows fold (7 drafts); k = 8 replays (an 8-draft round is 9
// rows, beyond what the verify pass captures); k = 9 keeps every row and
// needs no repair. The fold runs the replay's convolution and recurrence
// kernels over the rows the verify pass captured; the state it leaves is the
// replay's, bit for bit where the projections round alike at every row
// count, else within rounding.
TEST_F(MtpFold, FoldLeavesTheStateOfAReplay) {
  for (const Geometry& g : geometries()) {
    SCOPED_TRACE(g.name);
    OwnedModel m(write_tiny_model(g.spec, g.file));
    const size_t total = 14;
    const std::vector<uint32_t> plain = plain_tokens(m.model, total);
    ASSERT_EQ(plain.size(), total);
    for (uint32_t k = 1; k <= 9; ++k) {
      SCOPED_TRACE("kept rows " + std::to_string(k));
      const uint32_t n = k <= 7 ? 7 : 8;
      const std::vector<uint32_t> drafts = drafts_rejected_at(plain, n, k - 1, g.spec.vocab);
      RoundResult folded, replayed;
      {
        ScopedEnv fold("TEMBRISOL_MTP_FOLD", std::nullopt);
        folded = run_round(m.model, plain, drafts, total);
      }
      {
        ScopedEnv fold("TEMBRISOL_MTP_FOLD", "0");
        replayed = run_round(m.model, plain, drafts, total);
      }
      ASSERT_FALSE(folded.state.empty());
      if (g.exact) {
        EXPECT_TRUE(same_bits(folded.state, replayed.state));
      } else {
        EXPECT_LE(relative_difference(folded.state, replayed.state), 1e-5);
      }
      EXPECT_EQ(folded.fold_chosen, k <= 7 ? 1 : 0);
      EXPECT_EQ(folded.rows_passes, k == 8 ? 2u : 1u) << "a fold runs no second pass";
      EXPECT_EQ(replayed.rows_passes, k == 9 ? 1u : 2u);
      EXPECT_EQ(folded.tokens, plain);
      EXPECT_EQ(replayed.tokens, plain);
    }
  }
}

// With the check on, every fold is compared with a replay; a correct fold
// passes without a word.
TEST_F(MtpFold, CheckPassesSilentlyOnACorrectFold) {
  ScopedEnv check("TEMBRISOL_MTP_FOLD_CHECK", "1");
  OwnedModel m(write_tiny_model(tiny_recurrent_model(), "fold_check.gguf"));
  const std::vector<uint32_t> plain = plain_tokens(m.model, 12);
  ASSERT_EQ(plain.size(), 12u);
  for (uint32_t k : {1u, 4u, 7u}) {
    SCOPED_TRACE("kept rows " + std::to_string(k));
    testing::internal::CaptureStderr();
    const RoundResult r = run_round(m.model, plain, drafts_rejected_at(plain, 7, k - 1, 96), 12);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("mtp fold check"), std::string::npos) << err;
    EXPECT_EQ(r.fold_chosen, 1);
    EXPECT_EQ(r.rows_passes, 2u) << "the verify pass and the check's replay";
    EXPECT_EQ(r.tokens, plain);
  }
}

// A fold from a corrupted capture: the check names the first diverging
// layer and state, and throws.
TEST_F(MtpFold, CheckReportsAPlantedDivergence) {
  struct Plant {
    const char* name;
    size_t layer;
    bool conv_input;  // else a decay logit (the conv state stays right)
    uint32_t row;
    const char* line;
  };
  const Plant plants[] = {
      {"conv input", 0, true, 0, "mtp fold check failed: delta layer 0 conv state max_diff="},
      {"decay logit", 1, false, 1, "mtp fold check failed: delta layer 1 recurrent state max_diff="},
  };
  OwnedModel m(write_tiny_model(tiny_recurrent_model(), "fold_plant.gguf"));
  ScopedEnv lookup("TEMBRISOL_LOOKUP_DRAFTS", "7");
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.name);
    EngineRun run(m.model);
    ASSERT_EQ(run.error(), "");
    NativeRuntime& rt = run.rt();
    ASSERT_EQ(rt.speculative.fold_capture_ready, 1);
    ASSERT_EQ(run.generate(prompt_tokens(), 1).size(), 1u);
    const uint32_t rows[4] = {rt.sequence.last_token, 5, 6, 7};
    const uint32_t kept = 2;
    rt.speculative.verify_row_count = 4;
    rt.speculative.fold_chosen = 1;
    rt.speculative.fold_capture_request = 1;
    tv::mtp_state_snapshot(rt, tv::StateSnapshot::Save);
    tv::rows_forward(rt, rows, 4);
    rt.speculative.fold_capture_request = 0;
    ASSERT_EQ(rt.speculative.fold_chosen, 1) << "the verify pass did not capture";

    const tv::LayerPlan& plan = rt.layers[p.layer];
    ASSERT_FALSE(plan.is_attention);
    const uint64_t width = p.conv_input ? rt.model->tensors[static_cast<size_t>(plan.tensors[6])].dims[1]
                                        : rt.model->tensors[static_cast<size_t>(plan.tensors[8])].dims[0];
    float* at = reinterpret_cast<float*>(static_cast<uint8_t*>(rt.slots.slot_state) +
                                         (p.conv_input ? plan.state_conv_rows : plan.state_gate_rows)) +
                p.row * width;
    float value = 0.0f;
    ASSERT_EQ(tembrisol_gpu_download(&value, at, 4, rt.streams.main_stream), 0);
    ASSERT_EQ(tembrisol_gpu_stream_sync(rt.streams.main_stream), 0);
    value += 0.5f;
    ASSERT_EQ(tembrisol_gpu_upload(at, &value, 4, rt.streams.main_stream), 0);

    tv::mtp_state_snapshot(rt, tv::StateSnapshot::Restore);
    tv::fold_accepted_rows(rt, kept);
    testing::internal::CaptureStderr();
    std::string thrown;
    try {
      tv::check_mtp_fold(rt, rows, kept);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(thrown, "native MTP fold state diverged from replay");
    EXPECT_NE(err.find(p.line), std::string::npos) << err;
    EXPECT_NE(err.find(" rows=2\n"), std::string::npos) << err;
  }
}

// Which repair a rejected round takes, seen by its rows passes and by the
// replay's trace line.
TEST_F(MtpFold, RepairChoice) {
  struct Case {
    const char* name;
    bool recurrent;
    uint32_t drafts;
    const char* fold;   // TEMBRISOL_MTP_FOLD
    bool check;         // TEMBRISOL_MTP_FOLD_CHECK
    uint64_t passes;    // rows passes of the round
    bool replay_line;
  };
  const Case cases[] = {
      {"delta, 7 drafts fold", true, 7, nullptr, false, 1, false},
      {"delta, 8 drafts replay", true, 8, nullptr, false, 2, true},
      {"delta, folding off", true, 3, "0", false, 2, true},
      // Attention caches need no repair: the kept rows' keys are in place,
      // and there is no state for a check to compare.
      {"attention only, with the check", false, 7, nullptr, true, 1, false},
  };
  ScopedEnv trace("TEMBRISOL_MTP_TRACE", "1");
  OwnedModel delta(write_tiny_model(tiny_recurrent_model(), "fold_choice_delta.gguf"));
  OwnedModel attention(write_tiny_model(tiny_attention_model(), "fold_choice_attention.gguf"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv fold("TEMBRISOL_MTP_FOLD", c.fold == nullptr ? std::nullopt : std::optional<std::string>(c.fold));
    ScopedEnv check("TEMBRISOL_MTP_FOLD_CHECK", c.check ? std::optional<std::string>("1") : std::nullopt);
    const TembrisolV2Model* model = c.recurrent ? delta.model : attention.model;
    const std::vector<uint32_t> plain = plain_tokens(model, 12);
    ASSERT_EQ(plain.size(), 12u);
    // Rejected at the second draft: two rows stay.
    const std::vector<uint32_t> drafts = drafts_rejected_at(plain, c.drafts, 1, 96);
    testing::internal::CaptureStderr();
    const RoundResult r = run_round(model, plain, drafts, 12);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.rows_passes, c.passes);
    EXPECT_EQ(r.tokens, plain);
    const std::string line = "mtp reject position=" + std::to_string(prompt_tokens().size()) + " row=1 draft=" +
                             std::to_string(drafts[1]) + " batch=" + std::to_string(plain[2]) +
                             " replay=" + std::to_string(plain[2]) + " hidden_max_diff=";
    EXPECT_EQ(err.find(line) != std::string::npos, c.replay_line) << err;
    EXPECT_EQ(err.find("mtp fold check failed"), std::string::npos) << err;
  }
}

// Lookup rounds through blocking generate, where the rounds and their
// rejections come from the model itself: every rejected round folds (one
// rows pass fewer than with folding off), the output is plain greedy
// decoding, and with every fold checked against a replay no check fails.
TEST_F(MtpFold, LookupRoundsThroughGenerateFold) {
  std::vector<uint32_t> prompt;
  for (uint32_t line = 0; line < 4; ++line) {
    for (uint32_t t : {11u, 23u, 35u, 47u, 59u, 71u}) prompt.push_back(t);
    prompt.push_back(80 + line);
  }
  const uint64_t n = 32;
  for (uint32_t type : {0u, 8u}) {
    SCOPED_TRACE(type == 0 ? "f32" : "q8_0");
    TinyModelSpec spec = tiny_recurrent_model();
    spec.matrix_type = type;
    OwnedModel m(write_tiny_model(spec, type == 0 ? "fold_generate_f32.gguf" : "fold_generate_q8.gguf"));
    std::vector<uint32_t> plain;
    {
      ScopedEnv off("TEMBRISOL_LOOKUP_DRAFTS", std::nullopt);
      EngineRun run(m.model);
      plain = run.generate(prompt, n);
    }
    ASSERT_EQ(plain.size(), n);
    ScopedEnv drafts("TEMBRISOL_LOOKUP_DRAFTS", "5");
    ScopedEnv ngram("TEMBRISOL_LOOKUP_NGRAM_MIN", "1");
    struct Run {
      std::vector<uint32_t> tokens;
      uint64_t passes = 0, rounds = 0, rejected = 0;
      std::string err;
    };
    const auto generate = [&](const char* fold, const char* check) {
      ScopedEnv f("TEMBRISOL_MTP_FOLD", fold == nullptr ? std::nullopt : std::optional<std::string>(fold));
      ScopedEnv c("TEMBRISOL_MTP_FOLD_CHECK", check == nullptr ? std::nullopt : std::optional<std::string>(check));
      EngineRun run(m.model);
      EXPECT_EQ(run.error(), "");
      Run r;
      testing::internal::CaptureStderr();
      r.tokens = run.generate(prompt, n);
      r.err = testing::internal::GetCapturedStderr();
      const tv::RuntimeCounters& k = run.rt().counters;
      r.passes = k.prefill.rows_forward;
      r.rounds = k.speculation.lookup_rounds;
      r.rejected = k.speculation.rejected_rounds;
      return r;
    };
    const Run folded = generate(nullptr, nullptr);
    const Run replayed = generate("0", nullptr);
    const Run checked = generate(nullptr, "1");
    EXPECT_EQ(folded.tokens, plain);
    EXPECT_EQ(replayed.tokens, plain);
    EXPECT_EQ(checked.tokens, plain);
    EXPECT_GT(folded.rejected, 0u);
    EXPECT_EQ(replayed.rounds, folded.rounds);
    EXPECT_EQ(replayed.passes - folded.passes, folded.rejected);
    EXPECT_EQ(checked.passes, replayed.passes) << "each fold checked by one replay";
    EXPECT_EQ(checked.err.find("mtp fold check failed"), std::string::npos) << checked.err;
  }
}

}  // namespace
}  // namespace tembrisol::test
