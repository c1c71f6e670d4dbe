/* Writes a small image tower in the layout the image host reads: a folder
 * holding text_encoder.gguf (the caption encoder: Qwen3 for Z-Image, Qwen3-VL
 * for Qwen-Image 2.1), transformer/ and vae/ (diffusers folders: config.json
 * and diffusion_pytorch_model.safetensors), with the tiny byte-level
 * vocabulary (tiny_vocab.h) and deterministic pseudo-random weights. The
 * image host runs on one when it is given no tower. The Qwen-Image
 * autoencoder has four output channels, as the family's 2.1 autoencoder. */
#ifndef TEMBRISOL_EXAMPLE_TINY_TOWERS_H
#define TEMBRISOL_EXAMPLE_TINY_TOWERS_H

enum TinyTower { kTinyZImage, kTinyQwenImage };

/* Writes the tower into `folder` (created when missing): 0, or -1 after a
 * message on standard error. */
int write_tiny_tower(const char* folder, enum TinyTower tower);

#endif
