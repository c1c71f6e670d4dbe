/* The byte-level BPE vocabulary of the example hosts' tiny models: the 256
 * byte tokens, merges learned from a built-in text, then the special tokens
 * <|endoftext|>, <|im_start|>, <|im_end|> and the image marks of a Qwen3-VL
 * vocabulary (<|vision_start|>, <|vision_end|>, <|image_pad|>). Token texts
 * are in the byte-level alphabet (printable bytes stand for themselves, the
 * others take code points from 256 on, in byte order), as Hugging Face
 * tokenizers and GGUF vocabularies store them. */
#ifndef TEMBRISOL_EXAMPLE_TINY_VOCAB_H
#define TEMBRISOL_EXAMPLE_TINY_VOCAB_H

#include <stddef.h>

#include "model_writer.h"

enum { kTinyMerges = 64, kTinySpecialCount = 6 };

typedef struct {
  unsigned char bytes[32];
  size_t len;
} TinyPiece;

typedef struct {
  TinyPiece text[256 + kTinyMerges]; /* the byte tokens, then one per merge */
  int count;                         /* byte and merged tokens, without the specials */
  int merge_left[kTinyMerges];
  int merge_right[kTinyMerges];
  int merge_count;
} TinyVocab;

extern const char* const kTinySpecialTokens[kTinySpecialCount];

/* Learned once; the same for every run. */
const TinyVocab* tiny_vocab(void);

/* Tokens with the specials: the first special's id is tiny_vocab()->count. */
int tiny_vocab_size(void);

/* The token's text in the alphabet as UTF-8 into `out` (NUL-terminated);
 * special tokens as they are written. */
void tiny_vocab_token_text(int id, char* out, size_t capacity);

/* The GGUF tokenizer entries: model gpt2 with the qwen2 pre-tokenizer, the
 * tokens with their types (the specials as control tokens), the merges, and
 * <|endoftext|> as the end and start of text. */
void tiny_vocab_to_gguf(ModelWriter* w);

#endif
