/*
 * Loads the shared library with dlopen and keeps its handle and its error export in file-level
 * state, which host_need, host_check and host_last_error all read, so host_load_library or
 * host_use_library has to run before any of them. host_open_model_with_prompt chains the model's
 * open, configuration and a two-pass tokenize through exports looked up by name, closing the model
 * on each failure after it opened. The clock, the greedy pick and the end-of-text test serve the
 * text hosts.
 */
#include "host_library.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Set only by host_use_library; every host_need lookup searches this handle. */
static void* library;
static const char* (*last_error)(void);

void host_use_library(void* handle) {
  library = handle;
  /* Resolved at once, so a library without the error export ends the program here rather than at
     the first failed call. */
  last_error = (const char* (*)(void))host_need("tembrisol_v2_last_error");
}

static void* find_library(const char* given) {
  if (given != NULL) {
    void* handle = dlopen(given, RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) fprintf(stderr, "cannot load %s: %s\n", given, dlerror());
    return handle;
  }
  char self[4096];
  /* readlink writes no terminator, so one byte is kept free for the one added below. */
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  char candidates[4][sizeof self + 32];
  int count = 0;
  if (length > 0) {
    self[length] = '\0';
    char* slash = strrchr(self, '/');
    /* Cutting at the last slash leaves the program's folder: /opt/x/bin/host gives /opt/x/bin and
       the first candidate /opt/x/bin/libtembrisol.so. */
    if (slash != NULL) *slash = '\0';
    snprintf(candidates[count++], sizeof candidates[0], "%s/libtembrisol.so", self);
    snprintf(candidates[count++], sizeof candidates[0], "%s/../native/libtembrisol.so", self);
    snprintf(candidates[count++], sizeof candidates[0], "%s/../lib/libtembrisol.so", self);
  }
  /* The bare name comes last so dlopen falls back to the loader's own search; count reaches at
     most 4, the size of both arrays. */
  snprintf(candidates[count++], sizeof candidates[0], "libtembrisol.so");
  char reasons[4][512];
  for (int i = 0; i < count; ++i) {
    void* handle = dlopen(candidates[i], RTLD_NOW | RTLD_LOCAL);
    if (handle != NULL) return handle;
    /* Copied now because the next dlopen replaces the dlerror text. */
    snprintf(reasons[i], sizeof reasons[0], "%s", dlerror());
  }
  fprintf(stderr, "cannot find libtembrisol.so; tried:\n");
  for (int i = 0; i < count; ++i) fprintf(stderr, "  %s\n", reasons[i]);
  fprintf(stderr, "build it (bash tools/build.sh) or name it with --library PATH\n");
  return NULL;
}

void* host_load_library(const char* given) {
  void* handle = find_library(given);
  if (handle != NULL) host_use_library(handle);
  return handle;
}

int host_tiny_model(const char* folder, const char* marker, int (*write)(const char* folder), const char* what) {
  char path[4096];
  struct stat st;
  snprintf(path, sizeof path, "%s/%s", folder, marker);
  if (stat(path, &st) == 0) {
    printf("using the tiny %s in %s\n", what, folder);
    return 0;
  }
  /* An existing folder is accepted: only the marker file decides whether the model is written. */
  if (mkdir(folder, 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "cannot create %s: %s\n", folder, strerror(errno));
    return -1;
  }
  if (write(folder) != 0) {
    fprintf(stderr, "cannot write the tiny %s into %s\n", what, folder);
    return -1;
  }
  printf("wrote a tiny %s into %s (random weights: its text or picture is noise)\n", what, folder);
  return 0;
}

void* host_need(const char* name) {
  void* sym = dlsym(library, name);
  if (sym == NULL) {
    fprintf(stderr, "missing export %s\n", name);
    /* Exits, so callers use the returned pointer without a NULL check. */
    exit(1);
  }
  return sym;
}

int host_check(int status, const char* what) {
  if (status < 0) fprintf(stderr, "%s failed: %s\n", what, last_error());
  return status;
}

const char* host_last_error(void) { return last_error(); }

double host_now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

uint32_t host_greedy(const float* logits, uint32_t count) {
  uint32_t best = 0;
  for (uint32_t i = 1; i < count; ++i) {
    /* Strictly greater keeps the lower id on a tie: {1, 3, 3} gives 1. A count of 0 or 1 returns
       0. */
    if (logits[i] > logits[best]) best = i;
  }
  return best;
}

int host_open_model_with_prompt(const char* model_path, const char* prompt, TembrisolV2Model** model,
                                ModelConfig* config, uint32_t** ids, uint64_t* count) {
  typedef int (*open_fn)(const char*, TembrisolV2Model**);
  typedef void (*close_fn)(TembrisolV2Model*);
  typedef int (*config_fn)(const TembrisolV2Model*, ModelConfig*);
  typedef int (*tokenize_fn)(const TembrisolV2Model*, const char*, uint32_t*, uint64_t, uint64_t*);
  open_fn model_open = (open_fn)host_need("tembrisol_v2_model_open");
  close_fn model_close = (close_fn)host_need("tembrisol_v2_model_close");
  config_fn model_config = (config_fn)host_need("tembrisol_v2_model_config");
  tokenize_fn tokenize = (tokenize_fn)host_need("tembrisol_v2_tokenize");
  *model = NULL;
  *ids = NULL;
  *count = 0;
  if (host_check(model_open(model_path, model), "tembrisol_v2_model_open") < 0) return -1;
  if (host_check(model_config(*model, config), "tembrisol_v2_model_config") < 0) {
    model_close(*model);
    return -1;
  }
  /* The first call passes no buffer and capacity 0 only to learn the token count into *count; the
     second fills a buffer of that size. */
  tokenize(*model, prompt, NULL, 0, count);
  *ids = *count != 0 ? malloc(*count * sizeof **ids) : NULL;
  if (*count == 0 || *ids == NULL ||
      host_check(tokenize(*model, prompt, *ids, *count, count), "tembrisol_v2_tokenize") < 0) {
    fprintf(stderr, "the prompt gives no tokens\n");
    free(*ids);
    *ids = NULL;
    model_close(*model);
    return -1;
  }
  return 0;
}

int host_is_eos(const ModelConfig* config, int64_t token) {
  /* A negative id means the model has none, so no token matches. */
  return config->eos_token_id >= 0 && token == (int64_t)config->eos_token_id;
}
