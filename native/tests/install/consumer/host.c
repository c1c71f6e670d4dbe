/* A host linked against an installed copy of the library (no dlopen): it
 * checks the interface version and the error convention. */
#include <stdio.h>
#include <string.h>

#include <tembrisol.h>

int main(void) {
  if (tembrisol_v2_version() != TEMBRISOL_V2_INTERFACE_VERSION) {
    fprintf(stderr, "library answers interface %d, header says %d\n", tembrisol_v2_version(),
            TEMBRISOL_V2_INTERFACE_VERSION);
    return 1;
  }
  TembrisolV2Model* model = NULL;
  if (tembrisol_v2_model_open("/nonexistent/model.gguf", &model) != -1 || model != NULL ||
      strlen(tembrisol_v2_last_error()) == 0) {
    fprintf(stderr, "opening a missing file did not fail with a text\n");
    return 1;
  }
  printf("tembrisol interface %d; a missing file: %s\n", tembrisol_v2_version(),
         tembrisol_v2_last_error());
  return 0;
}
