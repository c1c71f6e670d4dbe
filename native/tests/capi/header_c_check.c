/* Compiled as C99: keeps the public header valid C and checks the frame's
 * answers from a plain C host linked against the shared library. */
#include <stdio.h>
#include <string.h>

#include "tembrisol.h"

int main(void) {
  const char* text = tembrisol_v2_last_error();
  if (text == NULL || strcmp(text, "") != 0) {
    fprintf(stderr, "last error before any failure is not an empty text\n");
    return 1;
  }
  if (tembrisol_v2_version() != 6) return 2;
  if (tembrisol_v2_runtime_info_size() != 1360) return 3;
  if (tembrisol_v2_runtime_options_size() != 136) return 4;
  puts("C header check passed");
  return 0;
}
