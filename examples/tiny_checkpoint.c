/*
 * Writes a Hugging Face style checkpoint folder holding config.json, tokenizer.json and
 * model.safetensors. write_tiny_checkpoint calls write_config, write_tokenizer and write_weights
 * in that order and stops at the first failure; files already written stay in place. The tokenizer
 * is printed straight from the tiny vocabulary. The weights go through a table: tensor_list fills
 * TensorDesc entries in row-major order, kind_range turns each kind into a centre and a spread,
 * and write_weights passes both to a ModelWriter that saves BF16 values.
 */
#include "tiny_checkpoint.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "model_writer.h"
#include "tiny_vocab.h"

/* ---- tokenizer.json ------------------------------------------------------ */

/* A token text, JSON escaped. */
static void put_token_text(FILE* f, int id) {
  /* The text is first copied into a 72-byte buffer; only double quotes and backslashes get an
     escaping backslash. */
  char text[72];
  tiny_vocab_token_text(id, text, sizeof text);
  for (const char* p = text; *p; ++p) {
    if (*p == '"' || *p == '\\') fputc('\\', f);
    fputc(*p, f);
  }
}

static int write_tokenizer(const char* folder) {
  const TinyVocab* v = tiny_vocab();
  char path[4096];
  snprintf(path, sizeof path, "%s/tokenizer.json", folder);
  /* The status comes from fopen and fclose only. */
  FILE* f = fopen(path, "wb");
  if (!f) return -1;
  fputs("{\"version\":\"1.0\",\"added_tokens\":[", f);
  /* Special tokens are numbered after the ordinary ones: the s-th one gets id v->count + s. */
  for (int s = 0; s < kTinySpecialCount; ++s) {
    fprintf(f, "%s{\"id\":%d,\"content\":\"%s\",\"special\":true}", s ? "," : "", v->count + s,
            kTinySpecialTokens[s]);
  }
  /* The regex is escaped twice. Four backslashes in the C source become two in the file, and the
     JSON reader turns those into one, so "\\\\r" reaches the regex as \r. */
  fputs("],\"pre_tokenizer\":{\"type\":\"Sequence\",\"pretokenizers\":[{\"type\":\"Split\","
        "\"pattern\":{\"Regex\":\"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\\\r\\\\n\\\\p{L}\\\\p{N}]?"
        "\\\\p{L}+|\\\\p{N}| ?[^\\\\s\\\\p{L}\\\\p{N}]+[\\\\r\\\\n]*|\\\\s*[\\\\r\\\\n]+|"
        "\\\\s+(?!\\\\S)|\\\\s+\"},\"behavior\":\"Isolated\",\"invert\":false},"
        "{\"type\":\"ByteLevel\",\"add_prefix_space\":false,\"trim_offsets\":false,"
        "\"use_regex\":false}]},",
        f);
  fputs("\"model\":{\"type\":\"BPE\",\"vocab\":{", f);
  /* Each entry maps a token's text to its id, from 0 to v->count - 1; every entry but the first
     gets a leading comma. */
  for (int id = 0; id < v->count; ++id) {
    fputs(id ? ",\"" : "\"", f);
    put_token_text(f, id);
    fprintf(f, "\":%d", id);
  }
  fputs("},\"merges\":[", f);
  /* Each merge is written as a two-string array [left, right] of token texts, in the vocabulary's
     merge order. */
  for (int m = 0; m < v->merge_count; ++m) {
    fputs(m ? ",[\"" : "[\"", f);
    put_token_text(f, v->merge_left[m]);
    fputs("\",\"", f);
    put_token_text(f, v->merge_right[m]);
    fputs("\"]", f);
  }
  fputs("]}}\n", f);
  return fclose(f) == 0 ? 0 : -1;
}

/* ---- config.json ------------------------------------------------------- */

