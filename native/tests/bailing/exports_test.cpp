// The tembrisol_v2_bailing_ exports: argument and architecture texts, slot
// range texts, capacity and vocabulary refusals, progress and cancellation,
// reset, the slot left by a failed call, and the small queries.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "bailing_test_support.h"
#include "support/tiny_model.h"
#include "tembrisol.h"

using namespace tembrisol::test;

namespace {

// Owns a model opened through the export and closes it when the test's scope ends, including when
// an ASSERT returns from the test early.
struct ModelHandle {
  TembrisolV2Model* model = nullptr;
  ~ModelHandle() { tembrisol_v2_model_close(model); }
};

// Owns a runtime created through the export and destroys it at scope end; a handle whose creation
// failed still holds null.
struct RuntimeHandle {
  BailingRuntime* rt = nullptr;
  ~RuntimeHandle() { tembrisol_v2_bailing_destroy(rt); }
};

// A tiny Bailing model opened through the export.
void open_tiny(const TinyBailingSpec& spec, const std::string& file, ModelHandle& m) {
  // Writes the spec as a model file and returns its path, which the open export then reads like
  // any other model file.
  const std::string path = write_tiny_bailing(spec, file);
  // The open export's notices go to stderr; they are captured and dropped so only the status and
  // last error are checked.
  testing::internal::CaptureStderr();
  const int status = tembrisol_v2_model_open(path.c_str(), &m.model);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(status, 0) << tembrisol_v2_last_error();
}

// The variable is set to "0" only for this call (ScopedEnv restores it when the helper returns),
// so every runtime made here takes the host path.
void create(const ModelHandle& m, int capacity, int slots, RuntimeHandle& r) {
  ScopedEnv host("TEMBRISOL_BAILING_GPU", std::string("0"));
  ASSERT_EQ(tembrisol_v2_bailing_create_slots(m.model, capacity, slots, &r.rt), 0) << tembrisol_v2_last_error();
}

// Success maps to a fixed marker, so a call expected to fail that succeeds shows a plain mismatch
// instead of whatever text an earlier failure left in the last error.
std::string error_of(int status) { return status == 0 ? "<succeeded>" : tembrisol_v2_last_error(); }

// Keeps every (done, total) pair the runtime reports; `answer` decides what the callback returns,
// and the test below treats a nonzero return as cancellation.
struct Progress {
  std::vector<std::pair<unsigned, unsigned>> calls;
  std::function<int(unsigned)> answer = [](unsigned) { return 0; };
};

// `user` is the Progress passed to set_progress; the call is recorded before `answer` runs, so the
// call that cancels is also in the list.
int record_progress(void* user, unsigned done, unsigned total) {
  auto* p = static_cast<Progress*>(user);
  p->calls.push_back({done, total});
  return p->answer(done);
}

}  // namespace

