// The architecture configuration every runtime reads its geometry from,
// filled from GGUF metadata or from a Hugging Face config.json.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tembrisol::v2 {

struct ArchConfig {
  std::string architecture;
  // Where the keys were read from, for texts that name them: a checkpoint
  // folder's config.json nests its language-model keys under "text_config."
  // or not (""); a GGUF file gives its vocabulary size as
  // tokenizer.ggml.vocab_size (1) or as the length of tokenizer.ggml.tokens.
  std::string config_key_prefix;
  uint8_t vocab_size_from_key = 0;
  // The keys the model's files give, by the name the readers look each up by
  // (a GGUF key's ending such as ".attention.key_length", a config.json key
  // such as "head_dim"), each as a text names it ("GGUF key
  // qwen35.attention.key_length", "config.json text_config.head_dim"): a key
  // given as 0 is told apart from a key not given.
  std::map<std::string, std::string> given_keys;
  // Keys the reader knows by their ending, stored with a type it does not
  // take (the field keeps its default), in file order: the key's full name
  // and what the file holds there ("is stored as FLOAT32 (6), where an
  // unsigned integer (UINT32 or UINT64) is read").
  std::vector<std::pair<std::string, std::string>> mistyped_keys;
  uint32_t embedding_length = 0;
  // Regular layers; an MTP draft block is not counted.
  uint32_t block_count = 0;
  uint32_t head_count = 0;
  uint32_t head_count_kv = 0;
  uint32_t context_length = 0;
  uint32_t feed_forward_width = 0;
  uint32_t expert_count = 0;
  uint32_t expert_used_count = 0;
  uint32_t vocab_size = 0;
  uint32_t rope_dimension_count = 0;
  uint32_t full_attention_interval = 0;
  uint32_t sliding_window = 0;
  // One flag per layer; 1 marks a sliding-window (not full-attention) layer.
  std::vector<uint8_t> sliding_window_layers;
  std::vector<uint32_t> head_count_kv_per_layer;
  std::vector<uint32_t> head_count_per_layer;
  uint32_t feed_forward_length = 0;
  uint32_t expert_feed_forward_length = 0;
  uint32_t embedding_length_per_layer_input = 0;
  uint32_t shared_kv_layers = 0;
  uint32_t key_length = 0;
  uint32_t value_length = 0;
  uint32_t kda_head_dim = 0;
  uint32_t ssm_conv_kernel = 0;
  // Gated DeltaNet widths as GGUF files state them: the head width, the key
  // heads, the value heads and value heads x width. The runtime takes these
  // sizes from the tensors; the keys are held to them.
  uint32_t ssm_state_size = 0;
  uint32_t ssm_group_count = 0;
  uint32_t ssm_time_step_rank = 0;
  uint32_t ssm_inner_size = 0;
  // Bailing KDA forget gate: the bounded form lower_bound x sigmoid(a x z)
  // when set, else -a x softplus(z) (a = exp(A_log), z = f + dt_bias).
  uint8_t kda_safe_gate = 0;
  float kda_gate_lower_bound = -5.0f;
  uint32_t linear_value_head_count = 0;
  uint32_t linear_key_head_count = 0;
  uint32_t linear_value_head_dim = 0;
  // Given by a checkpoint folder only to be held to linear_value_head_dim:
  // the runtime reads the keys at the values' width.
  uint32_t linear_key_head_dim = 0;
  uint32_t key_length_swa = 0;
  uint32_t value_length_swa = 0;
  uint32_t key_length_mla = 0;
  uint32_t value_length_mla = 0;
  uint32_t rope_dimension_count_swa = 0;
  float rope_freq_base_swa = 0.0f;
  float final_logit_softcapping = 0.0f;
  float layer_norm_rms_epsilon = 0.0f;
  float rope_freq_base = 0.0f;
  std::array<uint32_t, 4> rope_dimension_sections{};
  float logit_scale = 0.0f;
  uint32_t sliding_window_period = 0;
  uint32_t leading_dense_block_count = 0;
  uint32_t expert_shared_feed_forward_length = 0;
  uint32_t expert_gating_func = 0;
  uint32_t expert_group_count = 0;
  uint32_t expert_group_used_count = 0;
  uint32_t group_norm_groups = 0;
  uint32_t value_expert_count = 0;
  uint32_t value_expert_used_count = 0;
  uint8_t expert_weights_norm = 0;
  float expert_weights_scale = 1.0f;
  uint32_t rope_scaling_original_context_length = 0;
  float rope_scaling_factor = 0.0f;
  float rope_yarn_attn_factor = 1.0f;
  float rope_yarn_beta_fast = 32.0f;
  float rope_yarn_beta_slow = 1.0f;
  uint8_t rope_scaling_yarn = 0;
  uint32_t q_lora_rank = 0;
  uint32_t kv_lora_rank = 0;
  uint32_t output_lora_rank = 0;
  uint32_t output_group_count = 0;
  uint32_t indexer_head_count = 0;
  uint32_t indexer_key_length = 0;
  uint32_t indexer_top_k = 0;
  std::vector<uint32_t> compress_ratios;
  float compress_rope_freq_base = 0.0f;
  uint32_t hyper_connection_count = 0;
  uint32_t hyper_connection_sinkhorn_iterations = 0;
  float hyper_connection_epsilon = 0.0f;
  uint32_t expert_shared_count = 0;
  uint32_t hash_layer_count = 0;
  uint32_t hyper_connection_low_rank = 0;
  std::vector<uint32_t> ple_layers;
  uint32_t ple_ngram_size = 0;
  uint32_t ple_heads_per_ngram = 0;
  uint32_t ple_conv_kernel = 0;
  int32_t ple_eos_token_id = -1;
  std::vector<uint64_t> ple_layer_multipliers;
  std::vector<uint64_t> ple_head_offsets;
  std::vector<uint64_t> ple_head_vocab_sizes;
  std::vector<uint32_t> target_layers;
  uint32_t block_size = 0;
  std::vector<float> swiglu_clamp_exp;
  std::vector<float> swiglu_clamp_shexp;
  // Diffusion transformers and autoencoders: filled only from a Hugging Face
  // config (no GGUF key names them).
  uint32_t refiner_layer_count = 0;
  uint32_t patch_size = 0;
  // DiT input channels; autoencoder output channels.
  uint32_t image_channels = 0;
  uint32_t caption_dim = 0;
  float timestep_scale = 0.0f;
  std::array<uint32_t, 3> rope_axes_lengths{};
  uint32_t latent_channels = 0;
  uint32_t layers_per_block = 0;
  uint32_t norm_groups = 0;
  std::array<uint32_t, 4> block_out_channels{};
  uint8_t mid_block_attention = 0;
  float vae_scaling_factor = 0.0f;
  float vae_shift_factor = 0.0f;
  uint32_t level_count = 0;
  uint32_t base_dim = 0;
  uint32_t spatial_scale_factor = 0;
  std::array<uint32_t, 5> level_channels{};
  std::array<uint8_t, 4> temporal_downsample{};
  std::vector<float> latents_mean;
  std::vector<float> latents_std;
  uint8_t causal_condition = 0;
  int32_t eos_token_id = -1;
  int32_t eot_token_id = -1;
  int32_t bos_token_id = -1;
  int32_t mask_token_id = -1;
};

}  // namespace tembrisol::v2
