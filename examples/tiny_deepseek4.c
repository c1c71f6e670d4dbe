/*
 * Builds a two-layer deepseek4 model in a ModelWriter and saves it as a GGUF file.
 * write_tiny_deepseek4 records the hyperparameters and vocabulary, adds the embedding, and calls
 * add_layer for each layer. It then adds the output hyper-connection, norm and head. add_layer
 * follows two per-layer rules: layers below kHashLayers get a token-to-expert table from
 * add_expert_table instead of a router bias, and kRatios decides whether compressor and indexer
 * tensors follow. A failed allocation sets a flag that the caller checks after all tensors are
 * added, and no file is then written.
 */
#include "tiny_deepseek4.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "model_writer.h"
#include "tiny_vocab.h"

/* Geometry shared by all helpers; the metadata keys repeat these values, so the tensors and the
   header change together. */
enum {
  kHidden = 64,
  kContext = 4096,
  kLayers = 2,
  kHeads = 2,
  kHeadDim = 32,
  kRopeDims = 8,
  kQueryRank = 16,
  kOutputGroups = 2,
  kOutputRank = 16,
  kWindow = 8,
  kExperts = 4,
  kExpertsUsed = 2,
  kExpertFfn = 32,
  kCopies = 2,
  kHashLayers = 1,
  kIndexerHeads = 2,
  kIndexerDim = 32,
  kIndexerTopK = 2
};

/* Layer 0 attends to its window only; layer 1 also to blocks of 4 tokens,
 * chosen by its indexer. */
static const uint32_t kRatios[kLayers] = {0, 4};

/* For the 64-wide hidden input this gives 0.125. */
static float fan_in(uint64_t n) { return 1.0f / sqrtf((float)n); }

static const char* name_of(int layer, const char* suffix) {
  /* One static buffer: each call replaces the previous name, so every result goes straight into a
     single writer call. */
  static char name[128];
  snprintf(name, sizeof name, "blk.%d.%s", layer, suffix);
  return name;
}

/* The experts a hash layer gives each token: a different pair for every
 * token, drawn from a fixed stream. */
static int add_expert_table(ModelWriter* w, int layer, uint64_t vocab) {
  /* One row of kExpertsUsed ids per token, 2 × 4 bytes each. */
  int32_t* table = malloc(vocab * kExpertsUsed * sizeof *table);
  if (table == NULL) return -1;
  /* The seed depends on the layer, so different hash layers get different tables. The state
     carries on from token to token, so each row depends on every row before it. */
  uint64_t state = 0x5eed1234abcdULL + (uint64_t)layer;
  for (uint64_t t = 0; t < vocab; ++t) {
    int32_t order[kExperts];
    for (int e = 0; e < kExperts; ++e) order[e] = e;
    /* Shuffles 0..3 with a 64-bit linear congruential step, Fisher–Yates style; the high bits
       (state >> 33) pick j in [0, e]. Keeping the first two entries gives each token two distinct
       experts. */
    for (int e = kExperts - 1; e > 0; --e) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const int j = (int)((state >> 33) % (uint64_t)(e + 1));
      const int32_t swap = order[e];
      order[e] = order[j];
      order[j] = swap;
    }
    for (int k = 0; k < kExpertsUsed; ++k) table[t * kExpertsUsed + k] = order[k];
  }
  /* I32 with dims (2, vocab): token t's experts sit at indices 2t and 2t + 1. */
  writer_data(w, name_of(layer, "ffn_gate_tid2eid.weight"), kWriterI32, WRITER_DIMS(kExpertsUsed, vocab), table);
  free(table);
  return 0;
}

