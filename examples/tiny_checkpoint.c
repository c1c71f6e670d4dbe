#include "tiny_checkpoint.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- byte-level BPE alphabet ------------------------------------------- */

/* Code point that stands for a raw byte in token texts: printable bytes stand
 * for themselves, the others take code points from 256 on, in byte order. */
static unsigned byte_code_point(unsigned byte) {
  unsigned extra = 0;
  for (unsigned b = 0; b < 256; ++b) {
    int printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
    if (b == byte) return printable ? b : 256 + extra;
    if (!printable) ++extra;
  }
  return 0;
}

/* Appends a byte string in the alphabet, UTF-8 encoded and JSON escaped. */
static void put_token_text(FILE* f, const unsigned char* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned cp = byte_code_point(bytes[i]);
    if (cp == '"' || cp == '\\') {
      fputc('\\', f);
      fputc((int)cp, f);
    } else if (cp < 0x80) {
      fputc((int)cp, f);
    } else {
      fputc((int)(0xC0 | (cp >> 6)), f);
      fputc((int)(0x80 | (cp & 0x3F)), f);
    }
  }
}

/* ---- a tiny BPE trainer -------------------------------------------------- */

static const char kTrainingText[] =
    "the quick brown fox jumps over the lazy dog. the dog sleeps in the sun and "
    "the fox runs into the green forest. a model reads the text, then the model "
    "writes the next token. tokens are pieces of words; the tokenizer learns "
    "which pieces come together most often in the training text.";

typedef struct {
  unsigned char bytes[32];
  size_t len;
} Piece;

typedef struct {
  Piece text[256 + kTinyMerges];
  int count;
  int merge_left[kTinyMerges];
  int merge_right[kTinyMerges];
  int merge_count;
} Vocab;

/* Words of the training text with their leading space, each as a list of
 * token ids. */
typedef struct {
  int ids[64];
  int len;
} Word;

static int split_words(Word* words, int capacity) {
  int n = 0;
  const char* p = kTrainingText;
  while (*p && n < capacity) {
    Word* w = &words[n++];
    w->len = 0;
    if (*p == ' ') w->ids[w->len++] = ' ', ++p;
    while (*p && *p != ' ' && w->len < 64) w->ids[w->len++] = (unsigned char)*p++;
  }
  return n;
}

static void train(Vocab* v) {
  static Word words[512];
  int word_count = split_words(words, 512);
  v->count = 256;
  for (int b = 0; b < 256; ++b) {
    v->text[b].bytes[0] = (unsigned char)b;
    v->text[b].len = 1;
  }
  v->merge_count = 0;
  static int pair_counts[256 + kTinyMerges][256 + kTinyMerges];
  while (v->merge_count < kTinyMerges) {
    memset(pair_counts, 0, sizeof pair_counts);
    int best_a = -1, best_b = -1, best = 1;
    for (int w = 0; w < word_count; ++w) {
      for (int i = 0; i + 1 < words[w].len; ++i) {
        int a = words[w].ids[i], b = words[w].ids[i + 1];
        if (v->text[a].len + v->text[b].len > sizeof v->text[0].bytes) continue;
        int c = ++pair_counts[a][b];
        if (c > best || (c == best && best_a >= 0 && (a < best_a || (a == best_a && b < best_b)))) {
          best = c, best_a = a, best_b = b;
        }
      }
    }
    if (best_a < 0) break;
    int id = v->count++;
    memcpy(v->text[id].bytes, v->text[best_a].bytes, v->text[best_a].len);
    memcpy(v->text[id].bytes + v->text[best_a].len, v->text[best_b].bytes, v->text[best_b].len);
    v->text[id].len = v->text[best_a].len + v->text[best_b].len;
    v->merge_left[v->merge_count] = best_a;
    v->merge_right[v->merge_count] = best_b;
    ++v->merge_count;
    for (int w = 0; w < word_count; ++w) {
      int out = 0;
      for (int i = 0; i < words[w].len; ++i) {
        if (i + 1 < words[w].len && words[w].ids[i] == best_a && words[w].ids[i + 1] == best_b) {
          words[w].ids[out++] = id;
          ++i;
        } else {
          words[w].ids[out++] = words[w].ids[i];
        }
      }
      words[w].len = out;
    }
  }
}

