/*
 * Tests the readers that turn a parsed Hugging Face config into an ArchConfig: read_hf_config and
 * read_generation_eos. Small helpers parse JSON text, build variants of a base config by replacing
 * or removing one top-level member, and capture the exact runtime_error text so that refusals can
 * be compared word for word. The tests cover how a family is chosen from _class_name, model_type
 * or architectures. They cover the keys and defaults each family reader uses, how layer patterns
 * are expanded, and how values of the wrong kind or range are refused with a message naming the
 * key.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "model/hf_config.h"
#include "text/json.h"

using namespace tembrisol::v2;

namespace {

// Passes the string's data pointer together with its size, so parsing is bounded by the length
// rather than by any terminator.
JsonValue parse(const std::string& text) { return parse_json(text.data(), text.size()); }

// Any exception thrown while parsing or reading reaches the caller, so a test that expects success
// fails on the uncaught throw.
ArchConfig config_of(const std::string& text) { return read_hf_config(parse(text)); }

// Yields the what() text of the runtime_error that the read throws. Exceptions of any other type
// are not caught here and fail the test through gtest.
std::string error_of(const std::string& text) {
  try {
    config_of(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // Reached only when the read succeeded; comparing this against an expected message then fails
  // and shows that nothing was refused.
  return "<no error>";
}

// A variant of a base config: each change replaces one top-level member
// (an empty value removes it).
struct Change {
  // Names a member of the root object only, so nested members such as text_config entries can be
  // replaced only as a whole.
  std::string key;
  // JSON text for the new value. Empty means the member is erased, so a missing key is tested with
  // an empty value.
  std::string value;
};
// Changes are applied in order to a fresh parse of the base, so a later change to the same key
// wins over an earlier one.
JsonValue variant(const std::string& base, const std::vector<Change>& changes) {
  JsonValue v = parse(base);
  for (const Change& c : changes) {
    if (c.value.empty()) {
      v.members.erase(c.key);
    } else {
      v.members[c.key] = parse(c.value);
    }
  }
  return v;
}

// One single-member change together with the exact error text it must produce.
struct Refusal {
  std::string key;
  std::string value;
  std::string error;
};
// Each case starts again from the base with only its own change applied, so refusals never
// combine. A failed comparison prints the key and value that caused it.
void expect_refusals(const std::string& base, const std::vector<Refusal>& cases) {
  for (const Refusal& r : cases) {
    // Keeps the sentinel when the read succeeds, so a case that should fail but does not shows up
    // as a mismatch.
    std::string got = "<no error>";
    try {
      read_hf_config(variant(base, {{r.key, r.value}}));
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, r.error) << r.key << " = " << r.value;
  }
}

// Maps each '1' to 1 and every other character to 0. In the layer tests, 1 marks a linear or
// sliding layer and 0 a full-attention layer; for example "110" gives {1,1,0}.
std::vector<uint8_t> pattern(const std::string& bits) {
  std::vector<uint8_t> out;
  for (char b : bits) out.push_back(b == '1' ? 1 : 0);
  return out;
}

// With dim 3840 over 30 heads, the head dimension is 128, and axes_dims 32+48+48 also sum to 128,
// which the reader checks.
const char* kZImage = R"({"_class_name":"ZImageTransformer2DModel","dim":3840,"n_layers":30,
  "n_refiner_layers":2,"n_heads":30,"cap_feat_dim":2560,"in_channels":16,"all_patch_size":[2],
  "axes_dims":[32,48,48],"axes_lens":[1536,512,512],"rope_theta":256.0,"t_scale":1000.0,
  "norm_eps":1e-05,"qk_norm":true})";

// Holds no hidden size: the embedding length comes out as 24 heads × 128 = 3072, and the rope axes
// 16+56+56 sum to the 128 head dimension.
const char* kQwenImageDit = R"({"_class_name":"QwenImage21Transformer2DModel",
  "num_layers":60,"num_attention_heads":24,"attention_head_dim":128,"axes_dims_rope":[16,56,56]})";

// Four block_out_channels and four UpDecoderBlock2D entries, the only decoder shape the reader
// accepts.
const char* kAutoencoderKl = R"({"_class_name":"AutoencoderKL","latent_channels":16,
  "out_channels":3,"block_out_channels":[128,256,512,512],"scaling_factor":0.3611,
  "shift_factor":0.1159,"up_block_types":["UpDecoderBlock2D","UpDecoderBlock2D",
  "UpDecoderBlock2D","UpDecoderBlock2D"]})";

// The statistics hold a string and a null on purpose. They read as 0 in latents_mean and as 1 in
// latents_std, and each list has z_dim = 4 entries.
const char* kQwenImageVae = R"({"_class_name":"AutoencoderKLQwenImage21","z_dim":4,
  "is_residual":true,"base_dim":96,"dim_mult":[1,2,4,4],"temperal_downsample":[false,true,true],
  "latents_mean":[0.5,-1,"x",2],"latents_std":[1,2,null,4]})";

}  // namespace

// The reader chosen shows in the architecture string it sets. Unknown names are refused with the
// name that was examined.
TEST(HfConfig, DispatchChoosesTheFamilyReader) {
  struct Case {
    std::string config;
    std::string architecture;
  };
  const std::vector<Case> cases = {
      {R"({"model_type":"qwen3"})", "qwen3"},
      {R"({"architectures":["Qwen3ForCausalLM"]})", "qwen3"},
      {R"({"model_type":"qwen3_5_text"})", "qwen35"},
      {R"({"model_type":"qwen35"})", "qwen35"},
      {R"({"architectures":["Qwen3_5ForConditionalGeneration"]})", "qwen35"},
      // The Qwen3.5 test runs first and accepts either name.
      {R"({"model_type":"qwen3","architectures":["Qwen3_5ForCausalLM"]})", "qwen35"},
      {R"({"model_type":"qwen3_vl"})", "qwen3vl"},
      {R"({"architectures":["Qwen3VLForCausalLM"]})", "qwen3vl"},
      {R"({"model_type":"bailing-hybrid"})", "bailingmoe3"},
      {R"({"architectures":["BailingMoeV3ForCausalLM"]})", "bailingmoe3"},
      // The class name wins over the model type.
      {R"({"_class_name":"AutoencoderKL","model_type":"qwen3","block_out_channels":[1,2,3,4],
        "up_block_types":["UpDecoderBlock2D","UpDecoderBlock2D","UpDecoderBlock2D","UpDecoderBlock2D"]})",
       "autoencoder-kl"},
      {kZImage, "zimage-dit"},
      {kQwenImageDit, "qwenimage21-dit"},
      {kQwenImageVae, "qwenimage21-vae"},
  };
  // Streams the config text so that a failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(config_of(c.config).architecture, c.architecture) << c.config;

  // With no model_type, the error names the architectures entry. An entry that merely extends a
  // known name, such as Qwen3ForCausalLMX, is not accepted.
  EXPECT_EQ(error_of(R"({"architectures":["LlamaForCausalLM"]})"),
            "unsupported HF architecture \"LlamaForCausalLM\"");
  // When model_type is present, the error names it, even though architectures is also given.
  EXPECT_EQ(error_of(R"({"model_type":"llama","architectures":["Qwen3ForCausalLMX"]})"),
            "unsupported HF architecture \"llama\"");
  // The mixture-of-experts folder says that its GGUF form runs.
  const std::string moe = " (Qwen3.5 mixture-of-experts folders are not imported: the model's GGUF form, "
                          "architecture qwen35moe, runs)";
  // Both the model_type and the architectures spelling of the mixture-of-experts family get the
  // same extra note.
  EXPECT_EQ(error_of(R"({"model_type":"qwen3_5_moe"})"), "unsupported HF architecture \"qwen3_5_moe\"" + moe);
  EXPECT_EQ(error_of(R"({"architectures":["Qwen3_5MoeForConditionalGeneration"]})"),
            "unsupported HF architecture \"Qwen3_5MoeForConditionalGeneration\"" + moe);
  // Class names are matched exactly, so a lower-case spelling is not recognised, and the error
  // carries an empty name rather than the class name.
  EXPECT_EQ(error_of(R"({"_class_name":"autoencoderkl"})"), "unsupported HF architecture \"\"");
  // A root that is not an object is refused the same way.
  EXPECT_EQ(error_of("[]"), "unsupported HF architecture \"\"");
}

TEST(HfConfig, Qwen3ReadsItsKeysAndDefaults) {
  // rope_theta is a string here, so the default base of 1e6 is used. An eos_token_id given as a
  // list reads as 0 in this reader, unlike read_generation_eos, which takes the list's first id.
  const ArchConfig c = config_of(R"({"model_type":"qwen3","hidden_size":4096,
    "num_hidden_layers":36,"num_attention_heads":32,"num_key_value_heads":8,
    "max_position_embeddings":40960,"vocab_size":151936,"intermediate_size":12288,
    "eos_token_id":[151645],"rope_theta":"big"})");
  EXPECT_EQ(c.embedding_length, 4096u);
  EXPECT_EQ(c.block_count, 36u);
  EXPECT_EQ(c.head_count, 32u);
  EXPECT_EQ(c.head_count_kv, 8u);
  EXPECT_EQ(c.context_length, 40960u);
  EXPECT_EQ(c.vocab_size, 151936u);
  EXPECT_EQ(c.feed_forward_width, 12288u);
  // Both feed-forward fields come from intermediate_size.
  EXPECT_EQ(c.feed_forward_length, 12288u);
  // No head_dim: hidden size over heads, for all four fields.
  EXPECT_EQ(c.kda_head_dim, 128u);
  EXPECT_EQ(c.key_length, 128u);
  EXPECT_EQ(c.value_length, 128u);
  EXPECT_EQ(c.rope_dimension_count, 128u);
  // With no rms_norm_eps, the epsilon defaults to 1e-6.
  EXPECT_FLOAT_EQ(c.layer_norm_rms_epsilon, 1e-6f);
  EXPECT_FLOAT_EQ(c.rope_freq_base, 1000000.0f);
  EXPECT_EQ(c.eos_token_id, 0);   // present but not a number
  EXPECT_EQ(c.bos_token_id, -1);  // missing
  // Dense defaults: no experts, a weight scale of 1 and a yarn beta_fast of 32.
  EXPECT_EQ(c.expert_count, 0u);
  EXPECT_FLOAT_EQ(c.expert_weights_scale, 1.0f);
  EXPECT_FLOAT_EQ(c.rope_yarn_beta_fast, 32.0f);

  // Shows three edge cases: a whole-valued float is accepted as a size, null counts as missing,
  // and a negative bos id reads as 0, whereas a missing id reads as -1.
  const ArchConfig d = config_of(R"({"model_type":"qwen3","hidden_size":4.0,"num_attention_heads":null,
    "rms_norm_eps":1e-5,"rope_theta":5e5,"eos_token_id":7,"bos_token_id":-1})");
  EXPECT_EQ(d.embedding_length, 4u);  // 4.0 reads as 4
  EXPECT_EQ(d.head_count, 0u);        // null: the default
  EXPECT_EQ(d.kda_head_dim, 0u);      // no heads: 0 rather than a division
  EXPECT_FLOAT_EQ(d.layer_norm_rms_epsilon, 1e-5f);
  EXPECT_FLOAT_EQ(d.rope_freq_base, 5e5f);
  EXPECT_EQ(d.eos_token_id, 7);
  EXPECT_EQ(d.bos_token_id, 0);
}

// A size of the wrong kind is refused naming its key, instead of reading as
// the default and failing later with a text that says nothing of the file.
TEST(HfConfig, SizesOfTheWrongKindAreRefusedByKey) {
  const std::string qwen3 = R"({"model_type":"qwen3","hidden_size":64,"num_attention_heads":4})";
  // 4294967296 is 2^32, one past the largest uint32_t, so it gets the range message instead of the
  // kind message.
  expect_refusals(qwen3, {
      {"num_attention_heads", "-2", "config.json num_attention_heads is -2, but it must be a non-negative whole number"},
      {"head_dim", "\"64\"", "config.json head_dim is the string \"64\", but it must be a non-negative whole number"},
      {"intermediate_size", "1.5", "config.json intermediate_size is 1.5, but it must be a non-negative whole number"},
      {"vocab_size", "true", "config.json vocab_size is true, but it must be a non-negative whole number"},
      {"hidden_size", "[64]", "config.json hidden_size is a list, but it must be a non-negative whole number"},
      {"max_position_embeddings", "4294967296", "config.json max_position_embeddings is 4294967296, which is out of range (at most 4294967295)"},
      {"num_hidden_layers", "-1", "config.json num_hidden_layers is -1, but it must be a non-negative whole number"},
  });
  // Entries of size lists are named by their place.
  EXPECT_EQ(error_of(R"({"_class_name":"ZImageTransformer2DModel","dim":3840,"n_layers":30,"n_heads":30,
    "axes_dims":[32,"48",48],"axes_lens":[1,2,3]})"),
            "config.json axes_dims[1] is the string \"48\", but it must be a non-negative whole number");
}

// When text_config is present, only it is read. The top-level hidden_size 99 and eos 3 are
// ignored, so eos stays -1 and the head dimension is 2048 / 16 = 128.
TEST(HfConfig, Qwen3VlReadsOnlyTheTextConfig) {
  const ArchConfig c = config_of(R"({"model_type":"qwen3_vl","hidden_size":99,"eos_token_id":3,
    "text_config":{"hidden_size":2048,"num_attention_heads":16,"num_hidden_layers":28,
    "rope_scaling":{"mrope_section":[24,20,20]}}})");
  EXPECT_EQ(c.architecture, "qwen3vl");
  EXPECT_EQ(c.embedding_length, 2048u);
  EXPECT_EQ(c.kda_head_dim, 128u);
  EXPECT_EQ(c.block_count, 28u);
  EXPECT_EQ(c.eos_token_id, -1);
  // mrope_section under rope_scaling does not fill the rope sections for this family.
  EXPECT_EQ(c.rope_dimension_sections[0], 0u);
  // Without text_config, the top-level members are read instead.
  EXPECT_EQ(config_of(R"({"model_type":"qwen3_vl","hidden_size":99})").embedding_length, 99u);
}

TEST(HfConfig, Qwen35ReadsLinearAttentionAndLayerPattern) {
  // head_dim 256 with partial_rotary_factor 0.25 gives 64 rotary dimensions. The rope base
  // defaults to 1e7, the conv kernel to 4 and the full-attention interval to 4.
  const ArchConfig c = config_of(R"({"model_type":"qwen3_5","num_hidden_layers":48,
    "head_dim":256,"partial_rotary_factor":0.25,"linear_num_value_heads":32,
    "linear_num_key_heads":16,"linear_value_head_dim":128,"linear_key_head_dim":64,"hidden_size":2048,
    "eos_token_id":5})");
  EXPECT_EQ(c.architecture, "qwen35");
  EXPECT_EQ(c.kda_head_dim, 256u);
  EXPECT_EQ(c.key_length, 256u);
  EXPECT_EQ(c.rope_dimension_count, 64u);
  EXPECT_FLOAT_EQ(c.rope_freq_base, 10000000.0f);
  EXPECT_EQ(c.ssm_conv_kernel, 4u);
  EXPECT_EQ(c.linear_value_head_count, 32u);
  EXPECT_EQ(c.linear_key_head_count, 16u);
  EXPECT_EQ(c.linear_value_head_dim, 128u);
  EXPECT_EQ(c.linear_key_head_dim, 64u);  // held to the value width by the import
  EXPECT_EQ(c.full_attention_interval, 4u);
  EXPECT_EQ(c.eos_token_id, 5);
  ASSERT_EQ(c.sliding_window_layers.size(), 48u);
  // With interval 4, layers 3, 7, 11 and so on (i % 4 == 3) are full attention (0); the rest are
  // linear (1).
  for (size_t i = 0; i < 48; ++i) EXPECT_EQ(c.sliding_window_layers[i], i % 4 == 3 ? 0 : 1) << i;

  // text_config wins over the top-level rope_theta and head_dim. Inside it,
  // rope_parameters.rope_theta (5e6) wins over text_config.rope_theta (2), and 0.5 × 128 gives 64
  // rotary dimensions.
  const ArchConfig n = config_of(R"({"model_type":"qwen35","rope_theta":1,"head_dim":1,
    "text_config":{"num_hidden_layers":6,"head_dim":128,"full_attention_interval":3,
    "short_conv_kernel_size":3,"rope_theta":2,
    "rope_parameters":{"rope_theta":5000000,"partial_rotary_factor":0.5}}})");
  EXPECT_FLOAT_EQ(n.rope_freq_base, 5000000.0f);
  EXPECT_EQ(n.kda_head_dim, 128u);
  EXPECT_EQ(n.rope_dimension_count, 64u);
  // With no linear_conv_kernel_dim, short_conv_kernel_size gives the kernel.
  EXPECT_EQ(n.ssm_conv_kernel, 3u);
  // Interval 3 over 6 layers puts full attention at layers 2 and 5.
  EXPECT_EQ(n.sliding_window_layers, pattern("110110"));

  // Interval 0 yields no layer pattern at all. linear_conv_kernel_dim (2) is preferred over
  // short_conv_kernel_size (3).
  const ArchConfig z = config_of(R"({"model_type":"qwen35","num_hidden_layers":6,
    "full_attention_interval":0,"head_dim":128,"partial_rotary_factor":-3,
    "linear_conv_kernel_dim":2,"short_conv_kernel_size":3})");
  EXPECT_TRUE(z.sliding_window_layers.empty());
  EXPECT_EQ(z.rope_dimension_count, 0u);  // a negative factor gives no rotary dimensions
  EXPECT_EQ(z.ssm_conv_kernel, 2u);
  // 128 × 1e300 does not fit in 32 bits and is clamped to the largest uint32_t.
  EXPECT_EQ(config_of(R"({"model_type":"qwen35","head_dim":128,"partial_rotary_factor":1e300})")
                .rope_dimension_count,
            0xffffffffu);
}

TEST(HfConfig, Qwen35LayerTypesDecideTheLayerKinds) {
  // Saved checkpoints list the kinds and leave the interval out; the list
  // decides and the interval it follows (if any) is derived from it.
  const std::string base = R"({"model_type":"qwen3_5_text","num_hidden_layers":6,
    "layer_types":["linear_attention","linear_attention","full_attention",
                   "linear_attention","linear_attention","full_attention"]})";
  const ArchConfig c = config_of(base);
  EXPECT_EQ(c.sliding_window_layers, pattern("110110"));
  // Layers 2 and 5 are full, that is every third layer, so the derived interval is 3.
  EXPECT_EQ(c.full_attention_interval, 3u);

  struct Kinds {
    const char* types;
    const char* interval;  // "" leaves the key out
    const char* layers;
    uint32_t expected_interval;
  };
  // Derived intervals: full attention only at layer 0 fits no interval, giving 0. Layers 1 and 3
  // give 2, all full gives 1, and none full gives 0. An explicit interval that matches is kept,
  // including 0 with every layer full.
  const Kinds kinds[] = {
      {R"(["full_attention","linear_attention","linear_attention","linear_attention"])", "", "0111", 0},
      {R"(["linear_attention","full_attention","linear_attention","full_attention"])", "", "1010", 2},
      {R"(["full_attention","full_attention","full_attention","full_attention"])", "", "0000", 1},
      {R"(["linear_attention","linear_attention","linear_attention","linear_attention"])", "", "1111", 0},
      {R"(["linear_attention","linear_attention","linear_attention","full_attention"])", "4", "1110", 4},
      {R"(["full_attention","full_attention","full_attention","full_attention"])", "0", "0000", 0},
  };
  for (const Kinds& k : kinds) {
    // Builds a four-layer config, adding full_attention_interval only when the case supplies one.
    std::string text = std::string(R"({"model_type":"qwen35","num_hidden_layers":4,"layer_types":)") +
                       k.types + (k.interval[0] ? std::string(R"(,"full_attention_interval":)") + k.interval : "") +
                       "}";
    const ArchConfig got = config_of(text);
    EXPECT_EQ(got.sliding_window_layers, pattern(k.layers)) << text;
    EXPECT_EQ(got.full_attention_interval, k.expected_interval) << text;
  }

  // Nested under text_config, as multimodal checkpoints save it.
  const ArchConfig nested = config_of(R"({"model_type":"qwen3_5","text_config":{"num_hidden_layers":2,
    "layer_types":["full_attention","linear_attention"]}})");
  EXPECT_EQ(nested.sliding_window_layers, pattern("01"));

  // An explicit interval that contradicts the list is refused, and the message lists the
  // full-attention layers. A list of the wrong length, a non-list, an unknown kind or a non-string
  // entry is refused too, with the offending entry's index.
  expect_refusals(base, {
      {"full_attention_interval", "4",
       "config.json full_attention_interval 4 disagrees with layer_types, which puts full "
       "attention at layers 2, 5"},
      {"full_attention_interval", "0",
       "config.json full_attention_interval 0 disagrees with layer_types, which puts full "
       "attention at layers 2, 5"},
      {"layer_types", R"(["linear_attention","full_attention"])",
       "config.json layer_types lists 2 layers but num_hidden_layers is 6"},
      {"layer_types", R"({"0":"full_attention"})", "config.json layer_types is not a list"},
      {"layer_types", R"(["linear_attention","sliding_attention","full_attention","linear_attention",
        "linear_attention","full_attention"])",
       "config.json layer_types entry 1 is \"sliding_attention\"; a layer is "
       "\"linear_attention\" or \"full_attention\""},
      {"layer_types", R"(["linear_attention",3,"full_attention","linear_attention","linear_attention",
        "full_attention"])",
       "config.json layer_types entry 1 is not a string; a layer is \"linear_attention\" or "
       "\"full_attention\""},
  });
  // The matching interval passes.
  EXPECT_EQ(read_hf_config(variant(base, {{"full_attention_interval", "3"}})).sliding_window_layers,
            pattern("110110"));
}

TEST(HfConfig, BailingReadsExpertsAndGroupPattern) {
  // The underscore spelling bailing_hybrid is accepted as well as bailing-hybrid. A non-number
  // entry in a swiglu limit list reads as 0.
  const ArchConfig c = config_of(R"({"model_type":"bailing_hybrid","hidden_size":2048,
    "num_hidden_layers":20,"layer_group_size":8,"num_experts":256,"num_experts_per_tok":8,
    "num_shared_experts":2,"moe_shared_expert_intermediate_size":512,"moe_intermediate_size":512,
    "first_k_dense_replace":1,"scoring_func":"softmax","norm_topk_prob":false,"n_group":8,
    "topk_group":4,"routed_scaling_factor":2.5,"q_lora_rank":1536,"kv_lora_rank":512,
    "qk_head_dim":192,"v_head_dim":128,"qk_rope_head_dim":64,"head_dim":128,"rope_theta":6e5,
    "expert_swiglu_limit_list":[7,"x",7.5],"share_expert_swiglu_limit_list":[1],
    "bos_token_id":1})");
  EXPECT_EQ(c.architecture, "bailingmoe3");
  EXPECT_EQ(c.expert_count, 256u);
  EXPECT_EQ(c.expert_used_count, 8u);
  EXPECT_EQ(c.expert_shared_count, 2u);
  // The shared-expert width is multiplied by the shared-expert count: 2 × 512 = 1024.
  EXPECT_EQ(c.expert_shared_feed_forward_length, 1024u);
  EXPECT_EQ(c.expert_feed_forward_length, 512u);
  EXPECT_EQ(c.leading_dense_block_count, 1u);
  // softmax scoring maps to gating function 1 and sigmoid to 2. norm_topk_prob false gives a
  // weight norm of 0.
  EXPECT_EQ(c.expert_gating_func, 1u);
  EXPECT_EQ(c.expert_weights_norm, 0);
  EXPECT_EQ(c.expert_group_count, 8u);
  EXPECT_EQ(c.expert_group_used_count, 4u);
  EXPECT_FLOAT_EQ(c.expert_weights_scale, 2.5f);
  EXPECT_EQ(c.q_lora_rank, 1536u);
  EXPECT_EQ(c.kv_lora_rank, 512u);
  // Key and value lengths come from qk_head_dim and v_head_dim, rope dimensions from
  // qk_rope_head_dim, and kda_head_dim from head_dim.
  EXPECT_EQ(c.key_length, 192u);
  EXPECT_EQ(c.value_length, 128u);
  EXPECT_EQ(c.rope_dimension_count, 64u);
  EXPECT_EQ(c.kda_head_dim, 128u);
  EXPECT_FLOAT_EQ(c.rope_freq_base, 6e5f);
  EXPECT_EQ(c.swiglu_clamp_exp, (std::vector<float>{7.0f, 0.0f, 7.5f}));
  EXPECT_EQ(c.swiglu_clamp_shexp, (std::vector<float>{1.0f}));
  EXPECT_EQ(c.bos_token_id, 1);
  EXPECT_EQ(c.eos_token_id, -1);
  // Groups of 8 over 20 layers: the 4 layers after the last whole group are full.
  EXPECT_EQ(c.sliding_window_layers, pattern("11111110111111100000"));

  // Without layer_group_size the interval is 1 and every layer is full. With zero shared experts,
  // the 640 width is kept as given, and the rope base defaults to 0.
  const ArchConfig d = config_of(R"({"model_type":"bailingmoe3","num_hidden_layers":3,
    "num_shared_experts":0,"moe_shared_expert_intermediate_size":640,
    "score_function":"sigmoid","scoring_func":"softmax"})");
  EXPECT_EQ(d.expert_gating_func, 2u);  // score_function wins when it is a string
  EXPECT_EQ(d.expert_weights_norm, 1);
  EXPECT_EQ(d.expert_shared_feed_forward_length, 640u);
  EXPECT_FLOAT_EQ(d.rope_freq_base, 0.0f);
  EXPECT_EQ(d.full_attention_interval, 1u);
  EXPECT_EQ(d.sliding_window_layers, pattern("000"));
  // A score_function that is not a string falls back to scoring_func.
  EXPECT_EQ(config_of(R"({"model_type":"bailingmoe3","score_function":1,"scoring_func":"softmax"})")
                .expert_gating_func,
            1u);
  // With neither key, the gating function defaults to 2 (sigmoid).
  EXPECT_EQ(config_of(R"({"model_type":"bailingmoe3"})").expert_gating_func, 2u);
}

TEST(HfConfig, ZImageDitReadsGeometryAndRefusesWhatItCannotRun) {
  const ArchConfig c = config_of(kZImage);
  EXPECT_EQ(c.embedding_length, 3840u);
  EXPECT_EQ(c.block_count, 30u);
  EXPECT_EQ(c.refiner_layer_count, 2u);
  EXPECT_EQ(c.head_count, 30u);
  // Without n_kv_heads, the key/value head count equals the head count.
  EXPECT_EQ(c.head_count_kv, 30u);
  EXPECT_EQ(c.kda_head_dim, 128u);
  EXPECT_EQ(c.value_length, 128u);
  EXPECT_EQ(c.feed_forward_width, 10240u);
  EXPECT_EQ(c.feed_forward_length, 10240u);
  EXPECT_FLOAT_EQ(c.layer_norm_rms_epsilon, 1e-5f);
  EXPECT_FLOAT_EQ(c.rope_freq_base, 256.0f);
  EXPECT_FLOAT_EQ(c.timestep_scale, 1000.0f);
  EXPECT_EQ(c.caption_dim, 2560u);
  EXPECT_EQ(c.image_channels, 16u);
  EXPECT_EQ(c.patch_size, 2u);
  EXPECT_EQ(c.rope_dimension_sections[0], 32u);
  EXPECT_EQ(c.rope_dimension_sections[2], 48u);
  // Only three rope axes are used, so the fourth section stays 0.
  EXPECT_EQ(c.rope_dimension_sections[3], 0u);
  EXPECT_EQ(c.rope_axes_lengths[0], 1536u);
  EXPECT_EQ(c.rope_axes_lengths[1], 512u);
  EXPECT_EQ(c.expert_count, 3u);

  // A missing n_heads or a zero dim is refused as incomplete. A negative n_layers is refused
  // first, by the kind check.
  expect_refusals(kZImage, {
      {"n_heads", "", "ZImageTransformer2DModel config is incomplete"},
      {"dim", "0", "ZImageTransformer2DModel config is incomplete"},
      {"n_layers", "-1", "config.json n_layers is -1, but it must be a non-negative whole number"},
      {"axes_lens", R"([1,2])", "ZImageTransformer2DModel rope must have three axes"},
      {"axes_dims", R"([32,48,24,24])", "ZImageTransformer2DModel rope must have three axes"},
      {"axes_lens", "", "ZImageTransformer2DModel rope must have three axes"},
      {"axes_dims", R"([32,48,47])", "ZImageTransformer2DModel axes_dims do not sum to head_dim"},
      // Three huge sections must not wrap around to the head dimension.
      {"axes_dims", R"([4294967295,4294967295,130])",
       "ZImageTransformer2DModel axes_dims do not sum to head_dim"},
      {"qk_norm", R"(false)", "ZImageTransformer2DModel without qk_norm is not supported"},
  });
  // n_kv_heads overrides the head count. An empty all_patch_size falls back to 2, and qk_norm
  // given as 1 is accepted.
  const ArchConfig d = read_hf_config(
      variant(kZImage, {{"n_kv_heads", "6"}, {"all_patch_size", "[]"}, {"qk_norm", "1"}}));
  EXPECT_EQ(d.head_count_kv, 6u);
  EXPECT_EQ(d.patch_size, 2u);
}

TEST(HfConfig, QwenImageDitReadsGeometryAndRefusesWhatItCannotRun) {
  const ArchConfig c = config_of(kQwenImageDit);
  EXPECT_EQ(c.block_count, 60u);
  EXPECT_EQ(c.head_count, 24u);
  EXPECT_EQ(c.head_count_kv, 24u);
  EXPECT_EQ(c.kda_head_dim, 128u);
  EXPECT_EQ(c.key_length, 128u);
  // No hidden size is given: 24 heads × 128 = 3072. The default width 9216 is 3 × 3072.
  EXPECT_EQ(c.embedding_length, 3072u);
  EXPECT_EQ(c.feed_forward_width, 9216u);
  EXPECT_FLOAT_EQ(c.layer_norm_rms_epsilon, 1e-6f);
  EXPECT_FLOAT_EQ(c.rope_freq_base, 10000.0f);
  EXPECT_FLOAT_EQ(c.timestep_scale, 1000.0f);
  EXPECT_EQ(c.caption_dim, 4096u);
  EXPECT_EQ(c.image_channels, 64u);
  // Defaults are a patch size of 1 and causal_condition on, with 64 image channels and a caption
  // dimension of 4096.
  EXPECT_EQ(c.patch_size, 1u);
  EXPECT_EQ(c.causal_condition, 1);
  EXPECT_EQ(c.rope_dimension_sections[1], 56u);
  EXPECT_EQ(c.expert_count, 3u);

  expect_refusals(kQwenImageDit, {
      {"num_layers", R"(0)", "QwenImage21Transformer2DModel config is incomplete"},
      {"attention_head_dim", R"(0)", "QwenImage21Transformer2DModel config is incomplete"},
      {"patch_size", R"(2)", "QwenImage21Transformer2DModel with patch_size != 1 is not supported"},
      {"out_channels", R"(16)",
       "QwenImage21Transformer2DModel with out_channels != in_channels is not supported"},
      {"axes_dims_rope", R"([16,56])", "QwenImage21Transformer2DModel rope must have three axes"},
      {"axes_dims_rope", R"([16,56,57])",
       "QwenImage21Transformer2DModel axes_dims_rope do not sum to attention_head_dim"},
  });
  // out_channels equal to the default in_channels of 64 passes. mlp_ratio 4 gives 3072 × 4 =
  // 12288, and causal_condition false gives 0.
  const ArchConfig d = read_hf_config(variant(
      kQwenImageDit, {{"out_channels", "64"}, {"mlp_ratio", "4"}, {"causal_condition", "false"}}));
  EXPECT_EQ(d.causal_condition, 0);
  EXPECT_EQ(d.feed_forward_length, 12288u);
}

TEST(HfConfig, AutoencoderKlReadsLevelsAndRefusesOtherDecoders) {
  const ArchConfig c = config_of(kAutoencoderKl);
  EXPECT_EQ(c.latent_channels, 16u);
  EXPECT_EQ(c.image_channels, 3u);
  // Defaults are two layers per block, 32 norm groups and mid-block attention on.
  EXPECT_EQ(c.layers_per_block, 2u);
  EXPECT_EQ(c.norm_groups, 32u);
  EXPECT_EQ(c.mid_block_attention, 1);
  EXPECT_FLOAT_EQ(c.vae_scaling_factor, 0.3611f);
  EXPECT_FLOAT_EQ(c.vae_shift_factor, 0.1159f);
  EXPECT_EQ(c.block_out_channels[0], 128u);
  EXPECT_EQ(c.block_out_channels[3], 512u);

  // Three levels, a post_quant_conv, a short up_block_types list, a non-string entry or a missing
  // list are each refused.
  expect_refusals(kAutoencoderKl, {
      {"block_out_channels", R"([128,256,512])", "AutoencoderKL must have four resolution levels"},
      {"use_post_quant_conv", R"(true)", "AutoencoderKL with post_quant_conv is not supported"},
      {"up_block_types", R"(["UpDecoderBlock2D","UpDecoderBlock2D","UpDecoderBlock2D"])",
       "AutoencoderKL decoder block type is not UpDecoderBlock2D"},
      {"up_block_types", R"(["UpDecoderBlock2D","UpDecoderBlock2D","UpDecoderBlock2D",3])",
       "AutoencoderKL decoder block type is not UpDecoderBlock2D"},
      {"up_block_types", "", "AutoencoderKL decoder block type is not UpDecoderBlock2D"},
  });
  // mid_block_add_attention false turns the mid-block attention off.
  EXPECT_EQ(read_hf_config(variant(kAutoencoderKl, {{"mid_block_add_attention", "false"}}))
                .mid_block_attention,
            0);
}

TEST(HfConfig, QwenImageVaeReadsLevelsAndStatistics) {
  const ArchConfig c = config_of(kQwenImageVae);
  EXPECT_EQ(c.latent_channels, 4u);
  EXPECT_EQ(c.image_channels, 4u);
  EXPECT_EQ(c.layers_per_block, 2u);
  // Four levels with temporal downsampling read as a spatial scale factor of 16 here.
  EXPECT_EQ(c.spatial_scale_factor, 16u);
  EXPECT_EQ(c.mid_block_attention, 1);
  EXPECT_EQ(c.base_dim, 96u);
  EXPECT_EQ(c.level_count, 4u);
  // Level channels are base_dim times each dim_mult entry: 96 × [1,2,4,4] = 96, 192, 384, 384. The
  // unused fifth slot stays 0.
  EXPECT_EQ(c.level_channels, (std::array<uint32_t, 5>{96, 192, 384, 384, 0}));
  // Read from the end of the list.
  EXPECT_EQ(c.temporal_downsample, (std::array<uint8_t, 4>{1, 1, 0, 0}));
  EXPECT_EQ(c.latents_mean, (std::vector<float>{0.5f, -1.0f, 0.0f, 2.0f}));
  EXPECT_EQ(c.latents_std, (std::vector<float>{1.0f, 2.0f, 1.0f, 4.0f}));

  // decoder_base_dim overrides base_dim. A two-entry dim_mult gives two levels, and an empty
  // downsample list leaves every slot 0.
  const ArchConfig d = read_hf_config(variant(
      kQwenImageVae, {{"decoder_base_dim", "64"}, {"dim_mult", "[1,2]"}, {"temperal_downsample", "[]"}}));
  EXPECT_EQ(d.base_dim, 64u);
  EXPECT_EQ(d.level_count, 2u);
  EXPECT_EQ(d.temporal_downsample, (std::array<uint8_t, 4>{0, 0, 0, 0}));
  // A patch_size of 0 counts as no patch size and is accepted.
  EXPECT_EQ(read_hf_config(variant(kQwenImageVae, {{"patch_size", "0"}})).level_count, 4u);

  // dim_mult must have one to five entries, and each statistics list must have z_dim entries.
  expect_refusals(kQwenImageVae, {
      {"is_residual", R"(false)", "AutoencoderKLQwenImage21 without residual up blocks is not supported"},
      {"patch_size", R"(2)", "AutoencoderKLQwenImage21 with a patch size is not supported"},
      {"attn_scales", R"([1])", "AutoencoderKLQwenImage21 with attention scales is not supported"},
      {"dim_mult", R"([])", "AutoencoderKLQwenImage21 must have one to five levels"},
      {"dim_mult", R"([1,1,1,1,1,1])", "AutoencoderKLQwenImage21 must have one to five levels"},
      {"latents_std", R"([1,2,3])",
       "AutoencoderKLQwenImage21 latent statistics do not cover z_dim channels"},
      {"z_dim", R"(5)", "AutoencoderKLQwenImage21 latent statistics do not cover z_dim channels"},
  });
}

// The return value reports whether eos_token_id is present. The id is written only when it is
// present.
TEST(HfConfig, GenerationEosTakesTheFirstId) {
  struct Case {
    std::string text;
    bool found;
    int32_t id;
  };
  // A non-empty list yields its first id. An empty list reports absence and leaves the caller's 99
  // untouched. A string, a negative number, null or a nested list reports presence with id 0, and
  // a non-object root reports absence.
  const std::vector<Case> cases = {
      {R"({"eos_token_id":[7,9]})", true, 7},
      {R"({"eos_token_id":[]})", false, 99},
      {R"({"eos_token_id":"7"})", true, 0},
      {R"({"eos_token_id":-5})", true, 0},
      {R"({"eos_token_id":null})", true, 0},
      {R"({"eos_token_id":[[3]]})", true, 0},
      {R"({"eos_token_id":151645})", true, 151645},
      {R"({"bos_token_id":1})", false, 99},
      {R"([1])", false, 99},
  };
  for (const Case& c : cases) {
    int32_t id = 99;
    EXPECT_EQ(read_generation_eos(parse(c.text), &id), c.found) << c.text;
    EXPECT_EQ(id, c.id) << c.text;
  }
}

TEST(HfConfig, OddValuesForEveryKeyNeverCrash) {
  // Every member of every family's config replaced by values of the wrong
  // kind or range: each read either succeeds or throws a runtime error.
  const std::vector<std::string> bases = {
      kZImage, kQwenImageDit, kAutoencoderKl, kQwenImageVae,
      R"({"model_type":"qwen3_5","text_config":{"num_hidden_layers":8,"head_dim":64,
        "rope_parameters":{"partial_rotary_factor":0.5}},"full_attention_interval":2})",
      R"({"model_type":"bailing_hybrid","num_hidden_layers":9,"layer_group_size":4,
        "expert_swiglu_limit_list":[1,2],"num_shared_experts":1,"score_function":"softmax"})",
      R"({"model_type":"qwen3","hidden_size":64,"num_attention_heads":4,"eos_token_id":2})",
      R"({"model_type":"qwen3_vl","text_config":{"hidden_size":64,"num_attention_heads":4}})",
  };
  // Covers null, booleans, negatives, huge values, one past the uint32 range, fractions, strings,
  // and empty and nested containers.
  const std::vector<std::string> odd = {"null", "true", "-1", "0", "1e300", "-1e300", "4294967296",
                                        "0.5", "\"12\"", "[]", "{}", "[1,2,3]", "[[true]]",
                                        "{\"a\":[1,2,3,4,5,6]}"};
  size_t reads = 0;
  for (const std::string& base : bases) {
    const JsonValue root = parse(base);
    // Only top-level members are replaced, so a text_config is swapped out as a whole.
    for (const auto& [key, value] : root.members) {
      for (const std::string& o : odd) {
        try {
          (void)read_hf_config(variant(base, {{key, o}}));
        } catch (const std::runtime_error&) {
        }
        ++reads;
      }
    }
  }
  // Confirms that the loops actually ran over many member and value pairs rather than finding no
  // members.
  EXPECT_GT(reads, 300u);
}

// The layer pattern is expanded per layer while reading: a huge layer count
// is refused instead of allocating gigabytes, and a large real one is kept.
TEST(HfConfig, LayerCountOutOfRangeIsRefusedBeforeThePatternIsExpanded) {
  // Three families whose layer count drives a per-layer pattern or the block count, with the count
  // appended as the last member.
  const char* families[] = {
      R"({"model_type":"qwen3_5","full_attention_interval":2,"num_hidden_layers":)",
      R"({"model_type":"bailing_hybrid","layer_group_size":4,"num_hidden_layers":)",
      R"({"model_type":"qwen3","num_hidden_layers":)"};
  for (const char* family : families) {
    // 65537 is one past the 65536 that is still kept. num_hidden_layers gets a shorter range
    // message than the generic size check uses.
    for (const char* layers : {"4294967295", "4294967296", "65537"}) {
      const std::string text = std::string(family) + layers + "}";
      EXPECT_EQ(error_of(text), std::string("config.json num_hidden_layers ") + layers +
                                    " is out of range")
          << text;
    }
    // 65536 layers is the largest count that is accepted.
    EXPECT_EQ(config_of(std::string(family) + "65536}").block_count, 65536u) << family;
  }
}
