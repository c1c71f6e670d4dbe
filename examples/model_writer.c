/*
 * Collects a model's metadata and tensors in memory and writes them out as a GGUF or a safetensors
 * file. Metadata entries are encoded into one growing byte buffer as they are added; tensors are
 * only described, either with bytes copied from the caller or with a centre and spread from which
 * values are drawn, seeded by the tensor's name, while the file is written. A sticky failed flag
 * on the writer and on each buffer lets calls go on after an allocation failure, and the write
 * functions refuse to write once it is set. writer_zero_rows_from changes the tensor added last,
 * so it follows that tensor's writer_random call.
 */
#include "model_writer.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* kMaxDims bounds a tensor's dimension count; each GGUF tensor's data starts on a kAlignment-byte
   boundary. */
enum { kMaxDims = 4, kAlignment = 32 };

/* GGUF metadata value types. */
enum { kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7, kString = 8, kArray = 9 };

/* A growing byte buffer; once failed is set every later put is dropped, so a long run of puts
   needs one check at the end. */
typedef struct {
  unsigned char* data;
  size_t size, capacity;
  int failed;
} Bytes;

/* dims holds sizes with dims[0] the row length, as write_tensor_bytes counts rows; zero_rows_from
   is UINT64_MAX when no rows are zeroed. */
typedef struct {
  char* name;
  int type, ndims;
  uint64_t dims[kMaxDims];
  float centre, spread;
  uint64_t zero_rows_from;
  unsigned char* data; /* NULL: drawn */
} Tensor;

struct ModelWriter {
  Bytes metadata;
  /* Counts entries, not bytes; the GGUF header records it. */
  uint64_t metadata_count;
  Tensor* tensors;
  size_t tensor_count, tensor_capacity;
  /* Set by tensor errors and tensor allocation failures; metadata failures land on metadata.failed
     instead. */
  int failed;
};

static void put(Bytes* b, const void* p, size_t n) {
  if (b->failed) return;
  /* Capacity starts at 4096 and doubles until the bytes fit: with 4096 allocated and 4000 used, a
     200-byte put grows it to 8192. */
  if (b->size + n > b->capacity) {
    size_t capacity = b->capacity ? b->capacity : 4096;
    while (capacity < b->size + n) capacity *= 2;
    unsigned char* grown = realloc(b->data, capacity);
    if (grown == NULL) {
      b->failed = 1;
      return;
    }
    b->data = grown;
    b->capacity = capacity;
  }
  memcpy(b->data + b->size, p, n);
  b->size += n;
}

static void put_u32(Bytes* b, uint32_t v) {
  unsigned char le[4];
  /* Byte by byte, so the output is little-endian on any host. */
  for (int i = 0; i < 4; ++i) le[i] = (unsigned char)(v >> (8 * i));
  put(b, le, 4);
}

static void put_u64(Bytes* b, uint64_t v) {
  unsigned char le[8];
  for (int i = 0; i < 8; ++i) le[i] = (unsigned char)(v >> (8 * i));
  put(b, le, 8);
}

static void put_f32(Bytes* b, float v) {
  uint32_t bits;
  /* The float's bit pattern, copied without conversion. */
  memcpy(&bits, &v, 4);
  put_u32(b, bits);
}

static void put_string(Bytes* b, const char* s) {
  const size_t n = strlen(s);
  /* GGUF strings: a 64-bit length, then the bytes with no terminator. */
  put_u64(b, n);
  put(b, s, n);
}

/* Raw text with no length or terminator, for the safetensors JSON header. */
static void put_text(Bytes* b, const char* s) { put(b, s, strlen(s)); }

/* calloc starts every count, pointer and failed flag at zero, which put and add_tensor rely on. */
ModelWriter* writer_new(void) { return calloc(1, sizeof(ModelWriter)); }

