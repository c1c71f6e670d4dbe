/*
 * Builds a four-layer bailingmoe3 model in one ModelWriter and saves it as a GGUF file.
 * write_tiny_bailing first records the hyperparameters and the vocabulary. It then adds the
 * embedding and output tensors, followed by each layer's norms. For each layer, is_mla picks
 * either latent-attention or KDA tensors, and add_ffn adds a dense or an expert feed-forward
 * block. The first dimension given to WRITER_DIMS is the input width, which is why projections use
 * fan_in of it.
 */
#include "tiny_bailing.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include "model_writer.h"
#include "tiny_vocab.h"

/* Geometry used by every helper; the metadata in write_tiny_bailing repeats these values, so the
   tensors and the header change together. */
enum {
  kHidden = 64,
  kLayers = 4,
  kHeads = 2,
  kKdaHeadDim = 32,
  kConv = 4,
  kKvLora = 32,
  kQkNope = 16,
  kQkRope = 8,
  kValueHead = 16,
  kFfn = 64,
  kExperts = 8,
  kExpertsUsed = 2,
  kGroups = 4,
  kGroupsUsed = 2,
  kExpertFfn = 32,
  kSharedFfn = 32,
  kLeadingDense = 1
};

/* Spread for a layer with n inputs; for the 64-wide hidden input, fan_in(64) = 0.125. */
static float fan_in(uint64_t n) { return 1.0f / sqrtf((float)n); }

/* Latent attention on every second layer. */
static int is_mla(int layer) { return (layer + 1) % 2 == 0; }

/* "blk.<layer>.<suffix>" */
static const char* name_of(int layer, const char* suffix) {
  /* One static buffer: each call overwrites the previous name, so each caller passes the result
     straight into a single writer call. */
  static char name[128];
  snprintf(name, sizeof name, "blk.%d.%s", layer, suffix);
  return name;
}

/* KDA tensors for layer l. C = 2 heads × 32 = 64 channels, so q, k and v each map 64 hidden values
   to 64 channels. The three conv kernels hold kConv taps for each channel. */
static void add_kda(ModelWriter* w, int l) {
  const uint64_t H = kHidden, C = (uint64_t)kHeads * kKdaHeadDim;
  writer_random(w, name_of(l, "attn_q.weight"), kWriterF32, WRITER_DIMS(H, C), 0.0f, fan_in(H));
  writer_random(w, name_of(l, "attn_k.weight"), kWriterF32, WRITER_DIMS(H, C), 0.0f, fan_in(H));
  writer_random(w, name_of(l, "attn_v.weight"), kWriterF32, WRITER_DIMS(H, C), 0.0f, fan_in(H));
  writer_random(w, name_of(l, "attn_output.weight"), kWriterF32, WRITER_DIMS(C, H), 0.0f, fan_in(C));
  writer_random(w, name_of(l, "ssm_conv1d_q.weight"), kWriterF32, WRITER_DIMS(kConv, 1, C, 1), 0.0f, 0.5f);
  writer_random(w, name_of(l, "ssm_conv1d_k.weight"), kWriterF32, WRITER_DIMS(kConv, 1, C, 1), 0.0f, 0.5f);
  writer_random(w, name_of(l, "ssm_conv1d_v.weight"), kWriterF32, WRITER_DIMS(kConv, 1, C, 1), 0.0f, 0.5f);
  writer_random(w, name_of(l, "ssm_f_a.weight"), kWriterF32, WRITER_DIMS(H, C), 0.0f, fan_in(H));
  writer_random(w, name_of(l, "ssm_g_a.weight"), kWriterF32, WRITER_DIMS(H, C), 0.0f, fan_in(H));
  /* beta has one output per head, while the norm spans only one head's 32 values; the dt bias is
     drawn in [0, 1) as 0.5 ± 0.5. */
  writer_random(w, name_of(l, "ssm_beta.weight"), kWriterF32, WRITER_DIMS(H, kHeads), 0.0f, fan_in(H));
  writer_random(w, name_of(l, "ssm_dt.bias"), kWriterF32, WRITER_DIMS(C), 0.5f, 0.5f);
  writer_random(w, name_of(l, "ssm_norm.weight"), kWriterF32, WRITER_DIMS(kKdaHeadDim), 1.0f, 0.1f);
  /* exp(A_log), as GGUF files hold it: in [0.1, 1]. */
  writer_random(w, name_of(l, "ssm_a"), kWriterF32, WRITER_DIMS(1, kHeads), 0.55f, 0.45f);
}

