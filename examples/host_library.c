#include "host_library.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static void* library;
static const char* (*last_error)(void);

void host_use_library(void* handle) {
  library = handle;
  last_error = (const char* (*)(void))host_need("tembrisol_v2_last_error");
}

void* host_open_library(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return NULL;
  }
  host_use_library(handle);
  return handle;
}

void* host_need(const char* name) {
  void* sym = dlsym(library, name);
  if (sym == NULL) {
    fprintf(stderr, "missing export %s\n", name);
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
    if (logits[i] > logits[best]) best = i;
  }
  return best;
}
