/* The small model-file writer the example hosts' tiny models share: metadata
 * and tensors laid out in memory, then written as a GGUF v3 file or as a
 * safetensors shard. Tensor values are deterministic pseudo-random numbers
 * drawn while the file is written (centre + spread x u, u uniform in
 * [-1, 1), the stream seeded by the tensor's name), or bytes the caller
 * gives. */
#ifndef TEMBRISOL_EXAMPLE_MODEL_WRITER_H
#define TEMBRISOL_EXAMPLE_MODEL_WRITER_H

#include <stddef.h>
#include <stdint.h>

/* Tensor element types, by their GGUF ids. */
enum {
  kWriterF32 = 0,
  kWriterF16 = 1,
  kWriterI32 = 26,
  kWriterBF16 = 30
};

typedef struct ModelWriter ModelWriter;

/* NULL when out of memory. */
ModelWriter* writer_new(void);
void writer_free(ModelWriter* w);

/* GGUF metadata entries, in the order given. */
void writer_u32(ModelWriter* w, const char* key, uint32_t value);
void writer_f32(ModelWriter* w, const char* key, float value);
void writer_bool(ModelWriter* w, const char* key, int value);
void writer_str(ModelWriter* w, const char* key, const char* value);
void writer_u32s(ModelWriter* w, const char* key, const uint32_t* values, size_t count);
void writer_i32s(ModelWriter* w, const char* key, const int32_t* values, size_t count);
void writer_f32s(ModelWriter* w, const char* key, const float* values, size_t count);
void writer_strs(ModelWriter* w, const char* key, const char* const* values, size_t count);

/* A tensor of pseudo-random values. `dims` innermost first (the GGUF order:
 * a matrix of R rows of C values is {C, R}); the safetensors header lists
 * them outermost first, as torch shapes read. */
void writer_random(ModelWriter* w, const char* name, int type, int ndims, const uint64_t* dims, float centre,
                   float spread);
/* The count and array of dimensions for the calls above:
 * writer_random(w, name, kWriterF32, WRITER_DIMS(64, 32), 0.0f, 0.1f). */
#define WRITER_DIMS(...) \
  (int)(sizeof((uint64_t[]){__VA_ARGS__}) / sizeof(uint64_t)), (const uint64_t[]){__VA_ARGS__}

/* Rows from `first` on of the tensor added last hold zeros (a row is its
 * innermost dimension): an output head whose special tokens never win the
 * greedy choice over the text tokens. */
void writer_zero_rows_from(ModelWriter* w, uint64_t first);

/* A tensor of the caller's bytes (copied), in the element type's layout. */
void writer_data(ModelWriter* w, const char* name, int type, int ndims, const uint64_t* dims, const void* data);

/* Writes the file and reports a failure on standard error: 0 or -1. A
 * writer that ran out of memory while being filled fails here. */
int writer_write_gguf(ModelWriter* w, const char* path);
int writer_write_safetensors(ModelWriter* w, const char* path);

/* A text file written whole: 0, or -1 after a message. */
int write_text_file(const char* path, const char* text);

/* mkdir that accepts an existing folder: 0, or -1 after a message. */
int make_folder(const char* path);

#endif