static void add_layer(ModelWriter* w, int l, uint64_t vocab, int* failed) {
  /* mixes = B × (B + 2) = 8 for B = 2 copies. The 64-wide query output splits into 2 groups of 32,
     each reduced to rank 16, so group_out is 32. */
  const uint64_t C = kHidden, B = kCopies, F = kExpertFfn, E = kExperts;
  const uint64_t q_width = (uint64_t)kHeads * kHeadDim, mixes = B * (B + 2);
  const uint64_t group_in = q_width / kOutputGroups, group_out = (uint64_t)kOutputGroups * kOutputRank;
  writer_random(w, name_of(l, "attn_norm.weight"), kWriterF32, WRITER_DIMS(C), 1.0f, 0.1f);
  writer_random(w, name_of(l, "attn_q_a.weight"), kWriterF32, WRITER_DIMS(C, kQueryRank), 0.0f, fan_in(C));
  writer_random(w, name_of(l, "attn_q_a_norm.weight"), kWriterF32, WRITER_DIMS(kQueryRank), 1.0f, 0.1f);
  writer_random(w, name_of(l, "attn_q_b.weight"), kWriterF32, WRITER_DIMS(kQueryRank, q_width), 0.0f,
                2.0f * fan_in(kQueryRank));
  /* A single 32-wide key/value projection, matching head_count_kv = 1. */
  writer_random(w, name_of(l, "attn_kv.weight"), kWriterF32, WRITER_DIMS(C, kHeadDim), 0.0f, fan_in(C));
  writer_random(w, name_of(l, "attn_kv_a_norm.weight"), kWriterF32, WRITER_DIMS(kHeadDim), 1.0f, 0.1f);
  writer_random(w, name_of(l, "attn_sinks.weight"), kWriterF32, WRITER_DIMS(kHeads), 0.0f, 1.0f);
  writer_random(w, name_of(l, "attn_output_a.weight"), kWriterF32, WRITER_DIMS(group_in, group_out), 0.0f,
                fan_in(group_in));
  writer_random(w, name_of(l, "attn_output_b.weight"), kWriterF32, WRITER_DIMS(group_out, C), 0.0f,
                fan_in(group_out));
  static const char* const kSublayers[2] = {"attn", "ffn"};
  /* Attention and feed-forward each get their own set: a 2 × 64 = 128-input projection to the 8
     mixes, 3 scales and 8 base values. */
  for (int s = 0; s < 2; ++s) {
    char suffix[64];
    snprintf(suffix, sizeof suffix, "hc_%s_fn.weight", kSublayers[s]);
    writer_random(w, name_of(l, suffix), kWriterF32, WRITER_DIMS(B * C, mixes), 0.0f, 2.0f * fan_in(B * C));
    snprintf(suffix, sizeof suffix, "hc_%s_scale.weight", kSublayers[s]);
    writer_random(w, name_of(l, suffix), kWriterF32, WRITER_DIMS(3), 0.5f, 0.2f);
    snprintf(suffix, sizeof suffix, "hc_%s_base.weight", kSublayers[s]);
    writer_random(w, name_of(l, suffix), kWriterF32, WRITER_DIMS(mixes), 0.0f, 0.5f);
  }
  writer_random(w, name_of(l, "ffn_norm.weight"), kWriterF32, WRITER_DIMS(C), 1.0f, 0.1f);
  writer_random(w, name_of(l, "ffn_gate_inp.weight"), kWriterF32, WRITER_DIMS(C, E), 0.0f, 2.0f * fan_in(C));
  writer_random(w, name_of(l, "ffn_gate_exps.weight"), kWriterF32, WRITER_DIMS(C, F, E), 0.0f, 2.0f * fan_in(C));
  writer_random(w, name_of(l, "ffn_up_exps.weight"), kWriterF32, WRITER_DIMS(C, F, E), 0.0f, 2.0f * fan_in(C));
  writer_random(w, name_of(l, "ffn_down_exps.weight"), kWriterF32, WRITER_DIMS(F, C, E), 0.0f, fan_in(F));
  writer_random(w, name_of(l, "ffn_gate_shexp.weight"), kWriterF32, WRITER_DIMS(C, F), 0.0f, 2.0f * fan_in(C));
  writer_random(w, name_of(l, "ffn_up_shexp.weight"), kWriterF32, WRITER_DIMS(C, F), 0.0f, 2.0f * fan_in(C));
  writer_random(w, name_of(l, "ffn_down_shexp.weight"), kWriterF32, WRITER_DIMS(F, C), 0.0f, fan_in(F));
  /* Layer 0 routes by token id through the table; layer 1 gets a router bias instead. If malloc
     fails, only the table is missing and failed stops the save. */
  if (l < kHashLayers) {
    if (add_expert_table(w, l, vocab) != 0) *failed = 1;
  } else {
    writer_random(w, name_of(l, "exp_probs_b.bias"), kWriterF32, WRITER_DIMS(E), 0.0f, 0.3f);
  }
  /* kRatios[0] = 0 ends layer 0 here. Layer 1's ratio of 4 adds compressor kv and gate tensors 2 ×
     32 = 64 wide and a (64, 4) position table. */
  const uint64_t ratio = kRatios[l];
  if (ratio == 0) return;
  const uint64_t width = ratio == 4 ? 2 * kHeadDim : kHeadDim;
  writer_random(w, name_of(l, "attn_compressor_kv.weight"), kWriterF32, WRITER_DIMS(C, width), 0.0f, fan_in(C));
  writer_random(w, name_of(l, "attn_compressor_gate.weight"), kWriterF32, WRITER_DIMS(C, width), 0.0f,
                2.0f * fan_in(C));
  writer_random(w, name_of(l, "attn_compressor_ape.weight"), kWriterF32, WRITER_DIMS(width, ratio), 0.0f, 0.5f);
  writer_random(w, name_of(l, "attn_compressor_norm.weight"), kWriterF32, WRITER_DIMS(kHeadDim), 1.0f, 0.1f);
  /* Only ratio 4 gets an indexer: its compressor is 2 × 32 = 64 wide, and its query expansion
     yields 2 heads × 32. */
  if (ratio != 4) return;
  const uint64_t indexer_width = 2 * kIndexerDim;
  writer_random(w, name_of(l, "indexer.proj.weight"), kWriterF32, WRITER_DIMS(C, kIndexerHeads), 0.0f, fan_in(C));
  writer_random(w, name_of(l, "indexer.attn_q_b.weight"), kWriterF32,
                WRITER_DIMS(kQueryRank, kIndexerDim * kIndexerHeads), 0.0f, 2.0f * fan_in(kQueryRank));
  writer_random(w, name_of(l, "indexer_compressor_kv.weight"), kWriterF32, WRITER_DIMS(C, indexer_width), 0.0f,
                fan_in(C));
  writer_random(w, name_of(l, "indexer_compressor_gate.weight"), kWriterF32, WRITER_DIMS(C, indexer_width), 0.0f,
                2.0f * fan_in(C));
  writer_random(w, name_of(l, "indexer_compressor_ape.weight"), kWriterF32, WRITER_DIMS(indexer_width, ratio), 0.0f,
                0.5f);
  writer_random(w, name_of(l, "indexer_compressor_norm.weight"), kWriterF32, WRITER_DIMS(kIndexerDim), 1.0f, 0.1f);
}