static const char* const kSpecialTokens[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>"};
enum { kSpecialCount = 3 };

static int write_tokenizer(const char* folder, const Vocab* v) {
  char path[4096];
  snprintf(path, sizeof path, "%s/tokenizer.json", folder);
  FILE* f = fopen(path, "wb");
  if (!f) return -1;
  fputs("{\"version\":\"1.0\",\"added_tokens\":[", f);
  for (int s = 0; s < kSpecialCount; ++s) {
    fprintf(f, "%s{\"id\":%d,\"content\":\"%s\",\"special\":true}", s ? "," : "", v->count + s,
            kSpecialTokens[s]);
  }
  fputs("],\"pre_tokenizer\":{\"type\":\"Sequence\",\"pretokenizers\":[{\"type\":\"Split\","
        "\"pattern\":{\"Regex\":\"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\\\r\\\\n\\\\p{L}\\\\p{N}]?"
        "\\\\p{L}+|\\\\p{N}| ?[^\\\\s\\\\p{L}\\\\p{N}]+[\\\\r\\\\n]*|\\\\s*[\\\\r\\\\n]+|"
        "\\\\s+(?!\\\\S)|\\\\s+\"},\"behavior\":\"Isolated\",\"invert\":false},"
        "{\"type\":\"ByteLevel\",\"add_prefix_space\":false,\"trim_offsets\":false,"
        "\"use_regex\":false}]},",
        f);
  fputs("\"model\":{\"type\":\"BPE\",\"vocab\":{", f);
  for (int id = 0; id < v->count; ++id) {
    fputs(id ? ",\"" : "\"", f);
    put_token_text(f, v->text[id].bytes, v->text[id].len);
    fprintf(f, "\":%d", id);
  }
  fputs("},\"merges\":[", f);
  for (int m = 0; m < v->merge_count; ++m) {
    const Piece* a = &v->text[v->merge_left[m]];
    const Piece* b = &v->text[v->merge_right[m]];
    fputs(m ? ",[\"" : "[\"", f);
    put_token_text(f, a->bytes, a->len);
    fputs("\",\"", f);
    put_token_text(f, b->bytes, b->len);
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
          vocab_size - kSpecialCount, vocab_size - kSpecialCount);
  return fclose(f) == 0 ? 0 : -1;
}

/* ---- model.safetensors ---------------------------------------------------- */

/* How a tensor's values are drawn: matrices around 0 scaled like a trained
 * layer, norm weights that scale by about 1 (zero-centred norms store
 * scale - 1), the decay logarithms and convolution taps of the linear
 * attention. */
enum { kMatrix, kTable, kNormOne, kNormZero, kDecay, kConv };

typedef struct {
  char name[96];
  int64_t dims[3];
  int ndims;
  int kind;
} TensorDesc;

typedef struct {
  const char* suffix;
  int kind, ndims;
  int64_t d0, d1, d2;
} LayerTensor;

static int tensor_list(TensorDesc* t, int vocab_size) {
  int n = 0;
#define ADD(nm, k, nd, d0, d1, d2)                                          \
  do {                                                                      \
    snprintf(t[n].name, sizeof t[n].name, "%s", nm);                        \
    t[n].kind = (k), t[n].ndims = (nd);                                     \
    t[n].dims[0] = (d0), t[n].dims[1] = (d1), t[n].dims[2] = (d2);          \
    ++n;                                                                    \
  } while (0)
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

static uint32_t next_random(uint64_t* state) {
  *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
  return (uint32_t)(*state >> 33);
}

static uint16_t to_bf16(float x) {
  uint32_t bits;
  memcpy(&bits, &x, sizeof bits);
  bits += 0x7FFF + ((bits >> 16) & 1); /* round to nearest even */
  return (uint16_t)(bits >> 16);
}

static uint64_t element_count(const TensorDesc* t) {
  uint64_t n = 1;
  for (int d = 0; d < t->ndims; ++d) n *= (uint64_t)t->dims[d];
  return n;
}

/* A value of the tensor: u is uniform in [-1, 1). */
static float draw_value(const TensorDesc* t, float u) {
  switch (t->kind) {
    case kNormOne: return 1.0f + 0.05f * u;
    case kNormZero: return 0.05f * u;
    case kDecay: return -1.0f + 0.5f * u; /* A = exp(A_log) around 0.37 */
    case kConv: return 0.3f * u;
    case kTable: return 0.8f * u; /* embedding rows and the head: wide logits */
    default: return u / 16.0f; /* about 1 / sqrt(fan_in) */
  }
}

static int write_weights(const char* folder, int vocab_size) {
  static TensorDesc tensors[64];
  int count = tensor_list(tensors, vocab_size);
  /* Header first: offsets follow from the sizes. */
  size_t cap = 16384, len = 0;
  char* header = malloc(cap);
  if (!header) return -1;
  uint64_t offset = 0;
  len += (size_t)snprintf(header + len, cap - len, "{\"__metadata__\":{\"format\":\"pt\"}");
  for (int i = 0; i < count; ++i) {
    const uint64_t bytes = element_count(&tensors[i]) * 2;
    len += (size_t)snprintf(header + len, cap - len, ",\"%s\":{\"dtype\":\"BF16\",\"shape\":[", tensors[i].name);
    for (int d = 0; d < tensors[i].ndims; ++d) {
      len += (size_t)snprintf(header + len, cap - len, "%s%lld", d ? "," : "", (long long)tensors[i].dims[d]);
    }
    len += (size_t)snprintf(header + len, cap - len, "],\"data_offsets\":[%llu,%llu]}",
                            (unsigned long long)offset, (unsigned long long)(offset + bytes));
    offset += bytes;
  }
  len += (size_t)snprintf(header + len, cap - len, "}");
  while (len % 8) header[len++] = ' ';

  char path[4096];
  snprintf(path, sizeof path, "%s/model.safetensors", folder);
  FILE* f = fopen(path, "wb");
  if (!f) {
    free(header);
    return -1;
  }
  uint64_t header_len = len;
  unsigned char prefix[8];
  for (int b = 0; b < 8; ++b) prefix[b] = (unsigned char)(header_len >> (8 * b));
  fwrite(prefix, 1, 8, f);
  fwrite(header, 1, len, f);
  free(header);

  /* One fixed stream: every run writes the same checkpoint. */
  uint64_t state = 0x7e3b5a11c0ffeeULL;
  for (int i = 0; i < count; ++i) {
    const uint64_t elements = element_count(&tensors[i]);
    for (uint64_t e = 0; e < elements; ++e) {
      /* next_random gives 31 bits: u is uniform in [-1, 1). */
      float u = ((float)next_random(&state) / 1073741824.0f) - 1.0f;
      uint16_t h = to_bf16(draw_value(&tensors[i], u));
      unsigned char le[2] = {(unsigned char)h, (unsigned char)(h >> 8)};
      fwrite(le, 1, 2, f);
    }
  }
  return fclose(f) == 0 ? 0 : -1;
}

int write_tiny_checkpoint(const char* folder) {
  static Vocab vocab;
  train(&vocab);
  int vocab_size = vocab.count + kSpecialCount;
  if (write_config(folder, vocab_size) != 0 || write_tokenizer(folder, &vocab) != 0 ||
      write_weights(folder, vocab_size) != 0) {
    fprintf(stderr, "cannot write the checkpoint into %s\n", folder);
    return -1;
  }
  return 0;
}