TEST(BailingExports, ArgumentAndArchitectureTexts) {
  ModelHandle m;
  open_tiny(TinyBailingSpec{}, "exports_args.gguf", m);
  RuntimeHandle r;
  create(m, 16, 1, r);
  BailingRuntime* rt = r.rt;
  // Token 3 is below the tiny model's vocabulary size of 96, so the failing eval cases fail on
  // their other arguments, not on the token.
  const uint32_t token = 3;
  // 96 floats: one logit per vocabulary entry of the default tiny spec.
  float logits[96];
  uint64_t size = 0, a = 0, b = 0, c = 0;
  int out = 0;
  int32_t tokens[8];
  // Stays null through every refused create; checked after the table runs.
  BailingRuntime* none = nullptr;
  // Each case runs one export with one bad argument and names the exact last-error text it must
  // leave.
  struct Case {
    const char* what;
    std::function<int()> call;
    const char* error;
  } cases[] = {
      {"create null model", [&] { return tembrisol_v2_bailing_create(nullptr, 16, &none); },
       "invalid bailing runtime arguments: the model is null"},
      {"create null out", [&] { return tembrisol_v2_bailing_create(m.model, 16, nullptr); },
       "invalid bailing runtime arguments: out is null"},
      {"create capacity 0", [&] { return tembrisol_v2_bailing_create(m.model, 0, &none); },
       "invalid bailing runtime arguments: context_tokens is 0"},
      {"create 0 slots", [&] { return tembrisol_v2_bailing_create_slots(m.model, 16, 0, &none); },
       "invalid bailing runtime arguments: slot_count is 0"},
      {"eval null runtime", [&] { return tembrisol_v2_bailing_eval(nullptr, &token, 1, logits); },
       "invalid bailing eval arguments: the runtime is null"},
      {"eval null tokens", [&] { return tembrisol_v2_bailing_eval(rt, nullptr, 1, logits); },
       "invalid bailing eval arguments: tokens is null"},
      {"eval count 0", [&] { return tembrisol_v2_bailing_eval(rt, &token, 0, logits); },
       "invalid bailing eval arguments: count is 0"},
      {"eval null logits", [&] { return tembrisol_v2_bailing_eval_slot(rt, 0, &token, 1, nullptr); },
       "invalid bailing eval arguments: logits is null"},
      {"eval count -8", [&] { return tembrisol_v2_bailing_eval(rt, &token, -8, logits); },
       "invalid bailing eval arguments: count is -8"},
      {"eval slot -2", [&] { return tembrisol_v2_bailing_eval_slot(rt, -2, &token, 1, logits); },
       "bailing slot -2 is out of range; this runtime has 1 slot"},
      {"reset null", [&] { return tembrisol_v2_bailing_reset(nullptr); }, "invalid bailing runtime: the runtime is null"},
      {"reset slot 1", [&] { return tembrisol_v2_bailing_reset_slot(rt, 1); },
       "bailing slot 1 is out of range; this runtime has 1 slot"},
      {"save null runtime", [&] { return tembrisol_v2_bailing_cache_save(nullptr, nullptr, 0, &size); },
       "invalid bailing cache save arguments: the runtime is null"},
      {"save null size", [&] { return tembrisol_v2_bailing_cache_save(rt, nullptr, 0, nullptr); },
       "invalid bailing cache save arguments: needed is null"},
      {"save slot -1", [&] { return tembrisol_v2_bailing_cache_save_slot(rt, -1, nullptr, 0, &size); },
       "bailing slot -1 is out of range; this runtime has 1 slot"},
      {"load null runtime", [&] { return tembrisol_v2_bailing_cache_load(nullptr, logits, 64); },
       "invalid bailing cache load arguments: the runtime is null"},
      {"load null bytes", [&] { return tembrisol_v2_bailing_cache_load(rt, nullptr, 64); },
       "invalid bailing cache load arguments: the snapshot is null"},
      {"mtp round null runtime", [&] { return tembrisol_v2_bailing_mtp_round(nullptr, 0, 1, 1, tokens, &out); },
       "invalid bailing MTP round arguments: the runtime is null"},
      {"mtp round null tokens", [&] { return tembrisol_v2_bailing_mtp_round(rt, 0, 1, 1, nullptr, &out); },
       "invalid bailing MTP round arguments: tokens is null"},
      {"mtp round null count", [&] { return tembrisol_v2_bailing_mtp_round(rt, 0, 1, 1, tokens, nullptr); },
       "invalid bailing MTP round arguments: count is null"},
      {"mtp round last token -1", [&] { return tembrisol_v2_bailing_mtp_round(rt, 0, -1, 1, tokens, &out); },
       "token id is outside the vocabulary: last_token is -1"},
      {"mtp round without a draft block", [&] { return tembrisol_v2_bailing_mtp_round(rt, 0, 1, 1, tokens, &out); },
       "this checkpoint has no nextn draft block"},
      {"mtp available null", [&] { return tembrisol_v2_bailing_mtp_available(rt, nullptr); },
       "invalid bailing MTP arguments: out is null"},
      {"mtp stats null", [&] { return tembrisol_v2_bailing_mtp_stats(rt, &a, nullptr, &c); },
       "invalid bailing MTP arguments: accepted is null"},
      {"set progress null", [&] { return tembrisol_v2_bailing_set_progress(nullptr, nullptr, nullptr); },
       "invalid bailing runtime: the runtime is null"},
      {"slot count null", [&] { return tembrisol_v2_bailing_slot_count(nullptr, &out); },
       "invalid bailing slot count arguments: the runtime is null"},
      {"uses gpu null", [&] { return tembrisol_v2_bailing_uses_gpu(rt, nullptr); },
       "invalid bailing uses-gpu arguments: out is null"},
  };
  // `what` labels the failing case, since every expectation is raised from this one line.
  for (const Case& k : cases) EXPECT_EQ(error_of(k.call()), k.error) << k.what;
  // No refused create wrote a runtime into its out pointer.
  EXPECT_EQ(none, nullptr);
  (void)b;

  // A Qwen model is not a Bailing model.
  const std::string qwen = write_tiny_model(tiny_qwen35_dense(), "qwen_for_bailing.gguf");
  // The Qwen file opens as a model; only the Bailing create refuses it, and the text names the
  // file's architecture.
  ModelHandle q;
  ASSERT_EQ(tembrisol_v2_model_open(qwen.c_str(), &q.model), 0);
  EXPECT_EQ(error_of(tembrisol_v2_bailing_create(q.model, 16, &none)), "model architecture is not bailingmoe3: this model's architecture is \"qwen35\"");

  // The small queries of a one-slot host runtime without a draft block.
  ASSERT_EQ(tembrisol_v2_bailing_slot_count(rt, &out), 0);
  // One slot, host placement and no draft block, matching how the runtime was created.
  EXPECT_EQ(out, 1);
  ASSERT_EQ(tembrisol_v2_bailing_uses_gpu(rt, &out), 0);
  EXPECT_EQ(out, 0);
  ASSERT_EQ(tembrisol_v2_bailing_mtp_available(rt, &out), 0);
  EXPECT_EQ(out, 0);
  ASSERT_EQ(tembrisol_v2_bailing_mtp_stats(rt, &a, &b, &c), 0);
  // Accepted, proposed and the third counter are all zero on a runtime that has never drafted.
  EXPECT_EQ(a + b + c, 0u);
  // Destroying null returns without effect; the test only needs it not to crash.
  tembrisol_v2_bailing_destroy(nullptr);
}