/* Each query head is 16 + 8 = 24 wide, so attn_q has 48 outputs. attn_kv_a_mqa outputs 32 latent
   values plus one 8-wide rope key, 40 in all, which is the key_length written in the metadata. */
static void add_mla(ModelWriter* w, int l) {
  const uint64_t H = kHidden, qk = kQkNope + kQkRope;
  writer_random(w, name_of(l, "attn_q.weight"), kWriterF32, WRITER_DIMS(H, kHeads * qk), 0.0f, fan_in(H));
  writer_random(w, name_of(l, "attn_kv_a_mqa.weight"), kWriterF32, WRITER_DIMS(H, kKvLora + kQkRope), 0.0f, fan_in(H));
  writer_random(w, name_of(l, "attn_kv_a_norm.weight"), kWriterF32, WRITER_DIMS(kKvLora), 1.0f, 0.1f);
  /* Both per-head tensors expand the 32-wide latent, hence fan_in(kKvLora); their last dimension
     counts the 2 heads. */
  writer_random(w, name_of(l, "attn_k_b.weight"), kWriterF32, WRITER_DIMS(kQkNope, kKvLora, kHeads), 0.0f,
                fan_in(kKvLora));
  writer_random(w, name_of(l, "attn_v_b.weight"), kWriterF32, WRITER_DIMS(kKvLora, kValueHead, kHeads), 0.0f,
                fan_in(kKvLora));
  writer_random(w, name_of(l, "attn_gate.weight"), kWriterF32, WRITER_DIMS(H, kHeads), 0.0f, fan_in(H));
  writer_random(w, name_of(l, "attn_output.weight"), kWriterF32, WRITER_DIMS(kHeads * kValueHead, H), 0.0f,
                fan_in(kHeads * kValueHead));
}

/* Layer 0 (below kLeadingDense) gets a dense 64 → 64 gated block and returns. Later layers get a
   router over 8 experts, a bias for each expert, stacked 32-wide expert tensors and one shared
   expert. */
static void add_ffn(ModelWriter* w, int l) {
  const uint64_t H = kHidden;
  if (l < kLeadingDense) {
    writer_random(w, name_of(l, "ffn_gate.weight"), kWriterF32, WRITER_DIMS(H, kFfn), 0.0f, fan_in(H));
    /* Up projections use twice the fan-in spread: 0.25 instead of 0.125. */
    writer_random(w, name_of(l, "ffn_up.weight"), kWriterF32, WRITER_DIMS(H, kFfn), 0.0f, 2.0f * fan_in(H));
    writer_random(w, name_of(l, "ffn_down.weight"), kWriterF32, WRITER_DIMS(kFfn, H), 0.0f, fan_in(kFfn));
    return;
  }
  const uint64_t E = kExperts, F = kExpertFfn;
  writer_random(w, name_of(l, "ffn_gate_inp.weight"), kWriterF32, WRITER_DIMS(H, E), 0.0f, 0.3f);
  writer_random(w, name_of(l, "exp_probs_b.bias"), kWriterF32, WRITER_DIMS(E), 0.0f, 0.05f);
  writer_random(w, name_of(l, "ffn_gate_exps.weight"), kWriterF32, WRITER_DIMS(H, F, E), 0.0f, fan_in(H));
  writer_random(w, name_of(l, "ffn_up_exps.weight"), kWriterF32, WRITER_DIMS(H, F, E), 0.0f, 2.0f * fan_in(H));
  writer_random(w, name_of(l, "ffn_down_exps.weight"), kWriterF32, WRITER_DIMS(F, H, E), 0.0f, fan_in(F));
  writer_random(w, name_of(l, "ffn_gate_shexp.weight"), kWriterF32, WRITER_DIMS(H, kSharedFfn), 0.0f, fan_in(H));
  writer_random(w, name_of(l, "ffn_up_shexp.weight"), kWriterF32, WRITER_DIMS(H, kSharedFfn), 0.0f,
                2.0f * fan_in(H));
  writer_random(w, name_of(l, "ffn_down_shexp.weight"), kWriterF32, WRITER_DIMS(kSharedFfn, H), 0.0f,
                fan_in(kSharedFfn));
}

