// Opening a "bailingmoe3" GGUF: the layer-kind rule, the reader's cadence
// rules, the tensor preparation (renames, A_log, the joint attn_kv_b) and the
// checkpoint check with its summary line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "bailing/records.h"
#include "bailing_test_support.h"
#include "quant/small_floats.h"
#include "support/tiny_model.h"

namespace tv2 = tembrisol::v2;
using namespace tembrisol::test;

namespace {

// Returns the text of the exception thrown by the open, or "" if the open succeeds, so a
// successful open fails the comparison. The open's stderr is not captured here; callers do that.
std::string open_error(const std::string& path) {
  try {
    open_bailing(path);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Looks a tensor up by name in the prepared model; the tests expect null when the name is absent.
const tv2::TensorRecord* record(const TembrisolV2Model& m, const std::string& name) {
  return tv2::find_bailing_record(m, name);
}

// Copies product-of-dims floats straight from the tensor's data, so it is meaningful only for F32
// tensors. A missing record is reported as a failure and yields an empty vector.
std::vector<float> f32_values(const TembrisolV2Model& m, const std::string& name) {
  const tv2::TensorRecord* t = record(m, name);
  EXPECT_NE(t, nullptr) << name;
  if (t == nullptr) return {};
  uint64_t n = 1;
  for (uint64_t d : t->dims) n *= d;
  std::vector<float> v(n);
  std::memcpy(v.data(), tv2::tensor_data(m, *t), n * sizeof(float));
  return v;
}

}  // namespace

// At interval 4, every fourth layer is MLA (3, 7). Every layer after the last full period is also
// MLA, so 10 layers give 3, 7, 8, 9. Interval 0 makes all layers MLA, and 3 layers at interval 4
// have no full period, so all 3 are MLA.
TEST(BailingLayerKinds, CadenceRule) {
  struct Case {
    uint64_t layers, interval;
    std::vector<uint64_t> mla;
  } cases[] = {
      {8, 4, {3, 7}},
      {10, 4, {3, 7, 8, 9}},
      {4, 0, {0, 1, 2, 3}},
      {3, 4, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> mla;
    for (uint64_t i = 0; i < c.layers; ++i) {
      if (tv2::bailing_layer_is_mla(i, c.layers, c.interval)) mla.push_back(i);
    }
    EXPECT_EQ(mla, c.mla) << c.layers << " layers, interval " << c.interval;
  }
}

TEST(BailingPreparation, ConverterLayoutBecomesTheRuntimeLayout) {
  TinyBailingSpec spec;
  spec.mtp = true;
  const std::string path = write_tiny_bailing(spec, "prep.gguf");
  // Opened through the plain open_model, without the Bailing preparation, so names, bytes and
  // values can be compared before and after.
  auto raw = tv2::open_model(path);
  testing::internal::CaptureStderr();
  auto model = open_bailing(path);
  const std::string summary = testing::internal::GetCapturedStderr();
  // The default spec yields 2 MLA layers (1 and 3) and 2 KDA layers (0 and 2), matching the
  // cadence rule.
  EXPECT_EQ(summary,
            "[tembrisol] bailingmoe3: 4 layers (2 MLA, 2 KDA), 8 experts top-2 in 4 groups keeping 2, 1 shared, "
            "query un-factored, swiglu clamp on 0 routed / 0 shared layers\n");

  // Renamed KDA tensors keep their bytes.
  ASSERT_NE(record(*model, "blk.0.ssm_q.weight"), nullptr);
  // Layer 0 is KDA, so its attn_q record exists only under the new name.
  EXPECT_EQ(record(*model, "blk.0.attn_q.weight"), nullptr);
  // The record keeps the raw file's offset, and its base is null, unlike the rebuilt tensors.
  EXPECT_EQ(record(*model, "blk.0.ssm_q.weight")->offset, record(*raw, "blk.0.attn_q.weight")->offset);
  EXPECT_EQ(record(*model, "blk.0.ssm_q.weight")->base, nullptr);
  for (const char* name : {"ssm_k.weight", "ssm_v.weight", "ssm_out.weight", "ssm_q_conv1d.weight",
                           "ssm_k_conv1d.weight", "ssm_v_conv1d.weight", "ssm_f.weight", "ssm_b.weight",
                           "ssm_g.weight"}) {
    // Layer 2, the other KDA layer, must have all nine renamed tensors.
    EXPECT_NE(record(*model, std::string("blk.2.") + name), nullptr) << name;
  }
  // An MLA layer keeps its attention names.
  EXPECT_NE(record(*model, "blk.1.attn_q.weight"), nullptr);

  // A_log replaces exp(A_log), dims unchanged.
  const std::vector<float> a = f32_values(*raw, "blk.0.ssm_a"), a_log = f32_values(*model, "blk.0.ssm_a");
  ASSERT_EQ(a.size(), a_log.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_FLOAT_EQ(a_log[i], std::log(a[i]));
  EXPECT_EQ(record(*model, "blk.0.ssm_a")->dims, record(*raw, "blk.0.ssm_a")->dims);

  // attn_kv_b rebuilt from the halves, for a main layer and the draft block.
  const uint64_t N = spec.qk_nope, V = spec.v_head, R = spec.kv_lora, H = spec.heads;
  // blk.1 is a main MLA layer and blk.4 is the draft block; both get their kv_b rebuilt the same
  // way.
  for (const std::string p : {"blk.1.", "blk.4."}) {
    const tv2::TensorRecord* kv_b = record(*model, p + "attn_kv_b.weight");
    ASSERT_NE(kv_b, nullptr) << p;
    EXPECT_EQ(kv_b->type, tv2::GgmlType::F32);
    // Each head contributes N key rows and then V value rows, and each row is R wide, so there are
    // (N + V) * H rows.
    EXPECT_EQ(kv_b->dims, (std::vector<uint64_t>{R, (N + V) * H}));
    EXPECT_EQ(record(*model, p + "attn_k_b.weight"), nullptr);
    EXPECT_EQ(record(*model, p + "attn_v_b.weight"), nullptr);
    const std::vector<float> joint = f32_values(*model, p + "attn_kv_b.weight");
    const std::vector<float> kb = f32_values(*raw, p + "attn_k_b.weight"), vb = f32_values(*raw, p + "attn_v_b.weight");
    for (uint64_t h = 0; h < H; ++h) {
      // The strides of 5, 7 and 3 sample the elements instead of checking every one.
      for (uint64_t n = 0; n < N; n += 5) {
        for (uint64_t r = 0; r < R; r += 7) {
          // k_b holds, per head, R rows of N, and the joint tensor holds it transposed. For
          // example, h=0, n=5, r=7 reads joint[5*R + 7] and compares it with kb[7*N + 5].
          EXPECT_EQ(joint[(h * (N + V) + n) * R + r], kb[(h * R + r) * N + n]);
        }
      }
      // v_b already holds V rows of R per head, so it is copied untransposed after that head's N
      // key rows.
      for (uint64_t v = 0; v < V; v += 3) {
        for (uint64_t r = 0; r < R; r += 7) EXPECT_EQ(joint[(h * (N + V) + N + v) * R + r], vb[(h * V + v) * R + r]);
      }
    }
  }
  // With the spec's default gate settings, the safe gate is off and the lower bound reads as -5.
  EXPECT_EQ(model->config.kda_safe_gate, 0);
  EXPECT_FLOAT_EQ(model->config.kda_gate_lower_bound, -5.0f);
}

TEST(BailingPreparation, RenameOnlyWhenTheNewNameIsAbsent) {
  TinyBailingSpec spec;
  GgufWriter w = tiny_bailing_writer(spec);
  // C is heads × KDA head width, the shape the written ssm_q uses.
  const uint64_t H = spec.hidden, C = uint64_t{spec.heads} * spec.kda_head_dim;
  w.tensor("blk.0.ssm_q.weight", {H, C}, 0, tiny_encode(tiny_values("extra", H * C, 0.0f, 0.1f, 3), 0));
  const std::string path = temp_dir() + "/both_names.gguf";
  w.write(path);
  testing::internal::CaptureStderr();
  auto model = open_bailing(path);
  testing::internal::GetCapturedStderr();
  // Both names survive: attn_q is not renamed because ssm_q already exists.
  EXPECT_NE(record(*model, "blk.0.attn_q.weight"), nullptr);
  EXPECT_NE(record(*model, "blk.0.ssm_q.weight"), nullptr);
}

TEST(BailingPreparation, Refusals) {
  TinyBailingSpec base;
  // Each case leaves out `replaced` (if any) and lets `edit` change the spec
  // or add tensors.
  struct Case {
    const char* what;
    std::string replaced;
    std::function<void(TinyBailingSpec&, GgufWriter&)> edit;
    std::string error;
  } cases[] = {
      {"zero exp(A_log)", "blk.0.ssm_a",
       [](TinyBailingSpec&, GgufWriter& w) { w.tensor("blk.0.ssm_a", {1, 2}, 0, tiny_encode({0.5f, 0.0f}, 0)); },
       "bailingmoe3 blk.0.ssm_a is not the positive exp(A_log) a GGUF conversion writes"},
      {"negative exp(A_log)", "blk.2.ssm_a",
       [](TinyBailingSpec&, GgufWriter& w) { w.tensor("blk.2.ssm_a", {2}, 0, tiny_encode({-1.0f, 2.0f}, 0)); },
       "bailingmoe3 blk.2.ssm_a is not the positive exp(A_log) a GGUF conversion writes"},
      {"f16 exp(A_log)", "blk.0.ssm_a",
       [](TinyBailingSpec&, GgufWriter& w) { w.tensor("blk.0.ssm_a", {1, 2}, 1, tiny_encode({0.5f, 1.0f}, 1)); },
       "bailingmoe3 tensor blk.0.ssm_a is stored as 1 (F16); it is read only as F32"},
      {"k_b halves transposed", "blk.1.attn_k_b.weight",
       [](TinyBailingSpec& s, GgufWriter& w) {
         // The accepted k_b has dims {qk_nope, kv_lora, heads}, innermost first, which matches the
         // kb index (h*R + r)*N + n used above. Swapping the first two is refused.
         w.tensor("blk.1.attn_k_b.weight", {s.kv_lora, s.qk_nope, s.heads}, 0,
                  tiny_encode(std::vector<float>(uint64_t{s.kv_lora} * s.qk_nope * s.heads, 0.1f), 0));
       },
       "bailingmoe3 blk.1.attn_k_b/attn_v_b shapes disagree with the declared MLA geometry"},
      {"no selection bias", "", [](TinyBailingSpec& s, GgufWriter&) { s.omit.insert("blk.1.exp_probs_b.bias"); },
       "bailingmoe3 layer 1 is missing blk.1.exp_probs_b.bias"},
      {"no head", "", [](TinyBailingSpec& s, GgufWriter&) { s.omit.insert("output.weight"); },
       "bailingmoe3 checkpoint is missing output.weight"},
      {"no KDA norm", "", [](TinyBailingSpec& s, GgufWriter&) { s.omit.insert("blk.2.ssm_norm.weight"); },
       "bailingmoe3 layer 2 is missing blk.2.ssm_norm.weight"},
      {"groups do not divide the experts", "", [](TinyBailingSpec& s, GgufWriter&) { s.groups = 3; },
       "bailingmoe3 geometry cannot run on this runtime: expert_group_count 3 does not divide expert_count 8"},
      {"top_k above the experts", "", [](TinyBailingSpec& s, GgufWriter&) { s.experts_used = 9; },
       "bailingmoe3 geometry cannot run on this runtime: expert_used_count 9 is outside 1..8"},
  };
  // Each edit runs twice. The first run, on a throwaway writer, applies its spec changes before
  // the writer is built. The second run adds its tensors to the real writer. The spec edits only
  // set fields or insert names, so the second run of them changes nothing.
  for (const Case& c : cases) {
    TinyBailingSpec spec = base;
    GgufWriter probe;
    c.edit(spec, probe);
    // The replaced tensor is left out, so the edit's version is the only tensor of that name.
    if (!c.replaced.empty()) spec.omit.insert(c.replaced);
    GgufWriter w = tiny_bailing_writer(spec);
    c.edit(spec, w);
    // Every case writes to the same path, overwriting the previous file.
    const std::string path = temp_dir() + "/refusal.gguf";
    w.write(path);
    testing::internal::CaptureStderr();
    // The captured stderr is read after the comparison, so the open's output stays out of the test
    // log either way.
    EXPECT_EQ(open_error(path), c.error) << c.what;
    testing::internal::GetCapturedStderr();
  }
}

TEST(BailingPreparation, ReaderCadenceRules) {
  // Seven layers at interval 4 with a draft block: the per-block array runs
  // one entry past the layers and the tail after layer 3 is MLA.
  TinyBailingSpec seven;
  seven.layers = 7;
  seven.interval = 4;
  seven.mtp = true;
  testing::internal::CaptureStderr();
  auto model = open_bailing(write_tiny_bailing(seven, "seven.gguf"));
  const std::string summary = testing::internal::GetCapturedStderr();
  // At interval 4, the layers after layer 3 (4, 5, 6) are the MLA tail, and together with 3 they
  // make 4 MLA layers.
  EXPECT_NE(summary.find("7 layers (4 MLA, 3 KDA)"), std::string::npos) << summary;
  EXPECT_EQ(model->config.full_attention_interval, 4u);
  EXPECT_EQ(model->config.block_count, 7u);

  // An explicit interval that the KV-head array contradicts.
  TinyBailingSpec spec;
  spec.interval_key = true;
  GgufWriter w = tiny_bailing_writer(spec);
  // Under the period-2 cadence, layer 2 is KDA like layer 0, yet its entry is 1 like MLA layer 1.
  // The error names layer 2, the first disagreement, together with the file path.
  w.u32s("bailingmoe3.attention.head_count_kv", {0, 1, 1, 1});
  const std::string path = temp_dir() + "/contradiction.gguf";
  w.write(path);
  EXPECT_EQ(open_error(path),
            "bailingmoe3 attention.head_count_kv disagrees with a period-2 cadence at layer 2 in " + path);

  // The bounded gate keys.
  TinyBailingSpec safe;
  safe.safe_gate = true;
  safe.gate_lower_bound = -4.0f;
  testing::internal::CaptureStderr();
  auto bounded = open_bailing(write_tiny_bailing(safe, "safe.gguf"));
  testing::internal::GetCapturedStderr();
  // Once the spec sets the bounded-gate keys, the config takes the safe gate and the -4 bound from
  // them.
  EXPECT_EQ(bounded->config.kda_safe_gate, 1);
  EXPECT_FLOAT_EQ(bounded->config.kda_gate_lower_bound, -4.0f);
}

TEST(BailingGeometry, RefusesWhatTheHostCannotRun) {
  tv2::BailingGeometry good;
  good.hidden = 64;
  good.heads = 2;
  good.qk_nope = 16;
  good.qk_rope = 8;
  good.v_head_dim = 16;
  good.kv_lora_rank = 32;
  good.kda_head_dim = 32;
  good.conv_width = 4;
  good.expert_count = 8;
  good.top_k = 2;
  good.expert_ffn_length = 32;
  good.group_count = 4;
  // This geometry is the baseline; each case below changes one field of a copy of it.
  EXPECT_NO_THROW(tv2::check_bailing_geometry(good));
  struct Case {
    std::function<void(tv2::BailingGeometry&)> edit;
    const char* error;
  } cases[] = {
      {[](auto& g) { g.heads = 0; }, "attention.head_count is 0"},
      {[](auto& g) { g.kv_lora_rank = 0; }, "attention.kv_lora_rank is 0"},
      {[](auto& g) { g.kda_head_dim = 0; }, "the KDA head width is 0"},
      {[](auto& g) { g.qk_rope = 7; }, "rope.dimension_count 7 is odd"},
      {[](auto& g) { g.qk_nope = uint64_t{0} - 8; }, "attention.key_length is shorter than rope.dimension_count"},
      {[](auto& g) { g.top_k = 0; }, "expert_used_count 0 is outside 1..8"},
      {[](auto& g) { g.group_count = 3; }, "expert_group_count 3 does not divide expert_count 8"},
  };
  for (const Case& c : cases) {
    tv2::BailingGeometry g = good;
    c.edit(g);
    try {
      tv2::check_bailing_geometry(g);
      // Reached only if the check did not throw; the failure message is the expected error text.
      ADD_FAILURE() << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("bailingmoe3 geometry cannot run on this runtime: ") + c.error);
    }
  }
  // The KDA width falls back to hidden / heads.
  tv2::ArchConfig config;
  config.embedding_length = 2048;
  config.head_count = 16;
  // Without a KDA width in the config, it is 2048 / 16 = 128, and the convolution width defaults
  // to 4.
  EXPECT_EQ(tv2::bailing_geometry(config).kda_head_dim, 128u);
  EXPECT_EQ(tv2::bailing_geometry(config).conv_width, 4u);
}
