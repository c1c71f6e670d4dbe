/* Reads a PNG or JPEG file into 8-bit RGB pixels, and writes 8-bit pixels as
 * a PNG file, for the example hosts, with libpng and libjpeg (whichever the
 * build found). */
#ifndef TEMBRISOL_EXAMPLE_IMAGE_FILE_H
#define TEMBRISOL_EXAMPLE_IMAGE_FILE_H

#include <stddef.h>
#include <stdint.h>

/* 0 with *rgb (width x height x 3 bytes, row-major from the top-left pixel,
 * free() it) and the size; -1 with a message in error. The format is told by
 * the file's first bytes, not its name. Transparent PNG pixels are composited
 * onto black. */
int read_image_rgb(const char* path, unsigned char** rgb, uint32_t* width, uint32_t* height, char* error,
                   size_t error_capacity);

/* Writes width x height pixels of 1 to 4 interleaved 8-bit channels (gray,
 * gray and alpha, RGB, RGBA), rows from the top, as a PNG file. 0, or -1 with
 * a message in error. */
int write_image_png(const char* path, const unsigned char* pixels, uint32_t width, uint32_t height,
                    uint32_t channels, char* error, size_t error_capacity);

#endif