int write_tiny_bailing(const char* path) {
  ModelWriter* w = writer_new();
  if (w == NULL) {
    fprintf(stderr, "out of memory while laying out %s\n", path);
    return -1;
  }
  uint32_t kv_heads[kLayers];
  /* Layers 1 and 3 are latent attention and get 1, which gives [0, 1, 0, 1]. */
  for (int l = 0; l < kLayers; ++l) kv_heads[l] = is_mla(l) ? 1 : 0; /* the layer cadence */
  writer_str(w, "general.architecture", "bailingmoe3");
  writer_u32(w, "bailingmoe3.block_count", kLayers);
  writer_u32(w, "bailingmoe3.context_length", 4096);
  writer_u32(w, "bailingmoe3.embedding_length", kHidden);
  writer_u32(w, "bailingmoe3.feed_forward_length", kFfn);
  writer_u32(w, "bailingmoe3.attention.head_count", kHeads);
  writer_f32(w, "bailingmoe3.rope.freq_base", 10000.0f);
  writer_f32(w, "bailingmoe3.attention.layer_norm_rms_epsilon", 1e-6f);
  writer_u32(w, "bailingmoe3.ssm.conv_kernel", kConv);
  writer_u32(w, "bailingmoe3.kda.head_dim", kKdaHeadDim);
  writer_u32(w, "bailingmoe3.attention.kv_lora_rank", kKvLora);
  writer_u32(w, "bailingmoe3.rope.dimension_count", kQkRope);
  /* key_length is attn_kv_a_mqa's output width (40); the MLA lengths are per head after expansion,
     24 for keys and 16 for values. */
  writer_u32(w, "bailingmoe3.attention.key_length", kKvLora + kQkRope);
  writer_u32(w, "bailingmoe3.attention.key_length_mla", kQkNope + kQkRope);
  writer_u32(w, "bailingmoe3.attention.value_length_mla", kValueHead);
  writer_u32(w, "bailingmoe3.leading_dense_block_count", kLeadingDense);
  writer_u32s(w, "bailingmoe3.attention.head_count_kv", kv_heads, kLayers);
  writer_bool(w, "bailingmoe3.kda.safe_gate", 0);
  writer_f32(w, "bailingmoe3.kda.gate_lower_bound", -5.0f);
  writer_u32(w, "bailingmoe3.expert_count", kExperts);
  writer_u32(w, "bailingmoe3.expert_used_count", kExpertsUsed);
  writer_u32(w, "bailingmoe3.expert_group_count", kGroups);
  writer_u32(w, "bailingmoe3.expert_group_used_count", kGroupsUsed);
  writer_u32(w, "bailingmoe3.expert_feed_forward_length", kExpertFfn);
  writer_f32(w, "bailingmoe3.expert_weights_scale", 2.5f);
  writer_bool(w, "bailingmoe3.expert_weights_norm", 1);
  writer_u32(w, "bailingmoe3.expert_gating_func", 2);
  writer_u32(w, "bailingmoe3.expert_shared_feed_forward_length", kSharedFfn);
  writer_u32(w, "bailingmoe3.expert_shared_count", 1);
  tiny_vocab_to_gguf(w);

  const uint64_t H = kHidden, V = (uint64_t)tiny_vocab_size();
  writer_random(w, "token_embd.weight", kWriterF32, WRITER_DIMS(H, V), 0.0f, 1.0f);
  writer_random(w, "output_norm.weight", kWriterF32, WRITER_DIMS(H), 1.0f, 0.1f);
  writer_random(w, "output.weight", kWriterF32, WRITER_DIMS(H, V), 0.0f, 2.0f * fan_in(H));
  writer_zero_rows_from(w, (uint64_t)tiny_vocab()->count); /* the special tokens stay out of the text */
  /* The same index drives is_mla and add_ffn, so the tensors follow the cadence and the
     dense-layer count written above. */
  for (int l = 0; l < kLayers; ++l) {
    writer_random(w, name_of(l, "attn_norm.weight"), kWriterF32, WRITER_DIMS(H), 1.0f, 0.1f);
    writer_random(w, name_of(l, "ffn_norm.weight"), kWriterF32, WRITER_DIMS(H), 1.0f, 0.1f);
    if (is_mla(l)) {
      add_mla(w, l);
    } else {
      add_kda(w, l);
    }
    add_ffn(w, l);
  }
  /* The writer is freed whatever status the write returns. */
  const int status = writer_write_gguf(w, path);
  writer_free(w);
  return status;
}