TEST(BailingExports, SlotsCapacityAndVocabulary) {
  ModelHandle m;
  open_tiny(TinyBailingSpec{}, "exports_slots.gguf", m);
  RuntimeHandle r;
  // Capacity 16 per slot, three slots; only slot 2 is used, so the others show that slots are
  // independent.
  create(m, 16, 3, r);
  std::vector<float> logits(96);
  const std::vector<uint32_t> prompt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // With three slots, any index from 3 upward is refused and the text uses the plural "slots".
  EXPECT_EQ(error_of(tembrisol_v2_bailing_eval_slot(r.rt, 5, prompt.data(), 1, logits.data())),
            "bailing slot 5 is out of range; this runtime has 3 slots");
  ASSERT_EQ(tembrisol_v2_bailing_eval_slot(r.rt, 2, prompt.data(), 10, logits.data()), 0);
  // 10 cached + 7 new = 17, over the capacity of 16: refused, and the token count stays at 10.
  EXPECT_EQ(error_of(tembrisol_v2_bailing_eval_slot(r.rt, 2, prompt.data(), 7, logits.data())),
            "bailing sequence exceeds the runtime capacity: 10 tokens cached and 7 new ones need more than the "
            "capacity of 16");
  EXPECT_EQ(r.rt->slots[2].token_count, 10u);
  // A token equal to the vocabulary size, or negative, before any layer runs.
  for (uint32_t bad : {96u, static_cast<uint32_t>(-1)}) {
    // 96 equals the vocabulary size and -1 wraps to 4294967295; token 4 at index 0 is valid, so
    // the error names index 1.
    const uint32_t tokens[2] = {4, bad};
    EXPECT_EQ(error_of(tembrisol_v2_bailing_eval_slot(r.rt, 2, tokens, 2, logits.data())),
              "token id is outside the vocabulary: token " + std::to_string(bad) +
                  " at index 1 is not below the vocabulary size 96");
    // The vocabulary check runs before any layer, so the refusal leaves the slot usable with its
    // 10 tokens.
    EXPECT_EQ(r.rt->slots[2].token_count, 10u);
  }
  // 10 + 6 = 16 fills the capacity exactly and is accepted.
  ASSERT_EQ(tembrisol_v2_bailing_eval_slot(r.rt, 2, prompt.data(), 6, logits.data()), 0) << tembrisol_v2_last_error();
  EXPECT_EQ(r.rt->slots[2].token_count, 16u);
  EXPECT_EQ(r.rt->slots[0].token_count, 0u);
}

