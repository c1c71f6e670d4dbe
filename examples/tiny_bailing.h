/* Writes a small Bailing MoE v3 ("bailingmoe3") GGUF in the layout a GGUF
 * conversion writes: four layers (KDA linear attention, then latent
 * attention every second layer), a dense first feed-forward and routed
 * experts with a shared one after it, the tiny byte-level vocabulary
 * (tiny_vocab.h) and deterministic pseudo-random F32 weights. The Bailing
 * example host runs on it when it is given no model. */
#ifndef TEMBRISOL_EXAMPLE_TINY_BAILING_H
#define TEMBRISOL_EXAMPLE_TINY_BAILING_H

/* 0, or -1 after a message on standard error. */
int write_tiny_bailing(const char* path);

#endif
