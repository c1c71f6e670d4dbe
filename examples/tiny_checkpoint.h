/* Writes a small Qwen3.5-style Hugging Face checkpoint folder, as a
 * text-only save names it: config.json (one linear-attention layer, one
 * gated full-attention layer), a byte-level BPE tokenizer.json of the tiny
 * vocabulary (tiny_vocab.h), and one BF16 safetensors shard with
 * deterministic pseudo-random weights.
 * The example host opens it through the library as a user would open a real
 * checkpoint. */
#ifndef TEMBRISOL_EXAMPLES_TINY_CHECKPOINT_H
#define TEMBRISOL_EXAMPLES_TINY_CHECKPOINT_H

/* Geometry of the checkpoint: widths are whole 256-value super-blocks so that
 * every block-quantized target type fits its rows. */
enum {
  kTinyHidden = 256,
  kTinyLayers = 2,
  kTinyHeads = 4,
  kTinyKvHeads = 2,
  kTinyHeadDim = 64,
  kTinyFfn = 512,
  kTinyLinearKeyHeads = 2,
  kTinyLinearValueHeads = 4,
  kTinyLinearHeadDim = 128,
  kTinyConvKernel = 4
};

/* Writes the folder (which must exist). Returns 0 on success, or -1 with a
 * message on standard error. */
int write_tiny_checkpoint(const char* folder);

#endif
