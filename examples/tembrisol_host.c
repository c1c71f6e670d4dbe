/* A small host program that loads libtembrisol.so at run time and drives its
 * C interface the way an application would: it writes a tiny Hugging Face
 * checkpoint of its own, opens it (the library quantizes it and keeps a pack
 * cache), reads the model's records, tokenizes text and runs a projection.
 *
 * usage: tembrisol_host [--library PATH] [--model-dir DIR] [TEXT]
 */
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "tembrisol.h"
#include "tiny_checkpoint.h"

typedef int (*version_fn)(void);
typedef size_t (*size_fn)(void);
typedef const char* (*text_fn)(void);
typedef int (*open_fn)(const char*, TembrisolV2Model**);
typedef void (*close_fn)(TembrisolV2Model*);
typedef int (*info_fn)(const TembrisolV2Model*, ModelInfo*);
typedef int (*config_fn)(const TembrisolV2Model*, ModelConfig*);
typedef int (*tensor_find_fn)(const TembrisolV2Model*, const char*, TensorInfo*);
typedef int (*tokenize_fn)(const TembrisolV2Model*, const char*, uint32_t*, uint64_t, uint64_t*);
typedef int (*pretokenize_fn)(const TembrisolV2Model*, const char*, uint64_t*, uint64_t, uint64_t*);
typedef int (*token_id_fn)(const TembrisolV2Model*, const char*, uint32_t*);
typedef int (*matvec_fn)(const TembrisolV2Model*, const char*, const float*, int, float*, int);

static void* lib;

/* Weight type names by GGML type id, as GGUF tools print them. */
static const char* type_name(uint32_t type) {
  static const char* const names[] = {
      "F32",   "F16",     "Q4_0",   "Q4_1",    "",      "",      "Q5_0",   "Q5_1",
      "Q8_0",  "Q8_1",    "Q2_K",   "Q3_K",    "Q4_K",  "Q5_K",  "Q6_K",   "Q8_K",
      "IQ2_XXS", "IQ2_XS", "IQ3_XXS", "IQ1_S", "IQ4_NL", "IQ3_S", "IQ2_S", "IQ4_XS",
      "I8",    "I16",     "I32",    "I64",     "F64",   "IQ1_M", "BF16"};
  if (type < sizeof names / sizeof names[0] && names[type][0] != '\0') return names[type];
  switch (type) {
    case 39: return "MXFP4";
    case 40: return "NVFP4";
    case 42: return "Q2_0";
    default: return "an unknown type";
  }
}

static void* need(const char* name) {
  void* sym = dlsym(lib, name);
  if (!sym) {
    fprintf(stderr, "missing export %s\n", name);
    exit(1);
  }
  return sym;
}

static text_fn last_error;

static int check(int status, const char* what) {
  if (status < 0) fprintf(stderr, "%s failed: %s\n", what, last_error());
  return status;
}

