/*
 * Decodes a PNG or JPEG file into packed 8-bit RGB, choosing the decoder from the file's first 24
 * bytes rather than its name, and writes 8-bit pixels through libpng's simplified API. Each
 * decoder is compiled in only under its macro; without it that format is refused with a message.
 * Both decoders check the image size with check_size before sizing a pixel buffer, and each
 * failure leaves its text in the caller's error buffer and releases what the decoder had
 * allocated.
 */
#include "image_file.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef TEMBRISOL_HOST_PNG
#include <png.h>
#endif
#ifdef TEMBRISOL_HOST_JPEG
#include <jpeglib.h>
#include <jerror.h>
#endif

/* Images past this are refused before any pixel buffer is sized. */
#define MAX_IMAGE_PIXELS (1u << 28)

/* The product is taken in 64 bits so it cannot wrap: 16384 x 16384 is exactly the limit and
   passes, 16385 x 16384 is refused. A zero side also counts as too large. */
static int too_large(uint32_t width, uint32_t height) {
  return width == 0 || height == 0 || (uint64_t)width * height > MAX_IMAGE_PIXELS;
}

/* 0 when a width x height image fits the bounds (sides of at most max_side,
 * the decoder's own limit, and MAX_IMAGE_PIXELS in all); else -1 with the
 * text that names the size and the bounds. */
static int check_size(const char* path, const char* format, uint32_t width, uint32_t height, uint32_t max_side,
                      char* error, size_t capacity) {
  /* Tested first so an empty image gets its own message instead of the one naming the bounds. */
  if (width == 0 || height == 0) {
    snprintf(error, capacity, "%s: the image is %u x %u pixels (empty)", path, width, height);
    return -1;
  }
  if (width > max_side || height > max_side || too_large(width, height)) {
    snprintf(error, capacity,
             "%s: the image is %u x %u pixels; this host reads %s images of at most %u x %u pixels, %u in all", path,
             width, height, format, max_side, max_side, MAX_IMAGE_PIXELS);
    return -1;
  }
  return 0;
}

#ifdef TEMBRISOL_HOST_PNG
/* libpng refuses sides past its default user limits with "Invalid IHDR
 * data", which names no bound. */
#ifdef PNG_USER_WIDTH_MAX
#define PNG_MAX_SIDE (PNG_USER_WIDTH_MAX < PNG_USER_HEIGHT_MAX ? PNG_USER_WIDTH_MAX : PNG_USER_HEIGHT_MAX)
#else
#define PNG_MAX_SIDE 0x7FFFFFFF /* the format's own bound */
#endif

/* libpng's own words are terse ("Read Error" for a file that ends early). */
static void png_failure(const char* path, const char* message, char* error, size_t capacity) {
  /* Only this one message is matched by its text; any other is passed on after a prefix. */
  if (strcmp(message, "Read Error") == 0) {
    snprintf(error, capacity, "%s: the PNG data ends early (truncated file?)", path);
  } else {
    snprintf(error, capacity, "%s: libpng cannot decode it: %s", path, message);
  }
}

/* PNG stores its integers most significant byte first: the bytes 00 00 01 00 give 256. */
static uint32_t big_endian(const unsigned char* bytes) {
  return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}

/* header: the file's first 24 bytes, the signature and the IHDR chunk's
 * length, type, width and height. */