void writer_free(ModelWriter* w) {
  if (w == NULL) return;
  for (size_t i = 0; i < w->tensor_count; ++i) {
    free(w->tensors[i].name);
    free(w->tensors[i].data);
  }
  free(w->tensors);
  free(w->metadata.data);
  free(w);
}

/* Each entry starts with its name and type code and adds one to the count the header reports. */
static void key(ModelWriter* w, const char* name, uint32_t type) {
  put_string(&w->metadata, name);
  put_u32(&w->metadata, type);
  ++w->metadata_count;
}

void writer_u32(ModelWriter* w, const char* name, uint32_t value) {
  key(w, name, kU32);
  put_u32(&w->metadata, value);
}

void writer_f32(ModelWriter* w, const char* name, float value) {
  key(w, name, kF32);
  put_f32(&w->metadata, value);
}

void writer_bool(ModelWriter* w, const char* name, int value) {
  key(w, name, kBool);
  /* One byte; any nonzero value is stored as 1. */
  const unsigned char byte = value ? 1 : 0;
  put(&w->metadata, &byte, 1);
}

void writer_str(ModelWriter* w, const char* name, const char* value) {
  key(w, name, kString);
  put_string(&w->metadata, value);
}

/* Array entries carry the element type and element count before the elements. */
static void array(ModelWriter* w, const char* name, uint32_t type, size_t count) {
  key(w, name, kArray);
  put_u32(&w->metadata, type);
  put_u64(&w->metadata, count);
}

void writer_u32s(ModelWriter* w, const char* name, const uint32_t* values, size_t count) {
  array(w, name, kU32, count);
  for (size_t i = 0; i < count; ++i) put_u32(&w->metadata, values[i]);
}

void writer_i32s(ModelWriter* w, const char* name, const int32_t* values, size_t count) {
  array(w, name, kI32, count);
  /* Stored as the same 32 bits in two's complement, little-endian. */
  for (size_t i = 0; i < count; ++i) put_u32(&w->metadata, (uint32_t)values[i]);
}

void writer_f32s(ModelWriter* w, const char* name, const float* values, size_t count) {
  array(w, name, kF32, count);
  for (size_t i = 0; i < count; ++i) put_f32(&w->metadata, values[i]);
}

void writer_strs(ModelWriter* w, const char* name, const char* const* values, size_t count) {
  array(w, name, kString, count);
  for (size_t i = 0; i < count; ++i) put_string(&w->metadata, values[i]);
}

/* F16 and BF16 take 2 bytes; every other type, F32 and I32 among them, takes 4. */
static size_t element_bytes(int type) { return type == kWriterF16 || type == kWriterBF16 ? 2 : 4; }

static uint64_t element_count(const Tensor* t) {
  uint64_t n = 1;
  /* The product of the used dimensions: {8, 100} gives 800. */
  for (int d = 0; d < t->ndims; ++d) n *= t->dims[d];
  return n;
}

static Tensor* add_tensor(ModelWriter* w, const char* name, int type, int ndims, const uint64_t* dims) {
  if (w->failed) return NULL;
  /* The refusal sets failed, so later tensor calls and both write calls stop. */
  if (ndims < 1 || ndims > kMaxDims) {
    fprintf(stderr, "tensor %s: %d dimensions (1 to %d are written)\n", name, ndims, kMaxDims);
    w->failed = 1;
    return NULL;
  }
  if (w->tensor_count == w->tensor_capacity) {
    /* Starts at 64 slots and doubles. */
    const size_t capacity = w->tensor_capacity ? 2 * w->tensor_capacity : 64;
    Tensor* grown = realloc(w->tensors, capacity * sizeof *grown);
    if (grown == NULL) {
      w->failed = 1;
      return NULL;
    }
    w->tensors = grown;
    w->tensor_capacity = capacity;
  }
  Tensor* t = &w->tensors[w->tensor_count];
  memset(t, 0, sizeof *t);
  t->name = malloc(strlen(name) + 1);
  if (t->name == NULL) {
    w->failed = 1;
    return NULL;
  }
  strcpy(t->name, name);
  t->type = type;
  t->ndims = ndims;
  /* UINT64_MAX marks that no rows are zeroed. */
  t->zero_rows_from = UINT64_MAX;
  for (int d = 0; d < ndims; ++d) t->dims[d] = dims[d];
  ++w->tensor_count;
  return t;
}