int main(int argc, char** argv) {
  const char* path = "libtembrisol.so";
  const char* model_dir = "tiny-qwen3";
  const char* text = "the quick brown fox reads the next token.<|im_end|>";
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--library") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else if (strcmp(argv[i], "--model-dir") == 0 && i + 1 < argc) {
      model_dir = argv[++i];
    } else {
      text = argv[i];
    }
  }

  lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  version_fn version = (version_fn)need("tembrisol_v2_version");
  size_fn info_size = (size_fn)need("tembrisol_v2_runtime_info_size");
  size_fn options_size = (size_fn)need("tembrisol_v2_runtime_options_size");
  last_error = (text_fn)need("tembrisol_v2_last_error");
  open_fn model_open = (open_fn)need("tembrisol_v2_model_open");
  close_fn model_close = (close_fn)need("tembrisol_v2_model_close");
  info_fn model_info = (info_fn)need("tembrisol_v2_model_info");
  config_fn model_config = (config_fn)need("tembrisol_v2_model_config");
  tensor_find_fn tensor_find = (tensor_find_fn)need("tembrisol_v2_tensor_find");
  tokenize_fn tokenize = (tokenize_fn)need("tembrisol_v2_tokenize");
  pretokenize_fn pretokenize = (pretokenize_fn)need("tembrisol_v2_pretokenize");
  token_id_fn token_id = (token_id_fn)need("tembrisol_v2_token_id");
  matvec_fn matvec = (matvec_fn)need("tembrisol_v2_matvec");

  const char* err = last_error();
  printf("interface version %d, runtime info %zu bytes, runtime options %zu bytes, last error \"%s\"\n",
         version(), info_size(), options_size(), err ? err : "(null)");
  if (version() != TEMBRISOL_V2_INTERFACE_VERSION || info_size() != 1360 || options_size() != 136 ||
      err == NULL || err[0] != '\0') {
    fprintf(stderr, "unexpected frame answers\n");
    return 1;
  }

  if (mkdir(model_dir, 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "cannot create %s\n", model_dir);
    return 1;
  }
  /* Written once: later runs open the same folder, and the library then maps
   * the quantized pack it cached on the first open instead of importing. */
  char config_path[4096];
  struct stat st;
  snprintf(config_path, sizeof config_path, "%s/config.json", model_dir);
  if (stat(config_path, &st) != 0) {
    if (write_tiny_checkpoint(model_dir) != 0) return 1;
    printf("wrote a tiny Qwen3 checkpoint into %s\n", model_dir);
  } else {
    printf("using the checkpoint in %s\n", model_dir);
  }

  TembrisolV2Model* model = NULL;
  if (check(model_open(model_dir, &model), "tembrisol_v2_model_open") < 0) return 1;

  int ok = 1;
  ModelInfo info;
  ModelConfig config;
  if (check(model_info(model, &info), "tembrisol_v2_model_info") == 0 &&
      check(model_config(model, &config), "tembrisol_v2_model_config") == 0) {
    printf("model: %s (%s), %llu tensors\n", info.architecture, info.format,
           (unsigned long long)info.tensor_count);
  } else {
    ok = 0;
  }

  TensorInfo tensor;
  if (check(tensor_find(model, "blk.0.attn_q.weight", &tensor), "tembrisol_v2_tensor_find") == 0) {
    printf("blk.0.attn_q.weight: %llu x %llu, %s, %llu bytes\n",
           (unsigned long long)tensor.dims[0], (unsigned long long)tensor.dims[1],
           type_name(tensor.type), (unsigned long long)tensor.size);
  } else {
    ok = 0;
  }

  uint32_t ids[256];
  uint64_t count = 0;
  if (check(tokenize(model, text, ids, 256, &count), "tembrisol_v2_tokenize") == 0) {
    printf("\"%s\" -> %llu tokens:", text, (unsigned long long)count);
    for (uint64_t i = 0; i < count && i < 256; ++i) printf(" %u", ids[i]);
    printf("\n");
  } else {
    ok = 0;
  }

  uint64_t offsets[256];
  uint64_t pieces = 0;
  if (check(pretokenize(model, text, offsets, 256, &pieces), "tembrisol_v2_pretokenize") == 0) {
    printf("pre-tokenizer pieces: %llu\n", (unsigned long long)pieces);
  } else {
    ok = 0;
  }

  uint32_t end_id = 0;
  if (check(token_id(model, "<|im_end|>", &end_id), "tembrisol_v2_token_id") == 0) {
    printf("<|im_end|> is token %u\n", end_id);
  } else {
    ok = 0;
  }

  /* One projection of the quantized weights on the host. */
  static float x[kTinyHidden], y[kTinyHeads * kTinyHeadDim];
  for (int i = 0; i < kTinyHidden; ++i) x[i] = (float)((i % 7) - 3) / 8.0f;
  if (check(matvec(model, "blk.0.attn_q.weight", x, kTinyHidden, y, kTinyHeads * kTinyHeadDim),
            "tembrisol_v2_matvec") == 0) {
    printf("attn_q projection: y[0..3] = %.5f %.5f %.5f %.5f\n", y[0], y[1], y[2], y[3]);
  } else {
    ok = 0;
  }

  model_close(model);
  dlclose(lib);
  printf(ok ? "done\n" : "finished with errors\n");
  return ok ? 0 : 1;
}
