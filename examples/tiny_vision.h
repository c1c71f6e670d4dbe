/* The example host's tiny vision model: the tiny Qwen3.5 checkpoint
 * (tiny_checkpoint.h, whose vocabulary holds the Qwen3-VL image marks) and,
 * beside it, a Qwen3-VL vision projector GGUF (architecture "clip",
 * projector type "qwen3vl_merger") that projects to the checkpoint's width,
 * with deterministic pseudo-random weights. Also the small picture the host
 * shows the model when it is given no image. */
#ifndef TEMBRISOL_EXAMPLES_TINY_VISION_H
#define TEMBRISOL_EXAMPLES_TINY_VISION_H

#include <stdint.h>

/* The projector's file name inside the folder. */
#define TINY_VISION_PROJECTOR "mmproj.gguf"

/* Writes the checkpoint and the projector into `folder` (which must exist),
 * the projector last. 0, or -1 after a message on standard error. */
int write_tiny_vision(const char* folder);

/* The picture: width x height x 3 bytes (RGB, rows from the top), free() it;
 * NULL when out of memory. */
unsigned char* draw_tiny_picture(uint32_t width, uint32_t height);

#endif
