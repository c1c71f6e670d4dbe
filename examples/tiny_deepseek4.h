/* Writes a small DeepSeek4 GGUF laid out as DeepSeek4 GGUF files are:
 * hyper-connection copies around every sublayer and as the output head,
 * low-rank queries, one shared KV row per token with per-head sinks, a
 * grouped output projection, a window-only layer routed by a per-token
 * expert table and a compressed layer with an indexer routed by score, a
 * shared expert, the tiny byte-level vocabulary (tiny_vocab.h) and
 * deterministic pseudo-random F32 weights. The DeepSeek4 example host runs
 * on it when it is given no model. */
#ifndef TEMBRISOL_EXAMPLE_TINY_DEEPSEEK4_H
#define TEMBRISOL_EXAMPLE_TINY_DEEPSEEK4_H

/* 0, or -1 after a message on standard error. */
int write_tiny_deepseek4(const char* path);

#endif