static int write_config(const char* folder, int vocab_size) {
  char path[4096];
  snprintf(path, sizeof path, "%s/config.json", folder);
  FILE* f = fopen(path, "wb");
  if (!f) return -1;
  /* layer_types is fixed at one linear layer followed by one full layer, matching kTinyLayers = 2.
     A partial_rotary_factor of 0.25 on head_dim 64 rotates 16 dims. bos and eos both point at id
     vocab_size - kTinySpecialCount. */
  fprintf(f,
          "{\n  \"architectures\": [\"Qwen3_5ForCausalLM\"],\n  \"model_type\": \"qwen3_5_text\",\n"
          "  \"hidden_size\": %d,\n  \"intermediate_size\": %d,\n  \"num_hidden_layers\": %d,\n"
          "  \"layer_types\": [\"linear_attention\", \"full_attention\"],\n"
          "  \"num_attention_heads\": %d,\n  \"num_key_value_heads\": %d,\n  \"head_dim\": %d,\n"
          "  \"linear_num_key_heads\": %d,\n  \"linear_num_value_heads\": %d,\n"
          "  \"linear_key_head_dim\": %d,\n  \"linear_value_head_dim\": %d,\n"
          "  \"linear_conv_kernel_dim\": %d,\n"
          "  \"max_position_embeddings\": 4096,\n  \"rms_norm_eps\": 1e-06,\n"
          "  \"rope_parameters\": {\"rope_theta\": 1000000.0, \"partial_rotary_factor\": 0.25,"
          " \"rope_type\": \"default\"},\n  \"tie_word_embeddings\": false,\n"
          "  \"vocab_size\": %d,\n  \"bos_token_id\": %d,\n  \"eos_token_id\": %d,\n"
          "  \"torch_dtype\": \"bfloat16\"\n}\n",
          kTinyHidden, kTinyFfn, kTinyLayers, kTinyHeads, kTinyKvHeads, kTinyHeadDim, kTinyLinearKeyHeads,
          kTinyLinearValueHeads, kTinyLinearHeadDim, kTinyLinearHeadDim, kTinyConvKernel, vocab_size,
          vocab_size - kTinySpecialCount, vocab_size - kTinySpecialCount);
  return fclose(f) == 0 ? 0 : -1;
}

/* ---- model.safetensors ---------------------------------------------------- */

/* How a tensor's values are drawn: matrices around 0 scaled like a trained
 * layer, norm weights that scale by about 1 (zero-centred norms store
 * scale - 1), the decay logarithms and convolution taps of the linear
 * attention. */
enum { kMatrix, kTable, kNormOne, kNormZero, kDecay, kConv };

/* A tensor's name, up to three sizes in row-major order (outermost first, unused sizes 0), and the
   kind that selects its value range. */
typedef struct {
  char name[96];
  int64_t dims[3];
  int ndims;
  int kind;
} TensorDesc;

/* One template row: the suffix that follows "model.layers.<l>.", plus the kind and sizes copied
   into a TensorDesc. */
typedef struct {
  const char* suffix;
  int kind, ndims;
  int64_t d0, d1, d2;
} LayerTensor;

/* Returns the number of entries. ADD does no bounds check, so t must hold them all: 1 + (9 + 5) +
   (6 + 5) + 2 = 28, which fits within write_weights' 64. */
static int tensor_list(TensorDesc* t, int vocab_size) {
  int n = 0;
#define ADD(nm, k, nd, d0, d1, d2)                                          \
  do {                                                                      \
    snprintf(t[n].name, sizeof t[n].name, "%s", nm);                        \
    t[n].kind = (k), t[n].ndims = (nd);                                     \
    t[n].dims[0] = (d0), t[n].dims[1] = (d1), t[n].dims[2] = (d2);          \
    ++n;                                                                    \
  } while (0)
  /* Key width is 2 × 128 = 256 and value width is 4 × 128 = 512. The packed q, k, v projection
     therefore has 2 × 256 + 512 = 1024 rows, and the conv runs over those same 1024 channels. */
  const int key_width = kTinyLinearKeyHeads * kTinyLinearHeadDim;
  const int value_width = kTinyLinearValueHeads * kTinyLinearHeadDim;
  const int mixed = 2 * key_width + value_width;
  char name[96];
  ADD("model.embed_tokens.weight", kTable, 2, vocab_size, kTinyHidden, 0);
  for (int l = 0; l < kTinyLayers; ++l) {
    const LayerTensor linear[] = {
        {"linear_attn.in_proj_qkv.weight", kMatrix, 2, mixed, kTinyHidden, 0},
        {"linear_attn.in_proj_z.weight", kMatrix, 2, value_width, kTinyHidden, 0},
        {"linear_attn.in_proj_a.weight", kMatrix, 2, kTinyLinearValueHeads, kTinyHidden, 0},
        {"linear_attn.in_proj_b.weight", kMatrix, 2, kTinyLinearValueHeads, kTinyHidden, 0},
        {"linear_attn.conv1d.weight", kConv, 3, mixed, 1, kTinyConvKernel},
        {"linear_attn.A_log", kDecay, 1, kTinyLinearValueHeads, 0, 0},
        {"linear_attn.dt_bias", kNormZero, 1, kTinyLinearValueHeads, 0, 0},
        {"linear_attn.norm.weight", kNormOne, 1, kTinyLinearHeadDim, 0, 0},
        {"linear_attn.out_proj.weight", kMatrix, 2, kTinyHidden, value_width, 0},
    };
    /* q_proj has 2 × 4 × 64 = 512 rows, twice the 256 that o_proj reads back; k and v have 2 × 64
       = 128 rows each. */
    const LayerTensor full[] = {
        {"self_attn.q_proj.weight", kMatrix, 2, 2 * kTinyHeads * kTinyHeadDim, kTinyHidden, 0},
        {"self_attn.k_proj.weight", kMatrix, 2, kTinyKvHeads * kTinyHeadDim, kTinyHidden, 0},
        {"self_attn.v_proj.weight", kMatrix, 2, kTinyKvHeads * kTinyHeadDim, kTinyHidden, 0},
        {"self_attn.o_proj.weight", kMatrix, 2, kTinyHidden, kTinyHeads * kTinyHeadDim, 0},
        {"self_attn.q_norm.weight", kNormZero, 1, kTinyHeadDim, 0, 0},
        {"self_attn.k_norm.weight", kNormZero, 1, kTinyHeadDim, 0, 0},
    };
    const LayerTensor shared[] = {
        {"input_layernorm.weight", kNormZero, 1, kTinyHidden, 0, 0},
        {"post_attention_layernorm.weight", kNormZero, 1, kTinyHidden, 0, 0},
        {"mlp.gate_proj.weight", kMatrix, 2, kTinyFfn, kTinyHidden, 0},
        {"mlp.up_proj.weight", kMatrix, 2, kTinyFfn, kTinyHidden, 0},
        {"mlp.down_proj.weight", kMatrix, 2, kTinyHidden, kTinyFfn, 0},
    };
    /* Layer 0 is linear attention, layer 1 full attention. */
    const int is_linear = l % 2 == 0;
    /* The count is taken from whichever template this layer uses, so either array can grow
       independently. */
    const size_t mixer_count = is_linear ? sizeof linear / sizeof linear[0] : sizeof full / sizeof full[0];
    for (size_t k = 0; k < mixer_count; ++k) {
      const LayerTensor* e = is_linear ? &linear[k] : &full[k];
      snprintf(name, sizeof name, "model.layers.%d.%s", l, e->suffix);
      ADD(name, e->kind, e->ndims, e->d0, e->d1, e->d2);
    }
    for (size_t k = 0; k < sizeof shared / sizeof shared[0]; ++k) {
      snprintf(name, sizeof name, "model.layers.%d.%s", l, shared[k].suffix);
      ADD(name, shared[k].kind, shared[k].ndims, shared[k].d0, shared[k].d1, shared[k].d2);
    }
  }
  ADD("model.norm.weight", kNormZero, 1, kTinyHidden, 0, 0);
  ADD("lm_head.weight", kTable, 2, vocab_size, kTinyHidden, 0);
#undef ADD
  return n;
}

