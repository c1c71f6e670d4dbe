/* A small host program that loads libtembrisol.so at run time and drives its
 * C interface the way an application would.
 *
 * usage: tembrisol_host [path/to/libtembrisol.so]
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "tembrisol.h"

typedef int (*version_fn)(void);
typedef size_t (*size_fn)(void);
typedef const char* (*text_fn)(void);

static void* need(void* lib, const char* name) {
  void* sym = dlsym(lib, name);
  if (!sym) {
    fprintf(stderr, "missing export %s\n", name);
    exit(1);
  }
  return sym;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "libtembrisol.so";
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  version_fn version = (version_fn)need(lib, "tembrisol_v2_version");
  size_fn info_size = (size_fn)need(lib, "tembrisol_v2_runtime_info_size");
  size_fn options_size = (size_fn)need(lib, "tembrisol_v2_runtime_options_size");
  text_fn last_error = (text_fn)need(lib, "tembrisol_v2_last_error");

  const char* err = last_error();
  printf("interface version %d\n", version());
  printf("runtime info record %zu bytes\n", info_size());
  printf("runtime options record %zu bytes\n", options_size());
  printf("last error \"%s\"\n", err ? err : "(null)");
  int ok = version() == TEMBRISOL_V2_INTERFACE_VERSION && info_size() == 1360 &&
           options_size() == 136 && err != NULL && err[0] == '\0';
  dlclose(lib);
  return ok ? 0 : 1;
}