TEST(BailingExports, ProgressCancelAndReset) {
  TinyBailingSpec spec;
  // Eight layers give eight progress steps; interval 4 mixes layer kinds across them.
  spec.layers = 8;
  spec.interval = 4;
  ModelHandle m;
  open_tiny(spec, "exports_progress.gguf", m);
  RuntimeHandle r;
  // Capacity 256 holds slot 0's 160-token prompt plus the single token evaluated after it.
  create(m, 256, 2, r);
  std::vector<uint32_t> prompt(160);
  // Ids (7i + 3) mod 96 stay inside the vocabulary; for example i = 14 gives 101 mod 96 = 5.
  for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<uint32_t>((7 * i + 3) % 96);
  std::vector<float> first(96), logits(96);

  Progress p;
  ASSERT_EQ(tembrisol_v2_bailing_set_progress(r.rt, record_progress, &p), 0);
  ASSERT_EQ(tembrisol_v2_bailing_eval(r.rt, prompt.data(), 160, first.data()), 0) << tembrisol_v2_last_error();
  // After each layer but the last, floor(160 x done layers / 8); then the end.
  std::vector<std::pair<unsigned, unsigned>> want;
  // Nine calls, done = 0, 20, …, 160, each with total 160: after k layers, 160·k/8 = 20k, so after
  // 3 layers done is 60.
  for (unsigned d = 0; d <= 160; d += 20) want.push_back({d, 160});
  EXPECT_EQ(p.calls, want);
  // A one-token evaluation reports nothing.
  p.calls.clear();
  ASSERT_EQ(tembrisol_v2_bailing_eval(r.rt, prompt.data(), 1, logits.data()), 0);
  EXPECT_TRUE(p.calls.empty());

  // Cancelled at once: nothing moved, the slot goes on.
  p.answer = [](unsigned) { return 1; };
  EXPECT_EQ(error_of(tembrisol_v2_bailing_eval_slot(r.rt, 1, prompt.data(), 10, logits.data())),
            "bailing prompt evaluation was cancelled");
  EXPECT_EQ(p.calls.back(), (std::pair<unsigned, unsigned>{0, 10}));
  // The call reporting 0 continues; the next one, after the first layer of this 16-token prompt
  // (16·1/8 = 2), cancels.
  p.answer = [](unsigned done) { return done > 0 ? 1 : 0; };
  // Cancelled after the first layer: the caches moved past the token count,
  // so the slot is refused until it is reset.
  EXPECT_EQ(error_of(tembrisol_v2_bailing_eval_slot(r.rt, 1, prompt.data(), 16, logits.data())),
            "bailing prompt evaluation was cancelled");
  // The token count did not move, but the first layer's caches did, which is what brings on the
  // refusal below.
  EXPECT_EQ(r.rt->slots[1].token_count, 0u);
  const std::string refusal =
      "bailing slot 1 holds caches a failed or cancelled call left past its tokens; reset the slot or load a "
      "snapshot into it";
  uint64_t size = 0;
  // Both evaluation and snapshot saving refuse the slot with the same text.
  EXPECT_EQ(error_of(tembrisol_v2_bailing_eval_slot(r.rt, 1, prompt.data(), 1, logits.data())), refusal);
  EXPECT_EQ(error_of(tembrisol_v2_bailing_cache_save_slot(r.rt, 1, nullptr, 0, &size)), refusal);
  // A null callback stores a null user.
  ASSERT_EQ(tembrisol_v2_bailing_set_progress(r.rt, nullptr, &p), 0);
  EXPECT_EQ(r.rt->progress_user, nullptr);
  // The reset clears the refusal and zeroes the slot's KDA state and MLA latents, as the loop
  // checks.
  ASSERT_EQ(tembrisol_v2_bailing_reset_slot(r.rt, 1), 0);
  // After the reset the slot evaluates like a fresh one (slot 0 ran the same
  // 160 tokens first), and the reset left no cache values behind.
  for (const auto& cache : r.rt->slots[1].caches) {
    for (float v : cache.state) ASSERT_EQ(v, 0.0f);
    for (float v : cache.latents) ASSERT_EQ(v, 0.0f);
  }
  // 160 tokens into the reset slot give logits exactly equal to slot 0's first run, element for
  // element.
  ASSERT_EQ(tembrisol_v2_bailing_eval_slot(r.rt, 1, prompt.data(), 160, logits.data()), 0) << tembrisol_v2_last_error();
  EXPECT_EQ(logits, first);
}