void writer_random(ModelWriter* w, const char* name, int type, int ndims, const uint64_t* dims, float centre,
                   float spread) {
  Tensor* t = add_tensor(w, name, type, ndims, dims);
  if (t == NULL) return;
  t->centre = centre;
  t->spread = spread;
}

void writer_zero_rows_from(ModelWriter* w, uint64_t first) {
  /* Applies to the tensor added last; each failed add sets failed first, so an earlier tensor is
     never changed in its place. */
  if (w->failed || w->tensor_count == 0) return;
  w->tensors[w->tensor_count - 1].zero_rows_from = first;
}

void writer_data(ModelWriter* w, const char* name, int type, int ndims, const uint64_t* dims, const void* data) {
  Tensor* t = add_tensor(w, name, type, ndims, dims);
  if (t == NULL) return;
  const size_t bytes = (size_t)element_count(t) * element_bytes(type);
  /* At least one byte, so even a zero-element tensor keeps a non-NULL data pointer and is never
     taken for a drawn one. */
  t->data = malloc(bytes ? bytes : 1);
  if (t->data == NULL) {
    w->failed = 1;
    return;
  }
  memcpy(t->data, data, bytes);
}

/* ---- values ------------------------------------------------------------- */

static uint64_t name_seed(const char* name) {
  /* Seeding from the name alone gives each tensor the same values on every run, whatever order
     tensors are added in. */
  uint64_t h = 1469598103934665603ULL; /* FNV-1a */
  for (const unsigned char* p = (const unsigned char*)name; *p; ++p) h = (h ^ *p) * 1099511628211ULL;
  return h;
}

static float next_uniform(uint64_t* state) {
  *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
  /* A linear congruential step; a top 24-bit value of 8388608 divided by 2^23 gives 1, minus 1
     gives 0.0. */
  return (float)(*state >> 40) / 8388608.0f - 1.0f; /* 24 bits: [-1, 1) */
}

static uint16_t to_bf16(float x) {
  uint32_t bits;
  memcpy(&bits, &x, 4);
  /* 1.0f has no low bits to round away, so it becomes 0x3F80 unchanged. */
  bits += 0x7FFF + ((bits >> 16) & 1); /* round to nearest even */
  return (uint16_t)(bits >> 16);
}

static uint16_t to_f16(float x) {
  uint32_t bits;
  memcpy(&bits, &x, 4);
  const uint32_t sign = (bits >> 16) & 0x8000;
  /* The exponent is rebiased from float's 127 to half's 15: 1.0f gives 15 with mantissa 0, so
     0x3C00. */
  int exponent = (int)((bits >> 23) & 0xFF) - 127 + 15;
  uint32_t mantissa = bits & 0x7FFFFF;
  if (exponent <= 0) return (uint16_t)sign; /* the values drawn here never need subnormals */
  if (exponent >= 31) return (uint16_t)(sign | 0x7C00);
  /* 0x1000 is half the lowest of the 10 kept mantissa bits, of which 13 are dropped; a carry into
     bit 23 moves the value up to the next power of two. */
  mantissa += 0x1000; /* round half up */
  if (mantissa & 0x800000) {
    mantissa = 0;
    if (++exponent >= 31) return (uint16_t)(sign | 0x7C00);
  }
  return (uint16_t)(sign | ((uint32_t)exponent << 10) | (mantissa >> 13));
}