static int read_png(const char* path, const unsigned char* header, unsigned char** rgb, uint32_t* width,
                    uint32_t* height, char* error, size_t capacity) {
  /* The size is checked from the raw header before libpng reads the file, when the first chunk is
     IHDR; any other first chunk is left for libpng to judge. */
  if (memcmp(header + 12, "IHDR", 4) == 0 &&
      check_size(path, "PNG", big_endian(header + 16), big_endian(header + 20), PNG_MAX_SIDE, error, capacity) != 0) {
    return -1;
  }
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path)) {
    png_failure(path, image.message, error, capacity);
    return -1;
  }
  /* Checked again with libpng's own reading of the header, which is what the buffer below is sized
     from. */
  if (check_size(path, "PNG", image.width, image.height, PNG_MAX_SIDE, error, capacity) != 0) {
    png_image_free(&image);
    return -1;
  }
  /* Asking for RGB makes libpng convert grey, palette and alpha images, so PNG_IMAGE_SIZE is width
     x height x 3 bytes. */
  image.format = PNG_FORMAT_RGB;
  unsigned char* pixels = malloc(PNG_IMAGE_SIZE(image));
  if (pixels == NULL) {
    png_image_free(&image);
    snprintf(error, capacity, "%s: out of memory", path);
    return -1;
  }
  /* A row stride of 0 means packed rows of width x 3 bytes; no background colour or colour map is
     passed. */
  if (!png_image_finish_read(&image, NULL, pixels, 0, NULL)) {
    png_failure(path, image.message, error, capacity);
    free(pixels);
    return -1;
  }
  *rgb = pixels;
  *width = image.width;
  *height = image.height;
  return 0;
}
#endif

#ifdef TEMBRISOL_HOST_JPEG
/* The library's error manager comes first so info->err, the pointer libjpeg hands the handlers,
   can be cast back to the whole struct. */
struct jpeg_failure {
  struct jpeg_error_mgr manager;
  void (*warn)(j_common_ptr info, int level); /* libjpeg's own message writer */
  jmp_buf back;
  volatile int truncated; /* set by jpeg_message before its longjmp */
  char message[JMSG_LENGTH_MAX];
};

/* libjpeg's error_exit must not return, so after the message is formatted control jumps back to
   the setjmp in read_jpeg. */
static void jpeg_fail(j_common_ptr info) {
  struct jpeg_failure* failure = (struct jpeg_failure*)info->err;
  (*info->err->format_message)(info, failure->message);
  longjmp(failure->back, 1);
}

/* At the end of the data libjpeg only warns and fills the rest of the image
 * with grey; such a file is refused, as a PNG that ends early is. */
static void jpeg_message(j_common_ptr info, int level) {
  struct jpeg_failure* failure = (struct jpeg_failure*)info->err;
  /* A negative level is a warning; only the end-of-data warning becomes a failure, every other
     message goes to the writer saved in warn. */
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) {
    failure->truncated = 1;
    longjmp(failure->back, 1);
  }
  failure->warn(info, level);
}

static int read_jpeg(const char* path, unsigned char** rgb, uint32_t* width, uint32_t* height, char* error,
                     size_t capacity) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) {
    snprintf(error, capacity, "cannot open %s", path);
    return -1;
  }
  struct jpeg_decompress_struct info;
  struct jpeg_failure failure;
  /* Volatile because it is assigned after setjmp and must still hold the buffer when a longjmp
     lands, so the failure branch can free it. */
  unsigned char* volatile pixels = NULL;
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  /* The default writer is saved before it is replaced, for jpeg_message to call. */
  failure.warn = failure.manager.emit_message;
  failure.manager.emit_message = jpeg_message;
  failure.truncated = 0;
  /* Reached a second time through a longjmp from either handler; the decompressor, the file and
     any pixel buffer are released there. */
  if (setjmp(failure.back)) {
    if (failure.truncated) {
      snprintf(error, capacity, "%s: the JPEG data ends early (truncated file?)", path);
    } else {
      snprintf(error, capacity, "%s: libjpeg cannot decode it: %s", path, failure.message);
    }
    jpeg_destroy_decompress(&info);
    fclose(file);
    free(pixels);
    return -1;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  /* Passing TRUE makes a file with no image an error, which arrives through jpeg_fail. */
  jpeg_read_header(&info, TRUE);
  /* libjpeg converts no four-channel picture to RGB. */
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
    snprintf(error, capacity, "%s: a CMYK JPEG; save it as RGB or greyscale", path);
    jpeg_destroy_decompress(&info);
    fclose(file);
    return -1;
  }
  /* libjpeg itself refuses an empty image and sides past JPEG_MAX_DIMENSION. */
  if (check_size(path, "JPEG", info.image_width, info.image_height, JPEG_MAX_DIMENSION, error, capacity) != 0) {
    jpeg_destroy_decompress(&info);
    fclose(file);
    return -1;
  }
  /* Requesting RGB output makes libjpeg expand greyscale; the check after jpeg_start_decompress
     confirms three components. */
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  if (info.output_components != 3) {
    snprintf(error, capacity, "%s: libjpeg gives %d channels a pixel, not RGB", path, info.output_components);
    jpeg_destroy_decompress(&info);
    fclose(file);
    return -1;
  }
  /* With the size bounds already met, width x 3 x height stays below 3 x 2^28 bytes. */
  const size_t stride = (size_t)info.output_width * 3;
  pixels = malloc(stride * info.output_height);
  if (pixels == NULL) {
    snprintf(error, capacity, "%s: out of memory", path);
    jpeg_destroy_decompress(&info);
    fclose(file);
    return -1;
  }
  /* One row at a time, each written at its own offset; output_scanline advances with every read
     until the last row is in. */
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels + stride * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  *rgb = pixels;
  *width = info.output_width;
  *height = info.output_height;
  jpeg_destroy_decompress(&info);
  fclose(file);
  return 0;
}
#endif