TEST(BailingExports, PlacementOnTheCpuBackend) {
  ModelHandle m;
  open_tiny(TinyBailingSpec{}, "exports_placement.gguf", m);
  // Backend 1 is the CPU backend that emulates the device path.
  ASSERT_EQ(tembrisol_backend_select(1), 0);
  BailingRuntime* rt = nullptr;
  {
    // The GPU demanded for KDA heads its kernels cannot run: initialisation
    // refuses and creation fails, saying so.
    ScopedEnv gpu("TEMBRISOL_BAILING_GPU", std::string("1"));
    // The default tiny spec has KDA heads of width 32; with the variable forcing the device,
    // creation fails instead of falling back to the host.
    EXPECT_EQ(error_of(tembrisol_v2_bailing_create(m.model, 16, &rt)),
              "bailingmoe3 geometry with KDA heads of width 32 (the kernels run 128) has no GPU kernels; "
              "TEMBRISOL_BAILING_GPU=1 requires the GPU path, so creation failed (without the variable, or with "
              "\"0\", the host path runs this model)");
    // The failed create wrote nothing to the out pointer.
    EXPECT_EQ(rt, nullptr);
    // Heads of 128: the emulated device path.
    TinyBailingSpec wide;
    // Heads of width 128 are the width the device kernels handle, so this model can be placed on
    // the device.
    wide.kda_head_dim = 128;
    ModelHandle w;
    open_tiny(wide, "exports_placement_wide.gguf", w);
    testing::internal::CaptureStderr();
    ASSERT_EQ(tembrisol_v2_bailing_create(w.model, 16, &rt), 0) << tembrisol_v2_last_error();
    // A device placement writes a notice to stderr; this host-path run below must write nothing.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("tensors resident on device"), std::string::npos);
    int uses = -1;
    ASSERT_EQ(tembrisol_v2_bailing_uses_gpu(rt, &uses), 0);
    EXPECT_EQ(uses, 1);
    // Destroyed while the variable is still set, before its scope ends.
    tembrisol_v2_bailing_destroy(rt);
    rt = nullptr;
  }
  // With the variable unset, the same model that the device refused is created on the host path,
  // without error and without a notice.
  ScopedEnv unset("TEMBRISOL_BAILING_GPU", std::nullopt);
  testing::internal::CaptureStderr();
  ASSERT_EQ(tembrisol_v2_bailing_create(m.model, 16, &rt), 0) << tembrisol_v2_last_error();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  int uses = -1;
  ASSERT_EQ(tembrisol_v2_bailing_uses_gpu(rt, &uses), 0);
  EXPECT_EQ(uses, 0);
  tembrisol_v2_bailing_destroy(rt);
  // Restores backend 0 for the tests that follow.
  tembrisol_backend_select(0);
}
