/* Compiled as C99: keeps the public header valid C and checks the frame's
 * answers from a plain C host linked against the shared library. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "tembrisol.h"

/* Field places of the records as a C compiler lays them out: the sizes alone
 * would not notice two fields of one width trading places. */
#define FIELD_AT(type, field, offset) \
  typedef char field_at_##type##_##field[(offsetof(type, field) == (offset)) ? 1 : -1]
FIELD_AT(ModelInfo, tensor_count, 8);
FIELD_AT(ModelInfo, file_bytes, 24);
FIELD_AT(ModelInfo, alignment, 32);
FIELD_AT(ModelInfo, architecture, 36);
FIELD_AT(ModelInfo, name, 100);
FIELD_AT(ModelInfo, format, 228);
FIELD_AT(ModelConfig, embedding_length, 64);
FIELD_AT(ModelConfig, layer_norm_rms_epsilon, 116);
FIELD_AT(ModelConfig, eos_token_id, 124);
FIELD_AT(ModelConfig, compress_ratio_count, 180);
FIELD_AT(ModelConfig, mask_token_id, 216);
FIELD_AT(ModelConfig, value_expert_used_count, 244);
FIELD_AT(TensorInfo, dims, 8);
FIELD_AT(TensorInfo, type, 40);
FIELD_AT(TensorInfo, offset, 48);
FIELD_AT(TensorInfo, size, 56);
FIELD_AT(TensorInfo, name, 64);
FIELD_AT(QuantOption, estimated_bytes, 8);
FIELD_AT(QuantOption, cache_bytes, 16);
FIELD_AT(QuantOption, cache_path, 24);
FIELD_AT(QuantOption, advice, 536);
FIELD_AT(CudaDeviceProbe, cc_minor, 12);
FIELD_AT(CudaDeviceProbe, total_bytes, 16);
FIELD_AT(CudaDeviceProbe, free_bytes, 24);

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