/* How a kind of tensor is drawn: centre + spread x u, u uniform in [-1, 1). */
static void kind_range(int kind, float* centre, float* spread) {
  *centre = 0.0f;
  /* centre starts at 0 and only kinds that need a different centre overwrite it; every kind sets
     spread. */
  switch (kind) {
    case kNormOne: *centre = 1.0f, *spread = 0.05f; break;
    case kNormZero: *spread = 0.05f; break;
    case kDecay: *centre = -1.0f, *spread = 0.5f; break; /* A = exp(A_log) around 0.37 */
    case kConv: *spread = 0.3f; break;
    case kTable: *spread = 0.8f; break; /* embedding rows and the head: wide logits */
    /* For kMatrix, 1/16 is exactly 1/sqrt(256) when the input is the hidden width; down_proj's 512
       inputs get the same 1/16. */
    default: *spread = 1.0f / 16.0f; break; /* about 1 / sqrt(fan_in) */
  }
}

static int write_weights(const char* folder, int vocab_size) {
  static TensorDesc tensors[64];
  const int count = tensor_list(tensors, vocab_size);
  ModelWriter* w = writer_new();
  if (w == NULL) return -1;
  for (int i = 0; i < count; ++i) {
    uint64_t dims[3];
    /* Sizes are reversed into the writer's innermost-first order. For example, the embedding's
       {vocab_size, 256} becomes {256, vocab_size}, the same order the GGUF examples use with
       WRITER_DIMS(H, V). */
    for (int d = 0; d < tensors[i].ndims; ++d) dims[d] = (uint64_t)tensors[i].dims[tensors[i].ndims - 1 - d];
    float centre, spread;
    kind_range(tensors[i].kind, &centre, &spread);
    writer_random(w, tensors[i].name, kWriterBF16, tensors[i].ndims, dims, centre, spread);
  }
  char path[4096];
  snprintf(path, sizeof path, "%s/model.safetensors", folder);
  /* The writer is freed whether or not saving succeeds. */
  const int status = writer_write_safetensors(w, path);
  writer_free(w);
  return status;
}

int write_tiny_checkpoint(const char* folder) {
  const int vocab_size = tiny_vocab_size();
  /* One message covers all three files, so it does not say which one failed. */
  if (write_config(folder, vocab_size) != 0 || write_tokenizer(folder) != 0 ||
      write_weights(folder, vocab_size) != 0) {
    fprintf(stderr, "cannot write the checkpoint into %s\n", folder);
    return -1;
  }
  return 0;
}