int read_image_rgb(const char* path, unsigned char** rgb, uint32_t* width, uint32_t* height, char* error,
                   size_t error_capacity) {
  /* Zero-filled, so a file shorter than 24 bytes leaves zeros behind the bytes read; got guards
     each signature test. The 24 bytes cover the PNG signature and the IHDR fields read_png checks. */
  unsigned char magic[24] = {0};
  FILE* file = fopen(path, "rb");
  if (file == NULL) {
    snprintf(error, error_capacity, "cannot open %s", path);
    return -1;
  }
  const size_t got = fread(magic, 1, sizeof magic, file);
  /* Closed at once; each decoder opens the file again by its path. */
  fclose(file);
  static const unsigned char png_magic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  /* The 8-byte PNG signature is tested before the JPEG one. */
  if (got >= 8 && memcmp(magic, png_magic, 8) == 0) {
#ifdef TEMBRISOL_HOST_PNG
    return read_png(path, magic, rgb, width, height, error, error_capacity);
#else
    snprintf(error, error_capacity, "%s: this host was built without libpng", path);
    return -1;
#endif
  }
  /* The three bytes every JPEG file begins with. */
  if (got >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) {
#ifdef TEMBRISOL_HOST_JPEG
    return read_jpeg(path, rgb, width, height, error, error_capacity);
#else
    snprintf(error, error_capacity, "%s: this host was built without libjpeg", path);
    return -1;
#endif
  }
  snprintf(error, error_capacity, "%s: not a PNG or JPEG file", path);
  return -1;
}

int write_image_png(const char* path, const unsigned char* pixels, uint32_t width, uint32_t height,
                    uint32_t channels, char* error, size_t error_capacity) {
#ifdef TEMBRISOL_HOST_PNG
  /* Indexed by the channel count; slot 0 is never used because 0 channels is refused. */
  static const png_uint_32 formats[5] = {0, PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB, PNG_FORMAT_RGBA};
  if (channels < 1 || channels > 4 || too_large(width, height)) {
    snprintf(error, error_capacity, "%s: cannot write %ux%u pixels of %u channels", path, width, height, channels);
    return -1;
  }
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = formats[channels];
  /* A row stride of 0 means packed rows of width x channels bytes. */
  if (!png_image_write_to_file(&image, path, 0, pixels, 0, NULL)) {
    snprintf(error, error_capacity, "%s: %s", path, image.message);
    return -1;
  }
  return 0;
#else
  (void)pixels;
  (void)width;
  (void)height;
  (void)channels;
  snprintf(error, error_capacity, "%s: this host was built without libpng", path);
  return -1;
#endif
}