/* Streams a tensor's bytes into the file in pieces. */
static int write_tensor_bytes(FILE* f, const Tensor* t) {
  const uint64_t count = element_count(t);
  /* Caller data is written as stored, in whole elements. */
  if (t->data != NULL) return fwrite(t->data, element_bytes(t->type), count, f) == count ? 0 : -1;
  unsigned char chunk[4096];
  size_t used = 0;
  uint64_t state = name_seed(t->name);
  /* A row is dims[0] elements: with dims {8, 100} and rows from 90 zeroed, elements from 720 on
     are 0. */
  const uint64_t zero_from = t->zero_rows_from == UINT64_MAX ? UINT64_MAX : t->zero_rows_from * t->dims[0];
  for (uint64_t i = 0; i < count; ++i) {
    /* A value is drawn for every element, zeroed or not, so the values before zero_from match
       those of the same tensor without zeroing. */
    const float drawn = t->centre + t->spread * next_uniform(&state);
    const float v = i >= zero_from ? 0.0f : drawn;
    uint32_t word;
    size_t n = 2;
    if (t->type == kWriterBF16) {
      word = to_bf16(v);
    } else if (t->type == kWriterF16) {
      word = to_f16(v);
    } else {
      memcpy(&word, &v, 4);
      n = 4;
    }
    for (size_t b = 0; b < n; ++b) chunk[used++] = (unsigned char)(word >> (8 * b));
    /* Flushed once the next element, at most 4 bytes, might not fit, so chunk never overflows. */
    if (used + 4 > sizeof chunk) {
      if (fwrite(chunk, 1, used, f) != used) return -1;
      used = 0;
    }
  }
  return fwrite(chunk, 1, used, f) == used ? 0 : -1;
}

static int pad(FILE* f, uint64_t bytes) {
  static const unsigned char zeros[kAlignment] = {0};
  return bytes == 0 || fwrite(zeros, 1, (size_t)bytes, f) == bytes ? 0 : -1;
}

/* Bytes to the next multiple of kAlignment: 100 gives 28, 96 gives 0. */
static uint64_t padding(uint64_t offset) { return (kAlignment - offset % kAlignment) % kAlignment; }

static int finish(FILE* f, int status, const char* path) {
  /* The file is closed on every path and a failed close also fails the write; with errno unset the
     message uses EIO's text. */
  if (fclose(f) != 0) status = -1;
  if (status != 0) fprintf(stderr, "cannot write %s: %s\n", path, strerror(errno ? errno : EIO));
  return status;
}

/* Creates the file and writes the laid-out header into it; the header's
 * bytes are freed either way. NULL after a message. */
static FILE* open_with_header(const char* path, Bytes* head) {
  if (head->failed) {
    free(head->data);
    fprintf(stderr, "out of memory while laying out %s\n", path);
    return NULL;
  }
  FILE* f = fopen(path, "wb");
  if (f == NULL) {
    fprintf(stderr, "cannot create %s: %s\n", path, strerror(errno));
  } else if (fwrite(head->data, 1, head->size, f) != head->size) {
    finish(f, -1, path);
    f = NULL;
  }
  free(head->data);
  return f;
}

int writer_write_gguf(ModelWriter* w, const char* path) {
  /* Both flags matter here since the metadata bytes are copied into the header. */
  if (w->failed || w->metadata.failed) {
    fprintf(stderr, "out of memory while laying out %s\n", path);
    return -1;
  }
  Bytes head = {NULL, 0, 0, 0};
  put(&head, "GGUF", 4);
  /* The magic, version 3, then the tensor and metadata counts, each little-endian. */
  put_u32(&head, 3);
  put_u64(&head, w->tensor_count);
  put_u64(&head, w->metadata_count);
  put(&head, w->metadata.data, w->metadata.size);
  uint64_t offset = 0;
  for (size_t i = 0; i < w->tensor_count; ++i) {
    const Tensor* t = &w->tensors[i];
    put_string(&head, t->name);
    put_u32(&head, (uint32_t)t->ndims);
    for (int d = 0; d < t->ndims; ++d) put_u64(&head, t->dims[d]);
    put_u32(&head, (uint32_t)t->type);
    /* Offsets count from the start of the data section, and each tensor's span is rounded up to
       kAlignment so the next one starts aligned. */
    put_u64(&head, offset);
    const uint64_t bytes = element_count(t) * element_bytes(t->type);
    offset += bytes + padding(bytes);
  }
  FILE* f = open_with_header(path, &head);
  if (f == NULL) return -1;
  /* The data section begins at the next kAlignment boundary after the header. */
  int status = pad(f, padding(head.size));
  for (size_t i = 0; i < w->tensor_count && status == 0; ++i) {
    const Tensor* t = &w->tensors[i];
    status = write_tensor_bytes(f, t);
    if (status == 0) status = pad(f, padding(element_count(t) * element_bytes(t->type)));
  }
  return finish(f, status, path);
}

