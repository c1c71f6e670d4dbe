// The stored types of the tensors the Qwen-family binders bind, held at
// creation to what their readers take: vectors read as f32 words, the LM
// head and the embedding table in a type a kernel gathers or reduces (once
// prepare has converted what it converts), projections and expert stacks in
// a type a kernel or the host rows serve. Refusals name the tensor, its type
// and the types taken; nothing of another type reaches the first prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quant/ggml_types.h"
#include "quant/weight_type_kernels.h"
#include "runtime/runtime_test_util.h"
#include "support/gguf_writer.h"
#include "support/test_paths.h"
#include "support/tiny_gemma4.h"
#include "support/tiny_model.h"
#include "support/tiny_qwen4exp.h"

namespace tembrisol::test {
namespace {

namespace v2 = tembrisol::v2;

constexpr uint32_t kF32 = 0, kF16 = 1, kQ8_0 = 8, kBF16 = 30;

std::string type_text(uint32_t type) { return v2::ggml_type_id_text(static_cast<int32_t>(type)); }

// `dims` values of `type`: the tiny models' values where their encoder
// writes the type, else zero blocks of the type's size.
std::vector<uint8_t> stored_bytes(const std::string& name, const std::vector<uint64_t>& dims, uint32_t type) {
  uint64_t count = 1;
  for (uint64_t d : dims) count *= d;
  try {
    return tiny_encode(tiny_values(name, count, 1.0f, 0.1f, 1), type);
  } catch (const std::exception&) {
    const v2::GgmlTypeTraits* traits = v2::ggml_type_traits(static_cast<int32_t>(type));
    const uint64_t blocks = traits != nullptr && traits->block_values != 0 ? count / traits->block_values : count;
    return std::vector<uint8_t>(blocks * (traits != nullptr ? traits->block_bytes : 1), 0);
  }
}

// Writes `w` with tensor `name` of `dims` (left out of the writer) stored as
// `type`.
std::string write_with(GgufWriter w, const std::string& name, const std::vector<uint64_t>& dims, uint32_t type,
                       const std::string& file) {
  w.tensor(name, dims, type, stored_bytes(name, dims, type));
  const std::string path = temp_dir() + "/" + file;
  w.write(path);
  return path;
}

std::string retyped(TinyModelSpec spec, const std::string& name, const std::vector<uint64_t>& dims, uint32_t type) {
  spec.omit.insert(name);
  return write_with(tiny_model_writer(spec), name, dims, type, "retyped.gguf");
}

std::string retyped(TinyQwen4expSpec spec, const std::string& name, const std::vector<uint64_t>& dims,
                    uint32_t type) {
  spec.omit.insert(name);
  return write_with(tiny_qwen4exp_writer(spec), name, dims, type, "retyped4.gguf");
}

TinyModelSpec with_mtp(TinyModelSpec s) {
  s.mtp = true;
  return s;
}

TinyModelSpec with_value_gate_bias(TinyModelSpec s) {
  s.value_gate_bias = true;
  return s;
}

class StoredTypes : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

// Norms, biases, the decay and step vectors and the scales are read as f32
// words: in another type they were read past their end, the values changed
// without a word. Every vector role of every family, refused in each type.
TEST_F(StoredTypes, VectorsAreHeldToF32) {
  struct Role {
    const char* family;
    std::string name;
    std::vector<uint64_t> dims;
    TinyModelSpec spec;
  };
  const TinyModelSpec dense = tiny_qwen35_dense(), moe = tiny_qwen35_moe();
  const std::vector<Role> roles = {
      {"Qwen", "output_norm.weight", {64}, dense},
      {"Qwen", "blk.0.attn_norm.weight", {64}, dense},
      {"Qwen", "blk.2.post_attention_norm.weight", {64}, dense},
      {"Qwen", "blk.3.attn_q_norm.weight", {32}, dense},
      {"Qwen", "blk.3.attn_k_norm.weight", {32}, dense},
      {"Qwen", "blk.0.ssm_norm.weight", {32}, dense},
      {"Qwen", "blk.1.ssm_a", {2}, dense},
      {"Qwen", "blk.1.ssm_dt.bias", {2}, dense},
      {"Qwen", "blk.4.nextn.enorm.weight", {64}, with_mtp(moe)},
      {"Qwen", "blk.4.nextn.hnorm.weight", {64}, with_mtp(moe)},
      {"Qwen", "blk.4.nextn.shared_head_norm.weight", {64}, with_mtp(moe)},
      {"Qwen", "blk.1.ffn_down_exps.scale", {4}, moe},
      {"Qwen", "blk.1.ffn_gate_shexp.scale", {1}, moe},
      {"Laguna", "blk.0.ffn_norm.weight", {64}, tiny_laguna()},
      {"Laguna", "blk.2.exp_probs_b.bias", {4}, tiny_laguna()},
      {"Muse Glimmer", "blk.1.post_ffw_norm.weight", {64}, tiny_muse_glimmer()},
      {"V2-Avoziri", "blk.1.attn_v_gate.bias", {4}, with_value_gate_bias(tiny_k2_horizon())},
  };
  for (const Role& role : roles) {
    for (uint32_t type : {kF16, kBF16, kQ8_0}) {
      if (type == kQ8_0 && role.dims[0] % 32 != 0) continue;
      SCOPED_TRACE(role.name + " as " + type_text(type));
      OwnedModel m(retyped(role.spec, role.name, role.dims, type));
      ASSERT_NE(m.model, nullptr);
      EXPECT_EQ(create_error(m.model, zero_options()), std::string("native ") + role.family + " tensor " + role.name +
                                                           " is stored as " + type_text(type) +
                                                           "; it is read only as F32");
    }
  }
  // qwen4exp's hyper-connection, indexer and per-layer embedding vectors.
  const TinyQwen4expSpec q4;
  const struct {
    std::string name;
    uint64_t width;
  } q4_roles[] = {{"output_hc_norm.weight", 128},       {"blk.0.hc_attn_norm.weight", 128},
                  {"blk.2.hc_ffn_norm.weight", 128},    {"blk.2.indexer.k_norm.weight", 32},
                  {"blk.1.ple_norm_key.weight", 128}};
  for (const auto& role : q4_roles) {
    SCOPED_TRACE(role.name);
    OwnedModel m(retyped(q4, role.name, {role.width}, kF16));
    ASSERT_NE(m.model, nullptr);
    EXPECT_EQ(create_error(m.model, zero_options()),
              "native qwen4exp tensor " + role.name + " is stored as 1 (F16); it is read only as F32");
  }
}

// The readers that take more than f32: the convolution taps are widened when
// prepared, the shared expert's gate is read as f32 or bf16 words, the
// projections by a kernel of their type (prepare converts Q2_0 and IQ4_NL),
// the expert stacks by the host's rows.
TEST_F(StoredTypes, ConvolutionsGatesProjectionsAndExperts) {
  const TinyModelSpec dense = tiny_qwen35_dense(), moe = tiny_qwen35_moe();
  TinyModelSpec wide_moe = moe;
  wide_moe.hidden = 256;
  const std::string projections =
      "F32, F16, Q4_0, Q8_0, Q2_K, Q3_K, Q4_K, Q5_K, Q6_K, IQ2_XXS, IQ2_XS, IQ3_XXS, IQ1_S, IQ3_S, IQ2_S, IQ4_XS, "
      "IQ4_NL, IQ1_M, BF16, Q2_0 or NVFP4";
  const struct Case {
    const char* what;
    TinyModelSpec spec;
    std::string name;
    std::vector<uint64_t> dims;
    uint32_t type;
    std::string refusal;  // "" when the model creates
  } cases[] = {
      {"f16 taps", dense, "blk.0.ssm_conv1d.weight", {4, 128}, kF16, ""},
      {"bf16 shared gate", moe, "blk.1.ffn_gate_inp_shexp.weight", {64, 1}, kBF16, ""},
      {"f16 shared gate", moe, "blk.1.ffn_gate_inp_shexp.weight", {64, 1}, kF16,
       "native Qwen tensor blk.1.ffn_gate_inp_shexp.weight is stored as 1 (F16); it is read only as F32 or BF16"},
      {"MXFP4 output projection", dense, "blk.3.attn_output.weight", {64, 64}, 39,
       "native Qwen tensor blk.3.attn_output.weight is stored as 39 (MXFP4); it is read only as " + projections},
      // A draft-block projection without a kernel is converted to Q8_0 when
      // prepared, not refused.
      {"Q5_0 draft-block projection", with_mtp(dense), "blk.4.ffn_down.weight", {128, 64}, 6, ""},
      {"Q5_0 router", moe, "blk.0.ffn_gate_inp.weight", {64, 4}, 6,
       "native Qwen tensor blk.0.ffn_gate_inp.weight is stored as 6 (Q5_0); it is read only as " + projections},
      {"IQ1_M expert stack", wide_moe, "blk.2.ffn_up_exps.weight", {256, 32, 4}, 29,
       "native Qwen tensor blk.2.ffn_up_exps.weight is stored as 29 (IQ1_M); it is read only as F32, F16, Q4_0, "
       "Q8_0, Q2_K, Q3_K, Q4_K, Q5_K, Q6_K, IQ2_XXS, IQ2_XS, IQ3_XXS, IQ1_S, IQ3_S, IQ2_S, IQ4_XS, IQ4_NL, BF16, "
       "MXFP4, Q2_0 or NVFP4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnedModel m(retyped(c.spec, c.name, c.dims, c.type));
    ASSERT_NE(m.model, nullptr);
    EXPECT_EQ(create_error(m.model, zero_options()), c.refusal.empty() ? "(created)" : c.refusal);
  }
}

// Gemma 4's expert stacks are read by its Q4_0 kernels and their scales as
// f32 words: held with its other tensors at creation, not at the first
// token.
TEST_F(StoredTypes, Gemma4ExpertStacksAndScales) {
  const TinyGemma4Spec gemma;  // hidden 64, expert width 32, 4 experts
  const struct Case {
    std::string name;
    std::vector<uint64_t> dims;
    uint32_t type;
    std::string refusal;
  } cases[] = {
      {"blk.1.ffn_gate_up_exps.weight", {64, 64, 4}, kQ8_0,
       "native Gemma 4 expects Q4_0 weights: blk.1.ffn_gate_up_exps.weight has type 8 (Q8_0)"},
      {"blk.2.ffn_down_exps.weight", {32, 64, 4}, kF32,
       "native Gemma 4 expects Q4_0 weights: blk.2.ffn_down_exps.weight has type 0 (F32)"},
      {"blk.0.ffn_down_exps.scale", {4}, kF16,
       "native Gemma 4 expects f32 weights: blk.0.ffn_down_exps.scale has type 1 (F16)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyGemma4Spec spec = gemma;
    spec.omit.insert(c.name);
    OwnedModel m(write_with(tiny_gemma4_writer(spec), c.name, c.dims, c.type, "gemma.gguf"));
    ASSERT_NE(m.model, nullptr);
    EXPECT_EQ(create_error(m.model, zero_options()), c.refusal);
  }
}

int count_token(int, void* user) {
  ++*static_cast<int*>(user);
  return 0;
}

// "" when the model creates, prepares and continues a prompt by two tokens,
// else the first failure.
std::string run_prompt(const TembrisolV2Model* model) {
  OwnedRuntime rt;
  const RuntimeOptions options = zero_options();
  std::string failure = create_runtime(model, &options, rt);
  if (!failure.empty()) return "create: " + failure;
  if (tembrisol_v2_qwen_runtime_prepare(rt.runtime) != 0) return std::string("prepare: ") + tembrisol_v2_last_error();
  const uint32_t prompt[] = {5, 17, 3};
  int tokens = 0;
  if (tembrisol_v2_qwen_runtime_generate(rt.runtime, prompt, 3, 2, count_token, &tokens) != 0) {
    return std::string("generate: ") + tembrisol_v2_last_error();
  }
  return tokens == 2 ? "" : "generate: " + std::to_string(tokens) + " tokens";
}

// Every weight type as the LM head and as the embedding table: a type a
// kernel serves once prepared runs a prompt; any other is refused at
// creation with the kernel choice's text, the tensor and what runs instead
// (an F16 head used to create and prepare and then fail every task).
TEST_F(StoredTypes, HeadsAndTablesWithoutAKernelAreRefusedAtCreation) {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.hidden = 256;  // whole blocks of every type
  // F16, Q4_0, IQ1_S, MXFP4 and Q5_0 heads and Q4_0, IQ1_S, MXFP4 and Q5_0
  // tables have no kernel.
  const std::vector<int32_t> heads = {0, 8, 10, 11, 12, 13, 14, 16, 17, 18, 21, 22, 23, 30, 20, 29, 42, 40};
  const std::vector<int32_t> tables = {0, 1, 8, 10, 11, 12, 13, 14, 16, 17, 18, 21, 22, 23, 30, 40, 20, 29, 42};
  const auto takes = [](const std::vector<int32_t>& set, int32_t type) {
    return std::find(set.begin(), set.end(), type) != set.end();
  };
  const std::string head_types =
      "an LM head runs stored as F32, Q8_0, Q2_K, Q3_K, Q4_K, Q5_K, Q6_K, IQ2_XXS, IQ2_XS, IQ3_XXS, IQ3_S, IQ2_S, "
      "IQ4_XS or BF16, or as IQ4_NL, IQ1_M, Q2_0 or NVFP4, which prepare converts to Q8_0; a Hugging Face "
      "checkpoint folder is quantized to such a type when it is opened";
  const std::string table_types =
      "a table runs stored as F32, F16, Q8_0, Q2_K, Q3_K, Q4_K, Q5_K, Q6_K, IQ2_XXS, IQ2_XS, IQ3_XXS, IQ3_S, IQ2_S, "
      "IQ4_XS, BF16 or NVFP4, or as IQ4_NL, IQ1_M or Q2_0, which prepare converts to Q8_0; a Hugging Face "
      "checkpoint folder is quantized to such a type when it is opened";
  std::vector<int32_t> types;
  for (const v2::WeightTypeKernels& row : v2::kWeightTypeKernels) types.push_back(row.type);
  types.push_back(6);  // Q5_0: no row at all
  for (int32_t type : types) {
    const uint32_t t = static_cast<uint32_t>(type);
    {
      SCOPED_TRACE("head " + type_text(t));
      OwnedModel m(retyped(spec, "output.weight", {256, 96}, t));
      ASSERT_NE(m.model, nullptr);
      EXPECT_EQ(run_prompt(m.model), takes(heads, type) ? ""
                                                        : "create: native Qwen LM-head type is unsupported: " +
                                                              type_text(t) + ": tensor output.weight; " + head_types);
    }
    {
      SCOPED_TRACE("table " + type_text(t));
      OwnedModel m(retyped(spec, "token_embd.weight", {256, 96}, t));
      ASSERT_NE(m.model, nullptr);
      EXPECT_EQ(run_prompt(m.model), takes(tables, type) ? ""
                                                         : "create: native Qwen embedding table type is unsupported: " +
                                                               type_text(t) + ": tensor token_embd.weight; " +
                                                               table_types);
    }
  }
  // A tied head is held to both: F16 gathers but has no head kernel.
  spec.tied_embeddings = true;
  OwnedModel m(retyped(spec, "token_embd.weight", {256, 96}, kF16));
  ASSERT_NE(m.model, nullptr);
  EXPECT_EQ(run_prompt(m.model), "create: native Qwen LM-head type is unsupported: 1 (F16): tensor token_embd.weight "
                                 "(the embedding table, tied as the head); " + head_types);
}

// The per-expert scales: one value per expert of a routed stack, exactly one
// for the shared expert. Shorter tables read 1.0 past their end, longer ones
// were ignored, and a shared scale of several values took the first.
TEST_F(StoredTypes, ExpertScalesHoldOneValuePerExpert) {
  const TinyModelSpec moe = tiny_qwen35_moe();  // 4 experts
  const struct Case {
    std::string name;
    std::vector<uint64_t> dims;
    std::string refusal;
  } cases[] = {
      {"blk.1.ffn_gate_exps.scale", {4}, ""},
      {"blk.1.ffn_gate_exps.scale", {3}, "native Qwen tensor blk.1.ffn_gate_exps.scale has shape [3], but the "
                                         "configuration gives it [4]: dimension 0 is expert_count = 4 (expert_count "
                                         "from GGUF key qwen35moe.expert_count)"},
      {"blk.2.ffn_down_exps.scale", {5}, "native Qwen tensor blk.2.ffn_down_exps.scale has shape [5], but the "
                                         "configuration gives it [4]: dimension 0 is expert_count = 4 (expert_count "
                                         "from GGUF key qwen35moe.expert_count)"},
      {"blk.0.ffn_up_exps.scale", {4, 2}, "native Qwen tensor blk.0.ffn_up_exps.scale has shape [4, 2], but the "
                                          "configuration gives it [4]: it has a dimension 1 of 2 where the "
                                          "configuration gives none"},
      {"blk.3.ffn_up_shexp.scale", {1}, ""},
      {"blk.3.ffn_up_shexp.scale", {2}, "native Qwen tensor blk.3.ffn_up_shexp.scale has shape [2], but the "
                                        "configuration gives it [1]: dimension 0 is 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " of " + std::to_string(c.dims.size()) + " dimensions");
    OwnedModel m(write_with(tiny_model_writer(moe), c.name, c.dims, kF32, "scales.gguf"));
    ASSERT_NE(m.model, nullptr);
    EXPECT_EQ(create_error(m.model, zero_options()), c.refusal.empty() ? "(created)" : c.refusal);
  }
  // The draft block's experts are held the same way.
  OwnedModel m(write_with(tiny_model_writer(with_mtp(moe)), "blk.4.ffn_down_exps.scale", {8}, kF32, "draft.gguf"));
  ASSERT_NE(m.model, nullptr);
  EXPECT_EQ(create_error(m.model, zero_options()),
            "native Qwen tensor blk.4.ffn_down_exps.scale has shape [8], but the configuration gives it [4]: "
            "dimension 0 is expert_count = 4 (expert_count from GGUF key qwen35moe.expert_count)");
}

}  // namespace
}  // namespace tembrisol::test
