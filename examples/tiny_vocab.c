/*
 * Trains a small byte-level BPE vocabulary on a built-in text the first time it is needed, then
 * serves it as token texts and as GGUF tokenizer metadata. tiny_vocab() trains once into static
 * storage, and every other function reaches the vocabulary through it. Ids 0..255 are single
 * bytes, then come the learned merges in the order they were chosen, and the special tokens follow
 * at count onwards. Piece texts use a code-point alphabet in which every byte, including space, is
 * a visible character.
 */
#include "tiny_vocab.h"

#include <stdio.h>
#include <string.h>

const char* const kTinySpecialTokens[kTinySpecialCount] = {"<|endoftext|>", "<|im_start|>",     "<|im_end|>",
                                                           "<|vision_start|>", "<|vision_end|>", "<|image_pad|>"};

/* Code point that stands for a raw byte in token texts. */
static unsigned byte_code_point(unsigned byte) {
  /* Printable bytes stand for themselves. The others get 256 and upwards in byte order: byte 0
     maps to 256, and space (32, the 33rd unprintable byte) maps to 288. */
  unsigned extra = 0;
  for (unsigned b = 0; b < 256; ++b) {
    int printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
    if (b == byte) return printable ? b : 256 + extra;
    if (!printable) ++extra;
  }
  /* This is reached only for a byte value of 256 or above. */
  return 0;
}

/* ---- a tiny BPE trainer -------------------------------------------------- */

static const char kTrainingText[] =
    "the quick brown fox jumps over the lazy dog. the dog sleeps in the sun and "
    "the fox runs into the green forest. a model reads the text, then the model "
    "writes the next token. tokens are pieces of words; the tokenizer learns "
    "which pieces come together most often in the training text.";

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
    /* Each word carries its leading space, so merges never join across words; one word holds at
       most 64 ids. */
    if (*p == ' ') w->ids[w->len++] = ' ', ++p;
    while (*p && *p != ' ' && w->len < 64) w->ids[w->len++] = (unsigned char)*p++;
  }
  return n;
}

static void train(TinyVocab* v) {
  static Word words[512];
  int word_count = split_words(words, 512);
  v->count = 256;
  for (int b = 0; b < 256; ++b) {
    v->text[b].bytes[0] = (unsigned char)b;
    v->text[b].len = 1;
  }
  v->merge_count = 0;
  /* Static because the table is large. It fits because every id stays below 256 + kTinyMerges. */
  static int pair_counts[256 + kTinyMerges][256 + kTinyMerges];
  while (v->merge_count < kTinyMerges) {
    memset(pair_counts, 0, sizeof pair_counts);
    /* Starting best at 1 means a pair seen only once is never merged. Ties at the top count go to
       the smaller left id and then the smaller right id, so the result is deterministic. */
    int best_a = -1, best_b = -1, best = 1;
    for (int w = 0; w < word_count; ++w) {
      for (int i = 0; i + 1 < words[w].len; ++i) {
        int a = words[w].ids[i], b = words[w].ids[i + 1];
        /* A pair is skipped when the merged piece would overflow the fixed bytes buffer. */
        if (v->text[a].len + v->text[b].len > sizeof v->text[0].bytes) continue;
        int c = ++pair_counts[a][b];
        if (c > best || (c == best && best_a >= 0 && (a < best_a || (a == best_a && b < best_b)))) {
          best = c, best_a = a, best_b = b;
        }
      }
    }
    /* Training stops early when no pair occurs twice, leaving merge_count below kTinyMerges. */
    if (best_a < 0) break;
    int id = v->count++;
    memcpy(v->text[id].bytes, v->text[best_a].bytes, v->text[best_a].len);
    memcpy(v->text[id].bytes + v->text[best_a].len, v->text[best_b].bytes, v->text[best_b].len);
    v->text[id].len = v->text[best_a].len + v->text[best_b].len;
    v->merge_left[v->merge_count] = best_a;
    v->merge_right[v->merge_count] = best_b;
    ++v->merge_count;
    /* Each word is rewritten left to right, replacing non-overlapping occurrences of the chosen
       pair with the new id before the next round counts. */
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

const TinyVocab* tiny_vocab(void) {
  static TinyVocab vocab;
  static int trained = 0;
  if (!trained) {
    train(&vocab);
    trained = 1;
  }
  return &vocab;
}

int tiny_vocab_size(void) { return tiny_vocab()->count + kTinySpecialCount; }

/* The piece's bytes in the alphabet, UTF-8 encoded. */
static void piece_text(const TinyPiece* piece, char* out, size_t capacity) {
  size_t used = 0;
  /* The used + 3 check leaves room for a two-byte sequence plus the terminator. Every code point
     here is below 0x800, so two UTF-8 bytes are always enough. */
  for (size_t i = 0; i < piece->len && used + 3 < capacity; ++i) {
    const unsigned cp = byte_code_point(piece->bytes[i]);
    if (cp < 0x80) {
      out[used++] = (char)cp;
    } else {
      out[used++] = (char)(0xC0 | (cp >> 6));
      out[used++] = (char)(0x80 | (cp & 0x3F));
    }
  }
  out[used] = '\0';
}

void tiny_vocab_token_text(int id, char* out, size_t capacity) {
  const TinyVocab* v = tiny_vocab();
  /* Ids from count upward index the special table, so id count is "<|endoftext|>". */
  if (id >= v->count) {
    snprintf(out, capacity, "%s", kTinySpecialTokens[id - v->count]);
    return;
  }
  piece_text(&v->text[id], out, capacity);
}

void tiny_vocab_to_gguf(ModelWriter* w) {
  const TinyVocab* v = tiny_vocab();
  const int n = tiny_vocab_size();
  static char texts[256 + 2 * kTinyMerges + kTinySpecialCount][160];
  static const char* tokens[256 + 2 * kTinyMerges + kTinySpecialCount];
  static int32_t types[256 + kTinyMerges + kTinySpecialCount];
  for (int id = 0; id < n; ++id) {
    tiny_vocab_token_text(id, texts[id], sizeof texts[id]);
    tokens[id] = texts[id];
    types[id] = id < v->count ? 1 : 3; /* normal, control */
  }
  for (int m = 0; m < v->merge_count; ++m) {
    char left[72], right[72];
    piece_text(&v->text[v->merge_left[m]], left, sizeof left);
    piece_text(&v->text[v->merge_right[m]], right, sizeof right);
    /* Merges are written as "left right". Because space is mapped to a visible character, piece
       texts contain no literal space and the separator is unambiguous. */
    snprintf(texts[n + m], sizeof texts[0], "%s %s", left, right);
    tokens[n + m] = texts[n + m];
  }
  writer_str(w, "tokenizer.ggml.model", "gpt2");
  writer_str(w, "tokenizer.ggml.pre", "qwen2");
  writer_strs(w, "tokenizer.ggml.tokens", tokens, (size_t)n);
  writer_i32s(w, "tokenizer.ggml.token_type", types, (size_t)n);
  writer_strs(w, "tokenizer.ggml.merges", tokens + n, (size_t)v->merge_count);
  /* Both end and begin of sequence point at the first special token, "<|endoftext|>". */
  writer_u32(w, "tokenizer.ggml.eos_token_id", (uint32_t)v->count);
  writer_u32(w, "tokenizer.ggml.bos_token_id", (uint32_t)v->count);
  writer_bool(w, "tokenizer.ggml.add_bos_token", 0);
}