int writer_write_safetensors(ModelWriter* w, const char* path) {
  /* Metadata is not checked: none of it goes into a safetensors file. */
  if (w->failed) {
    fprintf(stderr, "out of memory while laying out %s\n", path);
    return -1;
  }
  Bytes header = {NULL, 0, 0, 0};
  /* The JSON object is built as text; each tensor adds a member after this opening metadata entry. */
  put_text(&header, "{\"__metadata__\":{\"format\":\"pt\"}");
  uint64_t offset = 0;
  for (size_t i = 0; i < w->tensor_count; ++i) {
    const Tensor* t = &w->tensors[i];
    const uint64_t bytes = element_count(t) * element_bytes(t->type);
    char text[256];
    const char* dtype = t->type == kWriterBF16 ? "BF16" : t->type == kWriterF16 ? "F16" : t->type == kWriterI32 ? "I32" : "F32";
    snprintf(text, sizeof text, ",\"%s\":{\"dtype\":\"%s\",\"shape\":[", t->name, dtype);
    put_text(&header, text);
    /* The shape is dims reversed: dims {8, 100} give [100,8]. */
    for (int d = t->ndims - 1; d >= 0; --d) {
      snprintf(text, sizeof text, "%s%llu", d == t->ndims - 1 ? "" : ",", (unsigned long long)t->dims[d]);
      put_text(&header, text);
    }
    snprintf(text, sizeof text, "],\"data_offsets\":[%llu,%llu]}", (unsigned long long)offset,
             (unsigned long long)(offset + bytes));
    put_text(&header, text);
    /* Offsets are relative to the data after the header and unpadded, so tensors lie back to back. */
    offset += bytes;
  }
  put_text(&header, "}");
  while (header.size % 8 != 0) put_text(&header, " ");
  /* The header's length, little-endian, comes first. */
  Bytes head = {NULL, 0, 0, 0};
  put_u64(&head, header.size);
  put(&head, header.data, header.size);
  /* The text buffer's failure is carried over before its bytes are freed, so open_with_header
     still sees it. */
  head.failed |= header.failed;
  free(header.data);
  FILE* f = open_with_header(path, &head);
  if (f == NULL) return -1;
  int status = 0;
  /* No padding between tensors, matching the offsets in the header. */
  for (size_t i = 0; i < w->tensor_count && status == 0; ++i) status = write_tensor_bytes(f, &w->tensors[i]);
  return finish(f, status, path);
}

int write_text_file(const char* path, const char* text) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) {
    fprintf(stderr, "cannot create %s: %s\n", path, strerror(errno));
    return -1;
  }
  const size_t n = strlen(text);
  /* The text goes out without its terminator; finish reports a short write or a failed close. */
  return finish(f, fwrite(text, 1, n, f) == n ? 0 : -1, path);
}

int make_folder(const char* path) {
  /* A path that exists already counts as success. */
  if (mkdir(path, 0755) == 0 || errno == EEXIST) return 0;
  fprintf(stderr, "cannot create the folder %s: %s\n", path, strerror(errno));
  return -1;
}