int write_tiny_deepseek4(const char* path) {
  ModelWriter* w = writer_new();
  if (w == NULL) {
    fprintf(stderr, "out of memory while laying out %s\n", path);
    return -1;
  }
  writer_str(w, "general.architecture", "deepseek4");
  writer_u32(w, "deepseek4.context_length", kContext);
  writer_u32(w, "deepseek4.embedding_length", kHidden);
  writer_u32(w, "deepseek4.block_count", kLayers);
  writer_u32(w, "deepseek4.feed_forward_length", kExpertFfn);
  writer_u32(w, "deepseek4.expert_feed_forward_length", kExpertFfn);
  writer_u32(w, "deepseek4.attention.head_count", kHeads);
  writer_u32(w, "deepseek4.attention.head_count_kv", 1);
  writer_u32(w, "deepseek4.attention.key_length", kHeadDim);
  writer_u32(w, "deepseek4.attention.value_length", kHeadDim);
  writer_u32(w, "deepseek4.attention.q_lora_rank", kQueryRank);
  writer_u32(w, "deepseek4.attention.output_lora_rank", kOutputRank);
  writer_u32(w, "deepseek4.attention.output_group_count", kOutputGroups);
  writer_f32(w, "deepseek4.attention.layer_norm_rms_epsilon", 1e-6f);
  writer_u32(w, "deepseek4.attention.indexer.head_count", kIndexerHeads);
  writer_u32(w, "deepseek4.attention.indexer.key_length", kIndexerDim);
  writer_u32(w, "deepseek4.attention.indexer.top_k", kIndexerTopK);
  writer_f32(w, "deepseek4.attention.compress_rope_freq_base", 160000.0f);
  writer_u32(w, "deepseek4.rope.dimension_count", kRopeDims);
  writer_f32(w, "deepseek4.rope.freq_base", 10000.0f);
  writer_u32(w, "deepseek4.expert_count", kExperts);
  writer_u32(w, "deepseek4.expert_used_count", kExpertsUsed);
  writer_f32(w, "deepseek4.expert_weights_scale", 1.5f);
  writer_u32(w, "deepseek4.hash_layer_count", kHashLayers);
  writer_u32(w, "deepseek4.hyper_connection.count", kCopies);
  writer_u32(w, "deepseek4.hyper_connection.sinkhorn_iterations", 3);
  writer_f32(w, "deepseek4.hyper_connection.epsilon", 1e-6f);
  /* compress_ratios writes the same kRatios that add_layer reads, so the header matches which
     layers have compressor tensors. */
  writer_u32s(w, "deepseek4.attention.compress_ratios", kRatios, kLayers);
  writer_u32(w, "deepseek4.attention.sliding_window", kWindow);
  writer_str(w, "deepseek4.rope.scaling.type", "yarn");
  writer_f32(w, "deepseek4.rope.scaling.factor", 4.0f);
  writer_u32(w, "deepseek4.rope.scaling.original_context_length", 1024);
  writer_f32(w, "deepseek4.rope.scaling.yarn_beta_fast", 32.0f);
  writer_f32(w, "deepseek4.rope.scaling.yarn_beta_slow", 1.0f);
  tiny_vocab_to_gguf(w);

  /* Here the head's spread is 4 × 0.125 = 0.5 and the embedding's is 1.0. */
  const uint64_t C = kHidden, B = kCopies, V = (uint64_t)tiny_vocab_size();
  int failed = 0;
  writer_random(w, "token_embd.weight", kWriterF32, WRITER_DIMS(C, V), 0.0f, 1.0f);
  for (int l = 0; l < kLayers; ++l) add_layer(w, l, V, &failed);
  /* The output hyper-connection folds the 2 copies: a 128-input projection to 2 weights, 1 scale
     and 2 base values. */
  writer_random(w, "output_hc_fn.weight", kWriterF32, WRITER_DIMS(B * C, B), 0.0f, 2.0f * fan_in(B * C));
  writer_random(w, "output_hc_scale.weight", kWriterF32, WRITER_DIMS(1), 0.5f, 0.2f);
  writer_random(w, "output_hc_base.weight", kWriterF32, WRITER_DIMS(B), 0.0f, 0.5f);
  writer_random(w, "output_norm.weight", kWriterF32, WRITER_DIMS(C), 1.0f, 0.1f);
  writer_random(w, "output.weight", kWriterF32, WRITER_DIMS(C, V), 0.0f, 4.0f * fan_in(C));
  writer_zero_rows_from(w, (uint64_t)tiny_vocab()->count); /* the special tokens stay out of the text */
  /* After a table failure the file is skipped and the message is printed here; the writer is freed
     on both paths. */
  const int status = failed ? -1 : writer_write_gguf(w, path);
  if (failed) fprintf(stderr, "out of memory while laying out %s\n", path);
  writer_free(w);
  return status;
}
